// The call dialog's transfer half: an incoming REFER places the new call from the same
// leg on a new dialog, the referring party hears of its progress in NOTIFYs of the
// REFER's implicit subscription, and an INVITE's Replaces names the dialog it replaces.
#include <stdarg.h>
#include <string.h>

#include <memory>

#include "SM_PhoneDialog.h"
#include "common2/src/base/cmn_log.h"
#include "signalling/KSeptSIPstack.h"
#include "signalling/ReferToURIParams.h"
#include "signalling/ReplacesParams.h"
#include "signalling/SIPstackSM.h"
#include "signalling/SmCallLeg.h"
#include "signalling/SmDNS.h"
#include "sip/dialog/CKSIPDialogManager.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPHdrIterator.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/message/ksip_status.h"
#include "sip/stack/transport/ksip_transport.h"

namespace {

// Log message id of the REFER's failures.
constexpr int kLogBadRefer = 53057;
const char kReplacesMark[] = "?Replaces=";

void pd_log(int id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  cmn_vlog(id, format, args);
  va_end(args);
}

CKSString span_text(const TKSpan& s) { return s.ptr && s.len > 0 ? CKSString(s.ptr, s.len) : CKSString(); }

CKSString first_header(CKSIPWMessage* m, int id) {
  if (!m || !m->MessageStart()) return CKSString();
  CKSIPHdrIterator it(m->MessageStart(), &m->Headers(), id);
  return it.First() ? span_text(it.GetValueSpan()) : CKSString();
}

bool has_header(CKSIPWMessage* m, int id) {
  if (!m || !m->MessageStart()) return false;
  CKSIPHdrIterator it(m->MessageStart(), &m->Headers(), id);
  return it.First() != 0;
}

template <class T>
int parse_text(CKSString& text, T& out) {
  out.Clear();
  const int n = text.GetLength();
  int r = out.Parse(text.GetBuffer(n), n);
  text.ReleaseBuffer(n);
  return r;
}

// The host of a server text ("sip:host:port;params", "[v6]:port", "host").
CKSString server_host(CKSString text) {
  text.TrimLeft();
  if (text.GetLength() >= 4 && strncasecmp(text.GetString(), "sip:", 4) == 0) text = text.Mid(4);
  if (text.GetLength() >= 5 && strncasecmp(text.GetString(), "vodo:", 5) == 0) text = text.Mid(5);
  if (!text.IsEmpty() && text[0] == '[') {
    const int close = text.Find(']');
    return close > 0 ? text.Mid(1, close - 1) : CKSString();
  }
  for (int i = 0; i < text.GetLength(); ++i)
    if (text[i] == ':' || text[i] == ';' || text[i] == '>') return text.Left(i);
  return text;
}

}  // namespace

const char* ksip_status_reason(int code) {
  const TKSIPStatusEntry* e = ksip_status_entry(code);
  return e && e->code == code ? e->reason : nullptr;
}

CKSString SM_PhoneDialog::ReferTargetText(const CKSIPWURI& uri, bool brackets) {
  const CKSString user = span_text(uri.m_user);
  const CKSString host = span_text(uri.m_host);
  // A URI without port names none: ":0" would be a wrong target.
  const CKSString port = uri.m_port > 0 ? CKSString::Sprintf(":%d", uri.m_port) : CKSString();
  return CKSString::Sprintf("%ssip:%s@%s%s%s", brackets ? "<" : "", user.GetString(), host.GetString(),
                            port.GetString(), brackets ? ">" : "");
}

bool SM_PhoneDialog::SplitReferTarget(const CKSString& text, CKSString& target, CKSString& replaces) {
  replaces.Empty();
  const int mark = text.Find(kReplacesMark);
  if (mark <= 0) {
    target = text;
    return false;
  }
  replaces = text.Mid(mark + static_cast<int>(strlen(kReplacesMark)));
  replaces.TrimRight();
  // Only these three escapes: the rest of the value stays as the transferor wrote it.
  replaces.Replace("%40", "@");
  replaces.Replace("%3D", "=");
  replaces.Replace("%3B", ";");
  target = text.Left(mark);
  return true;
}

SM_PhoneDialog* SM_PhoneDialog::MatchReplaces(CKSIPWMessage* invite) {
  if (!has_header(invite, KSIP_HDR_REPLACES)) return nullptr;
  ReplacesParams replaces;
  SM_PhoneDialog* found = nullptr;
  if (replaces.ParseValue(first_header(invite, KSIP_HDR_REPLACES)) == 1 && GetManager()) {
    CKSIPDialog* d = GetManager()->FindDialog(replaces.m_callId, replaces.m_toTag, replaces.m_fromTag);
    found = dynamic_cast<SM_PhoneDialog*>(d);
    if (found == this) found = nullptr;
  }
  const CKSString what = found ? CKSString::Sprintf("Replaces: Dialog[%d]", static_cast<int>(found->GetDialogId()))
                               : CKSString("Could not match Replaces: header");
  pd_log(0, "SIPdialog[%d] %s\n", static_cast<int>(GetDialogId()), what.GetString());
  return found;
}

