// Run by the namespace test inside a network namespace of its own: prints what the
// endpoint makes of the namespace's interfaces, one "key=value" line each.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/SmIPaddr.h"
#include "core/ks_local_address.h"
#include "core/ks_names.h"
#include "platform/net/plat_adapters.h"

namespace {

std::string Resolved(int family, const char* host) {
  SmIPaddr a;
  return a.Resolve(family, host, false) ? a.ToString(false).GetString() : "";
}

}  // namespace

int main() {
  printf("auto=%s\n", Resolved(0, "$auto").c_str());
  printf("mac=%s\n", ks_local_mac_text());
  printf("ipv4=%s\n", Resolved(0, "$ipv4").c_str());
  printf("veth1=%s\n", Resolved(0, "$veth1").c_str());
  printf("net=%s\n", Resolved(0, "$net:10.77.0.0/16").c_str());
  printf("net_none=%s\n", Resolved(0, "$net:10.1.0.0/16").c_str());
  ks_local_address(0, nullptr, false);
  int count = 0;
  const SmIPaddr* list = ks_local_addresses(&count);
  std::string routable;
  for (int i = 0; i < count; ++i) routable += (i ? "," : "") + std::string(list[i].ToString(false).GetString());
  printf("routable=%s\n", routable.c_str());
  printf("local=%d,%d\n", ks_is_local_IP("10.77.0.5"), ks_is_local_IP("10.77.0.6"));
  // An address added while the program runs: the local-peer answer is kept until the
  // next adapter scan, which reads the interfaces anew.
  const int added = system("ip addr add 10.77.9.9/32 dev veth1");
  const int before = ks_is_local_IP("10.77.9.9");
  ks_local_address(0, nullptr, false);
  printf("added=%d,%d,%d\n", added, before, ks_is_local_IP("10.77.9.9"));
  std::vector<plat::Adapter> adapters(plat::kMaxAdapters);
  const int n = plat::adapter_list(adapters.data(), plat::kMaxAdapters);
  for (int i = 0; i < n; ++i) {
    const plat::Adapter& a = adapters[static_cast<size_t>(i)];
    char mac[32] = "";
    if (a.mac_length >= 6)
      snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", a.mac[0], a.mac[1], a.mac[2], a.mac[3], a.mac[4],
               a.mac[5]);
    printf("adapter=%s type=%d up=%d index=%u mac=%s\n", a.name, a.type, a.up ? 1 : 0, a.index, mac);
  }
  return 0;
}
