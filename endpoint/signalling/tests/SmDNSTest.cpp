// The address cache behind the system's resolver seam: a host table, lookups that take
// time on the fake clock and lookups that fail. Scores, the blacklist's 600 s, the
// last good address when DNS fails or is slow, the IP-version preference, and the
// choice among SRV records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common2/src/conn/tests/conn_test_support.h"
#include "core/ks_local_address.h"
#include "core/ks_time.h"
#include "platform/os/plat_clock.h"
#include "signalling/SmDNS.h"
#include "sm_stack_fixture.h"

namespace {

using conn_support::FakeResolver;

class SmDNSAddress : public ::testing::Test {
 protected:
  SmDNSAddress() {
    // The endpoint clock never runs backwards: the fake ticks start past what it has seen.
    plat::fake_clock_set(1700000000000, ks_time_ms64() + 1000);
    SmDNS::Reset();
    ks_set_ip_version_preference(46);
  }
  ~SmDNSAddress() override {
    SmDNS::Reset();
    ks_set_ip_version_preference(46);
  }
  // The score of a lookup, with the address chosen.
  int Lookup(const char* host, int family, int port, std::string* address = nullptr, int flags = 0) {
    SmIPaddr a;
    CKSString text("lookup");
    const int score = SmDNS::GetAddrInfo(host, family, port, &a, flags, &text);
    a.SetPort(0);
    if (address) *address = score > 0 ? std::string(a.ToString(false).GetString()) : std::string();
    return score;
  }
  std::string Resolved(const char* host, int port = 5060, int* version = nullptr) {
    CKSString address;
    SmDNS::Resolve(&address, host, &port, true, version);
    return address.GetString();
  }
  FakeResolver resolver;
  sm_test::LogCapture log;
};

TEST_F(SmDNSAddress, BlacklistedAddressScoresItsSecondsLeftUntilItExpires) {
  FakeResolver::add_host("two.example", {"192.0.2.1", "192.0.2.2"});
  FakeResolver::add_host("one.example", {"192.0.2.1"});
  std::string address;
  EXPECT_EQ(650, Lookup("two.example", 2, 5060, &address));
  EXPECT_EQ("192.0.2.1", address) << "the first of equal penalties";

  SmDNS::Blacklist("192.0.2.1", 5060);
  EXPECT_TRUE(log.Has("SmDNS:blacklisted(192.0.2.1|5060)"));
  EXPECT_EQ(650, Lookup("two.example", 2, 5060, &address));
  EXPECT_EQ("192.0.2.2", address) << "any clean address wins";
  EXPECT_EQ(50, Lookup("one.example", 2, 5060, &address)) << "600 seconds left";
  EXPECT_EQ("192.0.2.1", address);
  EXPECT_EQ(650, Lookup("one.example", 2, 5070)) << "another port is not blacklisted";

  plat::fake_clock_advance(590 * 1000);
  EXPECT_EQ(640, Lookup("one.example", 2, 5060));
  plat::fake_clock_advance(10 * 1000);
  EXPECT_EQ(650, Lookup("one.example", 2, 5060)) << "expired at 600 s";
  EXPECT_EQ(650, Lookup("two.example", 2, 5060, &address));
  EXPECT_EQ("192.0.2.1", address) << "the entry is gone";

  // A new blacklisting restarts the 600 seconds.
  SmDNS::Blacklist("192.0.2.1", 5060);
  plat::fake_clock_advance(300 * 1000);
  SmDNS::Blacklist("192.0.2.1", 5060);
  EXPECT_EQ(50, Lookup("one.example", 2, 5060));
}

TEST_F(SmDNSAddress, LinkLocalAddressBlacklistedForMoreThanTenSecondsIsNoAddress) {
  FakeResolver::add_host("ll.example", {"fe80::1"});
  ks_set_ip_version_preference(6);
  EXPECT_EQ(10, Lookup("ll.example", 23, 5060));
  EXPECT_EQ("fe80::1", Resolved("ll.example"));
  SmDNS::Blacklist("fe80::1", 5060);
  struct Step {
    int advance_s;  // then seconds left: 600 - total
    int score;
    bool resolves;
  };
  const Step kSteps[] = {{0, -590, false}, {589, -1, false}, {1, 0, false}, {1, 1, true}};
  for (const Step& s : kSteps) {
    plat::fake_clock_advance(s.advance_s * 1000);
    SCOPED_TRACE(s.score);
    EXPECT_EQ(s.score, Lookup("ll.example", 23, 5060));
    EXPECT_EQ(s.resolves ? "fe80::1" : "", Resolved("ll.example"));
  }
}

TEST_F(SmDNSAddress, FamiliesFollowThePreference) {
  FakeResolver::add_host("v4only.example", {"192.0.2.9"});
  FakeResolver::add_host("dual.example", {"2001:db8::5", "192.0.2.7"});
  struct Case {
    int preference;
    const char* host;
    const char* address;
    int version;
  };
  const Case kCases[] = {
      {64, "v4only.example", "192.0.2.9", 4},  // IPv6 fails, IPv4 is tried
      {6, "v4only.example", "", 0},            // IPv6 only
      {46, "dual.example", "192.0.2.7", 4},
      {64, "dual.example", "2001:db8::5", 6},
      {4, "dual.example", "192.0.2.7", 4},
      {6, "dual.example", "2001:db8::5", 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.preference) + " " + c.host);
    SmDNS::Reset();
    ks_set_ip_version_preference(c.preference);
    int version = 0;
    EXPECT_EQ(c.address, Resolved(c.host, 5060, &version));
    EXPECT_EQ(c.version, version);
  }
  ks_set_ip_version_preference(64);
  log.Clear();
  Resolved("v4only.example");
  EXPECT_TRUE(log.Has("SmDNS:Resolve(v4only.example|5060,IPv64:AF_INET6)-not-found")) << log.Text();
  EXPECT_TRUE(log.Has("SmDNS:Resolve(v4only.example|5060,IPv64:AF_INET)=192.0.2.9(sc:650)"));

