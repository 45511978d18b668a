// The addressing of new dialogs and requests, and the headers the dialogs add, as tables.
#include <gtest/gtest.h>

#include <string.h>
#include <strings.h>

#include <string>

#include "common2/src/base/xkvlist.h"
#include "signalling/ReferToURIParams.h"
#include "signalling/SIPstackSM.h"
#include "signalling/sipconn_glue.h"
#include "sip/stack/message/CKHdrInfo.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPWEndPoint.h"
#include "sip/stack/message/CKSIPWURI.h"
#include "sip/stack/message/ksip_header.h"
#include "sm_stack_fixture.h"
#include "sm_test_account.h"

namespace {

using sm_test::LogCapture;
using sm_test::TestAccount;

// Runs dialogParams against a test account and collects its many output arguments in one Result,
// so that each table row can be compared field by field.
class DialogParams : public ::testing::Test {
 protected:
  DialogParams() {
    // Only the texts are saved. They are process-wide, and both the IPv4 entry 0 and the IPv6
    // entry 1 are changed for these tests.
    saved_text = sipconn_local[0].sip_text;
    saved_v6 = sipconn_local[1].sip_text;
    sipconn_local[0].sip_text = "192.0.2.10";
    sipconn_local[0].sip.Resolve(4, "192.0.2.10", false);
    sipconn_local[1].sip_text = "[2001:db8::10]";
  }
  ~DialogParams() override {
    sipconn_local[0].sip_text = saved_text;
    sipconn_local[1].sip_text = saved_v6;
  }
  // The proxy, port and type say where the request goes. The strings are the header texts as
  // built, and parsed tells whether the endpoint and URI objects were filled as well.
  struct Result {
    int rc = 0;
    CKSString proxy, via, from, to, ruri;
    int port = 0, type = 0;
    bool parsed = false;
  };
  Result Run(SIPstackSM& stack, TestAccount& account, const char* from, const char* destination) {
    Result r;
    CKSIPWEndPoint from_out, to_out;
    CKSIPWURI uri;
    // A null from means the account's DN is used, while sm_from_register selects the addressing of
    // a REGISTER.
    r.rc = stack.dialogParams(&account, from, destination, r.proxy, r.port, r.type, r.via, from_out, &r.from, to_out,
                              &r.to, uri, &r.ruri);
    // The three objects are local and die on return, so only their parsed state is kept.
    r.parsed = from_out.IsParsed() && to_out.IsParsed() && uri.IsParsed();
    return r;
  }
  CKSString saved_text, saved_v6;
  LogCapture log;
};

TEST_F(DialogParams, AddressingOfNewDialogs) {
  // A server without a port comes back as port 1 and leaves no port in the URIs, while an explicit
  // 5060 is kept in both. A host in the destination overrides the account's server, but a plain
  // number such as "@1" selects a configured server. The account's domain, when set, replaces the
  // host in From, To and request URI, yet the proxy still comes from the server.
  struct {
    const char* name;
    const char* server;
    const char* domain;
    const char* display;  // option "name"
    const char* from;     // null: the DN
    const char* destination;
    const char* proxy;
    int port;
    int type;
    const char* from_text;
    const char* to;
    const char* ruri;
  } cases[] = {
      {"user only, account domain", "10.0.0.5:5070", "example.com", nullptr, nullptr, "2002", "10.0.0.5", 5070, 1,
       "<sip:1001@example.com>", "<sip:2002@example.com>", "sip:2002@example.com"},
      {"vodo host part, no domain", "10.0.0.5", "", nullptr, nullptr, "2002@vodo:10.0.0.7:5071", "10.0.0.7", 5071, 3,
       "<vodo:1001@10.0.0.7:5071>", "<vodo:2002@10.0.0.7:5071>", "vodo:2002@10.0.0.7:5071"},
      {"server index with transport", "10.0.0.5", "", nullptr, nullptr, "2002@1;transport=tcp", "10.0.0.5", 1, 2,
       "<sip:1001@10.0.0.5>", "<sip:2002@10.0.0.5>", "sip:2002@10.0.0.5;transport=tcp"},
      {"server index 2 with tls", "10.0.0.5:5061", "", nullptr, nullptr, "2002@2;transport=tls", "10.0.0.5", 5061, 3,
       "<sip:1001@10.0.0.5:5061>", "<sip:2002@10.0.0.5:5061>", "sip:2002@10.0.0.5:5061;transport=tls"},
      {"explicit 5060 stays", "10.0.0.5:5060", "", nullptr, nullptr, "2002", "10.0.0.5", 5060, 1,
       "<sip:1001@10.0.0.5:5060>", "<sip:2002@10.0.0.5:5060>", "sip:2002@10.0.0.5:5060"},
      {"sip: prefix stripped", "", "", nullptr, nullptr, "2002@sip:10.0.0.9:5080", "10.0.0.9", 5080, 1,
       "<sip:1001@10.0.0.9:5080>", "<sip:2002@10.0.0.9:5080>", "sip:2002@10.0.0.9:5080"},
      {"$self", "", "", nullptr, nullptr, "2002@$self:5090", "192.0.2.10", 5090, 1, "<sip:1001@192.0.2.10:5090>",
       "<sip:2002@192.0.2.10:5090>", "sip:2002@192.0.2.10:5090"},
      {"display name", "10.0.0.5", "example.com", "Alice", nullptr, "2002", "10.0.0.5", 1, 1,
       "\"Alice\" <sip:1001@example.com>", "<sip:2002@example.com>", "sip:2002@example.com"},
      {"given From verbatim", "10.0.0.5", "", "Alice", "<sip:boss@example.org>;tag=x", "2002", "10.0.0.5", 1, 1,
       "<sip:boss@example.org>;tag=x", "<sip:2002@10.0.0.5>", "sip:2002@10.0.0.5"},
      {"empty From takes the DN", "10.0.0.5", "", nullptr, "", "2002", "10.0.0.5", 1, 1, "<sip:1001@10.0.0.5>",
       "<sip:2002@10.0.0.5>", "sip:2002@10.0.0.5"},
      {"REGISTER", "10.0.0.5:5070", "example.com", nullptr, sm_from_register, "1001", "10.0.0.5", 5070, 1,
       "<sip:1001@example.com>", "<sip:1001@example.com>", "sip:10.0.0.5:5070"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account and a new stack for each row keep options and stack state from reaching the
    // next one.
    TestAccount account;
    account.server = c.server;
    account.domain = c.domain;
    if (c.display) account.options["name"] = c.display;
    SIPstackSM stack(5070, 5071, 0, 4);
    Result r = Run(stack, account, c.from, c.destination);
    // The later checks make no sense without built parameters, so a failure ends the test and
    // prints the captured log.
    ASSERT_EQ(r.rc, 0) << log.Text();
    EXPECT_STREQ(r.proxy.GetString(), c.proxy);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.type, c.type);
    EXPECT_STREQ(r.from.GetString(), c.from_text);
    EXPECT_STREQ(r.to.GetString(), c.to);
    EXPECT_STREQ(r.ruri.GetString(), c.ruri);
    EXPECT_TRUE(r.parsed);
    // The stack remembers the request URI of the last call, and it has to match the one handed
    // back.
    EXPECT_STREQ(stack.RequestURIText().GetString(), c.ruri);
  }
  // The log was not cleared between rows, so this still finds the block written for the first row.
  EXPECT_TRUE(log.Has("SIPstack:dialogParams(from=1001,domain=example.com,to=2002,proxy=10.0.0.5)\n"
                      "  from: <sip:1001@example.com>\n"
                      "    to: <sip:2002@example.com>\n"
                      "ReqURI: sip:2002@example.com\n"
                      "   via: "))
      << log.Text();
  // For a REGISTER the log has the word REGISTER where other requests have from= and the user.
  // This comes from the last row.
  EXPECT_TRUE(log.Has("SIPstack:dialogParams(REGISTER,domain=example.com,to=1001,proxy=10.0.0.5)"));
}

// Two kinds of failure share the result -484: no server at all, where "2002@" with an empty host
// counts as none, and a server text that cannot be used, such as ":5060" without a host.
TEST_F(DialogParams, WithoutUsableServerNothingIsBuilt) {
  struct {
    const char* server;
    const char* destination;
    const char* line;
  } cases[] = {
      {"", "2002", "dialogParams:ERROR-no-SIP-proxy(dn=1001,dest=2002)"},
      {"", "2002@", "dialogParams:ERROR-no-SIP-proxy(dn=1001,dest=2002@)"},
      {":5060", "2002", "dialogParams:ERROR-bad-SIP-proxy(:5060)"},
      {"10.0.0.5;=", "2002", "dialogParams:ERROR-bad-SIP-proxy(10.0.0.5;=)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    TestAccount account;
    account.server = c.server;
    SIPstackSM stack(5070, 0, 0, 4);
    // Cleared for each row, so that a match cannot come from the row before.
    log.Clear();
    Result r = Run(stack, account, nullptr, c.destination);
    EXPECT_EQ(r.rc, -484);
    EXPECT_TRUE(log.Has(c.line)) << log.Text();
    // A failed call must not leave a request URI behind.
    EXPECT_TRUE(stack.RequestURIText().IsEmpty());
  }
}

TEST_F(DialogParams, ViaAndFamily) {
  // These stacks are really started, which needs the library; the tables above work on stacks that
  // are not.
  sm_test::Library lib;
  ASSERT_EQ(lib.status, 0);
  TestAccount account;
  account.server = "10.0.0.5";
  const int port = sm_test::free_port();
  SIPstackSM v4(port, 0, 0, 4);
  ASSERT_EQ(v4.Start(), 0);
  // The Via names the configured local address and the port the stack listens on, not the proxy's.
  const std::string sent_by = "192.0.2.10:" + std::to_string(port);
  Result plain = Run(v4, account, nullptr, "2002");
  EXPECT_STREQ(plain.via.GetString(), ("SIP/2.0/UDP " + sent_by).c_str());
  // The transport parameter of the destination changes the protocol in the Via, while the sent-by
  // stays the same because UDP and TCP use one port number.
  Result tcp = Run(v4, account, nullptr, "2002@1;transport=tcp");
  EXPECT_STREQ(tcp.via.GetString(), ("SIP/2.0/TCP " + sent_by).c_str());
  // This option value adds an empty rport parameter, which asks the server to fill in the source
  // port it saw.
  account.options["sip-via-rport"] = "fix-contact";
  Result rport = Run(v4, account, nullptr, "2002");
  EXPECT_STREQ(rport.via.GetString(), ("SIP/2.0/UDP " + sent_by + ";rport").c_str());

  // Both families, IPv4 preferred: an IPv6-only server takes the IPv6 sent-by, and only
  // REGISTER addressing fixes the stack's family.
  account.options.erase("sip-via-rport");
  account.server = "[2001:db8::5]";
  const int port6 = sm_test::free_port();
  // Family 46 allows both IPv4 and IPv6, so the choice is left to the server's address.
  SIPstackSM dual(port6, 0, 0, 46);
  ASSERT_EQ(dual.Start(), 0);
  Result call = Run(dual, account, nullptr, "2002");
  EXPECT_STREQ(call.via.GetString(), ("SIP/2.0/UDP [2001:db8::10]:" + std::to_string(port6)).c_str());
  EXPECT_EQ(dual.FamilyMode(), 46);
  // The result is dropped on purpose: what counts is the side effect on the family, checked next.
  Run(dual, account, sm_from_register, "1001");
  EXPECT_EQ(dual.FamilyMode(), 6);
  account.server = "10.0.0.5";
  // The server is IPv4 again, but the mode is now 6, so the Via keeps the IPv6 address.
  Result back = Run(dual, account, nullptr, "2002");
  EXPECT_STREQ(back.via.GetString(), ("SIP/2.0/UDP [2001:db8::10]:" + std::to_string(port6)).c_str())
      << "the family stays once fixed";
}

// Headers of the id, or extension headers of the name in any case.
int count_named(CKHdrSet* set, int id, const char* name) {
  int n = 0;
  // The lengths are compared first because strncasecmp looks only at the first strlen(name)
  // characters: without that, "User-Agent-X" would count as "User-Agent". Id 0 marks a header
  // known by name only.
  for (CKXPtr<CKHdrInfo> e = set->First(); !e.IsEmpty(); e = e->m_next)
    if (e->m_id == id || (e->m_id == 0 && static_cast<size_t>(e->m_nameLength) == strlen(name) &&
                          strncasecmp(e->m_name.Get(), name, strlen(name)) == 0))
      ++n;
  return n;
}

// A header may already be in the set under its id or as a plain name in any case. Both forms have
// to be recognised, or the message would carry the header twice.
TEST(DialogHeaders, UserAgentAndMaxForwardsAreNeverDoubled) {
  SIPstackSM stack(5070, 0, 0, 4);
  TestAccount account;
  account.options["sip-user-agent"] = "KSept-test";
  // In the id column -1 means the set starts empty, 0 adds the header by its name, and a positive
  // value adds it by id.
  struct {
    const char* name;
    int id;           // a header already in the set (0: by name)
    const char* pre;  // its name when added by name
    bool agent_option;
    int agents;
  } cases[] = {
      {"empty set", -1, nullptr, true, 1},
      {"User-Agent by id", KSIP_HDR_USER_AGENT, nullptr, true, 1},
      {"user-agent by name", 0, "user-agent", true, 1},
      {"no option", -1, nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestAccount a;
    if (c.agent_option) a.options["sip-user-agent"] = "KSept-test";
    // Given null, EnsureHeaderSet makes a new set, which the test owns and deletes.
    CKHdrSet* set = stack.EnsureHeaderSet(nullptr);
    if (c.id > 0) set->AddHeader(c.id, "other", true);
    if (c.id == 0) set->AddHeaderByName(c.pre, "other", true);
    // With a set passed in, the same pointer has to come back, because the caller goes on using
    // it.
    EXPECT_EQ(stack.AddUserAgent(&a, nullptr, set), set);
    // A header already present counts as one whatever the option says.
    const int expected = c.id >= 0 ? 1 : c.agents;
    EXPECT_EQ(count_named(set, KSIP_HDR_USER_AGENT, "User-Agent"), expected);
    delete set;
  }
  // Extra headers come first, in order; then the agent.
  XKVList* extra = xkvlist_new();
  xkvlist_add_string(extra, "X-One", "1");
  xkvlist_add_string(extra, "X-Two", "2");
  // Without a set AddUserAgent makes one, and it becomes the test's to delete.
  CKHdrSet* set = stack.AddUserAgent(&account, extra, nullptr);
  // The list is freed before the set is read, so the headers must not depend on its memory.
  xkvlist_free(extra);
  ASSERT_EQ(set->Count(), 3);
  CKXPtr<CKHdrInfo> e = set->First();
  // The name is read with an explicit length of 5 instead of relying on a terminator.
  EXPECT_EQ(std::string(e->m_name.Get(), 5), "X-One");
  e = e->m_next;
  EXPECT_EQ(std::string(e->m_name.Get(), 5), "X-Two");
  e = e->m_next;
  EXPECT_EQ(e->m_id, KSIP_HDR_USER_AGENT);
  EXPECT_EQ(std::string(e->m_value.Get(), static_cast<size_t>(e->m_valueLength)), "KSept-test");
  // Max-Forwards: 70 once, whether by id or by name.
  EXPECT_EQ(stack.AddMaxForwards(set), set);
  // The second call finds the header by its id and adds nothing.
  EXPECT_EQ(stack.AddMaxForwards(set), set);
  EXPECT_EQ(count_named(set, KSIP_HDR_MAX_FORWARDS, "Max-Forwards"), 1);
  delete set;
  CKHdrSet* named = stack.EnsureHeaderSet(nullptr);
  named->AddHeaderByName("Max-Forwards", "5", true);
  stack.AddMaxForwards(named);
  // The header added by name also stops a second one, so the count stays 1.
  EXPECT_EQ(named->Count(), 1);
  delete named;
}

// An unknown transport or none leaves type 1, and the transport's name matches in any case.
// Replaces is percent-decoded: %40 becomes "@", %3B ";" and %3D "=", so the encoded semicolons do
// not split the parameter.
TEST(ReferToURIParamsTest, TransportAndReplaces) {
  struct {
    const char* text;
    int type;
    const char* replaces;
  } cases[] = {
      {";transport=tcp", 2, ""},
      {";transport=TLS", 3, ""},
      {";transport=sctp", 1, ""},
      {";lr", 1, ""},
      {";Replaces=abc%40host%3Bto-tag%3D1%3Bfrom-tag%3D2", 1, "abc@host;to-tag=1;from-tag=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Parse takes a writable buffer, so the literal is copied first.
    std::string text = c.text;
    ReferToURIParams p;
    EXPECT_EQ(p.Parse(&text[0], static_cast<int>(text.size())), 1);
    EXPECT_EQ(p.m_transportType, c.type);
    EXPECT_STREQ(p.m_replaces.GetString(), c.replaces);
  }
}

}  // namespace
