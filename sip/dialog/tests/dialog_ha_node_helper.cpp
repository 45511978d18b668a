// A high-availability node for the dialog tests: one SIP stack (UDP on 127.0.0.1, a
// port of the system's choice, printed as "PORT <n>") with its dialog manager, whose
// incoming calls are answered by test INVITE dialogs, and whose trace goes to standard
// output. Verbs, one a line on standard input:
//   active <peer port>    the sync initiator towards the peer on 127.0.0.1
//   passive <peer port>   waits for the peer's sync INVITE
//   role primary|backup
//   replicate on|off      option 0x200 on the dialogs of later calls
//   hold on|off           later calls are left unanswered (not even ringing)
//   full                  a SYNC-FULL of every call (with its pending INVITE)
//   listen <port>         one more UDP listener, on 127.0.0.1:<port>
//   answer                200 to the pending INVITE of every replicated call
//   dump                  the index, "DLG <id> <Call-ID>" lines, then "END"
//   bridge                two replicated bridged legs linked both ways, one with a
//                         suppressed-method mask and target host, then a SYNC-FULL of
//                         each; prints "BRIDGE <id> <id>"
//   stray                 a replicated bridged leg linked to one that is not
//                         replicated, then its SYNC-FULL; prints "STRAY <id> <id>"
//   plainlink             a SYNC-LINK of a replicated plain INVITE dialog
//   unlink                the first bridged leg unlinks
//   links                 "LINK <id> <peer id> <mask> <target host>" for every bridged
//                         dialog of the index, then "END"
//   quit
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "CKSIPAsDialogInvite.h"
#include "CKSIPDialogHAScanner.h"
#include "dialog_net_support.h"
#include "invite_test_agent.h"

