// Resolver configuration: servers and search domains from resolv.conf and the host
// name, the hosts file into the cache, the process-wide server override, the primary-
// server rotation, and the initialisation of a context.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common2/src/conn/names/conn_resolve.h"
#include "common2/src/conn/api/conn_trace.h"
#include "kdns_internal.h"
#include "platform/dnsconf/plat_dnsconf.h"

namespace {

// Gathers the resolver's servers and search domains and starts a context. kdns_init arms the
// timers, collects the configuration, loads the hosts file into the cache and opens the datagram
// port; state becomes 1 only once there is a server and an open port. The platform callbacks and
// the resolv.conf parser both end in the same add functions, which enforce the limits. Afterwards
// the failure counts of the servers move the primary, unless g_kdns_override is active.
void add_server_cb(void* user, const char* text) { kdns_config_add_server(static_cast<kdns_context*>(user), text); }
void add_domain_cb(void* user, const char* text) {
  kdns_config_add_domain_parents(static_cast<kdns_context*>(user), text);
}

void load_configuration(kdns_context* c) {
  // The variable counts as set with any value, even "0"; servers and domains are then left to
  // resolv.conf below.
  if (!getenv("KCTI_DNS_USE_RESOLV")) plat::dns_system_params(add_server_cb, add_domain_cb, c);
  const char* use_hosts = getenv("KCTI_DNS_USE_HOSTSFILE");
  // Only the exact value "0" turns the hosts file off; unset or anything else loads it.
  if (!use_hosts || strcasecmp(use_hosts, "0") != 0) kdns_load_hosts(c, plat::dns_hosts_path());
  // One empty list is enough to read the file, yet the file feeds both: servers it names go behind
  // those the platform already gave.
  if (c->domain_count == 0 || c->server_count == 0) kdns_load_resolv_conf(c, plat::dns_resolv_conf_path());
  if (c->domain_count == 0) {
    char name[256];
    if (plat::dns_host_name(name, sizeof name)) {
      const char* dot = strchr(name, '.');
      // Host pbx.eu.example.com gives eu.example.com and example.com; a name with no dot, or with
      // nothing after its first dot, gives no domain.
      if (dot && dot[1]) kdns_config_add_domain_parents(c, dot + 1);
    }
  }
}

// A failed start gives back everything it took and leaves the context as it was before
// it, so that a later call starts again (a nameserver may be configured by then)
// instead of finding the resolver off for the life of the process.
int init_fail(kdns_context* c, const char* message) {
  kdns_cache_clear(c);
  if (c->wheel_timer && c->io->delete_timer) c->io->delete_timer(&c->wheel_timer);
  c->wheel_timer = 0;
  kdns_config_free(c);
  c->primary = 0;
  c->state = 0;
  kdns_trace(1, "%s", message);
  return KDNS_INIT_ERROR;
}

// Without a timer hook the answer is 1000, which the io rules count as failure. The id is then
// left unwritten, so callers zero it themselves on any result of 1000 or above.
int add_timer(kdns_context* c, int ms, int kind, uint64_t* id) {
  if (!c->io->add_timer) return 1000;
  return c->io->add_timer("$kdns", ms, c, kind, id);
}

}  // namespace

// A colon selects IPv6, since dotted IPv4 text has none; an IPv4 address with a port suffix is
// therefore tried as IPv6 and refused. On failure out may already be zeroed, while length is
// untouched.
int kdns_parse_server(const char* text, struct sockaddr_in6* out, socklen_t* length) {
  if (!text) return 0;
  memset(out, 0, sizeof *out);
  if (strchr(text, ':')) {
    uint8_t bytes[16];
    if (inet_pton(AF_INET6, text, bytes) != 1) return 0;
    out->sin6_family = AF_INET6;
    out->sin6_port = htons(53);
    memcpy(&out->sin6_addr, bytes, 16);
    *length = sizeof(struct sockaddr_in6);
    return 1;
  }
  struct in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return 0;
  // Both constants read the same in either byte order, so s_addr needs no conversion before the
  // comparison.
  if (a.s_addr == INADDR_NONE || a.s_addr == INADDR_ANY) return 0;
  struct sockaddr_in* v4 = reinterpret_cast<struct sockaddr_in*>(out);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(53);
  v4->sin_addr = a;
  *length = sizeof(struct sockaddr_in);
  return 1;
}

