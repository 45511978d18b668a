/*
 * Tells the resolver where the resolv.conf and hosts files are and what the machine is called. A
 * path set by a test comes first, then a non-empty environment variable, then the usual place
 * under /etc. The returned paths point into storage owned elsewhere and hold only until the
 * override or the environment changes.
 */
#include "platform/dnsconf/plat_dnsconf.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace plat {
namespace {
// Test overrides; set only by single-threaded test code before resolving.
std::string g_resolv, g_hosts, g_host_name;
// Separate flags let an override be an empty string, which differs from having none.
bool g_resolv_set = false, g_hosts_set = false, g_host_name_set = false;

const char* env_or(const char* variable, const char* fallback) {
  const char* value = getenv(variable);
  return value && value[0] ? value : fallback;
}
}  // namespace

const char* dns_resolv_conf_path() {
  return g_resolv_set ? g_resolv.c_str() : env_or("KCTI_DNS_RESOLV_CONF", "/etc/resolv.conf");
}

const char* dns_hosts_path() { return g_hosts_set ? g_hosts.c_str() : env_or("KCTI_DNS_HOSTS_FILE", "/etc/hosts"); }

void dns_set_paths(const char* resolv_conf, const char* hosts) {
  g_resolv_set = resolv_conf != nullptr;
  g_resolv = resolv_conf ? resolv_conf : "";
  g_hosts_set = hosts != nullptr;
  g_hosts = hosts ? hosts : "";
}

int dns_system_params(void (*)(void*, const char*), void (*)(void*, const char*), void*) { return 0; }

bool dns_host_name(char* out, size_t size) {
  if (!out || size == 0) return false;
  if (g_host_name_set) {
    snprintf(out, size, "%s", g_host_name.c_str());
    return out[0] != 0;
  }
  char name[256];
  if (gethostname(name, sizeof name) != 0) return false;
  // gethostname may leave a cut-off name without its final zero.
  name[sizeof name - 1] = 0;
  snprintf(out, size, "%s", name);
  return out[0] != 0;
}

void dns_set_host_name(const char* name) {
  g_host_name_set = name != nullptr;
  g_host_name = name ? name : "";
}

}  // namespace plat
