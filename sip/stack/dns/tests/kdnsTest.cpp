/*
 * Drives the resolver through its public calls: registering clients, failed and repeated starts,
 * cached answers, requests that join a pending query, callbacks that call back in, and address
 * lists merged from two record types. A test adjusts the fixture's configuration text, calls
 * start() to write the files and register a client, and then asks for a name. A positive return is
 * the key of a pending query whose datagram is in net().sent; reply() feeds in a matching answer
 * and record_callback appends the outcome to deliveries(). A return of 0 means the answer was at
 * hand, with no callback. Replies take their id from last(), so they must be built before another
 * query goes out.
 */
#include <atomic>
#include <thread>

#include "kdns_fixture.h"

using namespace kdns_test;

TEST_F(KdnsTest, ClientTableFillsReusesSlotsAndRejectsBadArguments) {
  start();
  // start() has already taken one slot, so the loop adds 255 more to reach 256 handles, and the
  // next registration finds the table full.
  std::vector<int> handles = {int(handle_)};
  for (int i = 1; i < 256; i++) handles.push_back(kdns_register_client_ex(record_callback, 0));
  for (int h : handles) ASSERT_GT(h, 0);
  EXPECT_EQ(kdns_register_client(record_callback, 0), KDNS_NO_MEMORY);
  int freed = handles[7];
  EXPECT_EQ(kdns_unregister_client(uint32_t(freed)), 0);
  int again = kdns_register_client(record_callback, 0);
  ASSERT_GT(again, 0);
  // The low byte of a handle is its slot, and the bits from 16 up change when the slot is reused.
  // That difference is what lets the old handle be refused below although its slot is occupied
  // again.
  EXPECT_EQ(again & 255, freed & 255);
  EXPECT_NE(again >> 16, freed >> 16);
  EXPECT_EQ(kdns_unregister_client(uint32_t(freed)), KDNS_INVALID_HANDLE);
  EXPECT_EQ(kdns_register_client_ex(nullptr, 0), KDNS_INVALID_PARAM);
  EXPECT_EQ(kdns_register_client_ex(record_callback, 1), KDNS_INVALID_PARAM);
}

TEST_F(KdnsTest, UnregisterBeforeInitialisationAndErrorTexts) {
  // Without start() there is no resolver, and that is reported ahead of any check of the handle or
  // key.
  EXPECT_EQ(kdns_unregister_client(5), KDNS_INIT_ERROR);
  EXPECT_EQ(kdns_cancel_query(5), KDNS_INIT_ERROR);
  static const struct {
    int code;
    const char* text;
  } rows[] = {
      {5, "request id '5'"},           {0, "No error"},          {-1, "Host or address cannot be resolved"},
      {-3, "Initialization error"},    {-6, "Invalid handle"},   {-8, "Invalid name"},
      {-99, "Internal error -99"},
  };
  // A positive code is echoed as a request id, and a negative code without a text of its own, such
  // as -99, is printed with its number.
  for (const auto& r : rows) EXPECT_STREQ(kdns_error_text(nullptr, r.code), r.text) << r.code;
}

// A failed start takes nothing with it: every call fails while there is no server,
// and the first call after one is configured starts the resolver.
TEST_F(KdnsTest, FailedStartLeavesTheResolverStartable) {
  setenv("KCTI_DNS_USE_RESOLV", "1", 1);
  struct {
    const char* what;
    std::string resolv;  // "" for no file at all
    bool fail_open;
    const char* message;
  } cases[] = {
      {"no resolv.conf", "", false, "kdns: cannot load configuration"},
      {"resolv.conf without a nameserver", "search example.com\n", false, "kdns: cannot load configuration"},
      {"socket that does not open", resolv_, true, "kdns: cannot open socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty text selects a path that is never written, so loading meets a missing file. The
    // third case uses the valid default text, so that loading succeeds and opening the socket is
    // the step that fails.
    std::string path = c.resolv.empty() ? dir_ + "/none" : write("resolv.conf", c.resolv);
    plat::dns_set_paths(path.c_str(), (dir_ + "/none").c_str());
    net().fail_open = c.fail_open;
    // The second round shows that a failed start is neither remembered as success nor reported
    // differently when tried again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(kdns_register_client(record_callback, 0), KDNS_INIT_ERROR);
      hostent* he = nullptr;
      EXPECT_EQ(kdns_resolve_name(1, "x.example", &he, nullptr, nullptr), KDNS_INIT_ERROR);
      EXPECT_EQ(kdns_unregister_client(1), KDNS_INIT_ERROR);
    }
    EXPECT_TRUE(logged(c.message));
    EXPECT_TRUE(net().timers.empty());
    kdns_shutdown();
    net().fail_open = false;
    plat::dns_set_paths(write("resolv.conf", resolv_).c_str(), nullptr);
    int h = kdns_register_client(record_callback, 0);
    ASSERT_GT(h, 0);
    hostent* he = nullptr;
    EXPECT_GT(kdns_resolve_name(uint32_t(h), "www.example.com", &he, nullptr, nullptr), 0);
    EXPECT_FALSE(net().sent.empty());
    kdns_shutdown();
  }
  net().fail_open = false;
}

