/*
 * Checks the queries themselves: their bytes, how often and to which server they are sent, and
 * which names are tried before a request fails. The tests read the captured datagrams, move time
 * with ticks() to run into timeouts, and answer with reply() where a server should respond. What
 * is sent next depends on the outcome of the previous step, so the order of ticks and replies
 * matters.
 */
#include "kdns_fixture.h"

using namespace kdns_test;

TEST_F(KdnsTest, QueryOnTheWire) {
  start();
  hostent* he = nullptr;
  ASSERT_GT(kdns_resolve_name(handle_, "host.example", &he, nullptr, nullptr), 0);
  ASSERT_GT(kdns_resolve_name(handle_, "other.example", &he, nullptr, nullptr), 0);
  const std::vector<uint8_t>& m = net().sent[0].bytes;
  // The header after the id: flags 0x0100 for recursion desired, one question, and no other
  // records.
  const uint8_t header_tail[] = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(m.data() + 2, header_tail, sizeof header_tail), 0);
  EXPECT_EQ(net().sent[0].name(), "host.example");  // a dotted name goes unchanged first
  // The name takes 1 + 4 + 1 + 7 + 1 = 14 bytes, and type and class add 4, giving 30 with the
  // header.
  EXPECT_EQ(m.size(), 12u + 14u + 4u);              // no EDNS record
  EXPECT_EQ(m[m.size() - 1], 1);                   // QCLASS IN
  EXPECT_EQ(ntohs(net().sent[0].to.sin_port), 53);
  EXPECT_NE(net().sent[0].id(), 0);
  EXPECT_NE(uint16_t(net().sent[0].id() + 1), net().sent[1].id());
  // An encoded DNS name may have at most 255 bytes and a label at most 63, so this one is refused.
  EXPECT_EQ(kdns_resolve_name(handle_, std::string(300, 'a').c_str(), &he, nullptr, nullptr), KDNS_INVALID_NAME);
}

TEST_F(KdnsTest, SilenceSendsFourTimesPerNameThenFails) {
  // Three names are tried: x.example, then with a.com and with b.com. One server gets 4 sends per
  // name, 12 in total. With two servers the first send goes to one and the three resends go to
  // both, 7 per name or 21 in total.
  struct Case {
    const char* resolv;
    size_t expected;
  } cases[] = {
      {"nameserver 127.0.0.3\nsearch a.com b.com\n", 12},
      {"nameserver 127.0.0.3\nnameserver 127.0.0.4\nsearch a.com b.com\n", 21},
  };
  for (const Case& c : cases) {
    resolv_ = c.resolv;
    start();
    hostent* he = nullptr;
    ASSERT_GT(kdns_resolve_name(handle_, "x.example", &he, nullptr, nullptr), 0);
    int tick = 0;
    // The limit of 700 ticks, 70 seconds, ends the loop if no callback comes. The failure is
    // expected after 45 to 58 seconds.
    while (deliveries().empty() && tick < 700) {
      ticks(1);
      tick++;
    }
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(deliveries()[0].status, -1);
    EXPECT_EQ(net().sent.size(), c.expected);
    EXPECT_GE(tick, 450);
    EXPECT_LE(tick, 580);
    EXPECT_EQ(net().sent.back().name(), "x.example.b.com");
    kdns_shutdown();
    uintptr_t instance = net().instance;
    // Clears the captured datagrams so that the next case counts from zero, but keeps the instance
    // number, so the resolver restarts within the same library instance.
    net() = FakeNet();
    net().instance = instance;
    deliveries().clear();
  }
}

