// The address cache behind the system's resolver seam: a host table, lookups that take
// time on the fake clock and lookups that fail. Scores, the blacklist's 600 s, the
// last good address when DNS fails or is slow, the IP-version preference, and the
// choice among SRV records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common2/src/conn/tests/conn_test_support.h"
#include "core/ks_local_address.h"
#include "core/ks_time.h"
#include "platform/os/plat_clock.h"
#include "signalling/SmDNS.h"
#include "sm_stack_fixture.h"

namespace sm_dns_seam {

using conn_support::FakeResolver;

// Base fixture for the tests in this namespace. SmDNS is used through static calls, so whatever it
// remembers outlives a test; the constructor and destructor both reset it and put the preference
// back to 46. The member resolver is built before the constructor's body runs and destroyed after
// the destructor's body, so both resets happen with the fake host table in place.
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
    // Family 2 is passed for IPv4 and 23 for IPv6; 0 takes either. The score sums up the choice: a
    // usable address gets 650, and each second left on the blacklist takes 1 away, so 600 seconds
    // left give 50.
    SmIPaddr a;
    CKSString text("lookup");
    const int score = SmDNS::GetAddrInfo(host, family, port, &a, flags, &text);
    // The port is cleared so that the text can be compared with a bare address. A score of 0 or
    // less means no usable address, and the caller then gets an empty string whatever the
    // structure holds.
    a.SetPort(0);
    if (address) *address = score > 0 ? std::string(a.ToString(false).GetString()) : std::string();
    return score;
  }
  // Goes through Resolve, which follows the IP version preference, where Lookup asks for one
  // family and sees the raw score. The return value is dropped: a failure shows as an empty
  // string.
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

  // 590 of the 600 seconds pass, which leaves 10: 650 - 10 = 640. The next 10 seconds bring the
  // score back to the full 650.
  plat::fake_clock_advance(590 * 1000);
  EXPECT_EQ(640, Lookup("one.example", 2, 5060));
  plat::fake_clock_advance(10 * 1000);
  EXPECT_EQ(650, Lookup("one.example", 2, 5060)) << "expired at 600 s";
  EXPECT_EQ(650, Lookup("two.example", 2, 5060, &address));
  EXPECT_EQ("192.0.2.1", address) << "the entry is gone";

  // A new blacklisting restarts the 600 seconds.
  SmDNS::Blacklist("192.0.2.1", 5060);
  plat::fake_clock_advance(300 * 1000);
  // Had the second call kept the first expiry, 300 seconds would be left and the score would be
  // 350; 50 shows that the full 600 count again.
  SmDNS::Blacklist("192.0.2.1", 5060);
  EXPECT_EQ(50, Lookup("one.example", 2, 5060));
}

TEST_F(SmDNSAddress, LinkLocalAddressBlacklistedForMoreThanTenSecondsIsNoAddress) {
  FakeResolver::add_host("ll.example", {"fe80::1"});
  ks_set_ip_version_preference(6);
  // A link-local address starts from 10 instead of 650, so it stays usable only while nothing
  // larger than 9 is taken off.
  EXPECT_EQ(10, Lookup("ll.example", 23, 5060));
  EXPECT_EQ("fe80::1", Resolved("ll.example"));
  SmDNS::Blacklist("fe80::1", 5060);
  struct Step {
    int advance_s;  // then seconds left: 600 - total
    int score;
    bool resolves;
  };
  // The advances add up over the rows: 600, 11, 10 and 9 seconds are left, and 10 minus each gives
  // -590, -1, 0 and 1. Zero still counts as no address, so Resolve answers again only in the last
  // row.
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
    // Each case starts from an empty cache. Otherwise the last good address of an earlier case
    // could answer for the same host, or earn extra points, under another preference.
    SmDNS::Reset();
    ks_set_ip_version_preference(c.preference);
    int version = 0;
    EXPECT_EQ(c.address, Resolved(c.host, 5060, &version));
    EXPECT_EQ(c.version, version);
  }
  // With 64, Resolve makes one lookup per family, and the log shows both: AF_INET6 finds nothing,
  // then AF_INET succeeds. The IPv4 address has the full 650 because the family was asked for by
  // itself, with no penalty for coming second.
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
  // The IPv6 address now scores 650 - 6 + 50 = 694 and beats the 650 of IPv4, although the
  // preference still puts IPv4 first.
  SmDNS::Whitelist("dual.example", 23, "2001:db8::5", 5060);
  EXPECT_EQ(694, Lookup("dual.example", 0, 5060, &address));
  EXPECT_EQ("2001:db8::5", address);
  // The reset takes away the 50 points of the last good address, so the result under 64 comes from
  // the preference alone: 650 for IPv6 against 650 - 4 = 646 for IPv4.
  SmDNS::Reset();
  ks_set_ip_version_preference(64);
  EXPECT_EQ(650, Lookup("dual.example", 0, 5060, &address));
  EXPECT_EQ("2001:db8::5", address);
}

