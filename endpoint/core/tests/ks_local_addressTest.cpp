/*
 * Pins down how the endpoint picks its own address, MAC text and host name, against a made-up
 * machine. The fixture replaces the adapter list and the resolver. A call to ks_local_address then
 * scans that list, and the scan also leaves behind the MAC text and the routable list that
 * ks_local_mac_text and ks_local_addresses report. Keyword and host-name lookups are checked
 * against the same scan. The last two tests use a separate interface-address list instead. All
 * these lists and hooks are process-wide, so tests put them back.
 */
#include "core/ks_local_address.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/conn/options/ConnOptions.h"
#include "core/ks_names.h"
#include "platform/net/plat_adapters.h"
#include "platform/net/plat_ifaddr.h"
#include "platform/net/plat_resolver.h"

namespace {

// Text that parses as neither IPv4 nor IPv6 is reported with EXPECT, since ASSERT cannot be used
// in a function that returns a value. The caller must not pass more addresses than the adapter's
// array holds.
plat::Adapter MakeAdapter(const char* name, int type, bool up, int metric4, int metric6, const char* mac,
                          std::initializer_list<const char*> addresses, const char* description = "") {
  // Zeroed first: address_count is used below as the next free index, and without a MAC text
  // mac_length stays 0.
  plat::Adapter a{};
  snprintf(a.name, sizeof a.name, "%s", name);
  snprintf(a.description, sizeof a.description, "%s", description);
  a.type = type;
  a.up = up;
  a.metric_v4 = metric4;
  a.metric_v6 = metric6;
  if (mac) {
    unsigned m[6];
    EXPECT_EQ(6, sscanf(mac, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]));
    for (int i = 0; i < 6; ++i) a.mac[i] = static_cast<uint8_t>(m[i]);
    a.mac_length = 6;
  }
  for (const char* text : addresses) {
    plat::AdapterAddress& out = a.addresses[a.address_count++];
    if (plat::text_to_v4(text, out.bytes)) {
      out.family = plat::kAddrFamilyV4;
    } else {
      EXPECT_TRUE(plat::text_to_v6(text, out.bytes)) << text;
      out.family = plat::kAddrFamilyV6;
    }
  }
  return a;
}

// Wi-Fi first, so that the ethernet addresses that follow must beat what it set.
const std::vector<plat::Adapter>& Adapters() {
  // Tests reach into this list by position: 0 is loopback, 1 Wi-Fi, 2 ethernet, 3 the adapter that
  // is down. Keep the order when adding entries. The ethernet adapter has a different metric per
  // family, 10 for IPv4 and 50 for IPv6, so its addresses score differently.
  static const std::vector<plat::Adapter> list = {
      MakeAdapter("lo", plat::kAdapterLoopback, true, 0, 0, "00:00:00:00:00:00", {"127.0.0.1", "::1"}),
      MakeAdapter("wlan0", plat::kAdapterWifi, true, 30, 30, "02:11:22:33:44:55", {"10.9.8.7", "172.16.0.5"},
                  "iwlwifi"),
      MakeAdapter("eth0", plat::kAdapterEthernet, true, 10, 50, "52:54:00:12:34:56",
                  {"10.1.2.3", "192.168.1.5", "fe80::5054:ff:fe12:3456", "2001:db8::10"}, "e1000e"),
      MakeAdapter("down0", plat::kAdapterEthernet, false, 0, 0, "52:54:00:99:99:99", {"10.5.5.5"}),
  };
  return list;
}

std::string Host() { return "myhost"; }

int FakeHostName(char* name, size_t size) {
  snprintf(name, size, "%s", Host().c_str());
  return 0;
}

// What the name service answers in these tests: the host name maps to loopback (as on
// Debian), its canonical name to a routable address.
int FakeV4(const char* host, plat::AddrAnswers* out, int*) {
  // The answer is cleared before the lookup, so an unknown host returns -2 with a count of 0 and
  // no canonical name.
  out->count = 0;
  out->canonical[0] = 0;
  const char* answer = nullptr;
  if (strcmp(host, "myhost") == 0) answer = "127.0.1.1";
  if (strcmp(host, "myhost.example.net") == 0 || strcmp(host, "sip.example") == 0) answer = "192.0.2.50";
  if (!answer) return -2;
  plat::text_to_v4(answer, out->answer[0].bytes);
  out->answer[0].family = plat::kAddrFamilyV4;
  out->count = 1;
  return 0;
}

