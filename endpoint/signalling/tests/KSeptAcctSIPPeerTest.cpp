// SIP accounts through the endpoint harness against real peers: kamailio as registrar
// (digest, refresh, unregistration) and sipp as a failing registrar and as a mailbox.
#include <errno.h>
#include <signal.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/ks_netns_support.h"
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
      "exec timeout 30 tshark -l -i lo -a duration:20 -d udp.port==" + std::to_string(kamailio.port) +
      ",sip -f 'udp port " + std::to_string(kamailio.port) +
      "' -T fields -e frame.time_relative -e sip.Method -e sip.Status-Code -e sip.Expires > '" + capture +
      "' 2>'" + capture + ".err'"));
  // On a loaded machine tshark takes a while to start capturing.
  for (int i = 0; i < 300 && sm_test::ReadFile(capture + ".err").find("Capturing on") == std::string::npos; ++i)
    usleep(50 * 1000);
  usleep(200 * 1000);
  Harness harness(dir, KamailioConfig(kamailio, 4));
  ASSERT_TRUE(harness.WaitFor("event 0 200 5 Ok")) << harness.Output() << kamailio.Log();
  const std::string bound = kamailio.Lookup("1001");
  EXPECT_NE(std::string::npos, bound.find("sip:1001@127.0.0.1:")) << bound;
  // Four seconds granted: refreshes come every two.
  usleep(5200 * 1000);
  harness.Send("close 0 0");
  ASSERT_TRUE(harness.WaitFor("event 1 200 6 shutdown")) << harness.Output();
  // The exit sequence deletes the account right after the report.
  for (int i = 0; i < 100 && harness.Count("accounts 0") == 0; ++i) {
    harness.Send("accounts");
    usleep(50 * 1000);
  }
  ASSERT_LE(1, harness.Count("accounts 0")) << harness.Output();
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
  for (int i = 0; i < 100 && harness.Count("accounts 0") == 0; ++i) {
    harness.Send("accounts");
    usleep(50 * 1000);
  }
  EXPECT_LE(1, harness.Count("accounts 0")) << harness.Output();
  EXPECT_EQ(0, harness.Count("event 1 ")) << harness.Output();
  EXPECT_EQ(std::string::npos, kamailio.Lookup("1001").find("sip:1001@"));
  harness.Quit();
}