bool SM_PhoneDialog::MayReplaceConfirmed(SM_PhoneDialog* replaced, TKSIPTransactionDescriptor*) {
  if (m_sourceHost.IsEmpty()) return false;
  // The replaced call's own peer: where its requests came from, or went to.
  if (replaced->m_sourceHost == m_sourceHost && replaced->m_sourcePort == m_sourcePort) return true;
  if (replaced->m_peer_host == m_sourceHost && replaced->m_peer_port == m_sourcePort) return true;
  // The account's SIP server, by its configured address or what it resolves to.
  auto* stack = dynamic_cast<KSeptSIPstack*>(m_stack);
  VodoAccount* account = stack ? stack->Account() : nullptr;
  VodoPC* pc = account ? account->GetPeerConnection() : nullptr;
  if (!pc) return false;
  for (int index = 0; index < 2; ++index) {
    const CKSString host = server_host(pc->PeerServer(index));
    if (host.IsEmpty()) continue;
    if (host == m_sourceHost) return true;
    CKSString address;
    int version = 0;
    if (SmDNS::Resolve(&address, host.GetString(), nullptr, SmDNS::NamesResolved(), &version) &&
        address == m_sourceHost)
      return true;
  }
  return false;
}

void SM_PhoneDialog::NotifyReferProgress(int code) {
  const char* state = code >= 200 ? "terminated" : "active;expires=9999";
  const char* reason = ksip_status_reason(code);
  const CKSString body = CKSString::Sprintf("SIP/2.0 %d %s\r\n", code, reason ? reason : "Unknown");
  CKHdrSet* headers = nullptr;
  bool foreign = false;
  if (SmCallLeg* leg = EventLeg(&foreign)) {
    if (leg->GetExtraHeaders(KSIP_METHOD_NOTIFY, this, headers) < 0 ||
        (code == 200 && leg->CanNotifyTransferDone(this) < 0)) {
      delete headers;
      return;
    }
  }
  headers = m_stack->AddMaxForwards(headers);
  headers->AddHeaderByName("Event", "refer", true);
  headers->AddHeaderByName("Subscription-State", state, true);
  SendRequest(KSIP_METHOD_NOTIFY, "message/sipfrag", body.GetString(), body.GetLength(), headers, nullptr);
  delete headers;
}

// A REFER's new call while the SRV answer for its target is under way; told once, when
// the answer came or the query failed (a failed query leaves the target host itself to
// the transport, as for any destination without port).
struct SM_PhoneDialog::ReferredCall : public SmDNS::DNSobserver {
  ~ReferredCall() override { delete headers; }
  void on_SRV_resolved(int) override { dialog->PlaceReferredCall(); }
  SM_PhoneDialog* dialog = nullptr;
  CKSString request_uri;
  CKSString to;
  CKSString from;
  CKHdrSet* headers = nullptr;
  int transport = 1;
  CKSString host;
  int port = 0;
};

