// Where the resolver finds its system configuration: the resolv.conf and hosts paths
// (overridable through KCTI_DNS_RESOLV_CONF and KCTI_DNS_HOSTS_FILE, or by tests), the
// system's own server list (none here: resolv.conf is the source) and the host name.
#pragma once
#include <cstddef>

namespace plat {

// Path of the resolv.conf file: the test override, else $KCTI_DNS_RESOLV_CONF, else
// "/etc/resolv.conf".
const char* dns_resolv_conf_path();
// Path of the hosts file: the test override, else $KCTI_DNS_HOSTS_FILE, else "/etc/hosts".
const char* dns_hosts_path();
// Test hook: each non-null path replaces its source; null restores it.
void dns_set_paths(const char* resolv_conf, const char* hosts);

// Servers and domain from the system's network parameters: nothing on this platform.
// Calls add_server for each server text and add_domain for the domain; answers the
// number of servers given.
int dns_system_params(void (*add_server)(void* user, const char* text),
                      void (*add_domain)(void* user, const char* text), void* user);

// The local host name (gethostname) into out; false when there is none.
bool dns_host_name(char* out, size_t size);
// Test hook: a fixed host name; null restores the system's.
void dns_set_host_name(const char* name);

}  // namespace plat