TEST_F(KdnsTest, CachedAnswerReturnsAtOnceAndSkipFlagQueries) {
  start();
  hostent* he = nullptr;
  // The address of he doubles as the context value, just to have something recognisable to compare
  // in the delivery.
  int key = kdns_resolve_name(handle_, "www.example.com", &he, nullptr, &he);
  ASSERT_GT(key, 0);
  reply(response(last().id(), "www.example.com", 1, 0, {{"www.example.com", 1, 300, a4("10.1.1.1")}}));
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].status, 0);
  EXPECT_EQ(deliveries()[0].context, &he);
  size_t sent = net().sent.size();
  int64_t expiry = 0;
  // The different case must still hit the entry stored by the reply. A hit fills he and expiry
  // directly, so the counts of datagrams and deliveries stay as they were.
  EXPECT_EQ(kdns_resolve_name(handle_, "WWW.example.com", &he, &expiry, nullptr), 0);
  ASSERT_NE(he, nullptr);
  EXPECT_STREQ(he->h_name, "www.example.com");
  // The fixture's clock stands at 1700000000 seconds and the record has a TTL of 300, giving
  // 1700000300.
  EXPECT_EQ(expiry, 1700000000 + 300);
  EXPECT_EQ(net().sent.size(), sent);
  EXPECT_EQ(deliveries().size(), 1u);
  // The reverse entry of the address is there too; flags bit 0 asks the network.
  uint8_t addr[4] = {10, 1, 1, 1};
  EXPECT_EQ(kdns_resolve_addr(handle_, addr, &he, nullptr, nullptr), 0);
  EXPECT_GT(kdns_resolve_addr_ex(handle_, addr, &he, nullptr, nullptr, 1), 0);
  EXPECT_EQ(last().name(), "1.1.1.10.in-addr.arpa");
}

TEST_F(KdnsTest, IdenticalRequestsShareOneQueryAndAllAreAnswered) {
  start();
  hostent* he = nullptr;
  // The contexts 1 to 4 tell the four requests apart when the deliveries are checked.
  int k = kdns_resolve_name(handle_, "h.example.com", &he, nullptr, (void*)1);
  int k2 = kdns_resolve_name(handle_, "H.EXAMPLE.COM", &he, nullptr, (void*)2);
  int k3 = kdns_resolve_name(handle_, "h.example.com", &he, nullptr, (void*)3);
  uint32_t other = uint32_t(kdns_register_client(record_callback, 0));
  int k4 = kdns_resolve_name(other, "h.example.com", &he, nullptr, (void*)4);
  ASSERT_GT(k, 0);
  // A request that joins a pending query gets the head's key plus 65536 for each place down the
  // chain: k, k + 65536, k + 131072. The low 16 bits therefore stay the same for the whole chain.
  EXPECT_EQ(k2, k + 65536);
  EXPECT_EQ(k3, k + 131072);
  EXPECT_EQ(net().sent.size(), 1u);
  EXPECT_EQ(kdns_cancel_query(k2), 0);
  // Place 7 was not handed out, since just four requests were made, so the key is refused although
  // its low bits match a live query.
  EXPECT_EQ(kdns_cancel_query(k + 7 * 65536), KDNS_INVALID_HANDLE);
  // The request k4 is not cancelled itself. When the answer arrives its client is gone, which
  // produces the log line checked at the end instead of a callback.
  EXPECT_EQ(kdns_unregister_client(other), 0);
  reply(response(last().id(), "h.example.com", 1, 0, {{"h.example.com", 1, 60, a4("10.2.2.2")}}));
  ASSERT_EQ(deliveries().size(), 2u);  // not the cancelled one, not the unregistered client
  EXPECT_EQ(deliveries()[0].context, (void*)1);  // the head first
  EXPECT_EQ(deliveries()[1].context, (void*)3);
  EXPECT_GT(k4, 0);
  EXPECT_TRUE(logged("kdns_notify: invalid client id"));
}

TEST_F(KdnsTest, ShutdownCreatesAFreshContextThatReadsTheConfigurationAgain) {
  start();
  hostent* he = nullptr;
  // The name comes from the hosts file, so it is answered without a query.
  EXPECT_EQ(kdns_resolve_name(handle_, "alpha", &he, nullptr, nullptr), 0);
  kdns_shutdown();
  EXPECT_TRUE(net().timers.empty());
  // hosts_ reaches the resolver through the file that start() writes, so it must change before
  // that call. Afterwards beta is known locally and alpha has to be asked for on the network.
  hosts_ = "10.0.0.6 beta\n";
  start();
  EXPECT_EQ(kdns_resolve_name(handle_, "beta", &he, nullptr, nullptr), 0);
  EXPECT_GT(kdns_resolve_name(handle_, "alpha", &he, nullptr, nullptr), 0);
}

