// Two bridged legs, made and linked by the test, relay between a sipp caller and a sipp
// callee on loopback (UDP): a whole call with the headers the relay carries on and
// leaves out, a suppressed INFO and two REFERs; a CANCEL after ringing; a reliable 183
// with its PRACK and a re-INVITE that does not offer 100rel; a callee that never
// answers. The callee's scenario checks the wire text; the test checks the links.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>

#include "CKSIPAsDialogInvite.h"
#include "bridged_test_link.h"
#include "dialog_net_support.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPCTInvite.h"

namespace {

using namespace dialog_test;

// How a case sets its two legs up.
struct LegSetup {
  uint32_t nearOptions = 0;  // the leg the caller reaches
  uint32_t farOptions = 0;   // the leg that calls the callee
  uint32_t farSuppressed = 0;
  int farTimerBMs = 0;  // a shorter INVITE timeout on the far leg
};

class RelayPeers : public ::testing::Test {
 protected:
  RelayPeers() {
    ksip_set_trace_level(1, 3);
    net.transaction_factory.make_dialog = [this](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
      const TKSpan& to_tag = r->m_toValue.m_paramList.m_tag;
      if (r->GetMethodId() != KSIP_METHOD_INVITE || (to_tag.ptr && to_tag.len > 0) || !nearLeg.IsEmpty())
        return nullptr;
      return Link(t, r);
    };
  }
  ~RelayPeers() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    for (CKSIPAsDialogInvite* leg : {nearLeg.Get(), farLeg.Get()})
      if (leg && leg->GetState() != CKSIPDialogInvite::kDestroyed) leg->DESTROY();
    if (HasFailure()) {
      const std::string& text = sink.Text();
      std::cerr << Logs() << (text.size() > 60000 ? text.substr(text.size() - 60000) : text);
    }
  }

  std::string ViaPrefix() const { return "SIP/2.0/UDP 127.0.0.1:" + std::to_string(net.UdpPort()); }
  std::string Contact() const { return "<sip:relay@127.0.0.1:" + std::to_string(net.UdpPort()) + ">"; }

  // The near leg accepts an incoming call and the far leg relays it.
  CKSIPDialog* Link(CKSIPTransaction* t, CKSIPWMessage* r) {
    nearLeg.Assign(new CKSIPAsDialogInvite(&net.messages, &net.manager, &net.dialogs));
    farLeg.Assign(new CKSIPAsDialogInvite(&net.messages, &net.manager, &net.dialogs));
    nearLeg->SetOptionFlags(setup.nearOptions);
    farLeg->SetOptionFlags(setup.farOptions);
    farLeg->SetSuppressedMethods(setup.farSuppressed);
    nearLeg->SetLocalContactText(Contact().c_str());
    farLeg->SetLocalContactText(Contact().c_str());
    if (nearLeg->Accept(t, r, ViaPrefix().c_str()) != 0) return nullptr;
    // A Call-ID the callee's scenario can compare as it is (no '@' to escape).
    farLeg->SetCallId("relay-far-1");
    CKSIPWURI target = Parsed<CKSIPWURI>(net.messages, "sip:callee@127.0.0.1:" + std::to_string(calleePort));
    TKSIPTransactionDescriptor info;
    EXPECT_EQ(link_bridged_call(nearLeg.Get(), farLeg.Get(), t, r, net.messages, target, ViaPrefix().c_str(),
                                calleePort, info),
              0);
    if (setup.farTimerBMs > 0 && info.transaction)
      static_cast<CKSIPCTInvite*>(info.transaction)->SetTimerB(setup.farTimerBMs);
    return nearLeg.Get();
  }

