/*
 * Feeds hand-built DNS messages to the resolver over the fixture's fake network and checks what it
 * delivers, caches and logs. Each test calls start(), makes a resolve call that has to return a
 * positive key, and builds its response with the id of the query just sent, because a response
 * with another id is ignored. The outcome is then read from deliveries(), where records are
 * untyped and must be cast to the type that was asked for. A later resolve call returning 0 means
 * the answer came straight from the cache, which is how the tests see what a response left there.
 */
#include "kdns_fixture.h"

using namespace kdns_test;

TEST_F(KdnsTest, CnameThenTwoAGivesAliasOfficialNameAndSmallestTtl) {
  start();
  hostent* he = nullptr;
  ASSERT_GT(kdns_resolve_name(handle_, "www.example.com", &he, nullptr, nullptr), 0);
  // Type 5 is CNAME and type 1 is A. The name asked for becomes the alias, and the CNAME's target
  // becomes the official name.
  reply(response(last().id(), "www.example.com", 1, 0,
                 {{"www.example.com", 5, 500, name_bytes("host.example.com")},
                  {"host.example.com", 1, 200, a4("10.0.0.1")},
                  {"host.example.com", 1, 300, a4("10.0.0.2")}}));
  ASSERT_EQ(deliveries().size(), 1u);
  he = static_cast<hostent*>(deliveries()[0].record);
  EXPECT_STREQ(he->h_name, "host.example.com");
  ASSERT_NE(he->h_aliases, nullptr);
  EXPECT_STREQ(he->h_aliases[0], "www.example.com");
  EXPECT_EQ(he->h_aliases[1], nullptr);
  ASSERT_NE(he->h_addr_list[1], nullptr);
  EXPECT_EQ(he->h_addr_list[2], nullptr);
  // Expiry is an absolute time in seconds: the fixture's clock plus the smallest of the TTLs 500,
  // 200 and 300.
  EXPECT_EQ(deliveries()[0].expiry, 1700000000 + 200);
  uint8_t second[4] = {10, 0, 0, 2};
  // One response is cached under several keys: the official name finds it, and so does its second
  // address, without a new query.
  EXPECT_EQ(kdns_resolve_name(handle_, "host.example.com", &he, nullptr, nullptr), 0);
  EXPECT_EQ(kdns_resolve_addr(handle_, second, &he, nullptr, nullptr), 0);
}

TEST_F(KdnsTest, ManyAddressesKeepNinetyNine) {
  start();
  hostent* he = nullptr;
  ASSERT_GT(kdns_resolve_name(handle_, "big.example", &he, nullptr, nullptr), 0);
  std::vector<RR> answers;
  for (int i = 0; i < 120; i++)
    answers.push_back({"big.example", 1, 60, {10, 0, uint8_t(i / 256), uint8_t(i)}});
  reply(response(last().id(), "big.example", 1, 0, answers));
  ASSERT_EQ(deliveries().size(), 1u);
  he = static_cast<hostent*>(deliveries()[0].record);
  int n = 0;
  while (he->h_addr_list[n]) n++;
  EXPECT_EQ(n, 99);
}