  // Any family: IPv6 pays 6 unless IPv6 comes first, then IPv4 pays 4; the last good
  // address earns 50.
  std::string address;
  SmDNS::Reset();
  ks_set_ip_version_preference(46);
  EXPECT_EQ(650, Lookup("dual.example", 0, 5060, &address));
  EXPECT_EQ("192.0.2.7", address);
  SmDNS::Whitelist("dual.example", 23, "2001:db8::5", 5060);
  EXPECT_EQ(694, Lookup("dual.example", 0, 5060, &address));
  EXPECT_EQ("2001:db8::5", address);
  SmDNS::Reset();
  ks_set_ip_version_preference(64);
  EXPECT_EQ(650, Lookup("dual.example", 0, 5060, &address));
  EXPECT_EQ("2001:db8::5", address);
}

TEST_F(SmDNSAddress, FailedLookupAnswersTheLastGoodAddress) {
  FakeResolver::add_host("srv.example", {"192.0.2.5"});
  FakeResolver::add_host("other.example", {"192.0.2.6"});
  EXPECT_EQ("192.0.2.5", Resolved("srv.example"));
  EXPECT_TRUE(log.Has("SmDNS:whitelisted(srv.example|5060,192.0.2.5,2)")) << log.Text();
  log.Clear();
  Resolved("srv.example");
  EXPECT_FALSE(log.Has("SmDNS:whitelisted")) << "the same address is kept";

  FakeResolver::hosts.erase("srv.example");
  log.Clear();
  EXPECT_EQ("192.0.2.5", Resolved("srv.example"));
  EXPECT_TRUE(log.Has("-err-2(Name or service not known)-cached(192.0.2.5)=192.0.2.5(sc:")) << log.Text();
  EXPECT_EQ("", Resolved("srv.example", 5070)) << "the last good address is kept per port";

  SmDNS::ClearWhitelist();
  EXPECT_TRUE(log.Has("SmDNS:whitelist-cleared"));
  log.Clear();
  EXPECT_EQ("", Resolved("srv.example"));
  EXPECT_TRUE(log.Has("-failed")) << log.Text();
  EXPECT_FALSE(log.Has("-cached("));
}

TEST_F(SmDNSAddress, SlowLookupOpensTheWindowInWhichKnownNamesSkipDNS) {
  FakeResolver::add_host("slow.example", {"192.0.2.20"});
  FakeResolver::add_host("fresh.example", {"192.0.2.21"});
  EXPECT_EQ("192.0.2.20", Resolved("slow.example"));
  FakeResolver::delay_ms = 3200;
  EXPECT_EQ("192.0.2.21", Resolved("fresh.example"));
  EXPECT_TRUE(log.Has("WARNING: getaddrinfo(fresh.example) took 3.20 seconds")) << log.Text();
  EXPECT_TRUE(log.Has("-dt(3200ms)"));

  const int lookups = FakeResolver::lookups;
  FakeResolver::hosts["slow.example"].clear();
  FakeResolver::add_host("slow.example", {"192.0.2.99"});  // DNS would now say otherwise
  log.Clear();
  std::string address;
  EXPECT_EQ(700, Lookup("slow.example", 2, 5060, &address, 1));
  EXPECT_EQ("192.0.2.20", address);
  EXPECT_TRUE(log.Has("lookup-DNS-blocked=192.0.2.20(sc:650)")) << log.Text();
  EXPECT_EQ(lookups, FakeResolver::lookups) << "no DNS inside the window";
  EXPECT_EQ("192.0.2.20", Resolved("slow.example"));

  // A name without a last good address still asks DNS.
  FakeResolver::delay_ms = 0;
  FakeResolver::add_host("new.example", {"192.0.2.22"});
  EXPECT_EQ("192.0.2.22", Resolved("new.example"));
  EXPECT_EQ(lookups + 1, FakeResolver::lookups);

  // 31.25 s after the slow lookup the window is closed.
  plat::fake_clock_advance(31250);
  EXPECT_EQ(650, Lookup("slow.example", 2, 5060, &address));
  EXPECT_EQ("192.0.2.99", address) << "DNS is asked again";
  EXPECT_EQ(lookups + 2, FakeResolver::lookups);
}

