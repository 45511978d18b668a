/*
 * Builds the list of network adapters from three sources: getifaddrs for names, flags and
 * addresses, sysfs for type, state and driver, and the route tables for default-route metrics.
 * adapter_list answers from an injected list if one is set; otherwise system_adapters folds the
 * getifaddrs entries into one record per interface and then completes each record. One mutex
 * guards the injected list and the path prefix. The type mapping and the route parser work on
 * their arguments alone, so they can be tried on made-up input.
 */
#include "platform/net/plat_adapters.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/net/plat_resolver.h"

namespace plat {

namespace {

std::mutex g_lock;
bool g_injected = false;
// Kept apart from the size of g_list because it can be negative, which makes adapter_list report a
// failed read.
int g_count = 0;
std::vector<Adapter> g_list;
std::string g_root;

// Takes g_lock itself, so it must not be called with the lock held: the mutex is not recursive.
// The copy stays valid if another thread changes the prefix afterwards.
std::string root() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_root;
}

// A whole small file (sysfs attributes, route tables) as text; false when unreadable.
bool read_text(const std::string& path, std::string& out) {
  // Cleared before the open, so a file that cannot be opened leaves empty text, which
  // default_route_metric treats as no default route.
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char block[4096];
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(block, static_cast<size_t>(n));
    // Route tables of a router can be long; what an endpoint needs comes first.
    if (out.size() > (1u << 20)) break;
  }
  close(fd);
  return true;
}

// Sysfs values end in a line break: "up\n" must become "up" before it can be compared.
std::string first_line(const std::string& text) {
  size_t end = text.find_first_of("\r\n");
  return end == std::string::npos ? text : text.substr(0, end);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Copies what fits, always NUL-terminated.
void copy_text(char* out, size_t size, const char* text) {
  if (!text) text = "";
  size_t n = strlen(text);
  // Leaves a byte for the NUL: with a size of 81, a text of 100 bytes is cut to 80.
  if (n >= size) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

// The interface's name without an IPv4 label (":1" of "eth0:1").
std::string base_name(const char* name) {
  std::string n = name ? name : "";
  size_t colon = n.find(':');
  return colon == std::string::npos ? n : n.substr(0, colon);
}

Adapter* find_or_add(std::vector<Adapter>& list, const std::string& name) {
  for (Adapter& a : list)
    if (name == a.name) return &a;
  // A full list yields null for a new name, while names already in it are still found and go on
  // collecting addresses.
  if (list.size() >= static_cast<size_t>(kMaxAdapters)) return nullptr;
  Adapter a;
  // The zeroes matter later: address_count starts at 0, and an index of 0 asks for a lookup by
  // name.
  memset(&a, 0, sizeof a);
  copy_text(a.name, sizeof a.name, name.c_str());
  list.push_back(a);
  return &list.back();
}

// Needs the name and the collected flags in the record, so it runs after all getifaddrs entries
// were merged.
void read_sysfs(Adapter& a, const std::string& base) {
  const std::string dir = base + "/sys/class/net/" + a.name;
  std::string text;
  int arphrd = -1;
  if (read_text(dir + "/type", text)) arphrd = atoi(text.c_str());
  bool wireless = exists(dir + "/wireless") || exists(dir + "/phy80211");
  // Without a readable type the loopback flag decides and everything else counts as Ethernet,
  // which a wireless folder still turns into Wi-Fi.
  if (arphrd < 0) arphrd = (a.flags & IFF_LOOPBACK) ? ARPHRD_LOOPBACK : ARPHRD_ETHER;
  a.type = adapter_type_from_arphrd(arphrd, wireless);

  const bool running = (a.flags & IFF_UP) && (a.flags & IFF_RUNNING);
  if (read_text(dir + "/operstate", text)) {
    const std::string state = first_line(text);
    // Loopback and some virtual links report "unknown": their flags tell.
    a.up = state == "up" || (state == "unknown" && running);
  } else {
    a.up = running;
  }

  char target[PATH_MAX];
  // readlink adds no NUL, hence the spare byte. The driver is the last part of the link's target:
  // "../../bus/pci/drivers/e1000e" gives "e1000e". Without such a link the description stays
  // empty.
  ssize_t n = readlink((dir + "/device/driver").c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    const char* slash = strrchr(target, '/');
    copy_text(a.description, sizeof a.description, slash ? slash + 1 : target);
  }
}

std::vector<Adapter> system_adapters(bool* ok) {
  std::vector<Adapter> list;
  *ok = false;
  ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) return list;
  list.reserve(kMaxAdapters);
  for (ifaddrs* i = addrs; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    // getifaddrs gives one entry per address, so an interface turns up several times; "eth0:1" is
    // merged into "eth0".
    Adapter* a = find_or_add(list, base_name(i->ifa_name));
    if (!a) continue;
    // Merged before the address check, so an entry without an address still contributes its flags.
    a->flags |= i->ifa_flags;
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      a->index = static_cast<unsigned>(ll->sll_ifindex);
      int n = ll->sll_halen;
      // Hardware addresses can be longer than the 8 bytes kept here; the rest is cut off.
      if (n > static_cast<int>(sizeof a->mac)) n = sizeof a->mac;
      memcpy(a->mac, ll->sll_addr, static_cast<size_t>(n));
      a->mac_length = n;
    } else if ((family == AF_INET || family == AF_INET6) && a->address_count < kMaxAdapterAddresses) {
      AdapterAddress& out = a->addresses[a->address_count++];
      memset(&out, 0, sizeof out);
      if (family == AF_INET) {
        out.family = kAddrFamilyV4;
        memcpy(out.bytes, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      } else {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        out.family = kAddrFamilyV6;
        memcpy(out.bytes, &in6->sin6_addr, 16);
        out.scope_id = in6->sin6_scope_id;
      }
    }
  }
  freeifaddrs(addrs);

  // Called after adapter_list has released g_lock, which root() takes again.
  const std::string base = root();
  std::string route4, route6;
  read_text(base + "/proc/net/route", route4);
  read_text(base + "/proc/net/ipv6_route", route6);
  for (Adapter& a : list) {
    // Only packet entries carry the index, so an interface without one is looked up by its name.
    if (!a.index) a.index = if_nametoindex(a.name);
    read_sysfs(a, base);
    a.metric_v4 = default_route_metric(route4.c_str(), a.name, false);
    a.metric_v6 = default_route_metric(route6.c_str(), a.name, true);
  }
  *ok = true;
  return list;
}

// The fields of one table line, split at blanks and tabs.
std::vector<std::string> fields(const std::string& line) {
  // Runs of blanks produce no empty fields, so the column numbers used by default_route_metric
  // hold however a table is padded.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool all_zero(const std::string& hex) {
  // An empty field does not count as zero; "00000000" does, "00000001" does not.
  return !hex.empty() && hex.find_first_not_of('0') == std::string::npos;
}

}  // namespace