int FakeAll(const char* host, bool canonical, plat::AddrAnswers* out) {
  out->count = 0;
  out->canonical[0] = 0;
  if (strcmp(host, "myhost") != 0) return -2;
  if (canonical) snprintf(out->canonical, sizeof out->canonical, "myhost.example.net");
  // Loopback in its IPv4-mapped IPv6 form: the code under test must see through the mapping to
  // treat it as 127.0.1.1.
  plat::text_to_v6("::ffff:127.0.1.1", out->answer[0].bytes);
  out->answer[0].family = plat::kAddrFamilyV6;
  out->count = 1;
  return 0;
}

// Gives each test the same four adapters and name service. A test that needs another machine sets
// its own list over this one, and TearDown drops it again.
class LocalAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const plat::ResolverHooks hooks{FakeAll, FakeV4, nullptr, FakeHostName};
    plat::resolver_set_hooks(&hooks);
    plat::adapters_set_list(Adapters().data(), static_cast<int>(Adapters().size()));
  }
  // Also undoes what single tests change: the interface list, the version preference and the log
  // callback. The preference has to return to 46 because PatternKeepsOtherAdaptersOut counts IPv4
  // and IPv6 addresses without setting it.
  void TearDown() override {
    plat::adapters_set_list(nullptr, 0);
    plat::resolver_set_hooks(nullptr);
    plat::ifaddrs_set_list(nullptr, 0);
    ks_set_ip_version_preference(46);
    cmn_test::log_reset();
  }
};

TEST_F(LocalAddressTest, BestAddressByFamilyPatternAndNetwork) {
  struct Case {
    int family;
    const char* pattern;
    const char* best;
    const char* mac;  // the MAC text afterwards
  };
  const Case kCases[] = {
      {0, nullptr, "10.1.2.3", "52:54:00:12:34:56"},     // 300 + 60 beats Wi-Fi's 300 + 40
      {2, nullptr, "10.1.2.3", "52:54:00:12:34:56"},
      {4, nullptr, "10.1.2.3", "52:54:00:12:34:56"},
      {23, nullptr, "2001:db8::10", "52:54:00:12:34:56"},
      {6, nullptr, "2001:db8::10", "52:54:00:12:34:56"},
      {0, "wlan", "10.9.8.7", "02:11:22:33:44:55"},       // the name bonus
      {0, "iwl", "10.9.8.7", "02:11:22:33:44:55"},        // the description bonus
      {0, "e1000", "10.1.2.3", "52:54:00:12:34:56"},
      {0, "down", "", "52:54:00:12:34:56"},               // no address of a down adapter
      {0, "net:10.0.0.0/8", "10.1.2.3", "52:54:00:12:34:56"},
      {0, "net:192.168.0.0/16", "192.168.1.5", "52:54:00:12:34:56"},
      {0, "net:172.16.0.0/12", "172.16.0.5", "02:11:22:33:44:55"},
      {0, "net:10.1.2.3/8", "", "02:11:22:33:44:55"},     // the network part is compared unmasked
      {0, "net:10.0.0.0/0", "", "52:54:00:12:34:56"},     // no filter: a name pattern that matches nothing
      {0, "net:0.0.0.0/8", "", "52:54:00:12:34:56"},
      {23, "net:10.0.0.0/8", "", "52:54:00:12:34:56"},    // IPv6 is outside every IPv4 network
      {0, "lo", "127.0.0.1", "52:54:00:12:34:56"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.family) + " " + (c.pattern ? c.pattern : "(none)"));
    EXPECT_STREQ(c.best, ks_local_address(c.family, c.pattern, false));
    EXPECT_STREQ(c.mac, ks_local_mac_text());
  }
}