  std::unique_ptr<sp_test::PeerProcess> Sipp(const std::string& scenario, int port, const std::string& name,
                                             const std::string& remote = "") {
    std::string log = scratch_path("relay_" + name + ".log");
    logs.push_back(log);
    return std::make_unique<sp_test::PeerProcess>(sp_test::shell(
        "timeout 40 sipp -sf '" + std::string(TEST_SOURCE_DIR) + "/sipp/" + scenario + "' " + remote +
        " -t u1 -i 127.0.0.1 -p " + std::to_string(port) + " -m 1 -timeout 30 -nostdin -cid_str relaycid-%u-%p > '" +
        log + "' 2>&1"));
  }
  // The callee holding its port, then the caller run to its end and the callee after
  // it; false when either did not end in time. A port that another program took
  // first is tried again elsewhere.
  bool Call(const std::string& caller, const std::string& callee) {
    bool listening = false;
    for (int attempt = 1; attempt <= 5 && !listening; ++attempt) {
      calleePort = sp_test::free_loopback_port_pair();
      uas = Sipp(callee, calleePort, "callee");
      listening = wait_for_port(*uas, calleePort, true);
      if (!listening && !sp_test::port_was_taken(read_text(logs.back()))) return false;
    }
    if (!listening) return false;
    for (int attempt = 1;; ++attempt) {
      uac = Sipp(caller, sp_test::free_loopback_port_pair(), "caller", "127.0.0.1:" + std::to_string(net.UdpPort()));
      if (!net.Pump([&] { return uac->Ended(); }, 45000)) return false;
      if (uac->Status() == 0 || attempt == 5 || !sp_test::port_was_taken(read_text(logs.back()))) break;
    }
    return net.Pump([&] { return uas->Ended(); }, 45000);
  }
  std::string Logs() const {
    std::string out;
    for (const auto& l : logs) out += "---- " + l + "\n" + read_text(l);
    return out;
  }
  // How often a text was traced.
  int Count(const std::string& text) const {
    const std::string& all = sink.Text();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // The traced lines that start and end with these texts.
  int Traced(const std::string& start, const std::string& end) const {
    std::istringstream lines(sink.Text());
    std::string line;
    int n = 0;
    while (std::getline(lines, line))
      if (line.compare(0, start.size(), start) == 0 && line.size() >= end.size() &&
          line.compare(line.size() - end.size(), end.size(), end) == 0)
        ++n;
    return n;
  }
  // The complete links (both ids set) that a leg's traces ("ksip:ASDLGI[n]", or every
  // leg's for "") set or removed (verb "Set" or "Removed").
  int Links(const std::string& leg, const std::string& verb) const {
    std::istringstream lines(sink.Text());
    std::string line;
    const std::string key = ": Transaction Link " + verb + ": LTID=";
    int n = 0;
    while (std::getline(lines, line)) {
      size_t at = line.find(key);
      if (at == std::string::npos || (!leg.empty() && line.compare(0, at, leg) != 0)) continue;
      unsigned ltid = 0, rtid = 0;
      if (sscanf(line.c_str() + at + key.size(), "%u, RTID=%u", &ltid, &rtid) == 2 && ltid && rtid) ++n;
    }
    return n;
  }
  bool Logged(const std::string& line) const { return sink.Text().find(line) != std::string::npos; }
  // Both legs ended and, once destroyed, unlinked and without transaction links.
  void ExpectEnded() {
    ASSERT_FALSE(nearLeg.IsEmpty());
    ASSERT_FALSE(farLeg.IsEmpty());
    EXPECT_TRUE(net.Pump([&] { return nearLeg->GetState() == CKSIPDialogInvite::kDestroyed &&
                                      farLeg->GetState() == CKSIPDialogInvite::kDestroyed; },
                         5000));
    // Their user destroys them on the state machine's last event.
    nearLeg->DESTROY();
    farLeg->DESTROY();
    EXPECT_EQ(nearLeg->GetPeer(), nullptr);
    EXPECT_EQ(farLeg->GetPeer(), nullptr);
    EXPECT_EQ(nearLeg->Links().Size(), 0u);
    EXPECT_EQ(farLeg->Links().Size(), 0u);
    EXPECT_GT(Links("", "Set"), 0);
    EXPECT_EQ(Links("", "Set"), Links("", "Removed")) << "every complete link is removed again";
  }

  KsipTestSink sink;
  NetDialogStack net;
  LegSetup setup;
  CKXPtrCOM<CKSIPAsDialogInvite> nearLeg;
  CKXPtrCOM<CKSIPAsDialogInvite> farLeg;
  int calleePort = 0;
  std::unique_ptr<sp_test::PeerProcess> uac;
  std::unique_ptr<sp_test::PeerProcess> uas;
  std::vector<std::string> logs;
};

TEST_F(RelayPeers, WholeCallRelaysEndToEnd) {
  ASSERT_TRUE(net.ready);
  setup.nearOptions = KSIP_DIOPT_100REL;
  setup.farSuppressed = 1u << KSIP_METHOD_INFO;
  ASSERT_TRUE(Call("relay_caller.xml", "relay_callee.xml")) << Logs();
  EXPECT_EQ(uac->Status(), 0) << Logs();
  EXPECT_EQ(uas->Status(), 0) << Logs();
  ASSERT_FALSE(nearLeg.IsEmpty());
  int n = static_cast<int>(nearLeg->GetDialogId());
  int f = static_cast<int>(farLeg->GetDialogId());
  std::string near = "ASDLGI[" + std::to_string(n) + "]";
  std::string far = "ASDLGI[" + std::to_string(f) + "]";
  // The callee's 100 stays with the far leg; everything else crossed.
  EXPECT_EQ(Traced("ksip:ASDLGI[", ": >> 100"), 0);
  for (const char* status : {"180", "200", "202"})
    EXPECT_TRUE(Logged("ksip:" + near + ": >> " + status + "\n")) << status;
  for (const char* request : {"ACK", "REFER(", "BYE("})
    EXPECT_TRUE(Logged("ksip:" + far + ": >> " + std::string(request))) << request;
  // The caller offered 100rel, the far leg's INVITE did not use it: the 180 went
  // unreliably (the caller's scenario checks that it carried no RSeq).
  EXPECT_EQ(Traced("ksip:" + near + ":TRN[", ": 100REL OFF"), 1);
  EXPECT_TRUE(Logged("ksip:" + far + ": >> INFO(" + std::to_string(KSIP_METHOD_INFO) + ") << SUPPRESSED\n"));
  EXPECT_EQ(Count("ksip:" + far + ": >> INFO(" + std::to_string(KSIP_METHOD_INFO) + ")\n"), 0);
  // Every transaction of the call was linked to its re-issue on each leg: the INVITE
  // (its ACK follows that link), two REFERs and the BYE; the suppressed INFO never.
  EXPECT_EQ(Links("ksip:" + near, "Set"), 4);
  EXPECT_EQ(Links("ksip:" + far, "Set"), 4);
  ExpectEnded();
}

TEST_F(RelayPeers, CancelAfterRingingEndsBothInvitesWith487) {
  ASSERT_TRUE(net.ready);
  ASSERT_TRUE(Call("invite_cancel_ringing.xml", "relay_cancel_callee.xml")) << Logs();
  EXPECT_EQ(uac->Status(), 0) << Logs();
  EXPECT_EQ(uas->Status(), 0) << Logs();
  ASSERT_FALSE(farLeg.IsEmpty());
  std::string near = "ASDLGI[" + std::to_string(nearLeg->GetDialogId()) + "]";
  std::string far = "ASDLGI[" + std::to_string(farLeg->GetDialogId()) + "]";
  EXPECT_TRUE(Logged("ksip:" + far + ": >> CANCEL(" + std::to_string(KSIP_METHOD_CANCEL) + ")\n"));
  EXPECT_TRUE(Logged("ksip:" + near + ": >> 487\n"));
  EXPECT_TRUE(Logged("ksip:" + near + ": >> 200\n"));
  ExpectEnded();
}

TEST_F(RelayPeers, ReliableProvisionalAndItsPrackFollowTheLink) {
  ASSERT_TRUE(net.ready);
  setup.nearOptions = KSIP_DIOPT_100REL;
  setup.farOptions = KSIP_DIOPT_100REL;
  ASSERT_TRUE(Call("relay_prack_caller.xml", "relay_prack_callee.xml")) << Logs();
  EXPECT_EQ(uac->Status(), 0) << Logs();
  EXPECT_EQ(uas->Status(), 0) << Logs();
  ASSERT_FALSE(farLeg.IsEmpty());
  std::string near = "ASDLGI[" + std::to_string(nearLeg->GetDialogId()) + "]";
  std::string far = "ASDLGI[" + std::to_string(farLeg->GetDialogId()) + "]";
  EXPECT_TRUE(Logged("ksip:" + near + ": >> 183\n"));
  EXPECT_TRUE(Logged("ksip:" + far + ": >> PRACK(" + std::to_string(KSIP_METHOD_PRACK) + ")\n"));
  EXPECT_EQ(Traced("ksip:ASDLGI[", ": 100REL OFF"), 0) << "both ends took 100rel";
  // The caller's re-INVITE did not offer 100rel: the far leg did not offer it either.
  EXPECT_EQ(Count("ksip:" + far + ": 100REL SUPPRESSED\n"), 1);
  EXPECT_EQ(farLeg->GetOptionFlags() & KSIP_DIOPT_NO_100REL_OUT, 0u) << "the suppression lasts one send";
  ExpectEnded();
}

TEST_F(RelayPeers, CalleeThatNeverAnswersGets408ToTheCaller) {
  ASSERT_TRUE(net.ready);
  setup.farTimerBMs = 1500;
  ASSERT_TRUE(Call("relay_timeout_caller.xml", "relay_silent_callee.xml")) << Logs();
  EXPECT_EQ(uac->Status(), 0) << Logs();
  ASSERT_FALSE(nearLeg.IsEmpty());
  std::string near = "ASDLGI[" + std::to_string(nearLeg->GetDialogId()) + "]";
  EXPECT_TRUE(Logged("ksip:" + near + ": << KSIP_TE_TIMEOUT\n"));
  ExpectEnded();
}

}  // namespace