int adapter_type_from_arphrd(int arphrd, bool wireless) {
  switch (arphrd) {
    case ARPHRD_ETHER:
      // Wi-Fi interfaces also report the Ethernet type, so only the wireless folder tells them
      // apart.
      return wireless ? kAdapterWifi : kAdapterEthernet;
    case ARPHRD_PPP:
      return kAdapterPpp;
    case ARPHRD_LOOPBACK:
      return kAdapterLoopback;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE, missing from glibc's header
    case ARPHRD_NONE:  // tun devices and WireGuard
      return kAdapterTunnel;
    default:
      return kAdapterOther;
  }
}

int default_route_metric(const char* table_text, const char* interface_name, bool v6) {
  if (!table_text || !interface_name) return kNoDefaultRoute;
  const std::string text = table_text;
  bool found = false;
  unsigned long best = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::vector<std::string> f = fields(text.substr(pos, end - pos));
    // Advanced before the checks below, since each of their continue statements relies on it to
    // reach the next line.
    pos = end + 1;
    unsigned long metric = 0;
    if (!v6) {
      // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
      if (f.size() < 8 || f[0] != interface_name) continue;
      const unsigned long flags = strtoul(f[3].c_str(), nullptr, 16);
      // A default route has both destination and mask zero, and 0x0001 marks it as up. The table's
      // heading fails the interface name check before this.
      if (!all_zero(f[1]) || !all_zero(f[7]) || !(flags & 0x0001)) continue;
      metric = strtoul(f[6].c_str(), nullptr, 10);
    } else {
      // destination prefix-length source prefix-length next-hop metric refs use flags device
      if (f.size() < 10 || f[9] != interface_name) continue;
      const unsigned long flags = strtoul(f[8].c_str(), nullptr, 16);
      // Unreachable (reject) routes are no way out.
      if (!all_zero(f[0]) || !all_zero(f[1]) || !(flags & 0x0001) || (flags & 0x0200)) continue;
      // This table writes the metric in hexadecimal, unlike the IPv4 one: "00000400" is 1024.
      metric = strtoul(f[5].c_str(), nullptr, 16);
    }
    // The found flag is needed because 0 is a valid metric: best alone could not tell "none yet"
    // from 0. Metrics 100 and 50 give 50.
    if (!found || metric < best) best = metric;
    found = true;
  }
  if (!found) return kNoDefaultRoute;
  // Clamped so that a huge metric such as 4294967295 does not turn into -1, which means no default
  // route.
  return best > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(best);
}

int adapter_list(Adapter* out, int max) {
  if (!out || max <= 0) return 0;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_injected) {
      if (g_count < 0) return -1;
      int n = g_count < max ? g_count : max;
      if (n > 0) memcpy(out, g_list.data(), sizeof(Adapter) * static_cast<size_t>(n));
      return n;
    }
  }
  // Reached with the lock released, so slow system reads do not block the setters.
  bool ok = false;
  std::vector<Adapter> list = system_adapters(&ok);
  if (!ok) return -1;
  int n = static_cast<int>(list.size()) < max ? static_cast<int>(list.size()) : max;
  if (n > 0) memcpy(out, list.data(), sizeof(Adapter) * static_cast<size_t>(n));
  return n;
}

void adapters_set_list(const Adapter* list, int count) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_injected = list != nullptr;
  // A count of 40 is cut to 32. A negative count passes through to g_count while g_list stays
  // empty.
  if (count > kMaxAdapters) count = kMaxAdapters;
  g_count = list ? count : 0;
  g_list.clear();
  if (list && count > 0) g_list.assign(list, list + count);
}

void adapters_set_root(const char* path) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_root = path ? path : "";
}

}  // namespace plat