int kdns_config_add_server(kdns_context* c, const char* text) {
  struct sockaddr_in6 address;
  socklen_t length = 0;
  if (!kdns_parse_server(text, &address, &length)) {
    kdns_trace(2, "kdns: invalid DNS server address - '%s'", text ? text : "");
    return -1;
  }
  if (c->server_count >= KDNS_MAX_SERVERS) {
    kdns_trace(2, "kdns: DNS servers limit exeed");
    return -1;
  }
  kdns_server* s = &c->servers[c->server_count++];
  s->address = address;
  s->length = length;
  s->failures = 0;
  kdns_trace(2, "kdns: add dns server %s", text);
  return 0;
}

void kdns_config_add_domain(kdns_context* c, const char* text) {
  if (!text || !text[0] || c->domain_count >= KDNS_MAX_DOMAINS) {
    kdns_trace(2, "kdns: domains limit exeed");
    return;
  }
  // Parent domains overlap: a.example.com and b.example.com both yield example.com. Repeats are
  // dropped, and the order of first arrival stays.
  for (int i = 0; i < c->domain_count; i++)
    if (kdns_name_equal(c->domains[i], text)) return;
  // The text may lie in a caller's line or name buffer, so the list owns a copy, which
  // kdns_config_free releases.
  c->domains[c->domain_count++] = strdup(text);
  kdns_trace(2, "kdns: domain '%s' added", text);
}

void kdns_config_add_domain_parents(kdns_context* c, const char* text) {
  kdns_config_add_domain(c, text);
  if (!text) return;
  // Adds each shorter suffix that still contains a dot: a.b.example.com is followed by
  // b.example.com and example.com, but not com. A single label was already added as it stands
  // above.
  for (const char* dot = strchr(text, '.'); dot && strchr(dot + 1, '.'); dot = strchr(dot + 1, '.'))
    kdns_config_add_domain(c, dot + 1);
}

int kdns_load_resolv_conf(kdns_context* c, const char* path) {
  FILE* f = path && path[0] ? fopen(path, "r") : nullptr;
  if (!f) {
    kdns_trace(1, "kdns: cannot open %s", path ? path : "");
    return -1;
  }
  char line[512];
  while (fgets(line, sizeof line, f)) {
    char* save = nullptr;
    const char* delims = " \t\r\n";
    char* first = strtok_r(line, delims, &save);
    if (!first) continue;
    if (strcasecmp(first, "nameserver") == 0) {
      char* server = strtok_r(nullptr, delims, &save);
      if (server) kdns_config_add_server(c, server);
    } else if (strcasecmp(first, "domain") == 0) {
      char* domain = strtok_r(nullptr, delims, &save);
      if (domain) kdns_config_add_domain_parents(c, domain);
    } else if (strcasecmp(first, "search") == 0) {
      // Every name on the line is taken, and repeated search or domain lines add to the list
      // rather than replace it.
      for (char* d = strtok_r(nullptr, delims, &save); d; d = strtok_r(nullptr, delims, &save))
        kdns_config_add_domain_parents(c, d);
    }
  }
  fclose(f);
  return 0;
}

