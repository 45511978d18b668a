/*
 * Checks adapter listing in three steps: the type and route-metric functions on fixed inputs, then
 * a list injected by the test, then the real system with its files redirected to a temporary
 * folder. The injected list and the file root stay in force until they are reset, so the tests
 * that set them hand control back to the system with a null argument.
 */
#include "platform/net/plat_adapters.h"

#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/net/plat_resolver.h"

namespace {

TEST(PlatAdapters, TypeFromArphrd) {
  struct Case {
    int arphrd;
    bool wireless;
    int type;
  };
  // The wireless flag decides between the first two rows, which share one hardware type. The
  // unknown value -1 must fall to the general type instead of failing.
  static const Case kCases[] = {
      {ARPHRD_ETHER, false, plat::kAdapterEthernet}, {ARPHRD_ETHER, true, plat::kAdapterWifi},
      {ARPHRD_PPP, false, plat::kAdapterPpp},         {ARPHRD_LOOPBACK, false, plat::kAdapterLoopback},
      {ARPHRD_TUNNEL, false, plat::kAdapterTunnel},   {ARPHRD_SIT, false, plat::kAdapterTunnel},
      {ARPHRD_NONE, false, plat::kAdapterTunnel},     {ARPHRD_INFINIBAND, false, plat::kAdapterOther},
      {-1, false, plat::kAdapterOther},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arphrd);
    EXPECT_EQ(c.type, plat::adapter_type_from_arphrd(c.arphrd, c.wireless));
  }
}

TEST(PlatAdapters, DefaultRouteMetrics) {
  // A default route has destination and mask both zero. eth0 has two, with metrics 100 and 20,
  // besides a network route that must not count. The tun0 row has the lowest metric of all, 5, but
  // its flags lack the up bit.
  const char* v4 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0201A8C0\t0003\t0\t0\t20\t00000000\t0\t0\t0\n"
      "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0000\t0\t0\t5\t00000000\t0\t0\t0\n";  // not up
  // Fields are separated by spaces and the numbers are hexadecimal: 00000400 is 1024. The second
  // eth0 row has the lower metric 0x100, or 256, but its prefix length is not zero, so picking it
  // would show that the prefix is ignored.
  const char* v6 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00450003     eth0\n"
      "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
  struct Case {
    const char* table;
    const char* name;
    bool v6;
    int metric;
  };
  const Case kCases[] = {
      {v4, "eth0", false, 20},     // the lowest of two default routes
      {v4, "wlan0", false, plat::kNoDefaultRoute},     // a network route only
      {v4, "tun0", false, plat::kNoDefaultRoute},      // a route that is not up
      {v4, "eth1", false, plat::kNoDefaultRoute},      // absent
      {v6, "eth0", true, 1024},    // hexadecimal metric
      {v6, "lo", true, plat::kNoDefaultRoute},         // the unreachable route is no way out
      {"garbage\n\n", "eth0", false, plat::kNoDefaultRoute},
      {"", "eth0", true, plat::kNoDefaultRoute},
  };
  for (const Case& c : kCases) {
    // Several rows share an interface name, so the trace adds the address family.
    SCOPED_TRACE(std::string(c.name) + (c.v6 ? " v6" : " v4"));
    EXPECT_EQ(c.metric, plat::default_route_metric(c.table, c.name, c.v6));
  }
  // A null table gives the same answer as one without a default route.
  EXPECT_EQ(plat::kNoDefaultRoute, plat::default_route_metric(nullptr, "eth0", false));
}

// Injects two adapters and reads them back in order, then covers the short output array, an
// injected failure and the return to the system.
TEST(PlatAdapters, InjectedList) {
  plat::Adapter list[2] = {};
  snprintf(list[0].name, sizeof list[0].name, "eth0");
  list[0].up = true;
  list[0].address_count = 1;
  list[0].addresses[0].family = plat::kAddrFamilyV4;
  snprintf(list[1].name, sizeof list[1].name, "wlan0");
  plat::adapters_set_list(list, 2);
  plat::Adapter out[4];
  ASSERT_EQ(2, plat::adapter_list(out, 4));
  EXPECT_STREQ("eth0", out[0].name);
  EXPECT_STREQ("wlan0", out[1].name);
  // A full output array cuts the list short: the answer is the number written, not the number
  // available.
  EXPECT_EQ(1, plat::adapter_list(out, 1));
  // A negative count stands for a failing system listing and comes back unchanged.
  plat::adapters_set_list(list, -1);
  EXPECT_EQ(-1, plat::adapter_list(out, 4));
  plat::adapters_set_list(nullptr, 0);
  // Only the lower bound is tested, as the real list depends on the machine.
  EXPECT_GE(plat::adapter_list(out, 4), 1);
}

// The loopback interface as the system lists it, with its sysfs and route files read
// from the real system and then from a folder of the test's own.
TEST(PlatAdapters, SystemLoopbackAndFileRoot) {
  std::vector<plat::Adapter> list(plat::kMaxAdapters);
  int n = plat::adapter_list(list.data(), plat::kMaxAdapters);
  ASSERT_GE(n, 1);
  // Points into the vector, so it has to be searched again after the second listing overwrites the
  // entries.
  const plat::Adapter* lo = nullptr;
  for (int i = 0; i < n; ++i)
    if (std::string(list[i].name) == "lo") lo = &list[i];
  ASSERT_TRUE(lo) << "no loopback interface";
  EXPECT_EQ(plat::kAdapterLoopback, lo->type);
  EXPECT_TRUE(lo->up);
  EXPECT_GT(lo->index, 0u);
  bool has_127 = false;
  for (int i = 0; i < lo->address_count; ++i)
    has_127 = has_127 || (lo->addresses[i].family == plat::kAddrFamilyV4 && lo->addresses[i].bytes[0] == 127);
  EXPECT_TRUE(has_127);

  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/plat_adapters.XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const std::string root = pattern;
  // A failed ASSERT leaves only this lambda, and the test goes on.
  auto write = [](const std::string& path, const char* text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f) << path;
    fputs(text, f);
    fclose(f);
  };
  const std::string dir = root + "/sys/class/net/lo";
  // The wireless folder stays empty; its presence alone turns the type into Wi-Fi.
  ASSERT_EQ(0, system(("mkdir -p '" + dir + "/wireless' '" + root + "/proc/net'").c_str()));
  // 1 is ARPHRD_ETHER, so the loopback interface now poses as an Ethernet card.
  write(dir + "/type", "1\n");
  write(dir + "/operstate", "down\n");
  // A default route for lo with metric 35. No ipv6_route file is written, so the IPv6 metric has
  // to report no default route.
  write(root + "/proc/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "lo\t00000000\t00000000\t0001\t0\t0\t35\t00000000\t0\t0\t0\n");
  plat::adapters_set_root(root.c_str());
  n = plat::adapter_list(list.data(), plat::kMaxAdapters);
  // Reset before the checks, since a failed ASSERT would leave the test with the false root still
  // set.
  plat::adapters_set_root(nullptr);
  lo = nullptr;
  for (int i = 0; i < n; ++i)
    if (std::string(list[i].name) == "lo") lo = &list[i];
  // The interface is still found by its real name, which is why the folder above is called lo.
  ASSERT_TRUE(lo);
  EXPECT_EQ(plat::kAdapterWifi, lo->type) << "ethernet with a wireless folder";
  EXPECT_FALSE(lo->up) << "operstate down";
  EXPECT_EQ(35, lo->metric_v4);
  EXPECT_EQ(plat::kNoDefaultRoute, lo->metric_v6) << "no ipv6_route file";
  EXPECT_STREQ("", lo->description);
  system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
