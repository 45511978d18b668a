/*
 * Checks how socket addresses are printed, compared, classified and resolved from names. The
 * tables build their values from literals through the V4 and V6 helpers. Name lookups go to two
 * fake resolver hooks, which read a shared per-host map. The fixture refills that map and installs
 * the hooks before a test, and afterwards resets the resolver, the lookup override and the log
 * sink, since these are process-wide. The last test listens on the log sink and then replaces the
 * lookup itself, so that it sees both what is reported and what is asked.
 */
#include "core/SmIPaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "core/ks_ip_helpers.h"
#include "platform/net/plat_resolver.h"

namespace {

SmIPaddr V4(const char* text, int port = 0) {
  uint8_t b[4];
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be used
  // in a function that returns an address.
  EXPECT_TRUE(plat::text_to_v4(text, b)) << text;
  SmIPaddr a;
  a.SetIPv4(b, port);
  return a;
}

SmIPaddr V6(const char* text, int port = 0, uint32_t scope = 0) {
  uint8_t b[16];
  EXPECT_TRUE(plat::text_to_v6(text, b)) << text;
  SmIPaddr a;
  a.SetIPv6(b, port, scope);
  return a;
}

// Answers of the system resolver, per host, for the tests that go through it.
std::map<std::string, std::vector<std::string>>& Answers() {
  static std::map<std::string, std::vector<std::string>> answers;
  return answers;
}

plat::AddrAnswer Answer(const std::string& text, bool map_v4) {
  plat::AddrAnswer a{};
  if (plat::text_to_v4(text.c_str(), a.bytes)) {
    a.family = plat::kAddrFamilyV4;
    if (map_v4) {
      uint8_t v4[4];
      // The four bytes are saved first, because the memset that follows clears the whole array
      // they were parsed into.
      memcpy(v4, a.bytes, 4);
      memset(a.bytes, 0, 16);
      a.bytes[10] = a.bytes[11] = 0xff;
      memcpy(a.bytes + 12, v4, 4);
      a.family = plat::kAddrFamilyV6;
    }
  } else {
    EXPECT_TRUE(plat::text_to_v6(text.c_str(), a.bytes)) << text;
    a.family = plat::kAddrFamilyV6;
  }
  return a;
}

// Gives the host's answers in map order, IPv4 ones in mapped form, so the code under test has to
// turn them back into plain IPv4 itself. An unknown host gives -2, the number that the verbose
// test expects to find in its log line.
int FakeAll(const char* host, bool, plat::AddrAnswers* out) {
  out->count = 0;
  out->canonical[0] = 0;
  auto it = Answers().find(host);
  if (it == Answers().end()) return -2;
  for (const std::string& t : it->second) out->answer[out->count++] = Answer(t, true);
  return 0;
}

int FakeV4(const char* host, plat::AddrAnswers* out, int*) {
  out->count = 0;
  out->canonical[0] = 0;
  auto it = Answers().find(host);
  if (it == Answers().end()) return -2;
  // A colon marks a text as IPv6, and those are left out here. A host with nothing else would end
  // with a count of 0 and fail like an unknown one.
  for (const std::string& t : it->second)
    if (t.find(':') == std::string::npos) out->answer[out->count++] = Answer(t, false);
  return out->count ? 0 : -2;
}

class SmIPaddrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, because the resolver is handed a pointer and the lookups run after SetUp has
    // returned.
    static const plat::ResolverHooks hooks{FakeAll, FakeV4, nullptr, nullptr};
    // The first two hosts list their families in opposite order, so a choice that merely took the
    // first answer would fail one of the any-family cases in Resolve.
    Answers() = {
        {"dual.example", {"2001:db8::5", "192.0.2.7"}},
        {"v4first.example", {"192.0.2.8", "2001:db8::8"}},
        {"v4only.example", {"192.0.2.9"}},
    };
    plat::resolver_set_hooks(&hooks);
  }
  void TearDown() override {
    plat::resolver_set_hooks(nullptr);
    ks_set_getaddrinfo(nullptr);
    cmn_test::log_reset();
  }
};

