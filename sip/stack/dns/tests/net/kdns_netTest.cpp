// The resolver on the connection library against real DNS servers on loopback port 53:
// dnsmasq with the records of kdns_dnsmasq.args (dig is the oracle), and crafted
// servers that stay silent, lie, spoof and truncate. Time runs on the library's timers,
// or, where a test waits for retransmissions, on the fake timers moved by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "common2/src/conn/options/ConnOptions.h"
#include "common2/src/base/cmn_log.h"
#include "common2/src/conn/api/conn_connection.h"
#include "kdns.h"
#include "kdns_conn_io.h"
#include "tests/kdns_fixture.h"
#include "kdns_net_support.h"
#include "platform/dnsconf/plat_dnsconf.h"
#include "platform/os/plat_clock.h"

using namespace kdns_net;
using kdns_test::deliveries;
using kdns_test::record_callback;

namespace {

std::string ntop4(const void* bytes) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, bytes, text, sizeof text);
  return text;
}

// The results in dig's +short form, one answer per line.
std::string host_short(const hostent* h) {
  std::string out;
  if (h->h_aliases && h->h_aliases[0]) out += std::string(h->h_name) + ".\n";
  for (char** a = h->h_addr_list; *a; a++) out += ntop4(*a) + "\n";
  return out;
}
std::string srv_short(const kdns_srv_record* s) {
  std::string out;
  for (; s; s = s->next)
    out += std::to_string(s->priority) + " " + std::to_string(s->weight) + " " + std::to_string(s->port) + " " +
           s->target + ".\n";
  return out;
}
// A null text is written as a pair of quotes, the way dig shows an empty string.
std::string naptr_short(const kdns_naptr_record* n) {
  auto text = [](const char* t) { return std::string("\"") + (t ? t : "") + "\""; };
  std::string out;
  for (; n; n = n->next)
    out += std::to_string(n->order) + " " + std::to_string(n->preference) + " " + text(n->flags) + " " +
           text(n->services) + " " + text(n->regexp) + " " + n->replacement + ".\n";
  return out;
}
// The list can hold plain IPv4, IPv4-mapped and real IPv6 addresses. The family is read through
// the IPv6 struct first, which works because both structs keep it in the same place.
std::string address_short(const kdns_addr_entry* e) {
  std::string out;
  for (; e; e = e->next) {
    const sockaddr_in6* sa = reinterpret_cast<const sockaddr_in6*>(e->address.data);
    char text[INET6_ADDRSTRLEN];
    if (sa->sin6_family == AF_INET) {
      out += ntop4(&reinterpret_cast<const sockaddr_in*>(e->address.data)->sin_addr) + "\n";
    } else if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr)) {
      out += ntop4(&sa->sin6_addr.s6_addr[12]) + "\n";
    } else {
      inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
      out += std::string(text) + "\n";
    }
  }
  return out;
}

// Sorts lines but keeps repeated ones, so a record that appears twice on one side still makes the
// comparison fail.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::string base_dir() { return scratch("files"); }

// The servers and the connection library are started once for the suite, while each test gets its
// own resolver context: SetUp shuts the old one down and start() points the resolver at a
// configuration and registers a client. Answers arrive through record_callback into the shared
// deliveries() list, which tests with several rounds clear themselves.
class KdnsNetTest : public ::testing::Test {
 protected:
  static Servers* servers_;
  static std::string setup_error_;