// 340 accounts of one endpoint on the ports 5060..5399 register with kamailio; the
// account table refuses a 341st.
TEST(AccountScale, ThreeHundredFortyAccountsRegister) {
  // Another test run on this machine (the lock holds only within one ctest) may hold the
  // range for a while; a range it keeps is no fault of the accounts.
  int held = 0;
  for (int i = 0; i < 300; ++i) {
    held = 0;
    for (int port = 5060; port <= 5399; ++port) held += sp_test::loopback_port_taken(port, true) ? 1 : 0;
    if (held == 0) break;
    usleep(100 * 1000);
  }
  if (held > 0) GTEST_SKIP() << held << " ports of 5060..5399 stay held by another program";
  const std::string dir = sm_peer::Scratch("kamailio-scale");
  Kamailio kamailio(dir, kPassword);
  ASSERT_TRUE(kamailio.ready) << kamailio.Log();
  EndpointConfig c = KamailioConfig(kamailio, 300);
  c.sip_port_min = 5060;
  c.sip_port_max = 5399;
  // The full trace of 340 registrations would slow the endpoint down more than it tells.
  c.log_level = 2;
  c.users.clear();
  for (int i = 0; i < 341; ++i) c.users.push_back(std::to_string(20000 + i));
  const auto start = std::chrono::steady_clock::now();
  Harness harness(dir, c, 150);
  bool all = false;
  // About two seconds here; a machine loaded by other test runs has been seen to hold the
  // harness's start for half a minute, so the bound is wide (the benchmark times it).
  for (int i = 0; i < 1800 && !all; ++i) {
    all = harness.Count("event 0 200 5 Ok") >= 340;
    if (!all) usleep(50 * 1000);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!all) {
    // What the accounts reported instead, and where the endpoint's log ends.
    std::map<std::string, int> events;
    std::istringstream out(harness.Output());
    for (std::string line; std::getline(out, line);)
      if (line.compare(0, 6, "event ") == 0) ++events[line.substr(0, line.find(' ', line.find(' ', 6) + 1))];
    std::string tally;
    for (const auto& e : events) tally += e.first + ": " + std::to_string(e.second) + "\n";
    const std::string log = harness.Log();
    // The output's end: a crash report comes after the 341 open lines.
    const std::string text = harness.Output();
    ADD_FAILURE() << harness.Count("event 0 200 5 Ok") << " ready\n" << tally << "output end:\n"
                  << text.substr(text.size() > 3000 ? text.size() - 3000 : 0)
                  << "\nlog end:\n" << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
  printf("340 accounts ready after %.2f s\n", seconds);
  // The 341st connection: no slot left.
  int opened = 0, refused = 0;
  std::istringstream out(harness.Output());
  for (std::string line; std::getline(out, line);) {
    if (line.compare(0, 5, "open ") != 0) continue;
    const std::string result = line.substr(line.rfind(' ') + 1);
    opened += result == "0";
    refused += result == "4";
  }
  EXPECT_EQ(340, opened);
  EXPECT_EQ(1, refused);
  EXPECT_NE(std::string::npos, kamailio.Lookup("20339").find("sip:20339@127.0.0.1:"));
  harness.Quit();
}

// The fixture's kamailio ends with it, rather than lingering to its outer timeout.
TEST(AccountKamailio, EndsWithTheFixture) {
  const std::string dir = sm_peer::Scratch("kamailio-ends");
  pid_t pid = 0;
  {
    Kamailio kamailio(dir, kPassword);
    ASSERT_TRUE(kamailio.ready) << kamailio.Log();
    for (int i = 0; i < 100 && pid <= 0; ++i) {
      pid = atoi(sm_test::ReadFile(dir + "/kamailio.pid").c_str());
      if (pid <= 0) usleep(20 * 1000);
    }
    ASSERT_GT(pid, 0);
  }
  bool gone = false;
  for (int i = 0; i < 150 && !gone; ++i) {
    gone = kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) usleep(20 * 1000);
  }
  EXPECT_TRUE(gone) << "kamailio " << pid << " still runs";
}

