// Dialog-info notifications against sipp on loopback: a sipp watcher subscribes to
// alice through the test stack, whose SUBSCRIBE handling accepts it as a dialog-info
// subscription; a second sipp calls a test INVITE dialog of that resource, which
// answers, and ends the call; the watcher checks the three NOTIFYs with its regular
// expressions and unsubscribes, after which state changes send nothing.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "dialog_net_support.h"
#include "invite_test_agent.h"

namespace {

using namespace dialog_test;

// Runs the stack inside the test process and both sipp programs as children of it. The make_dialog
// hook sorts the requests that would open a dialog: a SUBSCRIBE goes to the subscription handling,
// an INVITE to a new InviteAgent. What joins the two is the resource "alice" that each agent is
// given before it accepts, so its state changes concern the watcher. Agents stay in held after
// their call ends, so the test can still read their state, and TearDown destroys them.
class DialogInfoPeer : public ::testing::Test {
 protected:
  DialogInfoPeer() {
    ksip_set_trace_level(1, 3);
    net.transaction_factory.make_dialog = [this](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
      const TKSpan& to_tag = r->m_toValue.m_paramList.m_tag;
      // A To tag means the request belongs to a dialog that exists already, such as the watcher's
      // unsubscribe, so no new dialog is made for it.
      if (to_tag.ptr && to_tag.len > 0) return nullptr;
      if (r->GetMethodId() == KSIP_METHOD_SUBSCRIBE)
        return net.dialogs.DialogInfoAccepted(&net.messages, &net.manager, t, r, Via().c_str(), Contact().c_str());
      if (r->GetMethodId() != KSIP_METHOD_INVITE) return nullptr;
      auto* a = new InviteAgent(&net.messages, &net.manager, &net.dialogs);
      // Held before Accept runs: when Accept fails the hook returns null, and TearDown still finds
      // the agent and destroys it.
      held.push_back(CKXPtrCOM<CKSIPDialog>(a));
      a->answer = true;
      a->SetLocalContactText(Contact().c_str());
      a->SetDialogInfo("alice", "sip:alice@127.0.0.1");
      return a->Accept(t, r, Via().c_str()) == 0 ? a : nullptr;
    };
  }
  ~DialogInfoPeer() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    for (auto& d : held)
      if (d.Get()) d->DESTROY();
    BuiltMessages::Instance().Forget();
    if (HasFailure()) {
      const std::string& text = sink.Text();
      std::cerr << (text.size() > 60000 ? text.substr(text.size() - 60000) : text);
    }
  }
  std::string Via() const { return "SIP/2.0/UDP 127.0.0.1:" + std::to_string(net.UdpPort()); }
  std::string Contact() const { return "<sip:alice@127.0.0.1:" + std::to_string(net.UdpPort()) + ">"; }
  std::unique_ptr<sp_test::PeerProcess> Sipp(const std::string& scenario, const std::string& name,
                                             const std::string& extra = "") {
    std::string log = scratch_path(name + ".log");
    logs.push_back(log);
    std::string remote = "127.0.0.1:" + std::to_string(net.UdpPort());
    // The limits are nested: sipp gives up after 30 s, timeout kills it after 40 s, and the test's
    // last wait lasts 45 s.
    return std::make_unique<sp_test::PeerProcess>(sp_test::shell(
        "timeout 40 sipp " + scenario + " " + remote + " " + extra + " -t u1 -i 127.0.0.1 -p " +
        std::to_string(sp_test::free_loopback_port_pair()) + " -m 1 -timeout 30 -nostdin > '" + log + "' 2>&1"));
  }
  std::string Logs() const {
    std::string out;
    for (const auto& l : logs) out += "---- " + l + "\n" + read_text(l);
    return out;
  }

  KsipTestSink sink;
  NetDialogStack net;
  std::vector<CKXPtrCOM<CKSIPDialog>> held;
  std::vector<std::string> logs;
};

TEST_F(DialogInfoPeer, WatcherSeesOneCall) {
  ASSERT_TRUE(net.ready);
  auto watcher = Sipp("-sf '" + std::string(TEST_SOURCE_DIR) + "/sipp/dialog_watcher.xml'", "watcher");
  // The call may start only once the subscription stands, or its first states would have no
  // watcher. A watcher that ends early also stops the wait, and the size check below then fails at
  // once.
  ASSERT_TRUE(net.Pump([&] { return net.dialogs.Subscriptions().Size() == 1 || watcher->Ended(); }, 15000)) << Logs();
  ASSERT_EQ(net.dialogs.Subscriptions().Size(), 1u) << Logs();
  auto caller = Sipp("-sn uac", "caller", "-d 200");
  ASSERT_TRUE(net.Pump([&] { return caller->Ended() && watcher->Ended(); }, 45000)) << Logs();
  EXPECT_EQ(caller->Status(), 0) << Logs();
  EXPECT_EQ(watcher->Status(), 0) << Logs();
  EXPECT_EQ(net.dialogs.Subscriptions().Size(), 0u) << "the unsubscribe removed it";
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(static_cast<InviteAgent*>(held.back().Get())->GetState(), CKSIPDialogInvite::kDestroyed);
  // A later state change of a dialog of that resource sends nothing.
  sink.ClearText();
  // This agent takes no call, so it gets id 9 by hand for the direct notify and goes back to 0
  // before TearDown destroys it.
  auto* later = new InviteAgent(&net.messages, &net.manager, &net.dialogs);
  held.push_back(CKXPtrCOM<CKSIPDialog>(later));
  later->SetDialogId(9);
  later->SetDialogInfo("alice", "");
  net.dialogs.DialogInfoNotify(later, 1, "trying");
  later->SetDialogId(0);
  EXPECT_EQ(sink.Text().find("DLGINFO"), std::string::npos);
  EXPECT_EQ(sink.Text().find(">> NOTIFY"), std::string::npos);
}

}  // namespace