// On Linux the uplink's default route has a metric of 100 or more and a bridge (docker0,
// virbr0) none: the uplink must still win.
TEST_F(LocalAddressTest, DefaultRouteBeatsAnInterfaceWithoutOne) {
  // The bridge comes first in the list, so the uplink cannot win by position. The third adapter
  // takes part only once the count passed below grows from 2 to 3.
  const std::vector<plat::Adapter> list = {
      MakeAdapter("docker0", plat::kAdapterEthernet, true, plat::kNoDefaultRoute, plat::kNoDefaultRoute,
                  "02:42:ac:11:00:01", {"172.17.0.1"}),
      MakeAdapter("enp3s0", plat::kAdapterEthernet, true, 600, plat::kNoDefaultRoute, "52:54:00:aa:bb:cc",
                  {"192.168.1.20"}),
      MakeAdapter("eth9", plat::kAdapterEthernet, true, 20, plat::kNoDefaultRoute, "52:54:00:aa:bb:dd",
                  {"192.168.7.20"}),
  };
  plat::adapters_set_list(list.data(), 2);
  EXPECT_STREQ("192.168.1.20", ks_local_address(0, nullptr, false));
  // Now metric 20 competes with metric 600, and the adapter that is last in the list wins.
  plat::adapters_set_list(list.data(), 3);
  EXPECT_STREQ("192.168.7.20", ks_local_address(0, nullptr, false)) << "a lower metric still ranks first";
}

// A pattern keeps a better-scored address of another adapter from being the result.
TEST_F(LocalAddressTest, PatternKeepsOtherAdaptersOut) {
  std::vector<plat::Adapter> list = Adapters();
  list[1].up = false;  // wlan0 down: only the ethernet addresses are left
  plat::adapters_set_list(list.data(), static_cast<int>(list.size()));
  EXPECT_STREQ("", ks_local_address(0, "wlan", false));
  EXPECT_STREQ("10.1.2.3", ks_local_address(0, nullptr, false));
  // A count of -1 stands for a failed read of the adapters, unlike 0, which would be an empty
  // list.
  plat::adapters_set_list(list.data(), -1);
  EXPECT_STREQ("", ks_local_address(0, nullptr, false)) << "the list cannot be read";
  int count = -1;
  ks_local_addresses(&count);
  EXPECT_EQ(3, count) << "a failed scan leaves the previous list";
}

TEST_F(LocalAddressTest, RoutableList) {
  struct Case {
    int preference;
    std::vector<std::string> addresses;
  };
  // The preference decides which families are listed, not their order: 46 and 64 give the same
  // list, in adapter order.
  const Case kCases[] = {
      {46, {"10.9.8.7", "172.16.0.5", "10.1.2.3", "192.168.1.5", "2001:db8::10"}},
      {64, {"10.9.8.7", "172.16.0.5", "10.1.2.3", "192.168.1.5", "2001:db8::10"}},
      {4, {"10.9.8.7", "172.16.0.5", "10.1.2.3", "192.168.1.5"}},
      {6, {"2001:db8::10"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.preference);
    ks_set_ip_version_preference(c.preference);
    // Called for its side effect, as the scan is what fills the list read below. Its result would
    // be the best address for IPv6 on "wlan", which does not matter here.
    ks_local_address(23, "wlan", false);  // family and pattern do not narrow the list
    int count = 0;
    const SmIPaddr* list = ks_local_addresses(&count);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(list[i].ToString(false).GetString());
    EXPECT_EQ(c.addresses, texts);
  }
  // At most 64.
  ks_set_ip_version_preference(46);
  // Eight copies of the ethernet adapter with every address slot filled offer more addresses than
  // the list takes. The count must stop at the limit rather than run past the array.
  std::vector<plat::Adapter> many(8, Adapters()[2]);
  for (plat::Adapter& a : many) {
    a.address_count = plat::kMaxAdapterAddresses;
    for (int i = 0; i < a.address_count; ++i) {
      a.addresses[i] = Adapters()[2].addresses[0];
      a.addresses[i].bytes[3] = static_cast<uint8_t>(i + 1);
    }
  }
  plat::adapters_set_list(many.data(), static_cast<int>(many.size()));
  ks_local_address(0, nullptr, false);
  int count = 0;
  ks_local_addresses(&count);
  EXPECT_EQ(KS_MAX_LOCAL_ADDRESSES, count);
}

TEST_F(LocalAddressTest, KeywordsResolveThroughTheScan) {
  struct Case {
    int family;
    const char* host;
    bool ok;
    const char* text;
  };
  // A keyword that names a family must agree with the family asked for, so "$ipv4" fails with 23
  // and "$ipv6" with 2. Text after "$" that is no keyword serves as the scan's pattern, which is
  // how "$wlan0" and "$net:" work.
  const Case kCases[] = {
      {0, "$auto", true, "10.1.2.3"},
      {0, "$AUTO", true, "10.1.2.3"},
      {23, "$auto", true, "2001:db8::10"},
      {0, "$ipv4", true, "10.1.2.3"},
      {0, "$ipv6", true, "2001:db8::10"},
      {23, "$ipv4", false, nullptr},
      {2, "$ipv6", false, nullptr},
      {0, "$wlan0", true, "10.9.8.7"},
      {0, "$net:192.168.0.0/16", true, "192.168.1.5"},
      {0, "$nothing", false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.family) + " " + c.host);
    SmIPaddr a;
    EXPECT_EQ(c.ok, a.Resolve(c.family, c.host, false));
    if (c.ok) {
      EXPECT_STREQ(c.text, a.ToString(false));
    }
  }
  plat::Adapter only_lo = Adapters()[0];
  // Cuts off "::1", so that no IPv6 address at all is left for the lookup below.
  only_lo.address_count = 1;  // 127.0.0.1
  plat::adapters_set_list(&only_lo, 1);
  SmIPaddr a;
  EXPECT_FALSE(a.Resolve(23, "$auto", false)) << "no local IPv6 address";
}