TEST_F(KdnsTest, RepliesThatDoNotBelongAreIgnored) {
  start();
  hostent* he = nullptr;
  ASSERT_GT(kdns_resolve_name(handle_, "q.example", &he, nullptr, nullptr), 0);
  uint16_t id = last().id();
  std::vector<RR> good = {{"q.example", 1, 60, a4("10.5.5.5")}};
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    const char* from;
    int port;
  } cases[] = {
      {"wrong id", response(uint16_t(id + 1), "q.example", 1, 0, good), "127.0.0.3", 53},
      {"other address", response(id, "q.example", 1, 0, good), "127.0.0.7", 53},
      {"other port", response(id, "q.example", 1, 0, good), "127.0.0.3", 5353},
      {"other name", response(id, "p.example", 1, 0, good), "127.0.0.3", 53},
      {"other type", response(id, "q.example", 28, 0, good), "127.0.0.3", 53},
      {"nxdomain for another name", response(id, "x.a.com", 1, 3, {}), "127.0.0.3", 53},
      {"no question", std::vector<uint8_t>{uint8_t(id >> 8), uint8_t(id), 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0},
       "127.0.0.3", 53},
      {"short", std::vector<uint8_t>{uint8_t(id >> 8), uint8_t(id), 0x81}, "127.0.0.3", 53},
  };
  // The cases share one pending query, so a wrongly accepted response would show up as a delivery
  // and also use up the query that the last reply needs.
  for (const Case& c : cases) {
    reply(c.message, c.from, c.port);
    EXPECT_TRUE(deliveries().empty()) << c.what;
  }
  EXPECT_TRUE(logged("kdns: cannot parse response"));
  EXPECT_TRUE(logged("Received mismatched response x.a.com for query q.example"));
  reply(response(id, "q.example", 1, 0, good));  // still pending
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].status, 0);
}

TEST_F(KdnsTest, TruncatedAnswerIsFetchedAgainOverTcp) {
  start();
  kdns_srv_record* list = nullptr;
  ASSERT_GT(kdns_resolve_srv(handle_, "_sip._udp.example.com", &list, nullptr, nullptr), 0);
  uint16_t id = last().id();
  std::vector<RR> part = {{"_sip._udp.example.com", 33, 60, srv(10, 1, 5060, "a.example.com")}};
  // 0x0200 is the truncation bit of the DNS header flags. The one record in this response must not
  // be delivered.
  reply(response(id, "_sip._udp.example.com", 33, 0, part, {}, 0x0200));
  EXPECT_TRUE(deliveries().empty());
  ASSERT_EQ(net().tcp.size(), 1u);
  // The TCP request repeats the UDP query byte for byte, so the id saved above still fits the TCP
  // response.
  EXPECT_EQ(net().tcp[0].bytes, last().bytes);
  part.push_back({"_sip._udp.example.com", 33, 60, srv(20, 1, 5060, "b.example.com")});
  reply(response(id, "_sip._udp.example.com", 33, 0, part), "127.0.0.3", 53, 1);
  ASSERT_EQ(deliveries().size(), 1u);
  int n = 0;
  for (auto* s = static_cast<kdns_srv_record*>(deliveries()[0].record); s; s = s->next) n++;
  // Two, not three: the record from the truncated response is not added to the complete set.
  EXPECT_EQ(n, 2);
  // A TCP exchange that cannot start fails the query.
  net().fail_tcp = true;
  // The previous answer is cached, so the last argument of 1 is needed to make this call send a
  // query instead of returning 0.
  ASSERT_GT(kdns_getsrv(handle_, "_sip._udp.example.com", &list, nullptr, nullptr, 1), 0);
  reply(response(last().id(), "_sip._udp.example.com", 33, 0, part, {}, 0x0200));
  ASSERT_EQ(deliveries().size(), 2u);
  EXPECT_EQ(deliveries()[1].status, -1);
}

