/*
 * Finds the address this host should advertise by scanning the network adapters, scoring the
 * addresses of those that are up and keeping the highest. A scan also rebuilds the routable list,
 * may replace the MAC text and uses up the verbose flag; all of these are unlocked state of this
 * file, so the accessors show what the last scan left. ks_local_host_name turns names and keywords
 * into an address through ks_resolve_text, and falls back on a scan when the machine's own name
 * leads to loopback.
 */
#include "ks_local_address.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_text.h"
#include "platform/hostinfo/plat_hostinfo.h"
#include "platform/net/plat_adapters.h"
#include "platform/net/plat_resolver.h"
#include "sip/stack/cl2/conn_local_address.h"
#include "ks_ip_helpers.h"

namespace {

SmIPaddr g_routable[KS_MAX_LOCAL_ADDRESSES];
int g_routable_count = 0;
char g_mac[32];
bool g_verbose = false;
int g_ip_versions = 46;

// Scores: the address class counts 75 a step, a name match 600, a description match 400,
// and a default route up to 70 (lower metrics more, but any default route at least 1:
// Linux metrics of 100 and more must not lose to an interface that has no way out).
const int kClassWeight = 75;
// Class and route together reach at most 4*75+70 = 370 for metrics from 0 up, so a usable address
// on an adapter that matches by name (600) or description (400) outranks any on an adapter that
// does not.
const int kNameBonus = 600;
const int kDescriptionBonus = 400;
const int kMetricCeiling = 70;
// The scan shifts classes up by one so that loopback counts 0 and -1 is left for an address
// without text; routable becomes 4.
const int kRoutableClass = KS_ADDRESS_ROUTABLE + 1;

int metric_bonus(int metric) {
  if (metric == plat::kNoDefaultRoute) return 0;
  return metric >= kMetricCeiling ? 1 : kMetricCeiling - metric;
}

const char* type_name(int type) {
  switch (type) {
    case plat::kAdapterEthernet:
      return "(eth)";
    case plat::kAdapterPpp:
      return "(ppp)";
    case plat::kAdapterLoopback:
      return "(lo)";
    case plat::kAdapterWifi:
      return "(wifi)";
    case plat::kAdapterTunnel:
      return "(tunnel)";
    default:
      return "";
  }
}

// The MAC text of an adapter, empty when its first three bytes are all 0.
void mac_text(const plat::Adapter& a, char* out, size_t size) {
  out[0] = '\0';
  if (a.mac_length < 6 || (a.mac[0] | a.mac[1] | a.mac[2]) == 0) return;
  snprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x", a.mac[0], a.mac[1], a.mac[2], a.mac[3], a.mac[4], a.mac[5]);
}

SmIPaddr value_of(const plat::AdapterAddress& a) {
  SmIPaddr v;
  if (a.family == plat::kAddrFamilyV4)
    v.SetIPv4(a.bytes, 0);
  else
    v.SetIPv6(a.bytes, 0, a.scope_id);
  return v;
}


}  // namespace

void ks_set_local_address_verbose(bool on) { g_verbose = on; }
void ks_set_ip_version_preference(int preference) { g_ip_versions = preference; }
int ks_ip_version_preference() { return g_ip_versions; }
const char* ks_local_mac_text() { return g_mac; }

// Points into this file's own array, which the next successful scan overwrites in place; copy what
// must outlast it.
const SmIPaddr* ks_local_addresses(int* count) {
  if (count) *count = g_routable_count;
  return g_routable;
}