TEST_F(SmIPaddrTest, TextForms) {
  // Clear wipes the address but keeps the family: this value still reports version 6, unlike a
  // default-built one, which reports 0.
  SmIPaddr cleared = V6("2001:db8::1");
  cleared.Clear();
  struct Case {
    const char* what;
    SmIPaddr value;
    const char* plain;
    const char* bracketed;
    int version;
  };
  // The bracket flag changes only an IPv6 address without a port; with a port the brackets are
  // there in both forms, as the colons would otherwise run together. A mapped address prints and
  // counts as IPv4, and the scope of 12 does not appear in the text.
  const Case kCases[] = {
      {"mapped with port", V6("::ffff:10.1.2.3", 5060), "10.1.2.3:5060", "10.1.2.3:5060", 4},
      {"mapped", V6("::ffff:10.1.2.3"), "10.1.2.3", "10.1.2.3", 4},
      {"scoped link-local", V6("fe80::1", 0, 12), "fe80::1", "[fe80::1]", 6},
      {"IPv6 with port", V6("2001:db8::1", 5061), "[2001:db8::1]:5061", "[2001:db8::1]:5061", 6},
      {"IPv4", V4("10.0.0.1"), "10.0.0.1", "10.0.0.1", 4},
      {"IPv4 with port", V4("10.0.0.1", 80), "10.0.0.1:80", "10.0.0.1:80", 4},
      {"cleared IPv6", cleared, "ip.invalid", "[::]", 6},
      {"no family", SmIPaddr(), "?", "?", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_STREQ(c.plain, c.value.ToString(false));
    EXPECT_STREQ(c.bracketed, c.value.ToString(true));
    EXPECT_EQ(c.version, c.value.GetVersion());
  }
}

TEST_F(SmIPaddrTest, ValueOperations) {
  SmIPaddr a = V4("192.0.2.1", 5060);
  EXPECT_EQ(5060, a.GetPort());
  a.SetPort(5070);
  EXPECT_EQ(5070, a.GetPort());
  EXPECT_EQ(16, a.GetSize());
  EXPECT_EQ(28, V6("::1").GetSize());
  EXPECT_EQ(28, static_cast<int>(sizeof(sockaddr_in6)));
  // Without a family the size is still 16, the IPv4 one, although there are no address bytes to
  // point to.
  EXPECT_EQ(16, SmIPaddr().GetSize());
  EXPECT_EQ(nullptr, SmIPaddr().GetAddressBytes());
  SmIPaddr none;
  // A port has nowhere to go until a family is set, so it is dropped and reads back as 0.
  none.SetPort(9);
  EXPECT_EQ(0, none.GetPort());
  EXPECT_TRUE(a.Equals(V4("192.0.2.1", 1))) << "ports do not count";
  EXPECT_FALSE(a.Equals(V4("192.0.2.2")));
  // The two print the same address text, but Equals compares the stored families and does not
  // unwrap the mapped form.
  EXPECT_FALSE(a.Equals(V6("::ffff:192.0.2.1"))) << "another family";
  EXPECT_TRUE(V6("fe80::1", 0, 3).Equals(V6("fe80::1", 0, 4))) << "scopes do not count";
  EXPECT_TRUE(SmIPaddr().Equals(SmIPaddr()));

  sockaddr_in6 raw{};
  raw.sin6_family = AF_INET6;
  // The port inside a sockaddr is in network byte order, while ToString and GetPort give it in
  // host order.
  raw.sin6_port = htons(5062);
  inet_pton(AF_INET6, "2001:db8::9", &raw.sin6_addr);
  SmIPaddr b;
  ASSERT_TRUE(b.Assign(&raw));
  EXPECT_STREQ("[2001:db8::9]:5062", b.ToString(false));
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(b.Assign(&other));
  EXPECT_FALSE(b.Assign(nullptr));

  EXPECT_FALSE(a.IsAny());
  a.Clear();
  EXPECT_TRUE(a.IsAny());
  // 5070 is the port set near the top of the test: Clear zeroes the address and leaves the port
  // alone.
  EXPECT_STREQ("0.0.0.0:5070", a.ToString(false));
  EXPECT_FALSE(b.IsAny());
  b.Clear();
  EXPECT_TRUE(b.IsAny());
  // Having no family is not the same as being the wildcard address; IsAny needs a family first.
  EXPECT_FALSE(SmIPaddr().IsAny());
}

TEST_F(SmIPaddrTest, Classes) {
  struct Case {
    SmIPaddr value;
    int cls;
  };
  const Case kCases[] = {
      {V4("127.0.0.1"), KS_ADDRESS_LOOPBACK},      {V4("127.0.1.1"), KS_ADDRESS_LOOPBACK},
      {V4("127.255.0.9"), KS_ADDRESS_LOOPBACK},    {V4("169.254.10.1"), KS_ADDRESS_LINK_LOCAL},
      {V4("169.253.0.1"), KS_ADDRESS_ROUTABLE},    {V4("10.0.0.1"), KS_ADDRESS_ROUTABLE},
      {V6("::1"), KS_ADDRESS_LOOPBACK},            {V6("::2"), KS_ADDRESS_ROUTABLE},
      {V6("fe80::1"), KS_ADDRESS_LINK_LOCAL},      {V6("febf::1"), KS_ADDRESS_LINK_LOCAL},
      {V6("fec0::1"), KS_ADDRESS_ROUTABLE},        {V6("2001:db8::1"), KS_ADDRESS_ROUTABLE},
      {V6("::ffff:127.0.0.1"), KS_ADDRESS_LOOPBACK}, {V6("::ffff:169.254.1.1"), KS_ADDRESS_LINK_LOCAL},
      {SmIPaddr(), KS_ADDRESS_OTHER_FAMILY},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value.ToString(false).GetString());
    EXPECT_EQ(c.cls, ks_address_class(c.value));
  }
}