TEST_F(LocalAddressTest, VerboseScanLines) {
  // Static because the callback is a lambda without captures, as a plain function pointer needs,
  // and can reach only such a variable. It is cleared at once since it survives a repeated run of
  // the test.
  static std::string log;
  log.clear();
  cmn_set_log_callback(nullptr, [](void*, int id, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    log += std::to_string(id) + ":" + text;
    return 0;
  });
  std::vector<plat::Adapter> list = {Adapters()[2], Adapters()[3]};
  list[0].flags = 0x1043;
  plat::adapters_set_list(list.data(), 2);
  ks_set_local_address_verbose(true);
  ks_local_address(0, nullptr, false);
  // The callback puts "<id>:" before each log call, also in the middle of a line. So
  // "metric:10/500:,MAC=" is "metric:10/50" followed by the next call's "0:". The scores show the
  // metric at work: 10 gives the IPv4 addresses 360, 50 gives the routable IPv6 one 320. The
  // adapter that is down gets its header lines but no address line.
  const char* expected_tail =
      "0: (aa:1043) type=6(eth),status=1(up),metric:10/500:,MAC=52:54:00:12:34:560:  adapter: 'eth0'\n"
      "0:  descr: 'e1000e'\n"
      "0:  = fam=2(IPv4),addr=10.1.2.3(score:360)\n"
      "0:  = fam=2(IPv4),addr=192.168.1.5(score:360)\n"
      "0:  = fam=10(IPv6),addr=fe80::5054:ff:fe12:3456(score:95)\n"
      "0:  = fam=10(IPv6),addr=2001:db8::10(score:320)\n"
      "0: (aa:00) type=6(eth),status=2(down),metric:0/00:,MAC=52:54:00:99:99:990:  adapter: 'down0'\n"
      "0:  descr: ''\n";
  // Only the start of the first line is compared, because the rest of it depends on the system the
  // test runs on.
  EXPECT_EQ(0u, log.find("0:GetAdaptersAddresses:0(Linux ")) << log;
  EXPECT_NE(std::string::npos, log.find(expected_tail)) << log;
  log.clear();
  ks_local_address(0, nullptr, false);
  EXPECT_EQ("", log) << "the flag lasts one scan";
}