CKSString ks_local_address(int family, const char* pattern, bool verbose) {
  // The flag is cleared on both exits of the scan, so a request for logging covers a single scan.
  if (verbose) g_verbose = true;
  const int wanted = ks_family_native(family);
  std::vector<plat::Adapter> adapters(plat::kMaxAdapters);
  const int n = plat::adapter_list(adapters.data(), plat::kMaxAdapters);
  // The local-peer test reads the addresses anew after every scan.
  SmIPaddr::ForgetLocalAddresses();
  if (g_verbose) {
    int release[3];
    plat::host_release_numbers(release);
    cmn_log(0, "GetAdaptersAddresses:%d(Linux %d.%d.%d,buffer:%d)\n", n < 0 ? -1 : 0, release[0], release[1],
            release[2], n < 0 ? 0 : n * static_cast<int>(sizeof(plat::Adapter)));
  }
  // Leaving here keeps the previous scan's routable list and MAC text, as the count is reset
  // further down.
  if (n < 0) {
    g_verbose = false;
    return CKSString();
  }

  // "net:<address>/<bits>": only IPv4 addresses of that network qualify.
  const char* name_pattern = pattern && *pattern ? pattern : nullptr;
  bool filter = false;
  uint32_t network = 0;
  uint32_t mask = 0;
  if (pattern && strncmp(pattern, "net:", 4) == 0 && strchr(pattern, '/')) {
    const char* slash = strchr(pattern, '/');
    SmIPaddr net;
    const CKSString text(pattern + 4, static_cast<int>(slash - pattern - 4));
    const int bits = atoi(slash + 1);
    if (net.Resolve(KS_FAMILY_IPV4, text, false) && net.Family() == AF_INET && !net.IsAny() && bits >= 1 &&
        bits <= 31) {
      const uint8_t* b = net.GetAddressBytes();
      network = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
      mask = ~0u << (32 - bits);
      filter = true;
      name_pattern = nullptr;
    }
  }

  g_routable_count = 0;
  int best = -1;
  CKSString result;
  for (int i = 0; i < n; ++i) {
    const plat::Adapter& a = adapters[static_cast<size_t>(i)];
    int bonus = 0;
    if (name_pattern) {
      if (strstr(a.name, name_pattern)) bonus += kNameBonus;
      if (strstr(a.description, name_pattern)) bonus += kDescriptionBonus;
    }
    const int metric4 = a.up ? metric_bonus(a.metric_v4) : 0;
    const int metric6 = a.up ? metric_bonus(a.metric_v6) : 0;
    char mac[32];
    mac_text(a, mac, sizeof mac);
    // Runs before the test for up, so an adapter that is down can supply the first MAC; a later
    // best address may replace it.
    if (mac[0] && !g_mac[0]) snprintf(g_mac, sizeof g_mac, "%s", mac);
    if (g_verbose) {
      cmn_log(0, " (aa:%02x) type=%d%s,status=%d%s,metric:%ld/%ld", a.flags, a.type, type_name(a.type), a.up ? 1 : 2,
              a.up ? "(up)" : "(down)", static_cast<long>(a.metric_v4), static_cast<long>(a.metric_v6));
      if (mac[0]) cmn_log(0, ",MAC=%s", mac);
      cmn_log(0, "  adapter: '%s'\n", a.name);
      cmn_log(0, "  descr: '%s'\n", a.description);
    }
    if (!a.up) continue;
    for (int k = 0; k < a.address_count && k < plat::kMaxAdapterAddresses; ++k) {
      const SmIPaddr address = value_of(a.addresses[k]);
      const CKSString text = address.ToString(false);
      const bool v4 = address.Family() == AF_INET;
      const int cls = text == "?" ? -1 : a.type == plat::kAdapterLoopback ? 0 : ks_address_class(address) + 1;
      // A routable IPv4 address with a default route of metric 20 scores 4*75+50 = 350, or 950
      // when the adapter's name matches too; a link-local one without a default route or match
      // scores 75.
      const int score = cls < 0 ? -1 : cls * kClassWeight + bonus + (v4 ? metric4 : metric6);
      if (g_verbose)
        cmn_log(0, "  = fam=%d(%s),addr=%s(score:%d)\n", address.Family(), ks_ip_family_name(address.Family()),
                cls < 0 ? "n/a" : text.GetString(), score);
      // Filled ahead of the family and network tests below, so the list does not depend on what
      // this call asked for; the IP-version preference and the array size limit it.
      if (cls == kRoutableClass && g_routable_count < KS_MAX_LOCAL_ADDRESSES &&
          !(g_ip_versions == 4 && !v4) && !(g_ip_versions == 6 && v4))
        g_routable[g_routable_count++] = address;
      if (wanted && address.Family() != wanted) continue;
      if (filter) {
        if (!v4) continue;
        const uint8_t* b = address.GetAddressBytes();
        const uint32_t value = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
        if ((value & mask) != network) continue;
      }
      // Strictly greater: among equal scores the first address in adapter order stays.
      if (score > best) {
        best = score;
        // With a pattern, addresses on adapters that do not match still raise best but leave the
        // result empty. They cannot hide a match, which scores at least 400 against their 370 at
        // most.
        if (!name_pattern || bonus > 0) result = text;
        if (mac[0]) snprintf(g_mac, sizeof g_mac, "%s", mac);
      }
    }
  }
  g_verbose = false;
  return result;
}