TEST_F(SmDNSAddress, FailedLookupAnswersTheLastGoodAddress) {
  FakeResolver::add_host("srv.example", {"192.0.2.5"});
  FakeResolver::add_host("other.example", {"192.0.2.6"});
  // A successful Resolve stores its address as the last good one for this host and port. The rest
  // of the test depends on this call having been made while the host was still in the table.
  EXPECT_EQ("192.0.2.5", Resolved("srv.example"));
  EXPECT_TRUE(log.Has("SmDNS:whitelisted(srv.example|5060,192.0.2.5,2)")) << log.Text();
  log.Clear();
  Resolved("srv.example");
  EXPECT_FALSE(log.Has("SmDNS:whitelisted")) << "the same address is kept";

  // From here DNS fails for the name, so an address can only come from what the earlier call
  // stored. Port 5070 was never resolved and has nothing to fall back on.
  FakeResolver::hosts.erase("srv.example");
  log.Clear();
  EXPECT_EQ("192.0.2.5", Resolved("srv.example"));
  EXPECT_TRUE(log.Has("-err-2(Name or service not known)-cached(192.0.2.5)=192.0.2.5(sc:")) << log.Text();
  EXPECT_EQ("", Resolved("srv.example", 5070)) << "the last good address is kept per port";

  // With the stored address cleared, the same failing lookup that was answered a moment ago now
  // ends as failed, with no cached address in the log.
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
  // This fast lookup gives slow.example its last good address before the delay is set; without it
  // the name would have nothing to answer with inside the window. fresh.example is the one whose
  // slow lookup opens the window.
  EXPECT_EQ("192.0.2.20", Resolved("slow.example"));
  FakeResolver::delay_ms = 3200;
  EXPECT_EQ("192.0.2.21", Resolved("fresh.example"));
  EXPECT_TRUE(log.Has("WARNING: getaddrinfo(fresh.example) took 3.20 seconds")) << log.Text();
  EXPECT_TRUE(log.Has("-dt(3200ms)"));

  // The later checks compare with this count, so they measure only the lookups made after the slow
  // one.
  const int lookups = FakeResolver::lookups;
  FakeResolver::hosts["slow.example"].clear();
  FakeResolver::add_host("slow.example", {"192.0.2.99"});  // DNS would now say otherwise
  log.Clear();
  std::string address;
  // 700 is the 650 of a usable address plus the 50 of the last good one.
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
    // The expected return value follows from the expected text: true exactly where an address or
    // name is given back. A name passed through unresolved therefore counts as success, but with
    // version 0, as no address was looked at.
    EXPECT_EQ(*c.address != 0, SmDNS::Resolve(&address, c.host, &port, c.resolve, &version));
    EXPECT_STREQ(c.address, address);
    EXPECT_EQ(c.version, version);
  }
  SmDNS::SetNamesResolved(true);
  CKSString address;
  int port = 5060;
  EXPECT_TRUE(SmDNS::Resolve(&address, "name.example", &port, false, nullptr));
  EXPECT_STREQ("192.0.2.30", address) << "the account asked for names to be resolved";
  // SetNamesResolved acts on the class, not on an object of this test, so it is switched back
  // here. The two lookups counted next are name.example in the table row with resolve true, and
  // the call made while the setting was on.
  SmDNS::SetNamesResolved(false);
  EXPECT_EQ(2, FakeResolver::lookups) << "literals and invalid names ask no DNS";
}

