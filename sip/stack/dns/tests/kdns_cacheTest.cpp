/*
 * Checks the cache directly, storing records with kdns_store_list and kdns_store_host and looking
 * them up by type, name or address. The context comes from net().context, which is set when the
 * resolver opens its port, so start() has to run first. A lookup gives 0 for a usable entry, -1000
 * for an expired one that is still held, -997 for none and -998 for a stored negative answer. Time
 * passes when a test advances the fake clock, and expired entries go when it fires the sweep
 * timer.
 */
#include "kdns_fixture.h"

using namespace kdns_test;

TEST_F(KdnsTest, CacheKeysCaseAndLongNames) {
  start();
  kdns_context* c = net().context;
  EXPECT_EQ(kdns_name_hash("Host.Example"), kdns_name_hash("host.example"));
  // These names differ only in their last three letters and still hash alike, so a lookup has to
  // compare the full name to tell them apart, as the last check shows.
  EXPECT_EQ(kdns_name_hash("abcdefghijklmnop.one"), kdns_name_hash("abcdefghijklmnop.two"));
  kdns_store_list(c, KDNS_T_SRV, "abcdefghijklmnop.one", nullptr, 0, kdns_expiry(60), nullptr);
  kdns_entry* e = nullptr;
  EXPECT_EQ(kdns_cache_lookup_type(c, KDNS_T_SRV, "ABCDEFGHIJKLMNOP.ONE", &e), 0);
  EXPECT_EQ(kdns_cache_lookup_type(c, KDNS_T_SRV, "abcdefghijklmnop.two", &e), -997);
}

TEST_F(KdnsTest, TtlRules) {
  start();
  kdns_context* c = net().context;
  // A TTL with the top bit set, such as 4294967295, counts as 0 and expires at once. Other values
  // are capped at 86400, so 86401 and 2147483647 both give one day, while 300 is kept.
  struct Case {
    uint32_t ttl;
    int64_t expiry_offset;
    int lookup;
  } cases[] = {
      {0, 0, -1000},           {4294967295u, 0, -1000}, {2147483647u, 86400, 0},
      {86401, 86400, 0},       {300, 300, 0},
  };
  int i = 0;
  for (const Case& k : cases) {
    std::string name = "t" + std::to_string(i++);
    kdns_entry* e = nullptr;
    kdns_store_list(c, KDNS_T_NAPTR, name.c_str(), nullptr, 0, kdns_expiry(k.ttl), &e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->expiry, 1700000000 + k.expiry_offset) << k.ttl;
    kdns_entry* found = nullptr;
    EXPECT_EQ(kdns_cache_lookup_type(c, KDNS_T_NAPTR, name.c_str(), &found), k.lookup) << k.ttl;
  }
}

TEST_F(KdnsTest, HostEntryKeysExpireTogether) {
  start();
  kdns_context* c = net().context;
  uint8_t address[4] = {10, 0, 0, 1};
  char* addresses[2] = {reinterpret_cast<char*>(address), nullptr};
  char* aliases[2] = {const_cast<char*>("www"), nullptr};
  hostent he = {};
  he.h_name = const_cast<char*>("host");
  he.h_aliases = aliases;
  he.h_addrtype = AF_INET;
  he.h_length = 4;
  he.h_addr_list = addresses;
  // One store makes the record reachable under three keys: the requested name www, the host name
  // and the address.
  kdns_store_host(c, "www", &he, 0, kdns_expiry(30), nullptr);
  kdns_entry* e = nullptr;
  EXPECT_EQ(kdns_cache_lookup_name(c, "www", &e), 0);
  EXPECT_EQ(kdns_cache_lookup_name(c, "host", &e), 0);
  EXPECT_EQ(kdns_cache_lookup_addr(c, address, &e), 0);
  // After 30 seconds the expiry equals the current time. A lookup already calls that expired,
  // while the sweep removes an entry once its expiry has passed.
  plat::fake_clock_advance(30000);
  EXPECT_EQ(kdns_cache_lookup_name(c, "host", &e), -1000);
  fire(KDNS_TIMER_SWEEP);  // expiring exactly now: kept
  EXPECT_EQ(kdns_cache_lookup_name(c, "host", &e), -1000);
  plat::fake_clock_advance(10000);
  // fire() drops a timer before running it, so this second sweep depends on the first having armed
  // the timer again.
  fire(KDNS_TIMER_SWEEP);
  EXPECT_EQ(kdns_cache_lookup_name(c, "host", &e), -997);
  EXPECT_EQ(kdns_cache_lookup_name(c, "www", &e), -997);
  EXPECT_EQ(kdns_cache_lookup_addr(c, address, &e), -997);
  EXPECT_TRUE(logged("kdns: cache entry 'www' removed"));
  // Hosts-file names never expire.
  EXPECT_EQ(kdns_cache_lookup_name(c, "alpha", &e), 0);
  EXPECT_EQ(e->expiry, KDNS_NEVER);
}

TEST_F(KdnsTest, NegativeRefreshDropsTheRecord) {
  start();
  kdns_context* c = net().context;
  uint8_t address[4] = {10, 0, 0, 9};
  char* addresses[2] = {reinterpret_cast<char*>(address), nullptr};
  hostent he = {};
  he.h_name = const_cast<char*>("neg");
  he.h_addrtype = AF_INET;
  he.h_length = 4;
  he.h_addr_list = addresses;
  kdns_store_host(c, "neg", &he, 0, kdns_expiry(60), nullptr);
  // Storing a failure under the same name also has to remove the address key of the earlier
  // record, or a reverse lookup would still find the dropped host.
  kdns_store_host(c, "neg", nullptr, -1, kdns_expiry(60), nullptr);
  kdns_entry* e = nullptr;
  EXPECT_EQ(kdns_cache_lookup_name(c, "neg", &e), -998);
  EXPECT_EQ(kdns_cache_lookup_addr(c, address, &e), -997);
}