// Inside a namespace of the test's own, kamailio sits behind a veth pair in a second one;
// when the endpoint's address ("$auto") moves, the account registers again from the new
// address with a new dialog.
TEST(AccountNetns, AddressChangeRegistersTheNewContact) {
  int status = 0;
  const std::string refused = sp_test::command_output("timeout 20 unshare -n -m true 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "the kernel refuses network namespaces here: " << refused;
  const std::string script = KS_NETNS_VETH_SETUP
      "unshare -n sleep 120 &\n"
      "ns=$!\n"
      "for i in $(seq 100); do\n"
      "  [ \"$(readlink /proc/$ns/ns/net)\" != \"$(readlink /proc/self/ns/net)\" ] && break\n"
      "  sleep 0.05\n"
      "done\n"
      "ip addr flush dev veth1\n"
      "ip link set veth1 netns $ns\n"
      "nsenter -t $ns -n sh -c \"ip link set lo up && ip addr add 10.77.0.1/24 dev veth1 && ip link set veth1 up\"\n"
      "for i in $(seq 100); do [ \"$(cat /sys/class/net/veth0/operstate)\" = up ] && break; sleep 0.05; done\n"
      "set +e\n" SM_ACCOUNT_NETNS_PROBE " $ns\n"
      "status=$?\n"
      "kill $ns\n"
      "exit $status\n";
  const std::string out = sp_test::command_output("timeout 90 unshare -n -m sh -c '" + script + "' 2>&1", &status);
  ASSERT_EQ(0, status) << out;
  std::map<std::string, std::string> probe;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && probe.count(line.substr(0, eq)) == 0) probe[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ("1", probe["kamailio"]) << out;
  EXPECT_EQ("1", probe["ready"]) << out;
  EXPECT_EQ("10.77.0.5", probe["before"]) << out;
  EXPECT_EQ("0", probe["changed"]) << out;
  EXPECT_EQ("1", probe["detected"]) << out;
  EXPECT_EQ("10.77.0.7", probe["after"]) << out;
  EXPECT_EQ("1", probe["new_dialog"]) << out;
}

// A sipp scenario of this folder under an outer timeout (sipp's own does not end a run
// that gets no answer), on a free port; its log in the scratch folder.
struct Sipp {
  Sipp(const std::string& dir, const std::string& scenario, const std::map<std::string, std::string>& fills = {},
       int calls = 1) {
    port = sm_test::free_port();
    log = dir + "/sipp-" + scenario + ".log";
    messages = dir + "/sipp-" + scenario + ".msg";
    const std::string file = dir + "/" + scenario + ".xml";
    std::ofstream(file) << sm_peer::Fill(sm_test::ReadFile(std::string(TEST_SOURCE_DIR) + "/sipp/" + scenario + ".xml"),
                                         fills);
    process.Start(sp_test::shell("exec timeout 40 sipp -sf '" + file + "' -i 127.0.0.1 -p " + std::to_string(port) +
                                 " -m " + std::to_string(calls) + " -nostdin -trace_logs -log_file '" + log + "' -trace_msg -message_file '" +
                                 messages + "' > '" + dir + "/sipp-" +
                                 scenario + ".out' 2>&1"));
    for (int i = 0; i < 250 && !sp_test::loopback_port_taken(port, true); ++i) usleep(20000);
  }
  int Finish() {
    process.Wait(30000);
    return process.Status();
  }
  int port = 0;
  std::string log;
  std::string messages;
  sp_test::PeerProcess process;
};

EndpointConfig SippConfig(const Sipp& sipp, const std::string& proxy) {
  EndpointConfig c;
  c.server = "127.0.0.1:" + std::to_string(sipp.port);
  const int base = sm_test::free_port();
  c.sip_port_min = base;
  c.sip_port_max = base + 5;
  c.proxy = Setting("password", kPassword) + proxy;
  return c;
}

// Rejections are reported once while the retries go on; without a retry interval the
// first failure ends it; a 423 is not retried with another expiry.
TEST(AccountSipp, RejectionsAreReportedOnce) {
  struct {
    const char* name;
    const char* status;
    const char* interval;  // reg_interval, empty for none
    int registers;         // REGISTERs sipp sees
    const char* event;
  } cases[] = {
      {"403 retried every second", "403", "1", 3, "event 0 403 3 Forbidden"},
      {"403 without retry interval", "403", "", 1, "event 0 403 4 Forbidden"},
      {"423 is a failure", "423", "", 1, "event 0 423 4 Interval Too Brief"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sm_peer::Scratch(std::string("sipp-reject-") + c.status + c.interval);
    Sipp sipp(dir, "registrar_rejects", {{"@STATUS@", c.status}}, 3);
    std::string proxy = Setting("reg_timeout", "60");
    if (*c.interval) proxy += Setting("reg_interval", c.interval);
    Harness harness(dir, SippConfig(sipp, proxy));
    ASSERT_TRUE(harness.WaitFor(c.event)) << harness.Output();
    // Retries come every second: three rejections end sipp; without retries none come.
    sipp.process.Wait(3500);
    sipp.process.Stop();
    const std::string log = sm_test::ReadFile(sipp.messages);
    harness.Send("state 0");
    harness.WaitFor("state ", 3000);
    const std::string out = harness.Quit();
    EXPECT_EQ(1, harness.Count("event 0 ")) << out;
    int seen = 0;
    for (size_t at = log.find("REGISTER sip:"); at != std::string::npos; at = log.find("REGISTER sip:", at + 1)) ++seen;
    EXPECT_EQ(c.registers, seen) << log;
  }
}

// sipp's clock (ms) at each line of its log that starts with the word.
std::vector<int> Logged(const Sipp& sipp, const std::string& word) {
  std::vector<int> ticks;
  std::istringstream lines(sm_test::ReadFile(sipp.log));
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, word.size() + 1, word + " ") == 0) ticks.push_back(atoi(line.c_str() + word.size() + 1));
  return ticks;
}