TEST_F(SmDNSAddress, BlacklistPeerTakesTheTargetsHostAndPort) {
  // The target is split before it is stored: the brackets of an IPv6 host are removed and a
  // missing port becomes 5060. The lookups below use the bare host with the same port and must hit
  // the same entries, hence 650 - 600 = 50.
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
  // The expected host and port are filled in even when no target resolves, so a caller has to look
  // at the result of PickTarget, which is above 0 only for a target with an address. In the third
  // case priority 30 beats priority 1 because gone.example has no address.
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
      // The records go straight into the node in answer order. That order matters, since the first
      // of two equal priorities wins.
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
  // Null outputs are accepted; this call is made only for its log lines.
  node.PickTarget(nullptr, nullptr);
  // The figure equals 650 * 100000 + (65536 - 10): address score first, then priority. One point
  // of address score outweighs the whole priority range, and a lower priority number adds more.
  EXPECT_TRUE(log.Has(" a.example:5061=192.0.2.51(score:65065526)")) << log.Text();
  EXPECT_TRUE(log.Has(" (ai:00) fam=2(AF_INET),sock=1(tcp),addr=192.0.2.51(penalty:0)"));
}


// SRV queries through a stand-in of the stack's resolver: the answers are delivered
// through the client callback it was given, at the test's choosing.
struct FakeSRV {
  // One recorded call of getsrv. The context is the client's own value, which Answer must hand
  // back unchanged so that the client can find what the answer belongs to.
  struct Query {
    std::string name;
    void* context;
    int flags;
  };
  // The members are static because the resolver seam takes plain functions with no object to carry
  // state. They keep their values between tests, so the SmDNSSRV constructor sets queries,
  // start_result, cached and during anew.
  static kdns_callback callback;
  static std::vector<Query> queries;
  static int start_result;                     // of the next query: a key above 0, or an error
  static const kdns_srv_record* cached;        // answered at once from the resolver's cache
  static std::function<void()> during;         // runs inside the query call
  static int register_client(kdns_callback cb, int flags) {
    callback = cb;
    // The handle 0x10001 is 65537, the number expected in the Init log line, and Answer passes the
    // same one to the callback. Registering with flags other than 0 gets an error.
    return flags == 0 ? 0x10001 : -5;
  }
  static int getsrv(uint32_t, const char* name, kdns_srv_record** out, int64_t* expiry, void* context, int flags) {
    // The call is recorded before the hook runs, so the list stays in call order even if the hook
    // leads to further queries.
    queries.push_back({name, context, flags});
    if (during) {
      std::function<void()> run;
      // Swapping empties the member before the hook is run, so a query made from inside the hook
      // does not run it a second time.
      run.swap(during);
      run();
    }
    // A cached answer returns 0 with the records and an expiry 300 seconds ahead, and the callback
    // is not called. Any other outcome is start_result, where a key above 0 means that an answer
    // will follow through Answer.
    if (cached) {
      *out = const_cast<kdns_srv_record*>(cached);
      *expiry = plat::wall_ms() / 1000 + 300;
      return 0;
    }
    return start_result;
  }
  static int Count(const std::string& name) {
    int n = 0;
    for (const Query& q : queries) n += q.name == name;
    return n;
  }
  // The answer of the latest query of the name.
  static void Answer(const std::string& name, int status, const kdns_srv_record* records, int64_t expiry_in_s) {
    // The search runs from the newest query back, so after a refresh or a repeated request the
    // answer carries the context of the latest one.
    for (auto q = queries.rbegin(); q != queries.rend(); ++q)
      if (q->name == name) {
        // The callback runs inside this call, so observers have been told by the time Answer
        // returns. The expiry is passed on as an absolute wall-clock time in seconds, taken from
        // the fake clock.
        callback(0x10001, q->context, status, const_cast<kdns_srv_record*>(records),
                 plat::wall_ms() / 1000 + expiry_in_s);
        return;
      }
    ADD_FAILURE() << "no query of " << name;
  }
};
kdns_callback FakeSRV::callback = nullptr;
std::vector<FakeSRV::Query> FakeSRV::queries;
int FakeSRV::start_result = 1;
const kdns_srv_record* FakeSRV::cached = nullptr;
std::function<void()> FakeSRV::during;