// Takes IPv4 lines of the form address, name, aliases, and skips any other line without failing
// the load. Each accepted line goes into the cache through two stores, the host store and the
// hosts-file store.
int kdns_load_hosts(kdns_context* c, const char* path) {
  FILE* f = path && path[0] ? fopen(path, "r") : nullptr;
  if (!f) {
    kdns_trace(1, "kdns: cannot open '%s'", path ? path : "");
    return -1;
  }
  char line[512];
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    line[strcspn(line, "#\n")] = 0;
    size_t first = strcspn(line, " \t");
    if (line[first] == 0) continue;
    line[first] = 0;
    unsigned parts[4];
    char tail = 0;
    // The trailing %c makes leftover text count as a fifth item, so exactly 4 means the address
    // ended after its last number.
    if (sscanf(line, "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) continue;
    // %u also accepts a sign, so "+1" would pass the scan; this check admits digits and dots only.
    if (strspn(line, "0123456789.") != strlen(line)) continue;
    bool ok = true;
    uint8_t address[4];
    for (int i = 0; i < 4; i++) {
      // Three digits allow up to 999, so a part such as 300 is caught here, before its truncated
      // byte can be used.
      ok = ok && parts[i] < 256;
      address[i] = uint8_t(parts[i]);
    }
    if (!ok) continue;
    char* save = nullptr;
    const char* delims = " \t\r";
    char* name = strtok_r(line + first + 1, delims, &save);
    if (!name) continue;
    char* aliases[KDNS_MAX_ALIASES + 1];
    int count = 0;
    // Aliases beyond KDNS_MAX_ALIASES are dropped; the array has one more slot for the closing
    // null.
    for (char* a = strtok_r(nullptr, delims, &save); a && count < KDNS_MAX_ALIASES; a = strtok_r(nullptr, delims, &save))
      aliases[count++] = a;
    aliases[count] = nullptr;
    char* addresses[2] = {reinterpret_cast<char*>(address), nullptr};
    // The hostent points into line and this iteration's locals, so the stores must not keep its
    // pointers.
    struct hostent he = {};
    he.h_name = name;
    he.h_aliases = count ? aliases : nullptr;
    he.h_addrtype = AF_INET;
    he.h_length = 4;
    he.h_addr_list = addresses;
    if (kdns_store_host(c, name, &he, 0, KDNS_NEVER, nullptr) > 0) kdns_trace(2, "kdns: host %s added", name);
    if (kdns_store_hostsfile(c, &he, nullptr) > 0) kdns_trace(2, "kdns: hostsfile host %s added", name);
  }
  fclose(f);
  return 0;
}

void kdns_config_free(kdns_context* c) {
  for (int i = 0; i < c->domain_count; i++) free(c->domains[i]);
  c->domain_count = 0;
  c->server_count = 0;
}

// Only failures of the current primary count, so late ones from a former primary cannot push the
// rotation further.
void kdns_server_failed(kdns_context* c, int index) {
  if (index < 0 || index != c->primary || g_kdns_override.active || c->server_count == 0) return;
  // The fourth outstanding failure moves on and clears the count, so the server starts afresh when
  // its turn returns. With three servers, primary 2 is followed by (2 + 1) % 3 = 0.
  if (++c->servers[index].failures >= 4) {
    c->servers[index].failures = 0;
    c->primary = (c->primary + 1) % c->server_count;
    kdns_trace(2, "kdns: primary DNS server changed");
  }
}

// Takes back one failure instead of clearing them: from 3 the count drops to 2, and two more
// failures are then needed to rotate.
void kdns_server_forgive(kdns_context* c, int index) {
  if (index < 0 || index != c->primary || index >= c->server_count) return;
  if (c->servers[index].failures > 0) c->servers[index].failures--;
}

int kdns_init(kdns_context* c) {
  if (!c) return KDNS_INIT_ERROR;
  // A started context is left alone, so repeated calls neither reload the configuration nor open a
  // second port.
  if (c->state == 1) return 0;
  if (add_timer(c, 10000, KDNS_TIMER_SWEEP, &c->sweep_timer) >= 1000) c->sweep_timer = 0;
  load_configuration(c);
  if (c->server_count == 0) return init_fail(c, "kdns: cannot load configuration");
  if (c->domain_count == 0) conn_trace("kdns: Warning. Domain isn't configured.\n");
  // A timer that cannot be armed does not stop the start; the zero id tells init_fail that there
  // is nothing to delete.
  if (add_timer(c, 100, KDNS_TIMER_WHEEL, &c->wheel_timer) >= 1000) c->wheel_timer = 0;
  if (!c->io->open || c->io->open(c, &c->port) != 0) {
    kdns_trace(1, "Cannot open socket");
    return init_fail(c, "kdns: cannot open socket");
  }
  c->state = 1;
  return 0;
}

// Null or unparsable text switches the override off, which is also the way back to the configured
// servers.
extern "C" int kdns_set_server(const char* address) {
  struct sockaddr_in6 sa;
  socklen_t length = 0;
  if (kdns_parse_server(address, &sa, &length)) {
    g_kdns_override.address = sa;
    g_kdns_override.length = length;
    g_kdns_override.active = 1;
    conn_trace("kdns: set DNS server '%s'\n", address);
  } else {
    g_kdns_override.active = 0;
    conn_trace("kdns: invalid DNS server address - '%s', default DNS configuration restored\n",
               address ? address : "");
  }
  const kdns_io* io = kdns_get_io();
  // The result is that of control 3019 and does not tell whether the address was accepted.
  return io->control ? io->control(3019) : 1000;
}