TEST_F(KdnsTest, DotlessNameWalksTheDomainsOnNxdomain) {
  start();
  hostent* he = nullptr;
  ASSERT_GT(kdns_resolve_name(handle_, "x", &he, nullptr, nullptr), 0);
  EXPECT_EQ(last().name(), "x.a.com");
  reply(response(last().id(), "x.a.com", 1, 3, {}));
  EXPECT_EQ(last().name(), "x.b.com");
  reply(response(last().id(), "x.b.com", 1, 3, {}));
  // The first NXDOMAIN just moves on to the next domain; the client hears once, after the last
  // one.
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].status, -1);
  EXPECT_TRUE(logged("x:Non-existent domain name"));
  // The final dot stops suffixing; no domains makes a dotless name invalid.
  ASSERT_GT(kdns_resolve_name(handle_, "y.example.", &he, nullptr, nullptr), 0);
  reply(response(last().id(), "y.example", 1, 3, {}));
  EXPECT_EQ(deliveries().size(), 2u);
  kdns_shutdown();
  resolv_ = "nameserver 127.0.0.3\n";
  start();
  EXPECT_EQ(kdns_resolve_name(handle_, "x", &he, nullptr, nullptr), KDNS_INVALID_PARAM);
}

TEST_F(KdnsTest, FourTimeoutsMakeTheNextServerPrimary) {
  resolv_ = "nameserver 127.0.0.3\nnameserver 127.0.0.4\nsearch a.com\n";
  start();
  hostent* he = nullptr;
  // In each round the first server stays silent for 2.1 seconds, past the first wait, and the
  // second one answers. The first remains the target until the fourth such timeout, as the check
  // inside the loop shows.
  for (int i = 0; i < 4; i++) {
    std::string name = "n" + std::to_string(i) + ".example";
    ASSERT_GT(kdns_resolve_name(handle_, name.c_str(), &he, nullptr, nullptr), 0);
    EXPECT_EQ(last().to.sin_addr.s_addr, inet_addr("127.0.0.3"));
    ticks(21);  // first wait over: one resend to both
    reply(response(last().id(), name, 1, 0, {{name, 1, 60, a4("10.9.9.9")}}), "127.0.0.4");
  }
  EXPECT_TRUE(logged("kdns: primary DNS server changed"));
  ASSERT_GT(kdns_resolve_name(handle_, "after.example", &he, nullptr, nullptr), 0);
  EXPECT_EQ(last().to.sin_addr.s_addr, inet_addr("127.0.0.4"));
}

TEST_F(KdnsTest, ServerOverrideTakesEveryQuery) {
  resolv_ = "nameserver 127.0.0.9\nsearch a.com\n";
  start();
  EXPECT_EQ(kdns_set_server("127.0.0.3"), 0);
  hostent* he = nullptr;
  ASSERT_GT(kdns_resolve_name(handle_, "o.example", &he, nullptr, nullptr), 0);
  EXPECT_EQ(last().to.sin_addr.s_addr, inet_addr("127.0.0.3"));
  ticks(21);
  EXPECT_EQ(net().sent.size(), 2u);  // the resend goes to the override alone
  EXPECT_EQ(last().to.sin_addr.s_addr, inet_addr("127.0.0.3"));
  // Text that is not an address removes the override, so the next query goes to the configured
  // server again.
  kdns_set_server("no address");
  ASSERT_GT(kdns_resolve_name(handle_, "p.example", &he, nullptr, nullptr), 0);
  EXPECT_EQ(last().to.sin_addr.s_addr, inet_addr("127.0.0.9"));
}

TEST_F(KdnsTest, FailedFirstWriteLeavesNothingPending) {
  start();
  net().fail_send = true;
  hostent* he = nullptr;
  // The caller learns of the failure from the return value, so no callback may follow for this
  // request.
  EXPECT_EQ(kdns_resolve_name(handle_, "w.example", &he, nullptr, nullptr), KDNS_SEND_ERROR);
  EXPECT_TRUE(logged("kdns: cannot send query"));
  net().fail_send = false;
  // Ten seconds is well past the first wait, so a query left behind would have been resent by now.
  ticks(100);
  EXPECT_TRUE(net().sent.empty());
  EXPECT_TRUE(deliveries().empty());
}