TEST_F(KdnsTest, SrvInAnswerOrderWithGlueOnlyForNamedTargets) {
  start();
  kdns_srv_record* list = nullptr;
  ASSERT_GT(kdns_resolve_srv(handle_, "_sip._udp.example.com", &list, nullptr, nullptr), 0);
  // Priority 20 comes first on purpose, to show that the list keeps the order of the answer. The
  // third record has 3 bytes, fewer than the 6 that priority, weight and port take up.
  reply(response(last().id(), "_sip._udp.example.com", 33, 0,
                 {{"_sip._udp.example.com", 33, 60, srv(20, 5, 5060, "b.example.com")},
                  {"_sip._udp.example.com", 33, 60, srv(10, 5, 5070, "a.example.com")},
                  {"_sip._udp.example.com", 33, 60, {0, 1, 0}}},
                 {{"a.example.com", 1, 60, a4("10.6.6.1")}, {"evil.example.com", 1, 60, a4("10.6.6.66")}}));
  ASSERT_EQ(deliveries().size(), 1u);
  auto* s = static_cast<kdns_srv_record*>(deliveries()[0].record);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->priority, 20);
  EXPECT_STREQ(s->target, "b.example.com");
  ASSERT_NE(s->next, nullptr);
  EXPECT_EQ(s->next->priority, 10);
  EXPECT_EQ(s->next->port, 5070);
  EXPECT_EQ(s->next->next, nullptr);  // the short record is dropped
  EXPECT_TRUE(logged("kdns: invalid response, record data too short"));
  hostent* he = nullptr;
  // The additional address is cached for a.example.com because an SRV record names it as target.
  // No record names evil.example.com, so asking for it needs a query.
  EXPECT_EQ(kdns_resolve_name(handle_, "a.example.com", &he, nullptr, nullptr), 0);
  EXPECT_GT(kdns_resolve_name(handle_, "evil.example.com", &he, nullptr, nullptr), 0);
}

TEST_F(KdnsTest, NaptrTextsAndShortRecords) {
  start();
  kdns_naptr_record* list = nullptr;
  ASSERT_GT(kdns_resolve_naptr(handle_, "example.com", &list, nullptr, nullptr), 0);
  // NAPTR data in wire order: order 10, preference 50, then texts led by their length (1 for "s",
  // 7 for "SIP+D2U", 0 for an empty regexp), and last the replacement name.
  std::vector<uint8_t> good = {0, 10, 0, 50, 1, 's', 7, 'S', 'I', 'P', '+', 'D', '2', 'U', 0};
  auto repl = name_bytes("_sip._udp.example.com");
  good.insert(good.end(), repl.begin(), repl.end());
  // The length byte says 9, but one byte follows. The bad record comes first in the answer, so the
  // good one after it shows that parsing goes on.
  std::vector<uint8_t> overlong = {0, 10, 0, 50, 9, 's'};  // character-string past the data
  reply(response(last().id(), "example.com", 35, 0,
                 {{"example.com", 35, 60, overlong}, {"example.com", 35, 60, good}}));
  ASSERT_EQ(deliveries().size(), 1u);
  auto* n = static_cast<kdns_naptr_record*>(deliveries()[0].record);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->order, 10);
  EXPECT_EQ(n->preference, 50);
  EXPECT_STREQ(n->flags, "s");
  EXPECT_STREQ(n->services, "SIP+D2U");
  // An empty text arrives as a null pointer, not as an empty string.
  EXPECT_EQ(n->regexp, nullptr);
  EXPECT_STREQ(n->replacement, "_sip._udp.example.com");
  EXPECT_EQ(n->next, nullptr);
}

TEST_F(KdnsTest, PtrAnswerAndErrorCodes) {
  start();
  hostent* he = nullptr;
  uint8_t addr[4] = {192, 0, 2, 7};
  ASSERT_GT(kdns_resolve_addr(handle_, addr, &he, nullptr, nullptr), 0);
  EXPECT_EQ(last().type(), 12);
  reply(response(last().id(), "7.2.0.192.in-addr.arpa", 12, 0,
                 {{"7.2.0.192.in-addr.arpa", 12, 60, name_bytes("seven.example.com")}}));
  ASSERT_EQ(deliveries().size(), 1u);
  he = static_cast<hostent*>(deliveries()[0].record);
  EXPECT_STREQ(he->h_name, "seven.example.com");
  // A PTR answer carries just a name, so the address in the record has to come from the request.
  EXPECT_EQ(memcmp(he->h_addr_list[0], addr, 4), 0);
  ASSERT_GT(kdns_resolve_name(handle_, "e.example", &he, nullptr, nullptr), 0);
  reply(response(last().id(), "e.example", 1, 14, {}));
  EXPECT_TRUE(logged("Unknown DNS error 14"));
}