TEST_F(SmIPaddrTest, Helpers) {
  uint8_t b[16];
  ASSERT_TRUE(plat::text_to_v6("::1", b));
  EXPECT_TRUE(ks_is_loopback6(b));
  // ::101 ends in the bytes 01 01 and 1::1 has a stray 01 near the front, so a check of the last
  // byte alone would wrongly accept both.
  ASSERT_TRUE(plat::text_to_v6("::101", b));
  EXPECT_FALSE(ks_is_loopback6(b));
  ASSERT_TRUE(plat::text_to_v6("1::1", b));
  EXPECT_FALSE(ks_is_loopback6(b));

  struct NameCase {
    const char* text;
    bool invalid;
    bool literal;
  };
  // The invalid test wants the ending with its dot, in either case: the bare word fails, and so
  // does a longer last label. A literal may carry a port or brackets.
  const NameCase kNames[] = {
      {"ip.invalid", true, false},   {"host.INVALID", true, false}, {"invalid", false, false},
      {"x.invalidx", false, false},  {"10.1.2.3", false, true},     {"10.1.2.3:5060", false, true},
      {"[2001:db8::1]", false, true}, {"fe80::1", false, true},     {"sip.example.net", false, false},
      {"", false, false},
  };
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.invalid, ks_is_invalid_name(c.text));
    EXPECT_EQ(c.literal, ks_is_ip_literal(c.text));
  }
  EXPECT_FALSE(ks_is_invalid_name(nullptr));
  EXPECT_FALSE(ks_is_ip_literal(nullptr));

  EXPECT_STREQ("a", ks_join_by_ip_version(4, "a", "b"));
  EXPECT_STREQ("b", ks_join_by_ip_version(6, "a", "b"));
  EXPECT_STREQ("a,b", ks_join_by_ip_version(46, "a", "b"));
  // 64 gives the same order as 46: the first argument stays in front whichever version is named
  // first.
  EXPECT_STREQ("a,b", ks_join_by_ip_version(64, "a", "b"));

  // IPv4 may be given as 2 or 4, and IPv6 as 6, 23 or the platform's own AF_INET6. Numbers outside
  // these, such as 99, fall back to any family and do not raise an error.
  const struct {
    int family;
    const char* name;
    int native;
  } kFamilies[] = {{2, "IPv4", AF_INET}, {4, "IPv4", AF_INET}, {23, "IPv6", AF_INET6}, {6, "IPv6", AF_INET6},
                   {AF_INET6, "IPv6", AF_INET6}, {0, "any", 0}, {99, "any", 0}};
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.family);
    EXPECT_STREQ(f.name, ks_ip_family_name(f.family));
    EXPECT_EQ(f.native, ks_family_native(f.family));
  }
  EXPECT_STREQ("(tcp)", ks_ip_proto_name(1));
  EXPECT_STREQ("(udp)", ks_ip_proto_name(2));
  EXPECT_STREQ("(raw)", ks_ip_proto_name(3));
  EXPECT_STREQ("", ks_ip_proto_name(0));
}