// Waits until sipp has logged the word n times.
std::vector<int> WaitLogged(const Sipp& sipp, const std::string& word, size_t n, int ms = 8000) {
  std::vector<int> ticks = Logged(sipp, word);
  for (int waited = 0; ticks.size() < n && waited < ms; waited += 50) {
    usleep(50 * 1000);
    ticks = Logged(sipp, word);
  }
  return ticks;
}

bool WaitLog(Harness& harness, const std::string& text, int ms = 8000) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (harness.Log().find(text) != std::string::npos) return true;
    usleep(50 * 1000);
  }
  return false;
}

// A registrar that never answers: the first timeout is reported and retried half a
// second later; the second is not reported and waits for the retry interval (30 s, on
// the harness's test clock).
TEST(AccountSipp, TimeoutRetriedSoonThenAtTheInterval) {
  const std::string dir = sm_peer::Scratch("sipp-timeout");
  Sipp sipp(dir, "registrar_silent", {{"@HOLD@", "1500"}}, 3);
  EndpointConfig c = SippConfig(sipp, Setting("reg_timeout", "60") + Setting("reg_interval", "30"));
  c.endpoint = Setting("sip_transaction_timeout", "1000");
  Harness harness(dir, c);
  ASSERT_TRUE(harness.WaitFor("event 0 408 3 Request timeout")) << harness.Output();
  EXPECT_TRUE(WaitLog(harness, "retry in 0.5sec")) << harness.Log();
  ASSERT_TRUE(WaitLog(harness, "retry in 30.0sec")) << harness.Log();
  // Nothing more until the interval has passed.
  usleep(1500 * 1000);
  EXPECT_EQ(2u, Logged(sipp, "REGISTER").size()) << sm_test::ReadFile(sipp.log);
  harness.Send("advance 30100");
  ASSERT_TRUE(harness.WaitFor("advance 0"));
  const std::vector<int> ticks = WaitLogged(sipp, "REGISTER", 3);
  ASSERT_EQ(3u, ticks.size()) << sm_test::ReadFile(sipp.log) << harness.Log();
  // The first attempt's timeout (1 s) and the half second after it.
  EXPECT_GE(ticks[1] - ticks[0], 1400);
  EXPECT_LE(ticks[1] - ticks[0], 5000);
  sipp.Finish();
  harness.Send("state 0");
  EXPECT_TRUE(harness.WaitFor("state 3"));
  const std::string out = harness.Quit();
  EXPECT_EQ(1, harness.Count("event 0 ")) << out;
}

// A 380 is retried after a minute (on the test clock), not at once.
TEST(AccountSipp, MovedIsRetriedAfterAMinute) {
  const std::string dir = sm_peer::Scratch("sipp-380");
  Sipp sipp(dir, "registrar_rejects", {{"@STATUS@", "380"}}, 2);
  Harness harness(dir, SippConfig(sipp, Setting("reg_timeout", "60") + Setting("reg_interval", "5")));
  ASSERT_TRUE(harness.WaitFor("event 0 380 3 ")) << harness.Output();
  ASSERT_TRUE(WaitLog(harness, "retry in 60.0sec")) << harness.Log();
  // Past the retry interval of 5 s on the test clock, short of the minute: nothing yet.
  harness.Send("advance 10000");
  ASSERT_TRUE(harness.WaitFor("advance 0"));
  usleep(1000 * 1000);
  const auto count = [&sipp]() {
    const std::string log = sm_test::ReadFile(sipp.messages);
    int seen = 0;
    for (size_t at = log.find("REGISTER sip:"); at != std::string::npos; at = log.find("REGISTER sip:", at + 1)) ++seen;
    return seen;
  };
  EXPECT_EQ(1, count());
  harness.Send("advance 50100");
  ASSERT_TRUE(harness.WaitFor("advance 0"));
  EXPECT_EQ(0, sipp.Finish()) << sm_test::ReadFile(sipp.messages);
  EXPECT_EQ(2, count());
  const std::string out = harness.Quit();
  EXPECT_EQ(1, harness.Count("event 0 ")) << out;
}

