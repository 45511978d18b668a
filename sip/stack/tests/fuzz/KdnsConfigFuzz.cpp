// Fuzz target: a resolv.conf and a hosts file (the input split where its first byte
// says) read at the resolver's start, then a name of the hosts file looked up and the
// resolver shut down; a start that finds no server must leave the resolver startable.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "common2/src/base/tests/fuzz/fuzz_check.h"
#include "sip/stack/dns/kdns.h"
#include "sip/stack/dns/kdns_internal.h"
#include "sip/stack/dns/kdns_io.h"
#include "platform/dnsconf/plat_dnsconf.h"

namespace {
kdns_context* g_context = nullptr;

void* instance() { return &g_context; }
int model(void*) { return 1; }
int open_port(kdns_context* c, void** port) {
  g_context = c;
  *port = &g_context;
  return 0;
}
int send_to(void*, const void*, int, const sockaddr*, int) { return 0; }
int add_timer(const char*, int, kdns_context*, int, uint64_t* id) {
  *id = 1;
  return 0;
}
void delete_timer(uint64_t* id) { *id = 0; }
int tcp_query(kdns_context*, const sockaddr*, int, const void*, int) { return -1; }
const kdns_io kIo = {instance, model, open_port, nullptr, send_to, add_timer, delete_timer, tcp_query, nullptr};
int callback(uint32_t, void*, int, void*, int64_t) { return 0; }

std::string folder() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/kdns_conf_fuzz.XXXXXX";
    return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
  }();
  return dir;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    setenv("KCTI_DNS_USE_RESOLV", "1", 1);
    plat::dns_set_host_name("");
    kdns_set_io(&kIo);
    g_kdns_override.active = 0;
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  size_t split = 1 + data[0] % size;
  const std::string resolv = folder() + "/resolv.conf", hosts = folder() + "/hosts";
  put(resolv, data + 1, split - 1);
  put(hosts, data + split, size - split);
  setenv("KCTI_DNS_USE_HOSTSFILE", "1", 1);
  plat::dns_set_paths(resolv.c_str(), hosts.c_str());
  int handle = kdns_register_client(callback, 0);
  if (handle > 0) {
    hostent* he = nullptr;
    kdns_resolve_name(uint32_t(handle), "localhost", &he, nullptr, nullptr);
    kdns_resolve_name(uint32_t(handle), "f", &he, nullptr, nullptr);
    kdns_shutdown();
  } else {
    FUZZ_CHECK(handle == KDNS_INIT_ERROR, "start %d", handle);
    // The failed start took nothing with it: with a server the resolver starts.
    static const uint8_t kServer[] = "nameserver 127.0.0.3\n";
    put(resolv, kServer, sizeof kServer - 1);
    int again = kdns_register_client(callback, 0);
    FUZZ_CHECK(again > 0, "start after a failed one: %d", again);
    kdns_shutdown();
  }
  return 0;
}