TEST_F(SmIPaddrTest, Resolve) {
  struct Case {
    int family;
    const char* host;
    bool ok;
    const char* text;  // ToString(false) after success
  };
  // Brackets are stripped before the lookup. Names ending in .invalid succeed without a resolver
  // answer for family 0 or 23 and leave a cleared IPv6 address, which is why their text is always
  // ip.invalid.
  const Case kCases[] = {
      {0, "[2001:db8::1]", true, "2001:db8::1"},
      {23, "[2001:db8::1]", true, "2001:db8::1"},
      {0, "2001:db8::1", true, "2001:db8::1"},
      {2, "[2001:db8::1]", false, nullptr},
      {6, "10.1.2.3", false, nullptr},  // no IPv4 answer for IPv6
      {4, "10.1.2.3", true, "10.1.2.3"},
      {23, "ip.invalid", true, "ip.invalid"},
      {0, "ip.invalid", true, "ip.invalid"},
      {0, "[x.invalid]", true, "ip.invalid"},
      {2, "ip.invalid", false, nullptr},  // IPv4 goes to the resolver, which knows no such name
      {0, "dual.example", true, "192.0.2.7"},  // any family: IPv4 scores higher under preference 46
      {0, "v4first.example", true, "192.0.2.8"},  // a mapped answer becomes IPv4
      {23, "v4first.example", true, "2001:db8::8"},
      {23, "v4only.example", false, nullptr},
      {2, "dual.example", true, "192.0.2.7"},
      {0, "unknown.example", false, nullptr},
      {0, "", false, nullptr},
      {0, nullptr, false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.family) + " " + (c.host ? c.host : "(null)"));
    // A new address for each case, so that a result or port from an earlier row cannot show up in
    // a later one.
    SmIPaddr a;
    EXPECT_EQ(c.ok, a.Resolve(c.family, c.host, false));
    if (c.ok) {
      EXPECT_STREQ(c.text, a.ToString(false));
    }
  }
  SmIPaddr kept = V4("1.1.1.1", 5060);
  // The family changes from IPv4 to IPv6 here, and the port has to survive that change too.
  ASSERT_TRUE(kept.Resolve(0, "2001:db8::1", false));
  EXPECT_STREQ("[2001:db8::1]:5060", kept.ToString(false)) << "the port stays";
  ASSERT_TRUE(kept.Resolve(0, "none.invalid", false));
  EXPECT_TRUE(kept.IsAny());
}

// With the verbose flag the steps are logged through the common library's sink.
TEST_F(SmIPaddrTest, VerboseLinesAndTheLookupHook) {
  // Static, since the callbacks below are lambdas without captures, as a plain function pointer
  // requires. They therefore outlive one run and are emptied at the start.
  static std::vector<std::string> lines;
  static std::vector<std::string> asked;
  lines.clear();
  asked.clear();
  cmn_set_log_callback(nullptr, [](void*, int id, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    // The id is put in front of the text so that the comparison covers it as well.
    lines.push_back(std::to_string(id) + ":" + text);
    return 0;
  });
  SmIPaddr a;
  EXPECT_FALSE(a.Resolve(23, "$ipv4", true));
  EXPECT_TRUE(a.Resolve(23, "x.invalid", true));
  EXPECT_TRUE(a.Resolve(2, "v4only.example", true));
  EXPECT_FALSE(a.Resolve(2, "unknown.example", true));
  const std::vector<std::string> expected = {
      "0:getaddrinfo(IPv6,$ipv4)-skipped\n",
      "0:getaddrinfo(IPv6,x.invalid)-IPv6-unspec\n",
      "0:getaddrinfo(IPv4,v4only.example)=192.0.2.9(sc:650)\n",
      "0:getaddrinfo(IPv4,unknown.example)-err-2(Name or service not known)-failed\n",
  };
  EXPECT_EQ(expected, lines);
  lines.clear();
  EXPECT_TRUE(a.Resolve(2, "v4only.example", false));
  EXPECT_TRUE(lines.empty()) << "quiet without the flag";

  // The replacement is asked before the fake resolver: srv.example is not in the map, so only this
  // hook can make it resolve. The positive return value counts as success.
  ks_set_getaddrinfo([](const char* host, int family, int port, SmIPaddr* out, int flags, CKSString* log) {
    asked.push_back(std::string(host) + "/" + std::to_string(family) + "/" + std::to_string(port) + "/" +
                    std::to_string(flags) + "/" + (log ? log->GetString() : "-"));
    const uint8_t b[4] = {198, 51, 100, 1};
    out->SetIPv4(b, port);
    return 5;
  });
  SmIPaddr b = V4("1.1.1.1", 5080);
  EXPECT_TRUE(b.Resolve(6, "[srv.example]", true));
  EXPECT_TRUE(b.Resolve(0, "srv.example", false));
  // The host arrives without brackets, though the log text keeps them. Family 6 arrives as the
  // native 10, the port is the address's current one, and both the flag and the log pointer follow
  // the verbose argument. An IPv4 result is accepted even for the IPv6 request.
  const std::vector<std::string> expected_asked = {
      "srv.example/10/5080/1/getaddrinfo(IPv6,[srv.example])",
      "srv.example/0/5080/0/-",
  };
  EXPECT_EQ(expected_asked, asked);
  EXPECT_STREQ("198.51.100.1:5080", b.ToString(false));
}

}  // namespace