  // SIGPIPE is ignored because writing to a connection that the peer has closed would otherwise
  // end the whole test process. A failed server start is kept as text, and SetUp then fails each
  // test with that reason.
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    servers_ = new Servers();
    setup_error_ = servers_->Start();
    mkdir(base_dir().c_str(), 0700);
    std::ofstream(base_dir() + "/resolv.conf") << "nameserver " << kDnsmasq << "\nsearch test\n";
    std::ofstream(base_dir() + "/hosts") << "";
    use_base_files();
    kdns_install_conn_resolver();
    conn_startup();
  }
  static void TearDownTestSuite() {
    conn_cleanup();
    servers_->Stop();
    delete servers_;
    servers_ = nullptr;
    run("rm -rf '" + base_dir() + "'");
  }
  // Tests replace the configuration paths, so TearDown calls this to give the next test the common
  // files again.
  static void use_base_files() {
    plat::dns_set_paths((base_dir() + "/resolv.conf").c_str(), (base_dir() + "/hosts").c_str());
  }

  void SetUp() override {
    ASSERT_EQ(setup_error_, "");
    kdns_shutdown();  // the context of the library's own client, or the last test's
    deliveries().clear();
    kdns_test::log_text().clear();
    // Several tests search the captured log for a message, so the text is emptied and the capture
    // installed before the test makes its first lookup.
    cmn_set_log_callback(nullptr, kdns_test::capture_log);
    kdns_set_trace_level(2);
    // Values from the caller's environment would otherwise carry over into the test.
    unsetenv("KCTI_DNS_USE_RESOLV");
    unsetenv("KCTI_DNS_USE_HOSTSFILE");
  }
  void TearDown() override {
    if (HasFailure()) printf("resolver trace:\n%s", kdns_test::log_text().c_str());
    // The context is shut down before the I/O table, server override and clock are put back, so it
    // ends with the same ones it ran on.
    kdns_shutdown();
    kdns_set_io(nullptr);
    g_kdns_override.active = 0;
    plat::fake_clock_clear();
    use_base_files();
    kdns_set_trace_level(0);
    cmn_set_log_callback(nullptr, nullptr);
  }

  // A fresh context with the given resolv.conf; fake timers leave retransmission and
  // expiry to ticks().
  void start(const std::string& resolv, bool fake_timers = false) {
    use_files(resolv);
    if (fake_timers) {
      // Static, because kdns_set_io is given its address and the context goes on working after
      // this function returns.
      static kdns_io io;
      // Starts from the real table, so queries still travel over real sockets; just the two timer
      // functions are swapped for the fake ones.
      io = *kdns_conn_io();
      io.add_timer = kdns_test::io_add_timer;
      io.delete_timer = kdns_test::io_delete_timer;
      // A new FakeNet drops what an earlier test or row left in the fake state.
      kdns_test::net() = kdns_test::FakeNet();
      plat::fake_clock_set(1700000000000LL, 1000000);
      kdns_set_io(&io);
    }
    // Registering comes last, when the configuration, I/O table and clock are already in place.
    register_client();
  }
  static void use_files(const std::string& resolv) {
    std::ofstream(base_dir() + "/test-resolv.conf") << resolv;
    plat::dns_set_paths((base_dir() + "/test-resolv.conf").c_str(), (base_dir() + "/hosts").c_str());
  }
  void register_client() {
    int h = kdns_register_client(record_callback, 0);
    ASSERT_GT(h, 0);
    handle_ = uint32_t(h);
  }
  // One wheel tick of 100 ms, then what the servers sent meanwhile.
  void tick() {
    // Both halves are needed: the fake timers move only when told to, while the servers are real
    // processes whose replies must be read from the sockets.
    kdns_test::ticks(1);
    pump_for(1);
  }
  // Returns as soon as n answers are there, so a test that wants exactly n goes on pumping for a
  // while and then checks the size.
  bool delivered(size_t n, int ms = 10000) {
    return pump([&] { return deliveries().size() >= n; }, ms);
  }
  bool logged(const std::string& text) { return kdns_test::log_text().find(text) != std::string::npos; }
  // Waits until a crafted log holds n queries for the prefix.
  size_t logged_queries(const std::string& log, const std::string& prefix, size_t n) {
    // Another process writes the log, so a query may show up there late. The return value is the
    // count found, not n: too few or too many both fail the caller's comparison.
    pump([&] { return queries_for(log, prefix).size() >= n; }, 3000);
    return queries_for(log, prefix).size();
  }

  uint32_t handle_ = 0;
};
Servers* KdnsNetTest::servers_ = nullptr;
std::string KdnsNetTest::setup_error_;

const std::string kDnsmasqConf = std::string("nameserver ") + kDnsmasq + "\nsearch test\n";
const std::string kCraftedConf = std::string("nameserver ") + kCrafted + "\nsearch a.com b.com\n";

