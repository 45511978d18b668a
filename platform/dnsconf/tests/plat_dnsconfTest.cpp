/*
 * Checks the configuration paths, the host name and the empty system parameter list. Environment
 * variables and overrides are shared by the whole process, so each test sets the state it needs
 * and clears it before it ends.
 */
#include "platform/dnsconf/plat_dnsconf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(PlatDnsConf, PathsFromDefaultsEnvironmentAndOverride) {
  unsetenv("KCTI_DNS_RESOLV_CONF");
  unsetenv("KCTI_DNS_HOSTS_FILE");
  // Drops overrides left by earlier code; otherwise neither the defaults nor the environment could
  // show through.
  plat::dns_set_paths(nullptr, nullptr);
  EXPECT_STREQ(plat::dns_resolv_conf_path(), "/etc/resolv.conf");
  EXPECT_STREQ(plat::dns_hosts_path(), "/etc/hosts");
  setenv("KCTI_DNS_RESOLV_CONF", "/tmp/r.conf", 1);
  setenv("KCTI_DNS_HOSTS_FILE", "/tmp/h", 1);
  EXPECT_STREQ(plat::dns_resolv_conf_path(), "/tmp/r.conf");
  EXPECT_STREQ(plat::dns_hosts_path(), "/tmp/h");
  plat::dns_set_paths("/x/resolv", nullptr);  // one override keeps the other source
  EXPECT_STREQ(plat::dns_resolv_conf_path(), "/x/resolv");
  EXPECT_STREQ(plat::dns_hosts_path(), "/tmp/h");
  plat::dns_set_paths(nullptr, nullptr);
  unsetenv("KCTI_DNS_RESOLV_CONF");
  unsetenv("KCTI_DNS_HOSTS_FILE");
  EXPECT_STREQ(plat::dns_hosts_path(), "/etc/hosts");
}

TEST(PlatDnsConf, HostNameOverrideAndSystemName) {
  char name[256];
  plat::dns_set_host_name("pc7.corp.example.com");
  ASSERT_TRUE(plat::dns_host_name(name, sizeof name));
  EXPECT_STREQ(name, "pc7.corp.example.com");
  // An empty override counts as having no host name; only null goes back to the system's.
  plat::dns_set_host_name("");
  EXPECT_FALSE(plat::dns_host_name(name, sizeof name));
  plat::dns_set_host_name(nullptr);
  EXPECT_TRUE(plat::dns_host_name(name, sizeof name));
  // Null callbacks are fine here because no server or domain is ever reported.
  EXPECT_EQ(plat::dns_system_params(nullptr, nullptr, nullptr), 0);
}