int SM_PhoneDialog::OnREFER(CKSIPWMessage* request, TKSIPTransactionDescriptor* info) {
  if (!has_header(request, KSIP_HDR_REFER_TO)) {
    pd_log(kLogBadRefer, "Bad REFER request -- %s\n", "no Refer-To:");
    return 400;
  }
  CKSString refer_to = first_header(request, KSIP_HDR_REFER_TO);
  CKSIPWEndPoint target;
  if (parse_text(refer_to, target) != KSIP_STATE_PARSED) {
    pd_log(kLogBadRefer, "Bad REFER request -- %s\n", "could not parse Refer-To");
    return 400;
  }
  CKHdrSet* headers = m_stack->AddMaxForwards(nullptr);
  if (has_header(request, KSIP_HDR_REFERRED_BY))
    headers->AddHeader(KSIP_HDR_REFERRED_BY, first_header(request, KSIP_HDR_REFERRED_BY), true);

  CKSString target_text =
      target.m_uri.GetText() ? CKSString(target.m_uri.GetText(), target.m_uri.GetLength()) : CKSString();
  CKSString replaces;
  if (SplitReferTarget(target_text, target_text, replaces)) headers->AddHeader(KSIP_HDR_REPLACES, replaces, true);
  ReferToURIParams params;
  CKSString uri_params = span_text(target.m_uri.m_params);
  if (!uri_params.IsEmpty()) {
    // "?Replaces=" may follow the parameters: they end before it.
    const int q = uri_params.Find('?');
    if (q >= 0) uri_params = uri_params.Left(q);
    parse_text(uri_params, params);
  }
  const int transport = params.m_transportType;

  const CKSString to_text = ReferTargetText(target.m_uri, true);
  CKSIPWURI request_uri;
  CKSString uri_text = target_text;
  if (parse_text(uri_text, request_uri) != KSIP_STATE_PARSED) {
    delete headers;
    pd_log(kLogBadRefer, "Bad REFER request -- %s\n", "could not parse Refer-To");
    return 400;
  }

  bool foreign = false;
  SmCallLeg* leg = EventLeg(&foreign);
  if (!leg) {
    delete headers;
    return 500;
  }
  CKSString host;
  int port = 0;
  CKSString from_text;
  const int code = leg->CheckReferTarget(request_uri, GetLocalEndPoint(), to_text.GetString(), host, port, from_text);
  TKSIPTransactionDescriptor answer = info && info->transaction ? *info : m_current;
  Respond(&answer, code, nullptr, nullptr, 0);
  if (code != 202) {
    // Answered: the account cannot place the call.
    delete headers;
    return 0;
  }

  // From here on the REFER is answered: a failure reaches the transferor as the
  // terminating NOTIFY, and the leg stays with this dialog.
  auto* call = new ReferredCall();
  call->dialog = this;
  call->request_uri = target_text;
  call->to = to_text;
  call->from = from_text;
  call->headers = headers;
  call->transport = transport;
  call->host = host;
  call->port = port;
  DropReferredCall();
  m_referred = call;
  // Without a port the new INVITE's transport takes the target from the SRV answer,
  // and one still under way would count as none: the call waits for it.
  if ((port == 0 || port == 1) &&
      SmDNS::ResolveSRV(host.GetString(), ksip_transport_type_name(transport), nullptr, nullptr, nullptr, call) == 0) {
    pd_log(0, "SIPdialog[%d] REFER target %s: waiting for its SRV answer\n", static_cast<int>(GetDialogId()),
           host.GetString());
    return 0;
  }
  PlaceReferredCall();
  return 0;
}

void SM_PhoneDialog::DropReferredCall() {
  // Its destructor leaves the SRV node's list of waiting observers.
  delete m_referred;
  m_referred = nullptr;
}

void SM_PhoneDialog::PlaceReferredCall() {
  // Ours from here; when it is the observer being told, nothing of it is used after this.
  std::unique_ptr<ReferredCall> call(m_referred);
  m_referred = nullptr;
  if (!call) return;
  CKHdrSet* headers = call->headers;
  call->headers = nullptr;
  bool foreign = false;
  SmCallLeg* leg = m_outOfService ? nullptr : EventLeg(&foreign);
  if (!leg) {
    delete headers;
    return;
  }
  const int transport = call->transport;
  SIPListenerSM* listener =
      transport == 2 ? m_stack->GetTCPListener() : transport == 3 ? m_stack->GetTLSListener() : m_stack->GetUDPListener();
  const char* local = listener ? listener->GetLocalAddress(call->host.GetString()) : nullptr;
  if (!local || !*local) {
    pd_log(kLogBadRefer, "Bad REFER -- %s\n", "could not make Via for requested transport");
    delete headers;
    NotifyReferProgress(488);
    return;
  }
  char via[KSIP_LISTENER_SENT_BY_SIZE];
  listener->MakeSentBy(local, via);

  // The parsed forms point into these texts.
  CKSString uri_text = call->request_uri;
  CKSString to_text = call->to;
  CKSString from_text = call->from;
  CKSIPWURI request_uri;
  CKSIPWEndPoint to;
  parse_text(uri_text, request_uri);
  parse_text(to_text, to);

  auto* next = new SM_PhoneDialog(m_stack, 0);
  next->SetLocalContactText(GetLocalContactText());
  CKSString content_type;
  CKSString body;
  leg->SendOfferOrREFER(next, headers, content_type, body);
  next->TakeLeg(this, false);
  m_next = next;
  next->m_prev = this;
  // The new call is ours, not the old dialog's: a From of its own (and a new tag) when
  // the leg made one.
  CKSIPWEndPoint new_from;
  const CKSIPWEndPoint* from = &GetLocalEndPoint();
  if (!from_text.IsEmpty() && parse_text(from_text, new_from) == KSIP_STATE_PARSED) from = &new_from;
  int r = next->InitiateCall(&request_uri, from, &to, nullptr, via, content_type.GetString(), body.GetString(), headers,
                             transport, call->host.GetString(), call->port);
  if (r < 0) {
    // The leg comes back; the new dialog goes.
    TakeLeg(next, false);
    m_next = nullptr;
    next->m_prev = nullptr;
    next->TakeOutOfService();
    NotifyReferProgress(500);
    return;
  }
  if (SmCallLeg* moved = next->Leg())
    pd_log(0, "\n%.3T: -- SIPconnector[%dx] moved to SIPdialog[%d] --\n", moved->LegId(),
           static_cast<int>(next->GetDialogId()));
}