// A list of records in answer order.
class Records {
 public:
  void Add(int priority, int weight, int port, const std::string& target) {
    m_targets.push_back(target);
    kdns_srv_record r = {};
    r.priority = static_cast<uint16_t>(priority);
    r.weight = static_cast<uint16_t>(weight);
    r.port = static_cast<uint16_t>(port);
    m_records.push_back(r);
  }
  const kdns_srv_record* List() {
    // The pointers are set here and not in Add, because adding to the vectors can move both the
    // records and the strings. Call List after the last Add, and keep this object alive as long as
    // the list is in use. Without records it returns null.
    for (size_t i = 0; i < m_records.size(); ++i) {
      m_records[i].target = &m_targets[i][0];
      m_records[i].next = i + 1 < m_records.size() ? &m_records[i + 1] : nullptr;
    }
    return m_records.empty() ? nullptr : &m_records[0];
  }

 private:
  std::vector<std::string> m_targets;
  std::vector<kdns_srv_record> m_records;
};

// Keeps the last state and the number of calls, so a test can tell "never told" from "told once".
// The inherited m_node shows whether the observer is still attached to a node; the tests expect
// null once it has been served.
class Observer : public SmDNS::DNSobserver {
 public:
  void on_SRV_resolved(int s) override {
    state = s;
    ++calls;
  }
  int state = 0;
  int calls = 0;
};

class SmDNSSRV : public SmDNSAddress {
 protected:
  SmDNSSRV() {
    FakeSRV::queries.clear();
    FakeSRV::start_result = 1;
    FakeSRV::cached = nullptr;
    FakeSRV::during = nullptr;
    SmDNS::SetResolver({FakeSRV::register_client, FakeSRV::getsrv});
    FakeResolver::add_host("sip.example", {"192.0.2.80"});
    FakeResolver::add_host("a.example", {"192.0.2.81"});
    FakeResolver::add_host("b.example", {"192.0.2.82"});
  }
  ~SmDNSSRV() override {
    SmDNS::Reset();
    SmDNS::SetResolver({nullptr, nullptr});
  }
  // Returns 1 when address and port are ready, 0 while a query is under way and -1 on failure.
  // Both outputs are cleared first, so a value left from an earlier call cannot satisfy a check.
  int Srv(const char* server, const char* transport = nullptr, Observer* observer = nullptr) {
    address = CKSString();
    port = 0;
    return SmDNS::ResolveSRV(server, transport, &address, &port, &version, observer);
  }
  // Fake time passes on the connection library's timers, in steps that its timer clock
  // takes for time passing rather than for a change of the clock.
  void Advance(int64_t ms) {
    // The library is pumped after each step so that timers due by then can run. Advance(101 *
    // 1000), for example, moves the clock by 100000 ms and then by 1000 ms. The predicate is never
    // true, so each pump uses its full time.
    while (ms > 0) {
      const int64_t step = ms < 100000 ? ms : 100000;
      plat::fake_clock_advance(step);
      ms -= step;
      sm_test::Library::Pump([] { return false; }, 1);
    }
    sm_test::Library::Pump([] { return false; }, 20);
  }
  sm_test::Library lib;
  CKSString address;
  int port = 0;
  int version = 0;
};