TEST_F(KdnsNetTest, DnsmasqAnswersAsDigPrintsThem) {
  start(kDnsmasqConf);
  enum Kind { A, PTR, SRV, NAPTR };
  static const struct {
    Kind kind;
    const char* name;
    const char* dig;
  } rows[] = {
      {PTR, "10.1.0.1", "-x 10.1.0.1"},           // reverse (before the A answer caches the address)
      {A, "alpha.test", "alpha.test A"},          // plain A
      {A, "web.test", "web.test A"},              // CNAME then A: official name and alias
      {SRV, "_sip._udp.test", "_sip._udp.test SRV"},  // two priorities
      {NAPTR, "naptr.test", "naptr.test NAPTR"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row reads deliveries()[0], so the previous row's answer has to go first.
    deliveries().clear();
    void* out = nullptr;
    int key = 0;
    uint8_t address[4];
    switch (row.kind) {
      case A:
        key = kdns_resolve_name(handle_, row.name, reinterpret_cast<hostent**>(&out), nullptr, nullptr);
        break;
      case PTR:
        inet_pton(AF_INET, row.name, address);
        key = kdns_resolve_addr(handle_, address, reinterpret_cast<hostent**>(&out), nullptr, nullptr);
        break;
      case SRV:
        key = kdns_resolve_srv(handle_, row.name, reinterpret_cast<kdns_srv_record**>(&out), nullptr, nullptr);
        break;
      case NAPTR:
        key = kdns_resolve_naptr(handle_, row.name, reinterpret_cast<kdns_naptr_record**>(&out), nullptr, nullptr);
        break;
    }
    // The PTR answer already cached alpha.test under its official name.
    ASSERT_GE(key, 0);
    // A key of 0 means the call filled out from the cache and no callback will come; a positive
    // key means the record arrives by callback.
    void* record = out;
    if (key > 0) {
      ASSERT_TRUE(delivered(1));
      ASSERT_EQ(deliveries()[0].status, 0);
      record = deliveries()[0].record;
    }
    ASSERT_NE(record, nullptr);
    std::string ours;
    if (row.kind == A) ours = host_short(static_cast<hostent*>(record));
    if (row.kind == PTR) ours = std::string(static_cast<hostent*>(record)->h_name) + ".\n";
    if (row.kind == SRV) ours = srv_short(static_cast<kdns_srv_record*>(record));
    if (row.kind == NAPTR) ours = naptr_short(static_cast<kdns_naptr_record*>(record));
    // dnsmasq rotates records of one name between answers: compared as sets.
    EXPECT_EQ(sorted_lines(ours), sorted_lines(dig_short(row.dig)));
  }
  // The CNAME's owner is the one alias.
  hostent* web = nullptr;
  // Cache lookups ignore case. The alias keeps the spelling of the first request, "web.test", not
  // that of this one.
  ASSERT_EQ(kdns_resolve_name(handle_, "WEB.test", &web, nullptr, nullptr), 0);
  ASSERT_NE(web->h_aliases, nullptr);
  EXPECT_STREQ(web->h_aliases[0], "web.test");
  EXPECT_STREQ(web->h_name, "alpha.test");
  // The SRV answer's additional A records answer their targets from the cache.
  hostent* target = nullptr;
  int64_t expiry = 0;
  // Returning 0 here depends on the SRV row above, whose answer brought this address along.
  ASSERT_EQ(kdns_resolve_name(handle_, "sip2.test", &target, &expiry, nullptr), 0);
  EXPECT_EQ(host_short(target), "10.1.0.12\n");
  EXPECT_GT(expiry, int64_t(time(nullptr)));
  // A name the server does not have.
  deliveries().clear();
  hostent* none = nullptr;
  // The trailing dot marks the name as complete, so the search domain is not tried and one
  // NXDOMAIN ends the query.
  ASSERT_GT(kdns_resolve_name(handle_, "nosuch.test.", &none, nullptr, nullptr), 0);
  ASSERT_TRUE(delivered(1));
  EXPECT_EQ(deliveries()[0].status, -1);
  EXPECT_EQ(deliveries()[0].record, nullptr);
  EXPECT_EQ(dig_status("nosuch.test A"), "NXDOMAIN");
}

TEST_F(KdnsNetTest, AaaaAndAAreMergedIntoOneAnswerWhenIPv6IsOn) {
  // IPv6 is switched on before start(), so the context is created with it.
  if (!conn_enable_ipv6()) GTEST_SKIP() << "no IPv6 on this machine";
  start(kDnsmasqConf);
  int tag = 0;
  kdns_addr_entry* out = nullptr;
  ASSERT_GT(kdns_resolve_host(handle_, "alpha.test", &out, nullptr, &tag, 0, 2), 0);
  ASSERT_TRUE(delivered(1));
  // The A and AAAA answers come separately. Pumping on after the first delivery would reveal a
  // second callback for the same request.
  pump_for(300);
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].context, &tag);
  ASSERT_EQ(deliveries()[0].status, 0);
  const kdns_addr_entry* list = static_cast<kdns_addr_entry*>(deliveries()[0].record);
  // Compared without sorting, because the order matters here: IPv6 addresses come before the IPv4
  // ones.
  EXPECT_EQ(address_short(list), dig_short("alpha.test AAAA") + dig_short("alpha.test A"));
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->next, nullptr);
  const sockaddr_in6* mapped = reinterpret_cast<const sockaddr_in6*>(list->next->address.data);
  EXPECT_EQ(mapped->sin6_family, AF_INET6);
  EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&mapped->sin6_addr));
  // Shuts the context down before the options are reset, so that IPv6 does not stay on for the
  // tests that follow.
  kdns_shutdown();
  conn_test::options_reset();
}