// A registration whose 200 comes after the account was closed is removed at once
// (Expires 0), and then the account ends.
TEST(AccountSipp, RegistrationCompletedAfterCloseIsRemoved) {
  const std::string dir = sm_peer::Scratch("sipp-late");
  Sipp sipp(dir, "registrar_late_ok", {{"@DELAY@", "1500"}});
  Harness harness(dir, SippConfig(sipp, Setting("reg_timeout", "60") + Setting("reg_interval", "5")));
  ASSERT_EQ(1u, WaitLogged(sipp, "REGISTER", 1).size()) << harness.Output();
  harness.Send("close 0 0");
  ASSERT_TRUE(harness.WaitFor("close 0"));
  ASSERT_EQ(0, sipp.Finish()) << sm_test::ReadFile(sipp.messages);
  const std::string log = sm_test::ReadFile(sipp.log);
  EXPECT_NE(std::string::npos, log.find("expires=0")) << log;
  // The 200 went out 1.5 s after the REGISTER; the removal follows it straight away.
  const std::vector<int> sent = Logged(sipp, "REGISTER"), removed = Logged(sipp, "UNREGISTER");
  ASSERT_EQ(1u, removed.size()) << log;
  EXPECT_LE(removed[0] - sent[0], 1500 + 1000) << log;
  for (int i = 0; i < 100 && harness.Count("accounts 0") == 0; ++i) {
    harness.Send("accounts");
    usleep(50 * 1000);
  }
  EXPECT_LE(1, harness.Count("accounts 0")) << harness.Output();
  const std::string out = harness.Quit();
  EXPECT_EQ(0, harness.Count("event 0 200 5 Ok")) << out;
}

// A subscription to a sipp mailbox: SUBSCRIBE with the message-summary headers and the
// default expiry, the NOTIFY's counts, a second subscribe refused, unsubscribe.
TEST(AccountSipp, MailboxSubscribeNotifyUnsubscribe) {
  const std::string dir = sm_peer::Scratch("sipp-mailbox");
  Sipp sipp(dir, "mailbox");
  EndpointConfig c = SippConfig(sipp, Setting("reg_timeout", "0") + "<section name=\"mailbox\">" +
                                          Setting("user", "mwi") + Setting("server", "127.0.0.1:" +
                                          std::to_string(sipp.port)) + "</section>");
  c.server = "";
  Harness harness(dir, c);
  ASSERT_TRUE(harness.WaitFor("event 0 200 1 standalone")) << harness.Output();
  harness.Send("subscribe 0");
  ASSERT_TRUE(harness.WaitFor("subscribe 0 ")) << harness.Output();
  ASSERT_TRUE(harness.WaitFor("event 2 200 1 Ok mbox=")) << harness.Output();
  harness.Send("subscribe 0");
  EXPECT_TRUE(harness.WaitFor("subscribe 1 ")) << harness.Output();
  ASSERT_TRUE(harness.WaitFor("event 4 0 1 NOTIFY mbox=")) << harness.Output();
  EXPECT_NE(std::string::npos, harness.Output().find(" yes sip:*97@example.test 2/8(0/2)")) << harness.Output();
  harness.Send("unsubscribe 0");
  EXPECT_TRUE(harness.WaitFor("event 3 200 1 shutdown mbox=")) << harness.Output();
  sipp.Finish();
  const std::string log = sm_test::ReadFile(sipp.log);
  EXPECT_NE(std::string::npos,
            log.find("SUBSCRIBE event= message-summary accept= application/simple-message-summary expires= 1800"))
      << log;
  EXPECT_NE(std::string::npos, log.find("UNSUBSCRIBE expires= 0")) << log;
  harness.Quit();
}

}  // namespace
