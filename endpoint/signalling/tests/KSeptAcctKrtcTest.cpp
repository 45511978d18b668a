// The gateway account around its client: setup, the query and ident, close during the
// sign-in, and call ids shared with the SIP side.
#include "krtc_test_fixture.h"

using namespace krtc_test;

namespace {

class KrtcAccount : public Krtc {};

// ---- the gateway account ---------------------------------------------------------------

TEST_F(KrtcAccount, TheAccountAroundTheClient) {
  Gateway gw;
  KSeptAcctKrtc* a = Start(gw.Server() + "?sip-proxy-address=x", 0);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->KindName(), "Krtc");
  EXPECT_STREQ(a->Query().GetString(), "sip-proxy-address=x");
  EXPECT_EQ(a->Server().GetString(), "127.0.0.1:" + std::to_string(gw.port));
  EXPECT_EQ(a->Ident().GetString(), "http:1001@127.0.0.1:" + std::to_string(gw.port));
  EXPECT_TRUE(ep.lines.Has("gateway reached without TLS (127.0.0.1:"));
  EXPECT_EQ(a->GetMediaCaps() & KSeptAcctKrtc::kVideoCodecBits, 0u);
  EXPECT_EQ(a->AutoHold(), 0);
  EXPECT_EQ(a->OnGatewayRequest("BYE", "x"), 2);
  // Expiry 0 still signs in; the close while it is under way waits for its answer.
  ASSERT_TRUE(PumpUntil([&] { return gw.Count("/sign_in") == 1; }, 4000));
  EXPECT_TRUE(Finish(a));
  EXPECT_EQ(gw.Count("/sign_out?id=17"), 1);

  KSeptAccount* empty = Make("http://");
  ASSERT_NE(dynamic_cast<KSeptAcctKrtc*>(empty), nullptr);
  mxAcct.Lock();
  EXPECT_EQ(empty->Connect(), -1);
  mxAcct.Unlock();
}

TEST_F(KrtcAccount, TheSharedKeyIsHiddenInTheConfigurationDump) {
  const std::string dump = ep.GetConfig()->ToText(false).GetString();
  EXPECT_NE(dump.find("gateway_shared_key"), std::string::npos) << dump;
  EXPECT_EQ(dump.find(kSharedKey), std::string::npos) << dump;
}

TEST_F(KrtcAccount, CloseWhileTheSignInIsUnderWay) {
  Gateway gw;
  gw.Queue("sign_in", "hold:1", 200, "id=21\\r\\n");
  KSeptAcctKrtc* a = Start(gw.Server());
  ASSERT_TRUE(PumpUntil([&] { return gw.Count("/sign_in") == 1; }, 4000));
  mxAcct.Lock();
  a->Close(0);
  mxAcct.Unlock();
  EXPECT_EQ(channel.Read().find("U:"), 0u);
  // The post was read above: run it as the main loop would.
  mxAcct.Lock();
  a->Unregister();
  mxAcct.Unlock();
  ASSERT_TRUE(PumpUntil([&] { return !Alive(a); }, 5000));
  EXPECT_EQ(gw.Count("/sign_out?id=21"), 1);
}

// Gateway and SIP calls draw their ids from one counter, from any thread.
TEST_F(KrtcAccount, CallIdsFromTwoThreadsNeverRepeat) {
  KSeptAcctKrtc krtc(7);
  std::vector<int> a, b;
  std::thread t([&] {
    for (int i = 0; i < 2000; ++i) a.push_back(krtc.NextDialogId());
  });
  for (int i = 0; i < 2000; ++i) b.push_back(sm_next_dialog_id());
  t.join();
  std::set<int> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 4000u);
}


}  // namespace
