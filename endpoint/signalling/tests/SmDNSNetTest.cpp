// SRV resolution against real DNS servers on loopback port 53, which the stack
// resolver's own tests use too (CTest keeps them apart with one resource lock):
// dnsmasq on 127.0.0.2 with the records of sm_dns_dnsmasq.args, and a crafted server
// on 127.0.0.3 whose answers keep their order (sm_dns_crafted_server.py). The SRV
// targets of the crafted answers resolve through the host table of the resolver seam;
// the end-to-end case goes without it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common2/src/conn/tests/conn_test_support.h"
#include "core/ks_local_address.h"
#include "platform/os/plat_clock.h"
#include "signalling/SmDNS.h"
#include "sip/stack/dns/kdns.h"
#include "sm_account_fixture.h"
#include "sm_stack_fixture.h"
#include "testsupport/peer_process.h"

namespace sm_dns_net {

constexpr const char* kDnsmasq = "127.0.0.2";
constexpr const char* kCrafted = "127.0.0.3";

std::string scratch(const std::string& name) {
  return std::string(TEST_BINARY_DIR) + "/sm_dns_" + std::to_string(getpid()) + "_" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

sp_test::PeerOptions server_options(const std::string& output) {
  sp_test::PeerOptions o;
  o.output = output;
  o.dieWithParent = true;
  o.stopSignal = SIGTERM;
  o.stopGraceMs = 1000;
  return o;
}

// Both servers, started once for the test program and always stopped.
class Servers {
 public:
  std::string Start() {
    // The scratch files' folder: a fresh build tree has no targets there to make it.
    sp_test::command_output(std::string("mkdir -p '") + TEST_BINARY_DIR + "'");
    crafted_log = scratch("crafted.log");
    std::vector<std::string> dnsmasq = {"dnsmasq",     "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                        "--no-hosts",  "--bind-interfaces",
                                        std::string("--listen-address=") + kDnsmasq, "--port=53"};
    std::istringstream args(read_file(std::string(TEST_SOURCE_DIR) + "/sm_dns_dnsmasq.args"));
    for (std::string line; std::getline(args, line);)
      if (!line.empty() && line[0] == '-') dnsmasq.push_back(line);
    const std::vector<std::string> crafted = {"/usr/bin/python3",
                                              std::string(TEST_SOURCE_DIR) + "/sm_dns_crafted_server.py",
                                              "--address", kCrafted, "--port", "53", "--log", crafted_log,
                                              "--lifetime", "600"};
    // A server of the test before may still be releasing port 53 on a loaded machine:
    // one that ends at once (its bind refused) is started again until the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!m_dnsmasq.Running() && !m_dnsmasq.Start(dnsmasq, server_options(scratch("dnsmasq.out"))))
        return "cannot start dnsmasq";
      if (!m_crafted.Running() && !m_crafted.Start(crafted, server_options(scratch("crafted.out"))))
        return "cannot start the crafted server";
      const bool ready = read_file(scratch("crafted.out")).find("ready") != std::string::npos;
      const std::string dig = sp_test::command_output(std::string("timeout 10 dig @") + kDnsmasq +
                                                      " +short +tries=1 +time=2 _sip._udp.e2e.test SRV 2>&1");
      if (ready && m_crafted.Running() && dig.find("5080 localhost.") != std::string::npos) return "";
      usleep(200000);
    }
    return "servers not ready: " + read_file(scratch("dnsmasq.out")) + read_file(scratch("crafted.out"));
  }
  void Stop() {
    m_dnsmasq.Stop();
    m_crafted.Stop();
    for (const char* f : {"dnsmasq.out", "crafted.out", "crafted.log", "resolv.conf"}) unlink(scratch(f).c_str());
  }
  // Queries the crafted server logged for a name.
  int Queries(const std::string& name) {
    std::istringstream in(read_file(crafted_log));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"" + name + "\"") != std::string::npos;
    return n;
  }
  std::string crafted_log;

 private:
  sp_test::PeerProcess m_dnsmasq;
  sp_test::PeerProcess m_crafted;
};

class Observer : public SmDNS::DNSobserver {
 public:
  void on_SRV_resolved(int s) override {
    state = s;
    ++calls;
  }
  int state = 0;
  int calls = 0;
};

class SmDNSNet : public ::testing::Test {
 protected:
  static Servers* servers_;
  static std::string setup_error_;
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    servers_ = new Servers();
    setup_error_ = servers_->Start();
  }
  static void TearDownTestSuite() {
    servers_->Stop();
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(setup_error_, "");
    ASSERT_EQ(lib.status, 0);
    ks_set_ip_version_preference(46);
    SmDNS::Reset();
    kdns_shutdown();
  }
  void TearDown() override {
    SmDNS::Reset();
    kdns_shutdown();
    unsetenv("KCTI_DNS_RESOLV_CONF");
  }
  // The stack resolver asks this server (through the resolv.conf override).
  void UseServer(const char* address) {
    std::ofstream(scratch("resolv.conf")) << "nameserver " << address << "\nsearch x\n";
    setenv("KCTI_DNS_RESOLV_CONF", scratch("resolv.conf").c_str(), 1);
  }
  // ResolveSRV, waiting for a query under way to be answered.
  int Srv(const char* server, Observer* observer = nullptr) {
    Observer own;
    Observer* o = observer ? observer : &own;
    address = CKSString();
    port = 0;
    int r = SmDNS::ResolveSRV(server, nullptr, &address, &port, nullptr, o);
    if (r != 0) return r;
    sm_test::Library::Pump([&] { return o->calls > 0; }, 8000);
    if (o->calls == 0) return 0;
    return SmDNS::ResolveSRV(server, nullptr, &address, &port, nullptr, nullptr);
  }
  sm_test::Library lib;
  sm_test::LogCapture log;
  CKSString address;
  int port = 0;
};
Servers* SmDNSNet::servers_ = nullptr;
std::string SmDNSNet::setup_error_;