TEST_F(LocalAddressTest, LocalHostNames) {
  struct Case {
    const char* name;
    int versions;
    bool want;
    bool ok;
    const char* text;
    int kind;
  };
  // The digits of the version code are families in order of preference: 46 tries IPv4 first, 64
  // IPv6 first, and 4 or 6 alone allows no other. A plain name must resolve even when no address
  // is wanted, so "unknown.example" fails. "$fqdn" returns the canonical name, or that name's
  // address when one is wanted.
  const Case kCases[] = {
      {nullptr, 46, true, true, "10.1.2.3", KS_HOST_ADDRESS},
      {"", 64, true, true, "2001:db8::10", KS_HOST_ADDRESS},
      {"", 64, false, true, "[2001:db8::10]", KS_HOST_ADDRESS},  // brackets when no address was wanted
      {"$ipv6", 4, true, false, nullptr, KS_HOST_ADDRESS},
      {"$ipv6", 46, true, true, "2001:db8::10", KS_HOST_ADDRESS},
      {"10.0.0.9", 4, false, true, "10.0.0.9", KS_HOST_LITERAL},
      {"sip.example", 40, false, true, "sip.example", KS_HOST_NAME},
      {"sip.example", 4, true, true, "192.0.2.50", KS_HOST_ADDRESS},
      {"sip.example", 6, true, false, nullptr, KS_HOST_ADDRESS},
      {"sip.example", 60, true, false, nullptr, KS_HOST_ADDRESS},
      {"unknown.example", 46, false, false, nullptr, KS_HOST_NAME},
      // The host name resolves to loopback only: the best local address stands in.
      {"$host", 4, false, true, "10.1.2.3", KS_HOST_ADDRESS},
      {"$host", 64, true, true, "2001:db8::10", KS_HOST_ADDRESS},
      {"$fqdn", 4, false, true, "myhost.example.net", KS_HOST_NAME},
      {"$fqdn", 4, true, true, "192.0.2.50", KS_HOST_ADDRESS},
      {"$auto", 5, true, false, nullptr, -9},  // an unknown version code
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " " + std::to_string(c.versions) + (c.want ? " want" : ""));
    CKSString text("untouched");
    SmIPaddr address;
    int kind = -9;
    EXPECT_EQ(c.ok, ks_local_host_name(c.name, c.versions, c.want, &address, &text, &kind));
    // Checked for failures too: the kind is set before the lookup can fail, and keeps its -9 only
    // when the version code itself is refused.
    EXPECT_EQ(c.kind, kind);
    if (c.ok) {
      EXPECT_STREQ(c.text, text);
    }
  }
  // Without any other address the loopback answer of the host name stays.
  plat::Adapter only_lo = Adapters()[0];
  plat::adapters_set_list(&only_lo, 1);
  CKSString text;
  // The address and kind outputs are optional, and null is passed for both.
  ASSERT_TRUE(ks_local_host_name("$host", 4, true, nullptr, &text, nullptr));
  EXPECT_STREQ("127.0.1.1", text);
}

TEST_F(LocalAddressTest, ConnectionLibraryView) {
  // IPv6 stands first so that the IPv4 result for family 0 shows a preference and not list order.
  // The addresses differ from those of the fixture's adapters, which proves that
  // ks_local_address_text reads this list and not the adapter scan.
  plat::IfAddress list[2] = {};
  list[0].up = true;
  list[0].family = plat::kAddrFamilyV6;
  plat::text_to_v6("2001:db8::2", list[0].bytes);
  list[1].up = true;
  list[1].family = plat::kAddrFamilyV4;
  plat::text_to_v4("10.2.2.2", list[1].bytes);
  plat::ifaddrs_set_list(list, 2);
  EXPECT_STREQ("10.2.2.2", ks_local_address_text(2));
  EXPECT_STREQ("10.2.2.2", ks_local_address_text(0));
  // The IPv6 expectations hold only where the connection library has IPv6 switched on.
  if (conn_ipv6_enabled()) {
    EXPECT_STREQ("[2001:db8::2]", ks_local_address_text(23));
    plat::ifaddrs_set_list(list, 1);
    EXPECT_STREQ("[2001:db8::2]", ks_local_address_text(0)) << "IPv6 when there is no IPv4 address";
  }
}

// The result has three values: 1 for an own address, 0 for another's, -1 when the text gives no
// address, be it unresolvable, empty or null. A caller that tests it as a plain boolean would take
// -1 for "local".
TEST(KsIsLocalIP, OwnAndOtherAddresses) {
  EXPECT_EQ(1, ks_is_local_IP("127.0.0.1"));
  EXPECT_EQ(0, ks_is_local_IP("192.0.2.200"));
  EXPECT_EQ(-1, ks_is_local_IP("none.invalid"));
  EXPECT_EQ(-1, ks_is_local_IP(""));
  EXPECT_EQ(-1, ks_is_local_IP(nullptr));
  plat::IfAddress own{};
  own.up = true;
  own.family = plat::kAddrFamilyV4;
  plat::text_to_v4("192.0.2.200", own.bytes);
  // The same address that gave 0 above must now give 1, so the answer follows the current
  // interface list.
  plat::ifaddrs_set_list(&own, 1);
  EXPECT_EQ(1, ks_is_local_IP("192.0.2.200")) << "one of the interface addresses";
  EXPECT_EQ(1, ks_is_local_IP("[::ffff:192.0.2.200]"));
  // This test has no fixture to clean up after it, so it drops its list itself.
  plat::ifaddrs_set_list(nullptr, 0);
}

}  // namespace