TEST_F(SmDNSSRV, AnsweredQueryTellsItsObserversAndServesTheBestTarget) {
  ASSERT_EQ(lib.status, 0);
  Observer first, second;
  EXPECT_EQ(0, Srv("sip:sip.example", nullptr, &first));
  EXPECT_TRUE(log.Has("SmDNS:Init(handle=65537)")) << log.Text();
  EXPECT_TRUE(log.Has("SmDNS:ResolveSRV(sip:sip.example,NULL)"));
  ASSERT_EQ(1, FakeSRV::Count("_sip._UDP.sip.example"));
  // The same name with the transport written out gives the same query name as the "sip:" form
  // without one, so this request joins the node that is already waiting.
  EXPECT_EQ(0, Srv("sip.example", "udp", &second)) << "under way: one query for both";
  EXPECT_EQ(1, FakeSRV::Count("_sip._UDP.sip.example"));

  Records r;
  r.Add(20, 5, 5062, "b.example");
  r.Add(10, 5, 5061, "a.example");
  FakeSRV::Answer("_sip._UDP.sip.example", 0, r.List(), 300);
  EXPECT_EQ(1, first.state);
  EXPECT_EQ(1, second.state);
  EXPECT_EQ(nullptr, first.m_node);
  EXPECT_TRUE(log.Has("  20  5  5062 b.example")) << log.Text();
  EXPECT_TRUE(log.Has(",expire=")) << log.Text();
  EXPECT_TRUE(log.Has("(dt:300)"));

  EXPECT_EQ(1, Srv("sip:sip.example"));
  EXPECT_STREQ("192.0.2.81", address);
  EXPECT_EQ(5061, port);
  EXPECT_EQ(4, version);
  CKSString tried;
  int tried_port = 0;
  EXPECT_EQ(1, SmDNS::TryResolveSRV("sip.example", "UDP", &tried, &tried_port));
  EXPECT_STREQ("192.0.2.81", tried);
  EXPECT_EQ(5061, tried_port);
  // TryResolveSRV reads only what is already known: there is no node for TCP, so it answers -1,
  // and the query count stays at 1.
  EXPECT_EQ(-1, SmDNS::TryResolveSRV("sip.example", "TCP", &tried, &tried_port)) << "never starts a query";
  EXPECT_EQ(1u, FakeSRV::queries.size());

  // Transports and schemes name the query; a port skips SRV.
  const struct {
    const char* server;
    const char* transport;
    const char* query;
  } kNames[] = {
      {"sip:sip.example;transport=TCP", nullptr, "_sip._TCP.sip.example"},
      {"sip.example", "tls", "_sip._TLS.sip.example"},
      {"vodo:sip.example", "udp", "_vodo._TLS.sip.example"},
  };
  // The transport can come from the URI's parameter or from the argument, and the vodo scheme
  // gives TLS even though udp was passed. Each name is new, so each call starts one query and
  // returns 0.
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.server);
    EXPECT_EQ(0, Srv(n.server, n.transport));
    EXPECT_EQ(1, FakeSRV::Count(n.query));
  }
  EXPECT_EQ(1, Srv("sip:sip.example:5090"));
  EXPECT_STREQ("192.0.2.80", address);
  EXPECT_EQ(5090, port);
  EXPECT_EQ(-1, Srv(nullptr));
  EXPECT_EQ(-1, Srv("sip:"));
}

TEST_F(SmDNSSRV, RefreshRepeatsTheQueryBypassingTheCache) {
  ASSERT_EQ(lib.status, 0);
  Observer o;
  EXPECT_EQ(0, Srv("sip:sip.example", nullptr, &o));
  Records r;
  r.Add(10, 0, 5070, "a.example");
  FakeSRV::Answer("_sip._UDP.sip.example", 0, r.List(), 100);
  Advance(101 * 1000);
  EXPECT_EQ(1, FakeSRV::Count("_sip._UDP.sip.example")) << "refreshed 2 s after the expiry";
  // The two steps take the total from 101 to 103 seconds, past the refresh due at 102. The refresh
  // carries the no-cache flag, so that the resolver asks the server instead of repeating a stored
  // answer.
  Advance(1000);
  Advance(1000);
  ASSERT_EQ(2, FakeSRV::Count("_sip._UDP.sip.example"));
  EXPECT_EQ(KDNS_FLAG_NO_CACHE, FakeSRV::queries.back().flags);
  EXPECT_EQ(1, Srv("sip:sip.example")) << "the records stay while the refresh runs";

  // A refresh that fails keeps the records; one that cannot start makes the node failed.
  FakeSRV::Answer("_sip._UDP.sip.example", -1, nullptr, 0);
  EXPECT_EQ(1, Srv("sip:sip.example"));
  EXPECT_EQ(5070, port);
  // The failed refresh above left port 5070 in place. Now the next refresh, which comes within 62
  // seconds, cannot even be sent: the node turns to failed, its records no longer serve, and the
  // port falls back to 5060.
  FakeSRV::start_result = KDNS_SEND_ERROR;
  Advance(62 * 1000);
  EXPECT_TRUE(log.Has("ERROR: kdns_getsrv(_sip._UDP.sip.example) failed(-4)")) << log.Text();
  EXPECT_EQ(1, Srv("sip:sip.example"));
  EXPECT_EQ(5060, port) << "failed: the host itself";
  EXPECT_STREQ("192.0.2.80", address);
}