TEST_F(SmDNSNet, CraftedAnswersLowPriorityWinsEqualPrioritiesTakeTheFirst) {
  conn_support::FakeResolver resolver;
  plat::fake_clock_clear();  // the seam's host table only; real time for the servers
  for (const char* host : {"a.x", "b.x", "c.x", "d.x", "a"})
    conn_support::FakeResolver::add_host(host, {"192.0.2.90"});
  UseServer(kCrafted);
  const struct {
    const char* server;
    int port;
  } kCases[] = {
      {"sip:prio.x", 5061},   // 20 answered before 10
      {"sip:equal.x", 5071},  // priority 10 twice, weights 1 then 100
      {"m.x", 5101},          // 21 records, the first of priority 1
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(1, Srv(c.server)) << log.Text();
    EXPECT_STREQ("192.0.2.90", address);
    EXPECT_EQ(c.port, port);
  }
  EXPECT_TRUE(log.Has(" a.x:5061=192.0.2.90(score:65065526)")) << log.Text();
  EXPECT_TRUE(log.Has(" b.x:5062=192.0.2.90(score:65065516)"));
  EXPECT_TRUE(log.Has("  20  0  5120 t\n")) << "20 records kept";
  EXPECT_FALSE(log.Has(" 5121 u")) << "the 21st dropped";
  EXPECT_EQ(1, servers_->Queries("_sip._UDP.prio.x")) << "answered from the cache after that";
}

TEST_F(SmDNSNet, FailedQueryIsDroppedAndAskedAgain) {
  UseServer(kCrafted);
  Observer o;
  EXPECT_EQ(0, SmDNS::ResolveSRV("sip:nx.x", nullptr, &address, &port, nullptr, &o));
  sm_test::Library::Pump([&] { return o.calls > 0; }, 8000);
  EXPECT_EQ(-1, o.state) << log.Text();
  EXPECT_FALSE(SmDNS::HasNode("_sip._UDP.nx.x", nullptr));
  EXPECT_TRUE(log.Has("SmDNS:query(_sip._UDP.nx.x)result(-1)"));
  Observer again;
  EXPECT_EQ(0, SmDNS::ResolveSRV("sip:nx.x", nullptr, &address, &port, nullptr, &again));
  sm_test::Library::Pump([&] { return again.calls > 0; }, 8000);
  EXPECT_EQ(2, servers_->Queries("_sip._UDP.nx.x"));
}

TEST_F(SmDNSNet, ServerWithoutPortResolvesThroughDnsmasqEndToEnd) {
  UseServer(kDnsmasq);
  EXPECT_EQ(1, Srv("sip:e2e.test")) << log.Text();
  EXPECT_STREQ("127.0.0.1", address);
  EXPECT_EQ(5080, port);
  EXPECT_TRUE(log.Has("  10  5  5080 localhost")) << log.Text();
  CKSString tried;
  int tried_port = 0;
  EXPECT_EQ(1, SmDNS::TryResolveSRV("e2e.test", "UDP", &tried, &tried_port));
  EXPECT_STREQ("127.0.0.1", tried);
  EXPECT_EQ(5080, tried_port);
}

// An account whose server has no port: connect answers 0 while the SRV query runs, the
// account waits in trying, and starts (posting its REGISTER) on the answer.
TEST_F(SmDNSNet, AnAccountWaitsForTheSRVAnswerThenStarts) {
  UseServer(kDnsmasq);
  ks_account_table_reset(1);
  KSeptAccount::SetFactory(nullptr);
  ks_test::Endpoint ep;
  const int base = sm_test::free_port();
  ASSERT_EQ(0, ep.Init(ks_test::Document({{"policy/endpoint", ks_test::Setting("public_address", "127.0.0.1") +
                                                                   ks_test::Setting("sip_port_min", std::to_string(base)) +
                                                                   ks_test::Setting("sip_port_max", std::to_string(base + 2))}})));
  ks_test::Channel channel;
  ks_account_settings s{};
  s.server = "sip:e2e.test";
  s.user = "1001";
  s.protocol = "";
  s.expiry = 60;
  s.retry_interval = -1;
  mxAcct.Lock();
  int id = -1;
  KSeptAccount* a = ks_account_alloc(&id, 1, &s);
  mxAcct.Unlock();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0, a->Connect());
  EXPECT_EQ(KS_CONNECTION_TRYING, a->GetState());
  EXPECT_TRUE(ep.lines.Has("KSeptAccount(" + std::to_string(id) + ")wait-SRV"));
  EXPECT_EQ(std::string::npos, channel.Read().find("R:"));
  std::string posted;
  sm_test::Library::Pump([&] {
    posted += channel.Read();
    return posted.find("R:") != std::string::npos;
  }, 8000);
  EXPECT_NE(std::string::npos, posted.find("R:" + std::to_string(id))) << posted;
  EXPECT_TRUE(ep.lines.Has("KSeptAccount(" + std::to_string(id) + "):on_SRV_resolved(1)"));
  // The "sip:" scheme made the transport udp.
  EXPECT_STREQ("127.0.0.1:5080;transport=udp", a->Server().GetString());
  EXPECT_EQ(KS_CONNECTION_TRYING, a->GetState());
  mxAcct.Lock();
  delete a;
  mxAcct.Unlock();
}

}  // namespace sm_dns_net