bool ks_resolve_text(const char* host, int family, bool address_wanted, bool brackets, SmIPaddr* address,
                     CKSString* text) {
  SmIPaddr a;
  if (!a.Resolve(family, host, true)) return false;
  if (address) *address = a;
  if (text) *text = address_wanted ? a.ToString(brackets) : CKSString(host);
  return true;
}

bool ks_local_host_name(const char* name, int ip_versions, bool address_wanted, SmIPaddr* address,
                        CKSString* text, int* kind) {
  int families[2];
  int count = 0;
  // The array order is the order of attempts, and the first family with an acceptable answer wins:
  // 64 tries IPv6, then IPv4.
  switch (ip_versions) {
    case 4:
    case 40:
      families[count++] = KS_FAMILY_IPV4;
      break;
    case 6:
    case 60:
      families[count++] = KS_FAMILY_IPV6;
      break;
    case 46:
      families[count++] = KS_FAMILY_IPV4;
      families[count++] = KS_FAMILY_IPV6;
      break;
    case 64:
      families[count++] = KS_FAMILY_IPV6;
      families[count++] = KS_FAMILY_IPV4;
      break;
    default:
      return false;
  }
  CKSString target(name && *name ? name : "$auto");
  // Settled on the text as given, before $host is replaced, so $host reports an address; $fqdn is
  // changed below to a name unless an address is wanted.
  if (kind) *kind = ks_is_ip_literal(target) ? KS_HOST_LITERAL : (address_wanted || target[0] == '$') ? KS_HOST_ADDRESS : KS_HOST_NAME;
  bool wanted = address_wanted;
  bool host_keyword = false;
  if (cmn_stricmp(target, "$host") == 0) {
    char host[1025];
    if (plat::local_host_name(host, sizeof host) != 0) return false;
    target = host;
    // Without this the caller could get the machine's name back as text, since the target no
    // longer starts with '$'.
    wanted = true;
    host_keyword = true;
  } else if (cmn_stricmp(target, "$fqdn") == 0) {
    char host[1025];
    plat::AddrAnswers answers;
    if (plat::local_host_name(host, sizeof host) != 0 || plat::lookup_all_v6(host, true, &answers) != 0 ||
        !answers.canonical[0])
      return false;
    target = answers.canonical;
    if (!wanted && kind) *kind = KS_HOST_NAME;
  }
  // A keyword still in place, such as $auto, is no usable host text, so its address is given
  // instead.
  const bool as_address = wanted || target[0] == '$';
  const bool brackets = !address_wanted;

  SmIPaddr loopback;
  CKSString loopback_text;
  bool have_loopback = false;
  for (int i = 0; i < count; ++i) {
    SmIPaddr a;
    CKSString t;
    if (!ks_resolve_text(target, families[i], as_address, brackets, &a, &t)) continue;
    // The host name of a Debian machine maps to 127.0.1.1: no peer reaches that.
    if (host_keyword && ks_address_class(a) == KS_ADDRESS_LOOPBACK) {
      // The first loopback answer is set aside while the next family is tried; it is returned if
      // the scan below finds nothing better.
      if (!have_loopback) {
        loopback = a;
        loopback_text = t;
        have_loopback = true;
      }
      continue;
    }
    if (address) *address = a;
    if (text) *text = t;
    return true;
  }
  if (!have_loopback) return false;
  for (int i = 0; i < count; ++i) {
    // This scan replaces the routable list and can change the MAC text as a side effect. Its
    // answer is resolved again to get an address object and text with the brackets asked for.
    const CKSString local = ks_local_address(families[i], nullptr, false);
    SmIPaddr a;
    CKSString t;
    if (!local.IsEmpty() && ks_resolve_text(local, families[i], true, brackets, &a, &t) &&
        ks_address_class(a) != KS_ADDRESS_LOOPBACK) {
      if (address) *address = a;
      if (text) *text = t;
      return true;
    }
  }
  if (address) *address = loopback;
  if (text) *text = loopback_text;
  return true;
}

CKSString ks_local_address_text(int family) {
  CKSString text;
  switch (ks_family_native(family)) {
    case AF_INET:
      conn_get_local_ipv4_address(text);
      break;
    case AF_INET6:
      conn_get_local_ipv6_address(text);
      break;
    default:
      conn_get_local_ipv4_address(text);
      if (text.IsEmpty()) conn_get_local_ipv6_address(text);
      break;
  }
  return text;
}