TEST_F(SmDNSSRV, FailedQueryWithShortExpiryIsDroppedWithLongOneTheHostServes) {
  ASSERT_EQ(lib.status, 0);
  Observer o;
  EXPECT_EQ(0, Srv("sip:sip.example", nullptr, &o));
  // How long the failure is valid decides what happens to the node: with 30 seconds it is dropped
  // and the next request asks again, with 3600 it stays in state -1 and answers with the host
  // itself.
  FakeSRV::Answer("_sip._UDP.sip.example", -1, nullptr, 30);
  EXPECT_EQ(-1, o.state);
  EXPECT_FALSE(SmDNS::HasNode("_sip._UDP.sip.example", nullptr)) << "dropped";
  EXPECT_EQ(0, Srv("sip:sip.example")) << "asked again";
  EXPECT_EQ(2, FakeSRV::Count("_sip._UDP.sip.example"));

  // A long negative expiry: the host with 5060, 5061 for TLS, until the refresh.
  FakeSRV::Answer("_sip._UDP.sip.example", -1, nullptr, 3600);
  EXPECT_EQ(0, Srv("sip:sip.example", "tls"));
  FakeSRV::Answer("_sip._TLS.sip.example", -1, nullptr, 3600);
  int state = 0;
  EXPECT_TRUE(SmDNS::HasNode("_sip._UDP.sip.example", &state));
  EXPECT_EQ(-1, state);
  EXPECT_EQ(1, Srv("sip:sip.example"));
  EXPECT_STREQ("192.0.2.80", address);
  EXPECT_EQ(5060, port);
  EXPECT_EQ(1, Srv("sip:sip.example", "tls"));
  EXPECT_EQ(5061, port);
  EXPECT_EQ(-1, SmDNS::TryResolveSRV("sip.example", "UDP", nullptr, nullptr)) << "no records to try";
  // 3601 seconds is past the expiry but before the refresh, so the count is still 2. The two
  // further seconds reach it.
  Advance(3601 * 1000);
  EXPECT_EQ(2, FakeSRV::Count("_sip._UDP.sip.example"));
  Advance(1000);
  Advance(1000);
  EXPECT_EQ(3, FakeSRV::Count("_sip._UDP.sip.example")) << "the refresh asks again";
  Records r;
  r.Add(10, 0, 5099, "b.example");
  FakeSRV::Answer("_sip._UDP.sip.example", 0, r.List(), 300);
  EXPECT_EQ(1, Srv("sip:sip.example"));
  EXPECT_STREQ("192.0.2.82", address);
  EXPECT_EQ(5099, port);
}

TEST_F(SmDNSSRV, ResolversOwnCacheAnswersAtOnce) {
  ASSERT_EQ(lib.status, 0);
  Records r;
  r.Add(10, 0, 5077, "b.example");
  // Only a pointer is stored, so the records must outlive every query made while it is set.
  FakeSRV::cached = r.List();
  Observer o;
  // The result is 1 on the first call, with no wait in between. The observer is neither called nor
  // left attached, as the return value already told the caller.
  EXPECT_EQ(1, Srv("sip:sip.example", nullptr, &o));
  EXPECT_STREQ("192.0.2.82", address);
  EXPECT_EQ(5077, port);
  EXPECT_EQ(0, o.calls) << "the caller has its answer";
  EXPECT_EQ(nullptr, o.m_node);
  EXPECT_TRUE(log.Has("  10  0  5077 b.example")) << "filled through the answer's path";
}

