// SIP accounts through the endpoint harness against real peers: kamailio as registrar
// (digest, refresh, unregistration) and sipp as a failing registrar and as a mailbox.
#include <gtest/gtest.h>

#include "sm_harness_peer.h"

namespace {

using sm_peer::EndpointConfig;
using sm_peer::Harness;
using sm_peer::Kamailio;
using sm_peer::Setting;

constexpr const char* kPassword = "secret-1001";

EndpointConfig KamailioConfig(const Kamailio& k, int expiry) {
  EndpointConfig c;
  c.server = "127.0.0.1:" + std::to_string(k.port);
  const int base = sm_test::free_port();
  c.sip_port_min = base;
  c.sip_port_max = base + 5;
  c.proxy = Setting("password", kPassword) + Setting("reg_timeout", std::to_string(expiry)) +
            Setting("reg_interval", "5");
  return c;
}

// Registers (the 401 answered once), refreshes at half the granted 4 s, and unregisters
// at close, after which the account is deleted and the binding is gone.
TEST(AccountKamailio, RegistersRefreshesAndUnregisters) {
  const std::string dir = sm_peer::Scratch("kamailio-register");
  Kamailio kamailio(dir, kPassword);
  ASSERT_TRUE(kamailio.ready) << kamailio.Log();
  const std::string capture = dir + "/register.txt";
  sp_test::PeerProcess tshark(sp_test::shell(
      "timeout 30 tshark -l -i lo -a duration:20 -d udp.port==" + std::to_string(kamailio.port) +
      ",sip -f 'udp port " + std::to_string(kamailio.port) +
      "' -T fields -e frame.time_relative -e sip.Method -e sip.Status-Code -e sip.Expires > '" + capture +
      "' 2>/dev/null"));
  usleep(1500 * 1000);
  Harness harness(dir, KamailioConfig(kamailio, 4));
  ASSERT_TRUE(harness.WaitFor("event 0 200 5 Ok")) << harness.Output() << kamailio.Log();
  const std::string bound = kamailio.Lookup("1001");
  EXPECT_NE(std::string::npos, bound.find("sip:1001@127.0.0.1:")) << bound;
  // Four seconds granted: refreshes come every two.
  usleep(5200 * 1000);
  harness.Send("close 0 0");
  ASSERT_TRUE(harness.WaitFor("event 1 200 6 shutdown")) << harness.Output();
  harness.Send("accounts");
  ASSERT_TRUE(harness.WaitFor("accounts 0", 5000)) << harness.Output();
  EXPECT_EQ(std::string::npos, kamailio.Lookup("1001").find("sip:1001@"));
  harness.Quit();
  // tshark writes what it has on SIGINT.
  usleep(300 * 1000);
  tshark.Stop(SIGINT, 5000);
  const std::string packets = sm_test::ReadFile(capture);
  int registers = 0, challenges = 0, unregisters = 0;
  std::istringstream lines(packets);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\tREGISTER\t") != std::string::npos) {
      ++registers;
      if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\t0") == 0) ++unregisters;
    }
    if (line.find("\t401") != std::string::npos) ++challenges;
  }
  EXPECT_EQ(1, challenges) << packets;
  EXPECT_EQ(1, unregisters) << packets;
  // The first REGISTER, its answer to the 401, two or three refreshes and the last.
  EXPECT_GE(registers, 5) << packets;
  EXPECT_LE(registers, 6) << packets;
  EXPECT_EQ(0, harness.Count(kPassword));
}

// With skip set no event comes, and the account still ends.
TEST(AccountKamailio, CloseWithSkipEndsWithoutEvent) {
  const std::string dir = sm_peer::Scratch("kamailio-skip");
  Kamailio kamailio(dir, kPassword);
  ASSERT_TRUE(kamailio.ready) << kamailio.Log();
  Harness harness(dir, KamailioConfig(kamailio, 60));
  ASSERT_TRUE(harness.WaitFor("event 0 200 5 Ok")) << harness.Output() << kamailio.Log();
  harness.Send("close 0 1");
  harness.Send("accounts");
  for (int i = 0; i < 100 && harness.Count("accounts 0") == 0; ++i) {
    usleep(50 * 1000);
    harness.Send("accounts");
  }
  EXPECT_EQ(1, harness.Count("accounts 0")) << harness.Output();
  EXPECT_EQ(0, harness.Count("event 1 ")) << harness.Output();
  EXPECT_EQ(std::string::npos, kamailio.Lookup("1001").find("sip:1001@"));
  harness.Quit();
}

}  // namespace