TEST_F(KdnsNetTest, IdenticalRequestsShareOneQueryAndTheCacheAnswersTheNext) {
  start(kCraftedConf);
  int tags[4] = {};
  hostent* he = nullptr;
  int k1 = kdns_resolve_name(handle_, "ok.crafted", &he, nullptr, &tags[0]);
  ASSERT_GT(k1, 0);
  // Differs from the first request in case alone and must still join its query.
  int k2 = kdns_resolve_name(handle_, "OK.crafted", &he, nullptr, &tags[1]);
  int k3 = kdns_resolve_name(handle_, "ok.crafted", &he, nullptr, &tags[2]);
  int other = kdns_register_client_ex(record_callback, 0);
  ASSERT_GT(other, 0);
  int k4 = kdns_resolve_name(uint32_t(other), "ok.crafted", &he, nullptr, &tags[3]);
  // Requests that share a query have the same low 16 bits in their keys, and the part above counts
  // them: 131072 is 2 x 65536 and 196608 is 3 x 65536.
  EXPECT_EQ(k2, k1 + 65536);
  EXPECT_EQ(k3, k1 + 131072);
  EXPECT_EQ(k4, k1 + 196608);
  // Of the four requests the second is cancelled and the fourth loses its client, which leaves the
  // first and third to be delivered. Cancelling one request must not end the query the others wait
  // for.
  EXPECT_EQ(kdns_cancel_query(k2), 0);
  EXPECT_EQ(kdns_unregister_client(uint32_t(other)), 0);
  ASSERT_TRUE(delivered(2));
  pump_for(300);
  ASSERT_EQ(deliveries().size(), 2u);
  EXPECT_EQ(deliveries()[0].context, &tags[0]);  // the head first
  EXPECT_EQ(deliveries()[1].context, &tags[2]);
  for (const auto& d : deliveries()) {
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(host_short(static_cast<hostent*>(d.record)), "10.6.0.1\n");
  }
  // The fourth request is still on the query when the answer comes; its client id is no longer
  // valid, so it is logged and not called back.
  EXPECT_TRUE(logged("kdns_notify: invalid client id"));
  EXPECT_EQ(logged_queries(servers_->crafted_log, "ok.crafted", 1), 1u);
  // Answered from the cache now: no callback, no query.
  hostent* cached = nullptr;
  EXPECT_EQ(kdns_resolve_name(handle_, "ok.crafted", &cached, nullptr, nullptr), 0);
  // The same pointer, not an equal copy: the cache hands out the record that was delivered before.
  EXPECT_EQ(cached, deliveries()[0].record);
  pump_for(100);
  EXPECT_EQ(deliveries().size(), 2u);
  EXPECT_EQ(queries_for(servers_->crafted_log, "ok.crafted").size(), 1u);
}

TEST_F(KdnsNetTest, SrvGlueIsCachedOnlyForNamedTargetsAndTheSkipFlagQueriesAgain) {
  start(kCraftedConf);
  const char* name = "_sip._udp.glue.crafted";
  kdns_srv_record* list = nullptr;
  ASSERT_GT(kdns_getsrv(handle_, name, &list, nullptr, nullptr, 0), 0);
  ASSERT_TRUE(delivered(1));
  ASSERT_EQ(deliveries()[0].status, 0);
  // In the answer's order, not by priority.
  EXPECT_EQ(srv_short(static_cast<kdns_srv_record*>(deliveries()[0].record)),
            "20 5 5062 sip2.glue.crafted.\n10 5 5060 sip1.glue.crafted.\n");
  hostent* he = nullptr;
  ASSERT_EQ(kdns_resolve_name(handle_, "sip1.glue.crafted", &he, nullptr, nullptr), 0);
  EXPECT_EQ(host_short(he), "10.5.0.1\n");
  EXPECT_GT(kdns_resolve_name(handle_, "victim.crafted.", &he, nullptr, nullptr), 0);  // not taken from the glue
  ASSERT_TRUE(delivered(2));
  EXPECT_EQ(deliveries()[1].status, -1);
  // With flag 0 the cached list is returned. The next call passes KDNS_FLAG_NO_CACHE and goes to
  // the server although the entry is still there, which makes two queries in the log.
  EXPECT_EQ(kdns_getsrv(handle_, name, &list, nullptr, nullptr, 0), 0);
  EXPECT_GT(kdns_getsrv(handle_, name, &list, nullptr, nullptr, KDNS_FLAG_NO_CACHE), 0);
  ASSERT_TRUE(delivered(3));
  EXPECT_EQ(logged_queries(servers_->crafted_log, name, 2), 2u);
}