TEST_F(SmDNSAddress, LiteralsInvalidNamesAndNamesNotResolved) {
  FakeResolver::add_host("name.example", {"192.0.2.30"});
  struct Case {
    const char* host;
    bool resolve;
    const char* address;
    int version;
  };
  const Case kCases[] = {
      {"192.0.2.1", false, "192.0.2.1", 4},
      {"2001:db8::1", true, "2001:db8::1", 6},
      {"[2001:db8::2]", false, "2001:db8::2", 6},
      {"x.invalid", true, "", 0},
      {"name.example", false, "name.example", 0},  // names are not resolved
      {"name.example", true, "192.0.2.30", 4},
      {"", true, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    CKSString address;
    int port = 5060;
    int version = 0;
    EXPECT_EQ(*c.address != 0, SmDNS::Resolve(&address, c.host, &port, c.resolve, &version));
    EXPECT_STREQ(c.address, address);
    EXPECT_EQ(c.version, version);
  }
  SmDNS::SetNamesResolved(true);
  CKSString address;
  int port = 5060;
  EXPECT_TRUE(SmDNS::Resolve(&address, "name.example", &port, false, nullptr));
  EXPECT_STREQ("192.0.2.30", address) << "the account asked for names to be resolved";
  SmDNS::SetNamesResolved(false);
  EXPECT_EQ(2, FakeResolver::lookups) << "literals and invalid names ask no DNS";
}

TEST_F(SmDNSAddress, BlacklistPeerTakesTheTargetsHostAndPort) {
  SmDNS::BlacklistPeer("192.0.2.40:5070");
  SmDNS::BlacklistPeer("[2001:db8::40]:5080");
  SmDNS::BlacklistPeer("192.0.2.41");
  EXPECT_TRUE(log.Has("SmDNS:blacklisted(192.0.2.40|5070)"));
  EXPECT_TRUE(log.Has("SmDNS:blacklisted(2001:db8::40|5080)"));
  EXPECT_TRUE(log.Has("SmDNS:blacklisted(192.0.2.41|5060)"));
  EXPECT_EQ(50, Lookup("192.0.2.40", 2, 5070));
  EXPECT_EQ(50, Lookup("2001:db8::40", 23, 5080));
}

// The choice among the records of one answer.
TEST_F(SmDNSAddress, PickTargetPrefersLowPriorityAmongTargetsThatResolve) {
  FakeResolver::add_host("a.example", {"192.0.2.51"});
  FakeResolver::add_host("b.example", {"192.0.2.52"});
  struct Record {
    int priority, weight, port;
    const char* target;
  };
  struct Case {
    const char* name;
    std::vector<Record> records;
    const char* host;
    int port;
    bool resolves;
  };
  const Case kCases[] = {
      {"priority 10 after 20", {{20, 5, 5062, "b.example"}, {10, 5, 5061, "a.example"}}, "a.example", 5061, true},
      {"equal priorities, weight ignored", {{10, 1, 5071, "b.example"}, {10, 100, 5072, "a.example"}}, "b.example",
       5071, true},
      {"the one that resolves", {{1, 0, 5081, "gone.example"}, {30, 0, 5082, "b.example"}}, "b.example", 5082, true},
      {"none resolves: still the first", {{5, 0, 5091, "gone.example"}, {6, 0, 5092, "lost.example"}},
       "gone.example", 5091, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SmDNS::SRVnode node;
    for (const Record& r : c.records) {
      SmDNS::SRVrecord& out = node.m_records[node.m_count++];
      out.priority = r.priority;
      out.weight = r.weight;
      out.port = r.port;
      out.target = r.target;
    }
    CKSString host;
    int port = 0;
    const int best = node.PickTarget(&host, &port);
    EXPECT_STREQ(c.host, host);
    EXPECT_EQ(c.port, port);
    EXPECT_EQ(c.resolves, best > 0);
  }
  log.Clear();
  SmDNS::SRVnode node;
  node.m_records[0] = SmDNS::SRVrecord{10, 0, 5061, "a.example"};
  node.m_count = 1;
  node.PickTarget(nullptr, nullptr);
  EXPECT_TRUE(log.Has(" a.example:5061=192.0.2.51(score:65065526)")) << log.Text();
  EXPECT_TRUE(log.Has(" (ai:00) fam=2(AF_INET),sock=1(tcp),addr=192.0.2.51(penalty:0)"));
}

}  // namespace