namespace {

using namespace dialog_test;

int print_trace(void*, int, const char* format, va_list args) {
  int n = vprintf(format, args);
  fflush(stdout);
  return n;
}

class NodeFactory : public CKSIPDialogFactory {
 public:
  explicit NodeFactory(NetDialogStack& net) : m_net(net) {}
  CKSIPDialog* CreateDialog(CKSIPDialogHAScanner& record) override {
    if (record.m_kindFlags & KSIP_DLGSIG_AS_INVITE)
      return new CKSIPAsDialogInvite(&m_net.messages, &m_net.manager, &m_net.dialogs);
    return new InviteAgent(&m_net.messages, &m_net.manager, &m_net.dialogs);
  }
  void ReleaseDialog(CKSIPDialog*) override {}
  NetDialogStack& m_net;
};

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  cmn_set_log_callback(nullptr, &print_trace);
  ksip_set_trace_level(1, 3);
  NetDialogStack net;
  if (!net.ready) {
    printf("NOT READY\n");
    return 1;
  }
  NodeFactory factory(net);
  net.dialogs.SetDialogFactory(&factory);
  std::string via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(net.UdpPort());
  std::string contact = "<sip:node@127.0.0.1:" + std::to_string(net.UdpPort()) + ">";
  bool replicate = false;
  bool hold = false;
  std::unique_ptr<CKCL2SIPListener> extra;
  std::vector<CKXPtrCOM<CKSIPDialog>> calls;
  std::vector<CKXPtrCOM<CKSIPAsDialogInvite>> legs;
  auto new_leg = [&](bool replicated) {
    auto* l = new CKSIPAsDialogInvite(&net.messages, &net.manager, &net.dialogs);
    legs.push_back(CKXPtrCOM<CKSIPAsDialogInvite>(l));
    if (replicated) l->SetOptionFlags(l->GetOptionFlags() | KSIP_DLGOPT_HA);
    l->Register();
    return l;
  };
  net.transaction_factory.make_dialog = [&](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
    const TKSpan& to_tag = r->m_toValue.m_paramList.m_tag;
    if (r->GetMethodId() != KSIP_METHOD_INVITE || (to_tag.ptr && to_tag.len > 0)) return nullptr;
    // A sync INVITE the manager refused is no call either.
    if (ksip_dialog_text(r->m_requestUri) == CKSString("sip:ksipsync")) return nullptr;
    auto* a = new InviteAgent(&net.messages, &net.manager, &net.dialogs);
    calls.push_back(CKXPtrCOM<CKSIPDialog>(a));
    a->answer = !hold;
    if (replicate) a->SetOptionFlags(a->GetOptionFlags() | KSIP_DLGOPT_HA);
    a->SetLocalContactText(contact.c_str());
    return a->Accept(t, r, via.c_str()) == 0 ? a : nullptr;
  };
  printf("PORT %d\n", net.UdpPort());
  std::string pending;
  for (bool quit = false; !quit;) {
    int count = 0;
    ConnPollQueue(0x80, 20, &count);
    // An ended call leaves the index, as the endpoint's call dialog makes it do.
    for (auto& c : calls)
      if (c->GetDialogId() != 0 && static_cast<InviteAgent*>(c.Get())->GetState() == CKSIPDialogInvite::kDestroyed)
        c->DESTROY();
    pollfd in = {0, POLLIN, 0};
    if (poll(&in, 1, 0) <= 0) continue;
    char buffer[256];
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::string verb = line.substr(0, line.find(' '));
      std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      int rc = 0;
      if (verb == "active") {
        rc = net.dialogs.EnableHAActive(&net.messages, &net.manager, contact.c_str(), via.c_str(), 1, "127.0.0.1",
                                        atoi(arg.c_str()));
      } else if (verb == "passive") {
        rc = net.dialogs.EnableHAPassive(&net.messages, &net.manager, contact.c_str(), via.c_str(), "127.0.0.1",
                                         atoi(arg.c_str()));
      } else if (verb == "role") {
        net.dialogs.SetHARole(arg == "primary");
      } else if (verb == "replicate") {
        replicate = arg == "on";
      } else if (verb == "hold") {
        hold = arg == "on";
      } else if (verb == "full") {
        for (auto& c : calls)
          if (c->GetDialogId() != 0) rc |= net.dialogs.SyncFull(c.Get());
      } else if (verb == "listen") {
        extra.reset(new CKCL2SIPListener(&net.transports, "127.0.0.1", atoi(arg.c_str()), 1, 0));
        extra->SetAddress("127.0.0.1");
        rc = extra->Open() > 0 ? 0 : -1;
      } else if (verb == "answer") {
        for (auto* n = net.dialogs.DialogsById().Head(); n; n = n->next) {
          auto* d = dynamic_cast<InviteAgent*>(n->value.Get());
          if (!d || !d->HasNackTransaction()) continue;
          TKSIPTransactionDescriptor invite = d->GetNackTransaction();
          rc |= d->SendResponse(invite, 200, "application/sdp", kFixedSdp, static_cast<int>(strlen(kFixedSdp)),
                                nullptr, 0);
        }
      } else if (verb == "dump") {
        for (auto* d = net.dialogs.DialogsById().Head(); d; d = d->next)
          if (!d->value.IsEmpty())
            printf("DLG %d %s\n", static_cast<int>(d->key), d->value->GetCallId().GetString());
        printf("END\n");
      } else if (verb == "bridge") {
        CKSIPAsDialogInvite* x = new_leg(true);
        CKSIPAsDialogInvite* y = new_leg(true);
        x->SetLinkedDialog(y);
        y->SetLinkedDialog(x);
        x->SetSuppressedMethods(1u << KSIP_METHOD_INFO);
        x->SetTargetHost("gw.example");
        rc = x->SyncFull() | y->SyncFull();
        printf("BRIDGE %d %d\n", static_cast<int>(x->GetDialogId()), static_cast<int>(y->GetDialogId()));
      } else if (verb == "stray") {
        CKSIPAsDialogInvite* x = new_leg(true);
        CKSIPAsDialogInvite* y = new_leg(false);
        x->SetLinkedDialog(y);
        rc = x->SyncFull();
        printf("STRAY %d %d\n", static_cast<int>(x->GetDialogId()), static_cast<int>(y->GetDialogId()));
      } else if (verb == "plainlink") {
        auto* p = new InviteAgent(&net.messages, &net.manager, &net.dialogs);
        calls.push_back(CKXPtrCOM<CKSIPDialog>(p));
        p->SetOptionFlags(p->GetOptionFlags() | KSIP_DLGOPT_HA);
        p->Register();
        rc = net.dialogs.SyncLink(p);
      } else if (verb == "unlink") {
        if (!legs.empty()) legs.front()->Unlink();
      } else if (verb == "links") {
        for (auto* d = net.dialogs.DialogsById().Head(); d; d = d->next) {
          if (d->value.IsEmpty() || !(d->value->GetKindFlags() & KSIP_DLGSIG_AS_INVITE)) continue;
          auto* l = static_cast<CKSIPAsDialogInvite*>(d->value.Get());
          int peer = l->GetPeer() ? static_cast<int>(l->GetPeer()->GetDialogId()) : 0;
          printf("LINK %d %d %u %s\n", static_cast<int>(d->key), peer, l->GetSuppressedMethods(),
                 l->GetTargetHost().IsEmpty() ? "-" : l->GetTargetHost().GetString());
        }
        printf("END\n");
      } else if (verb == "quit") {
        quit = true;
      }
      printf("VERB %s: %d\n", verb.c_str(), rc);
    }
  }
  for (auto& c : calls) c->DESTROY();
  for (auto& l : legs) l->DESTROY();
  net.dialogs.UnregisterAllDialogs();
  if (extra) extra->Close();
  return 0;
}