TEST_F(KdnsNetTest, RepliesThatDoNotBelongAreIgnored) {
  start(kCraftedConf);
  static const struct {
    const char* name;
    const char* address;
    // Text the resolver must log when it drops the forged reply; null where the row has no message
    // to check.
    const char* line;
  } rows[] = {
      {"badid.crafted", "10.4.0.1", nullptr},  // a wrong id finds no query
      {"spoofaddr.crafted", "10.4.0.2", "from an unexpected sender"},
      {"spoofport.crafted", "10.4.0.3", "from an unexpected sender"},
      {"otherq.crafted", "10.4.0.4", "Received mismatched response evil.crafted for query otherq.crafted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    deliveries().clear();
    hostent* he = nullptr;
    ASSERT_GT(kdns_resolve_name(handle_, row.name, &he, nullptr, nullptr), 0);
    ASSERT_TRUE(delivered(1));
    ASSERT_EQ(deliveries()[0].status, 0);
    // The genuine address arriving shows that the forged reply was dropped and that the query
    // stayed open for the right one.
    EXPECT_EQ(host_short(static_cast<hostent*>(deliveries()[0].record)), std::string(row.address) + "\n");
    if (row.line) {
      EXPECT_TRUE(logged(row.line));
    }
  }
  // Nothing of the forged answers reached the cache.
  hostent* he = nullptr;
  EXPECT_GT(kdns_resolve_name(handle_, "evil.crafted.", &he, nullptr, nullptr), 0);
  uint8_t forged[4] = {6, 6, 6, 6};
  // Anything but 0 will do, since the point is that the forged address has no cache entry.
  EXPECT_NE(kdns_resolve_addr(handle_, forged, &he, nullptr, nullptr), 0);
}

TEST_F(KdnsNetTest, TruncatedAnswersGoAgainOverTcpAndLongAnswersKeep99Addresses) {
  start(kCraftedConf);
  hostent* he = nullptr;
  ASSERT_GT(kdns_resolve_name(handle_, "tc.crafted", &he, nullptr, nullptr), 0);
  ASSERT_TRUE(delivered(1));
  ASSERT_EQ(deliveries()[0].status, 0);
  EXPECT_EQ(host_short(static_cast<hostent*>(deliveries()[0].record)), "10.3.0.1\n10.3.0.2\n10.3.0.3\n");
  auto asked = queries_for(servers_->crafted_log, "tc.crafted");
  // One query over UDP and one over TCP with the same id, so the retry is the same question and
  // not a new lookup.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].transport, "udp");
  EXPECT_EQ(asked[1].transport, "tcp");
  EXPECT_EQ(asked[1].id, asked[0].id);

  // A TCP server that closes unanswered fails the query: the partial set is never used.
  ASSERT_GT(kdns_resolve_name(handle_, "tcdrop.crafted.", &he, nullptr, nullptr), 0);
  ASSERT_TRUE(delivered(2));
  EXPECT_EQ(deliveries()[1].status, -1);
  EXPECT_EQ(queries_for(servers_->crafted_log, "tcdrop.crafted").size(), 2u);

  ASSERT_GT(kdns_resolve_name(handle_, "many.crafted", &he, nullptr, nullptr), 0);
  ASSERT_TRUE(delivered(3));
  ASSERT_EQ(deliveries()[2].status, 0);
  const hostent* many = static_cast<hostent*>(deliveries()[2].record);
  int count = 0;
  while (many->h_addr_list[count]) count++;
  EXPECT_EQ(count, 99);
  EXPECT_EQ(ntop4(many->h_addr_list[98]), "10.2.0.99");
}

TEST_F(KdnsNetTest, ATcpRetryLeftHangingEndsTheQueryAfterItsLimit) {
  start(kCraftedConf);
  hostent* he = nullptr;
  auto begin = std::chrono::steady_clock::now();
  ASSERT_GT(kdns_resolve_name(handle_, "tchang.crafted.", &he, nullptr, nullptr), 0);
  // The query may take longer than the 10 seconds that delivered() waits by default, so this call
  // allows 20.
  ASSERT_TRUE(delivered(1, 20000));
  EXPECT_EQ(deliveries()[0].status, -1);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  EXPECT_GE(waited.count(), 9000);
  // Meanwhile the library's timers drove the resends (1-2, 3-5 and 7-10 s in).
  int over_tcp = 0;
  int over_udp = 0;
  for (const LoggedQuery& q : queries_for(servers_->crafted_log, "tchang.crafted")) {
    // Each comparison adds 1 or 0, which counts the two transports in one pass.
    over_tcp += q.transport == "tcp";
    over_udp += q.transport == "udp";
  }
  // The UDP resends go on while the TCP exchange hangs, but they must not lead to a second TCP
  // attempt.
  EXPECT_EQ(over_tcp, 1);
  EXPECT_GE(over_udp, 3);
}

TEST_F(KdnsNetTest, UnparsableAndMismatchedRepliesLeaveTheQueryWaiting) {
  start(kCraftedConf);
  hostent* he = nullptr;
  int empty = kdns_resolve_name(handle_, "empty.crafted", &he, nullptr, nullptr);
  ASSERT_GT(empty, 0);
  // Nothing is delivered for a reply that is dropped, so the log line is the sign that it has come
  // in and been looked at.
  ASSERT_TRUE(pump([&] { return logged("kdns: cannot parse response"); }, 5000));
  int mismatch = kdns_resolve_name(handle_, "mismatch.crafted", &he, nullptr, nullptr);
  ASSERT_GT(mismatch, 0);
  ASSERT_TRUE(pump([&] { return logged("Received mismatched response other.crafted for query mismatch.crafted"); },
                   5000));
  EXPECT_TRUE(deliveries().empty());
  EXPECT_EQ(kdns_cancel_query(empty), 0);  // both still pending
  EXPECT_EQ(kdns_cancel_query(mismatch), 0);
}

TEST_F(KdnsNetTest, DotlessNameIsTriedWithEachSearchDomainOnNxdomain) {
  start(kCraftedConf);
  hostent* he = nullptr;
  ASSERT_GT(kdns_resolve_name(handle_, "x", &he, nullptr, nullptr), 0);
  ASSERT_TRUE(delivered(1));
  EXPECT_EQ(deliveries()[0].status, -1);
  std::vector<std::string> names;
  for (const LoggedQuery& q : queries_for(servers_->crafted_log, "x.")) names.push_back(q.qname);
  // Compared as an ordered list: the domains are tried in the order of the search line, and the
  // query fails once the last one is answered with NXDOMAIN.
  EXPECT_EQ(names, (std::vector<std::string>{"x.a.com", "x.b.com"}));
}

TEST_F(KdnsNetTest, SilenceSendsFourTimesPerNameToOneServerAndSevenToTwo) {
  static const struct {
    const char* resolv;
    const char* name;
    // Three names are tried: the bare one and one for each search domain. With one server that
    // makes 3 x 4 = 12 queries. With two servers the first still sees 12 and the second 3 x 3 = 9,
    // so 4 + 3 = 7 for each name.
    size_t first;   // queries the first server sees
    size_t second;  // and the second
  } rows[] = {
      {"nameserver 127.0.0.3\nsearch a.com b.com\n", "one.silent", 12, 0},
      {"nameserver 127.0.0.3\nnameserver 127.0.0.5\nsearch a.com b.com\n", "two.silent", 12, 9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The second row needs a context of its own, as the server list changes between the rows.
    kdns_shutdown();
    deliveries().clear();
    start(row.resolv, true);
    hostent* he = nullptr;
    ASSERT_GT(kdns_resolve_name(handle_, row.name, &he, nullptr, nullptr), 0);
    int ticks = 0;
    // The cap of 700 ticks is 70 seconds of fake time, well over the expected 57, so a query that
    // never ends fails the test instead of hanging it.
    while (deliveries().empty() && ticks < 700) {
      tick();
      ticks++;
    }
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(deliveries()[0].status, -1);
    EXPECT_GE(ticks, 450);  // 45 to 57 s of waits
    EXPECT_LE(ticks, 570);
    // Waits for the log to catch up with the last resend. For an expected count of 0 the wait is
    // over at once.
    EXPECT_EQ(logged_queries(servers_->crafted_log, row.name, row.first), row.first);
    EXPECT_EQ(logged_queries(servers_->crafted2_log, row.name, row.second), row.second);
    // A set, because each name is logged several times; what counts is that these three were asked
    // and no others.
    std::set<std::string> names;
    for (const LoggedQuery& q : queries_for(servers_->crafted_log, row.name)) names.insert(q.qname);
    EXPECT_EQ(names, (std::set<std::string>{row.name, std::string(row.name) + ".a.com",
                                            std::string(row.name) + ".b.com"}));
  }
}

TEST_F(KdnsNetTest, QueriesOnTheWireAreBareRecursiveQuestionsWithUnrelatedIds) {
  start(kCraftedConf);
  std::string fields = scratch("fields.txt");
  std::string messages = scratch("tshark.txt");
  sp_test::PeerProcess tshark;
  // tshark stops by itself after three packets. The 20 second capture limit and the 40 second
  // timeout end it when fewer arrive.
  ASSERT_TRUE(tshark.Start({"sh", "-c",
                            "exec timeout 40 tshark -i lo -a duration:20 -c 3 -f 'udp and dst host 127.0.0.3 and dst "
                            "port 53' -T fields -E separator=, -e dns.id -e dns.flags -e dns.count.queries -e "
                            "dns.count.answers -e dns.count.auth_rr -e dns.count.add_rr -e dns.qry.class > '" +
                                fields + "'"},
                           server_options(messages)));
  // Queries sent before the capture is running would be missing from it, so the test waits for
  // tshark's own message first.
  ASSERT_TRUE(pump([&] { return read_file(messages).find("Capture started") != std::string::npos; }, 15000))
      << read_file(messages);
  hostent* he = nullptr;
  for (const char* name : {"wire1.crafted.", "wire2.crafted.", "wire3.crafted."})
    ASSERT_GT(kdns_resolve_name(handle_, name, &he, nullptr, nullptr), 0);
  ASSERT_TRUE(delivered(3));
  // The fields file is read after tshark has exited, when its output is complete.
  ASSERT_TRUE(pump([&] { return !tshark.Running(); }, 30000)) << read_file(messages);
  std::istringstream captured(read_file(fields));
  int lines = 0;
  for (std::string line; std::getline(captured, line); lines++) {
    std::vector<long> v;
    std::stringstream parts(line);
    // Base 0 lets strtol take both the hexadecimal and the decimal fields, by their prefix.
    for (std::string p; std::getline(parts, p, ',');) v.push_back(strtol(p.c_str(), nullptr, 0));
    ASSERT_EQ(v.size(), 7u) << line;
    // 0x0100 is the recursion desired bit alone: a standard query with no other flag set.
    EXPECT_EQ(v[1], 0x0100) << line;
    EXPECT_EQ(v[2], 1) << line;
    // The answer, authority and additional counts together, so no extra record, EDNS included,
    // goes with the question.
    EXPECT_EQ(v[3] + v[4] + v[5], 0) << line;
    EXPECT_EQ(v[6], 1) << line;
  }
  EXPECT_EQ(lines, 3) << read_file(messages);
  // The same three queries as the server decoded them, which checks the capture and adds the query
  // type and the ids.
  std::vector<LoggedQuery> asked = queries_for(servers_->crafted_log, "wire");
  ASSERT_EQ(asked.size(), 3u);
  for (size_t i = 0; i < asked.size(); i++) {
    const LoggedQuery& q = asked[i];
    EXPECT_EQ(q.flags, 0x0100);
    EXPECT_EQ(q.qd, 1);
    EXPECT_EQ(q.an + q.ns + q.ar, 0);
    EXPECT_FALSE(q.edns);
    EXPECT_EQ(q.qtype, 1);
    EXPECT_EQ(q.qclass, 1);
    EXPECT_NE(q.id, 0);
    if (i > 0) {
      // An id must not be the one before it plus 1. The mask covers the wrap: after 65535 the next
      // in line would be 0.
      EXPECT_NE(q.id, (asked[i - 1].id + 1) & 0xffff);
    }
  }
  unlink(fields.c_str());
  unlink(messages.c_str());
}

TEST_F(KdnsNetTest, ServerOverrideTakesTheQueriesUntilCleared) {
  start(kDnsmasqConf);
  // The configuration names the dnsmasq server, so an answer for ok.crafted has to come through
  // the override.
  EXPECT_EQ(kdns_set_server(kCrafted), 0);
  EXPECT_TRUE(logged("kdns: set DNS server '127.0.0.3'"));
  hostent* he = nullptr;
  ASSERT_GT(kdns_resolve_name(handle_, "ok.crafted.", &he, nullptr, nullptr), 0);
  ASSERT_TRUE(delivered(1));
  ASSERT_EQ(deliveries()[0].status, 0);
  EXPECT_EQ(host_short(static_cast<hostent*>(deliveries()[0].record)), "10.6.0.1\n");
  // Text that is not an address clears the override. The lookup of alpha.test below then has to be
  // answered by the configured server again.
  kdns_set_server("not an address");
  EXPECT_TRUE(logged("default DNS configuration restored"));
  ASSERT_GT(kdns_resolve_name(handle_, "alpha.test", &he, nullptr, nullptr), 0);
  ASSERT_TRUE(delivered(2));
  ASSERT_EQ(deliveries()[1].status, 0);
  EXPECT_EQ(host_short(static_cast<hostent*>(deliveries()[1].record)), "10.1.0.1\n");
}

// The connection callbacks receive just an int, so their results are counted in globals, which the
// test resets before it connects.
int g_connected = 0;
int g_failed = 0;
int on_connected(int) {
  g_connected++;
  return 0;
}
int on_failed(int) {
  g_failed++;
  return 0;
}

TEST_F(KdnsNetTest, ConnectionLibraryResolvesHostNamesThroughTheResolver) {
  // A library started anew, with asynchronous names, registers its client (control 3019).
  conn_cleanup();
  use_files(kDnsmasqConf);
  // Set only around this start, so the restart at the end of the test comes up without it.
  setenv("KCTI_ENABLE_ASYNC_DNS", "1", 1);
  ASSERT_EQ(conn_startup(), 0);
  unsetenv("KCTI_ENABLE_ASYNC_DNS");
  register_client();
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one; getsockname below reads it back for the
  // connect call.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof at;
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
  g_connected = g_failed = 0;
  CONN_HANDLE h = conn_connect_host(CONN_MODE_ASYNC, "loop.test", ntohs(at.sin_port), &on_connected, &on_failed,
                                    conn_protocol_descriptor("tcp"), nullptr);
  ASSERT_GE(h, 0);
  // Also stops on failure, so a refused connection is reported at once instead of after ten
  // seconds. No accept is needed, as the kernel completes the handshake for a listening socket.
  EXPECT_TRUE(pump([] { return g_connected > 0 || g_failed > 0; }, 10000));
  EXPECT_EQ(g_connected, 1);
  EXPECT_EQ(g_failed, 0);
  // The library's lookup went through the resolver's cache.
  hostent* he = nullptr;
  EXPECT_EQ(kdns_resolve_name(handle_, "loop.test", &he, nullptr, nullptr), 0);
  conn_close(h);
  close(listener);
  // Starts the library again without asynchronous names, so that later tests and the suite's own
  // cleanup find it running as before.
  conn_cleanup();
  conn_startup();
}

TEST_F(KdnsNetTest, HostsFileAndAnswersStillResolvePast2038) {
  if (system("command -v faketime >/dev/null 2>&1") != 0) GTEST_SKIP() << "faketime is not installed";
  std::string dir = scratch("probe");
  mkdir(dir.c_str(), 0700);
  // The probe is a separate process because faketime changes the clock of the program it launches.
  // faketime preloads a library, hence the switched-off link order check of AddressSanitizer.
  std::string out = run("TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 timeout 60 faketime "
                        "'2038-01-20 12:00:00' '" KDNS_HOSTS_PROBE "' '" + dir + "' 2>&1");
  // Noon UTC on that day is 2147601600, above the largest signed 32-bit value, 2147483647.
  EXPECT_NE(out.find("now 2147"), std::string::npos) << out;  // the clock is past 2^31
  EXPECT_NE(out.find("alpha 0 10.0.0.5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("hostsfile 0 10.0.0.5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("address 0 alpha\n"), std::string::npos) << out;
  // The TTL is 300, but a second may tick over between storing the expiry and printing it, so 299
  // is accepted too.
  EXPECT_TRUE(out.find("alpha.test 0 10.1.0.1 ttl 300\n") != std::string::npos ||
              out.find("alpha.test 0 10.1.0.1 ttl 299\n") != std::string::npos)
      << out;
  // A result of 0 on the second lookup shows that an expiry past the 32-bit range does not make
  // the entry look stale.
  EXPECT_NE(out.find("cached 0\n"), std::string::npos) << out;
  run("rm -rf '" + dir + "'");
}

}  // namespace
