// Accounts across threads: connections connect and close on this thread while the main
// loop registers, retries and runs the exit sequences. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include "sm_account_fixture.h"
#include "sm_harness_peer.h"

using namespace ks_test;

namespace {

TEST(AccountThreads, ConnectAndCloseWhileTheLoopRegisters) {
  const std::string dir = sm_peer::Scratch("threads");
  sm_peer::Kamailio kamailio(dir, "secret-1001");
  ASSERT_TRUE(kamailio.ready) << kamailio.Log();
  ks_account_table_reset(1);
  KSeptAccount::SetFactory(nullptr);
  const int base = sm_test::free_port();
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document(
                   {{"policy/endpoint", Setting("public_address", "127.0.0.1") +
                                            Setting("sip_port_min", std::to_string(base)) +
                                            Setting("sip_port_max", std::to_string(base + 40)) +
                                            // A REGISTER to the silent server ends (and its account with it)
                                            // after 1.5 s instead of 32.
                                            Setting("sip_transaction_timeout", "1500")},
                    {"proxies/proxy0", Setting("password", "secret-1001") + Setting("reg_timeout", "60") +
                                           Setting("reg_interval", "1")}})));
  ASSERT_EQ(0, ep.Start());
  const std::string server = "127.0.0.1:" + std::to_string(kamailio.port);
  // Half of them go to a server that never answers, so that they retry.
  const std::string silent = "127.0.0.1:" + std::to_string(sm_test::free_port());
  KsXML* proxy = ep.GetConfig()->Section("proxies", "proxy0");
  ASSERT_NE(nullptr, proxy);
  int made = 0;
  for (int round = 0; round < 6; ++round) {
    std::vector<KsConnection*> connections;
    for (int i = 0; i < 8; ++i) {
      auto* c = new KsConnection(-1);
      c->preconfig(std::to_string(3000 + i).c_str(), proxy);
      if (c->connect((i % 2 ? silent : server).c_str(), "UDP", proxy) == KS_SUCCESS) ++made;
      connections.push_back(c);
      // Some close at once, before their connect has run.
      if (i % 4 == 0) c->disconnect(i % 8 == 0);
    }
    usleep((round % 3) * 150 * 1000);
    for (size_t i = 0; i < connections.size(); ++i) {
      if (i % 3 == 1) connections[i]->disconnect(0);
      delete connections[i];
    }
  }
  int left = -1;
  for (int i = 0; i < 750 && left != 0; ++i) {
    mxAcct.Lock();
    left = ks_account_count();
    mxAcct.Unlock();
    if (left) usleep(20 * 1000);
  }
  EXPECT_EQ(0, left);
  EXPECT_EQ(48, made);
  EXPECT_EQ(made, ep.lines.Count("new KSeptAccount("));
  EXPECT_EQ(made, ep.lines.Count("~KSeptAccount("));
}

}  // namespace
