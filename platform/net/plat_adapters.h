// The machine's network adapters as an endpoint scores them for its local address:
// name, driver, interface type, whether it is up, MAC address, the metrics of its
// default routes and its addresses in the order the system lists them. Read from
// getifaddrs, /sys/class/net and the route tables under /proc/net. Tests inject a list,
// or point the sysfs and proc reads at a folder of their own. Thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {

// Interface types, numbered as the endpoint's adapter scan expects them.
enum AdapterType {
  kAdapterOther = 1,
  kAdapterEthernet = 6,
  kAdapterPpp = 23,
  kAdapterLoopback = 24,
  kAdapterWifi = 71,
  kAdapterTunnel = 131,
};

constexpr int kMaxAdapters = 32;           // adapters read of one scan; the rest are dropped
constexpr int kMaxAdapterAddresses = 16;   // addresses kept per adapter
constexpr size_t kAdapterNameSize = 81;    // 80 bytes of name and the NUL
constexpr size_t kAdapterDescriptionSize = 128;
// The metric of an interface that has no default route (0 is a real metric on Linux).
constexpr int kNoDefaultRoute = -1;

struct AdapterAddress {
  int family;         // kAddrFamilyV4 or kAddrFamilyV6 (plat_resolver.h)
  uint8_t bytes[16];  // 4 or 16 bytes used, network order
  uint32_t scope_id;  // IPv6 only
};

struct Adapter {
  char name[kAdapterNameSize];                // interface name ("eth0")
  char description[kAdapterDescriptionSize];  // driver name, empty when it has none
  unsigned index;                             // interface index, 0 when unknown
  uint32_t flags;                             // IFF_* flags of the interface
  int type;                                   // AdapterType
  bool up;                                    // operational state up
  uint8_t mac[8];
  int mac_length;                             // 0 when the adapter has no hardware address
  int metric_v4;                              // lowest metric of its IPv4 default routes, kNoDefaultRoute when none
  int metric_v6;                              // the same for IPv6
  int address_count;
  AdapterAddress addresses[kMaxAdapterAddresses];
};

// The adapters in interface order, at most max; -1 when the list cannot be read.
int adapter_list(Adapter* out, int max);

// The interface type for a sysfs "type" number (ARPHRD_*) and whether the interface
// has a wireless folder.
int adapter_type_from_arphrd(int arphrd, bool wireless);

// Lowest metric of the default routes of an interface in the text of /proc/net/route
// (v6 false) or /proc/net/ipv6_route (v6 true); kNoDefaultRoute when there is none.
int default_route_metric(const char* table_text, const char* interface_name, bool v6);

// Test hooks. A non-null list (copied) replaces the system's; a negative count makes
// reading fail; null restores the system.
void adapters_set_list(const Adapter* list, int count);
// Reads "<root>/sys/class/net/..." and "<root>/proc/net/..." instead of the system's
// files (getifaddrs still lists the real interfaces); null restores the system paths.
void adapters_set_root(const char* root);

}  // namespace plat
