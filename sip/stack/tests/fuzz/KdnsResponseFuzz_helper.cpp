// Feeds one datagram to the resolver's response parser for a pending query of each
// question type, through an in-memory connection library.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sip/stack/dns/kdns.h"
#include "sip/stack/dns/kdns_internal.h"
#include "sip/stack/dns/kdns_io.h"
#include "platform/dnsconf/plat_dnsconf.h"

namespace {
// Filled in by open_port when the resolver opens its port, and handed back to kdns_input as the
// receiving context.
kdns_context* g_context = nullptr;
uint16_t g_last_id = 0;

void* instance() { return &g_context; }
int model(void*) { return 1; }
int open_port(kdns_context* c, void** port) {
  g_context = c;
  *port = &g_context;
  return 0;
}
int send_to(void*, const void* bytes, int length, const sockaddr*, int) {
  // A DNS message starts with its id, high byte first: bytes 0x12 0x34 give 0x1234. Nothing is
  // sent, and the call reports success so that the query stays pending.
  if (length >= 2) g_last_id = uint16_t((static_cast<const uint8_t*>(bytes)[0] << 8) | static_cast<const uint8_t*>(bytes)[1]);
  return 0;
}
// No timer is armed, so no timeout can interfere with the pending query.
int add_timer(const char*, int, kdns_context*, int, uint64_t* id) {
  *id = 1;
  return 0;
}
void delete_timer(uint64_t* id) { *id = 0; }
int tcp_query(kdns_context*, const sockaddr*, int, const void*, int) { return -1; }
const kdns_io kIo = {instance, model, open_port, nullptr, send_to, add_timer, delete_timer, tcp_query, nullptr};
int callback(uint32_t, void*, int, void*, int64_t) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs for the first input only. The I/O table has to be in place before kdns_register_client
  // starts the resolver.
  static bool ready = [] {
    setenv("KCTI_DNS_USE_HOSTSFILE", "0", 1);
    plat::dns_set_paths("/dev/null", "/dev/null");
    plat::dns_set_host_name("");
    kdns_set_io(&kIo);
    g_kdns_override.active = 0;
    return true;
  }();
  (void)ready;
  FILE* f = fopen("/tmp/kdns_fuzz_resolv.conf", "w");
  if (f) {
    fputs("nameserver 127.0.0.3\nsearch example.com\n", f);
    fclose(f);
  }
  plat::dns_set_paths("/tmp/kdns_fuzz_resolv.conf", "/dev/null");
  int handle = kdns_register_client(callback, 0);
  if (handle <= 0) return 0;
  // The sender matches the nameserver line written above, with the DNS port, so the datagram looks
  // like a reply from the server that was asked.
  sockaddr_in from = {};
  from.sin_family = AF_INET;
  from.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.3", &from.sin_addr);
  // The input is const, and the loop writes a new id into the first two bytes for each query.
  std::vector<uint8_t> copy(data, data + size);
  hostent* he = nullptr;
  kdns_srv_record* srv = nullptr;
  kdns_naptr_record* naptr = nullptr;
  kdns_addr_entry* list = nullptr;
  uint8_t address[4] = {192, 0, 2, 1};
  for (int type = 0; type < 5; type++) {
    int key = -1;
    switch (type) {
      case 0: key = kdns_resolve_name(uint32_t(handle), "f.example.com", &he, nullptr, nullptr); break;
      case 1: key = kdns_resolve_addr(uint32_t(handle), address, &he, nullptr, nullptr); break;
      case 2: key = kdns_resolve_host(uint32_t(handle), "f.example.com", &list, nullptr, nullptr, 0, 0); break;
      case 3: key = kdns_resolve_srv(uint32_t(handle), "_sip._udp.example.com", &srv, nullptr, nullptr); break;
      case 4: key = kdns_resolve_naptr(uint32_t(handle), "example.com", &naptr, nullptr, nullptr); break;
    }
    // Without a pending query there is no id to answer, so the type is skipped.
    if (key <= 0) continue;
    // The id of the pending query, so that the datagram reaches the parser of that type.
    if (copy.size() >= 2) {
      copy[0] = uint8_t(g_last_id >> 8);
      copy[1] = uint8_t(g_last_id);
    }
    // A datagram shorter than two bytes arrives here unpatched, which exercises the length checks.
    kdns_input(g_context, copy.data(), int(copy.size()), reinterpret_cast<sockaddr*>(&from), sizeof from, 0);
  }
  // Ends the queries left pending, so the next input starts the resolver afresh.
  kdns_shutdown();
  return 0;
}