TEST_F(SmDNSSRV, QueryThatCannotStartFailsAndIsAskedAgainLater) {
  ASSERT_EQ(lib.status, 0);
  FakeSRV::start_result = KDNS_SEND_ERROR;
  Observer o, joined;
  // Another request for the name while the query is being started waits on the node.
  FakeSRV::during = [&] {
    CKSString a;
    int p = 0;
    EXPECT_EQ(0, SmDNS::ResolveSRV("sip.example", nullptr, &a, &p, nullptr, &joined));
  };
  EXPECT_EQ(-1, Srv("sip:sip.example", nullptr, &o));
  EXPECT_EQ(nullptr, o.m_node) << "the caller heard of it";
  EXPECT_EQ(0, o.calls);
  EXPECT_EQ(-1, joined.state) << "the one that joined is told";
  EXPECT_EQ(nullptr, joined.m_node);
  FakeSRV::start_result = 1;
  // The resolver would work again by now, but the failed node still answers with the host and
  // 5060, so a broken resolver is not asked on every request.
  EXPECT_EQ(1, Srv("sip:sip.example")) << "failed: the host itself for a while";
  EXPECT_EQ(5060, port);
  EXPECT_EQ(1, FakeSRV::Count("_sip._UDP.sip.example"));
  // Only the clock moves here and no timer is pumped, so it is the next ResolveSRV call itself
  // that sees the 60 seconds are over and starts the second query.
  plat::fake_clock_advance(60 * 1000);
  EXPECT_EQ(0, Srv("sip:sip.example"));
  EXPECT_EQ(2, FakeSRV::Count("_sip._UDP.sip.example"));
}

TEST_F(SmDNSSRV, AnswerOfMoreThanTwentyRecordsKeepsTwenty) {
  ASSERT_EQ(lib.status, 0);
  EXPECT_EQ(0, Srv("sip:sip.example"));
  Records r;
  // Priorities run from 1 to 21 and ports from 5101 to 5121. Only the last record has a target in
  // the host table, so if it were kept the request would return 1 instead of -1.
  for (int i = 1; i <= 21; ++i) r.Add(i, 0, 5100 + i, i == 21 ? "a.example" : "gone.example");
  FakeSRV::Answer("_sip._UDP.sip.example", 0, r.List(), 300);
  EXPECT_EQ(20, log.Count(" gone.example\n")) << log.Text();
  EXPECT_FALSE(log.Has(" 5121 a.example"));
  EXPECT_EQ(-1, Srv("sip:sip.example")) << "the 21st, the only one that resolves, is not kept";
}

TEST_F(SmDNSSRV, ObserverDestroyedWhileWaitingLeavesTheNode) {
  ASSERT_EQ(lib.status, 0);
  Observer stays;
  {
    // This observer goes out of scope while the query is still open, so the answer has to reach
    // the remaining one alone.
    Observer goes;
    EXPECT_EQ(0, Srv("sip:sip.example", nullptr, &stays));
    EXPECT_EQ(0, Srv("sip:sip.example", nullptr, &goes));
  }
  Records r;
  r.Add(10, 0, 5070, "a.example");
  FakeSRV::Answer("_sip._UDP.sip.example", 0, r.List(), 300);
  EXPECT_EQ(1, stays.calls);
  // A late answer for a node that is gone is ignored.
  SmDNS::Reset();
  SmDNS::SetResolver({FakeSRV::register_client, FakeSRV::getsrv});
  // Answer uses the context recorded before the reset, so the callback hears of a node that no
  // longer exists. It must neither touch nor recreate it.
  FakeSRV::Answer("_sip._UDP.sip.example", 0, r.List(), 300);
  EXPECT_FALSE(SmDNS::HasNode("_sip._UDP.sip.example", nullptr));
}

}  // namespace sm_dns_seam
