/*
 * Checks what the resolver makes of resolv.conf, the hosts file and the machine's host name. Each
 * test sets the text or environment before start(), which writes the files and triggers the
 * loading, and then inspects the context, the log or the answers to lookups.
 */
#include "kdns_fixture.h"

using namespace kdns_test;

TEST_F(KdnsTest, ResolvConfLimitsAndSearchOrder) {
  resolv_.clear();
  // Twelve valid servers go in, ten are kept, and the two left over log one limit message each.
  // The bad address after them gets its own message and does not add to that count.
  for (int i = 1; i <= 12; i++) resolv_ += "nameserver 127.0.1." + std::to_string(i) + "\n";
  resolv_ += "# comment\nsearch a.example.com b.example.com\nnameserver 255.255.255.255\n";
  start();
  kdns_context* c = net().context;
  EXPECT_EQ(c->server_count, 10);
  size_t count = 0;
  for (size_t at = log_text().find("kdns: DNS servers limit exeed"); at != std::string::npos;
       at = log_text().find("kdns: DNS servers limit exeed", at + 1))
    count++;
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(logged("kdns: invalid DNS server address - '255.255.255.255'"));
  ASSERT_EQ(c->domain_count, 3);
  EXPECT_STREQ(c->domains[0], "a.example.com");
  // The parent domain is added right after the first entry that has it. b.example.com shares the
  // parent example.com, which is not repeated, so two search entries become three domains.
  EXPECT_STREQ(c->domains[1], "example.com");
  EXPECT_STREQ(c->domains[2], "b.example.com");
}

TEST_F(KdnsTest, HostsFileLines) {
  // Three lines yield no IPv4 host: the IPv6 address, the address without a name and the one with
  // an octet above 255. The lines after them are still read.
  hosts_ =
      "# comment line\n"
      "10.0.0.5 alpha alpha.example.com # note\n"
      "::1 six\n"
      "10.0.0.6\n"
      "10.0.0.300 bad\n"
      "10.0.0.7\tgamma\n";
  start();
  hostent* he = nullptr;
  EXPECT_EQ(kdns_resolve_name(handle_, "alpha", &he, nullptr, nullptr), 0);
  EXPECT_STREQ(he->h_name, "alpha");
  ASSERT_NE(he->h_aliases, nullptr);
  EXPECT_STREQ(he->h_aliases[0], "alpha.example.com");
  EXPECT_EQ(he->h_aliases[1], nullptr);
  // The flag that asks the network for a cached name does not bypass hosts-file entries, and an
  // alias is found in any case.
  EXPECT_EQ(kdns_resolve_name_ex(handle_, "ALPHA.example.com", &he, nullptr, nullptr, 1), 0);
  EXPECT_EQ(kdns_resolve_name(handle_, "gamma", &he, nullptr, nullptr), 0);
  EXPECT_TRUE(logged("kdns: host alpha added"));
  EXPECT_TRUE(logged("kdns: hostsfile host alpha added"));
  EXPECT_FALSE(logged("host six added"));
  EXPECT_FALSE(logged("host bad added"));
  // With IPv6 off the address call answers from the hosts file.
  kdns_addr_entry* list = nullptr;
  EXPECT_EQ(kdns_resolve_host(handle_, "alpha", &list, nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(list->address.data)->sin_addr.s_addr, inet_addr("10.0.0.5"));
}

TEST_F(KdnsTest, HostNameGivesDomainsAndHostsFileSwitch) {
  // With no search line the domains come from the host name: dropping the label pc7 leaves
  // corp.example.com, followed by its parent.
  resolv_ = "nameserver 127.0.0.3\n";
  plat::dns_set_host_name("pc7.corp.example.com");
  setenv("KCTI_DNS_USE_HOSTSFILE", "0", 1);
  start();
  kdns_context* c = net().context;
  ASSERT_EQ(c->domain_count, 2);
  EXPECT_STREQ(c->domains[0], "corp.example.com");
  EXPECT_STREQ(c->domains[1], "example.com");
  hostent* he = nullptr;
  // With the hosts file switched off, alpha is unknown locally and becomes a query.
  EXPECT_GT(kdns_resolve_name(handle_, "alpha", &he, nullptr, nullptr), 0);
  unsetenv("KCTI_DNS_USE_HOSTSFILE");
}