// A callback that calls in again while another thread keeps entering the context: the
// nested call takes the table lock under the context lock, so no call may hold the
// table lock while it waits for a context lock.
std::atomic<int> g_nested{0};
// Runs while a reply is being delivered. It asks for a hosts-file name, which is answered at once
// and sends nothing, so last() in the test's loop still refers to the outer query.
int nested_callback(uint32_t handle, void*, int, void*, int64_t) {
  hostent* he = nullptr;
  kdns_resolve_name(handle, "alpha", &he, nullptr, nullptr);
  g_nested++;
  return 0;
}

TEST_F(KdnsTest, CallbacksMayCallInWhileOtherThreadsEnterTheContext) {
  start();
  uint32_t nested = uint32_t(kdns_register_client(nested_callback, 0));
  g_nested = 0;
  std::atomic<bool> stop{false};
  // The result is ignored; the thread just keeps entering the resolver so that its locking
  // overlaps with the nested calls.
  std::thread other([&] {
    while (!stop) kdns_cancel_query(12345);
  });
  for (int i = 0; i < 300; i++) {
    hostent* he = nullptr;
    // A new name in each round keeps the request from being answered by the cache, because the
    // clock does not move and the 60 second records stay valid.
    std::string name = "n" + std::to_string(i) + ".example.com";
    ASSERT_GT(kdns_resolve_name(nested, name.c_str(), &he, nullptr, nullptr), 0);
    reply(response(last().id(), name, 1, 0, {{name, 1, 60, a4("10.2.2.2")}}));
  }
  stop = true;
  // Joining first means the thread can no longer touch stop, a local captured by reference, when
  // the test returns.
  other.join();
  EXPECT_EQ(g_nested, 300);
}

TEST_F(KdnsTest, ResolveHostMergesAaaaThenMappedAWithOneCallback) {
  if (!conn_enable_ipv6()) GTEST_SKIP() << "no IPv6 here";
  start();
  kdns_addr_entry* list = nullptr;
  int key = kdns_resolve_host(handle_, "dual.example.com", &list, nullptr, (void*)9, 0, 1);
  ASSERT_GT(key, 0);
  // The queries go out one after the other: type 28 (AAAA) first, and type 1 (A) once that is
  // answered. The callback waits for the second answer.
  EXPECT_EQ(last().type(), 28);
  reply(response(last().id(), "dual.example.com", 28, 0,
                 {{"dual.example.com", 28, 100, a6("2001:db8::1")}, {"dual.example.com", 28, 100, a6("2001:db8::2")}}));
  EXPECT_TRUE(deliveries().empty());
  EXPECT_EQ(last().type(), 1);
  reply(response(last().id(), "dual.example.com", 1, 0, {{"dual.example.com", 1, 50, a4("10.3.3.3")}}));
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].context, (void*)9);
  // The merged list lives as long as its shortest record: TTLs of 100 and 50 give 1700000050.
  EXPECT_EQ(deliveries()[0].expiry, 1700000000 + 50);
  std::vector<std::string> got;
  for (auto* e = static_cast<kdns_addr_entry*>(deliveries()[0].record); e; e = e->next) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(e->address.data);
    char text[64];
    inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    got.push_back(text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"2001:db8::1", "2001:db8::2", "::ffff:10.3.3.3"}));
  // Cached: the preference picks the mapped or the native entry.
  EXPECT_EQ(kdns_resolve_host(handle_, "dual.example.com", &list, nullptr, nullptr, 0, 0), 0);
  char text[64];
  inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(list->address.data)->sin6_addr, text, sizeof text);
  EXPECT_STREQ(text, "::ffff:10.3.3.3");
  EXPECT_EQ(kdns_resolve_host(handle_, "dual.example.com", &list, nullptr, nullptr, 0, 1), 0);
  inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(list->address.data)->sin6_addr, text, sizeof text);
  EXPECT_STREQ(text, "2001:db8::1");
}

TEST_F(KdnsTest, PlainAAndAddressRequestForOneNameNeverShareAChain) {
  start();  // IPv6 off: the address request asks A only
  hostent* he = nullptr;
  kdns_addr_entry* list = nullptr;
  // Both requests ask for the A record of the same name, yet they hand out different structures, a
  // hostent and an address list. Joining them would give one callback a record of the wrong type,
  // hence two queries.
  ASSERT_GT(kdns_resolve_name(handle_, "m.example.com", &he, nullptr, (void*)1), 0);
  ASSERT_GT(kdns_resolve_host(handle_, "m.example.com", &list, nullptr, (void*)2, 0, 0), 0);
  ASSERT_EQ(net().sent.size(), 2u);
  // Loops over a copy, because a datagram sent while a reply is handled would grow net().sent and
  // invalidate the iterators.
  for (const Sent& s : std::vector<Sent>(net().sent))
    reply(response(s.id(), "m.example.com", 1, 0, {{"m.example.com", 1, 60, a4("10.4.4.4")}}));
  ASSERT_EQ(deliveries().size(), 2u);
  auto* host = static_cast<hostent*>(deliveries()[0].record);
  EXPECT_STREQ(host->h_name, "m.example.com");
  auto* entry = static_cast<kdns_addr_entry*>(deliveries()[1].record);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(entry->address.data)->sin_family, AF_INET);
}
