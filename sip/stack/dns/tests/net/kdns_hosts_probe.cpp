// Resolves a hosts-file name, its address and a name of the loopback dnsmasq, and
// prints what it got; the net tests run it under a clock set past 2038.
#include <arpa/inet.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/conn_connection.h"
#include "kdns.h"
#include "platform/dnsconf/plat_dnsconf.h"

namespace {

// 1 stands for no answer yet: main polls for as long as it holds this value, and the callback
// overwrites it.
int g_status = 1;
void* g_record = nullptr;
int64_t g_expiry = 0;
// Keeps the record pointer without copying the record, so main uses it before conn_cleanup.
int on_answer(uint32_t, void*, int status, void* record, int64_t expiry) {
  g_status = status;
  g_record = record;
  g_expiry = expiry;
  return 0;
}

// The text lives in one static buffer, so a result has to be printed before the next call
// overwrites it. A null record or an empty address list gives "-".
const char* first_address(const hostent* h) {
  static char text[INET_ADDRSTRLEN];
  if (!h || !h->h_addr_list[0]) return "-";
  return inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string dir = argv[1];
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // the paths are set and the library starts.
  std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.2\nsearch test\n";
  std::ofstream(dir + "/hosts") << "10.0.0.5 alpha alpha.example.com\n";
  plat::dns_set_paths((dir + "/resolv.conf").c_str(), (dir + "/hosts").c_str());
  if (conn_startup() != 0) return 3;
  printf("now %lld\n", static_cast<long long>(time(nullptr)));
  int client = kdns_register_client(on_answer, 0);
  if (client <= 0) return 4;
  uint32_t handle = uint32_t(client);
  hostent* h = nullptr;
  int r = kdns_resolve_name(handle, "alpha", &h, nullptr, nullptr);
  printf("alpha %d %s\n", r, r == 0 ? first_address(h) : "-");
  h = nullptr;
  r = kdns_resolve_name_ex(handle, "alpha.example.com", &h, nullptr, nullptr, KDNS_FLAG_NO_CACHE);
  printf("hostsfile %d %s\n", r, r == 0 ? first_address(h) : "-");
  uint8_t address[4] = {10, 0, 0, 5};
  h = nullptr;
  r = kdns_resolve_addr(handle, address, &h, nullptr, nullptr);
  printf("address %d %s\n", r, r == 0 && h ? h->h_name : "-");
  r = kdns_resolve_name(handle, "alpha.test", &h, nullptr, nullptr);
  // Polls up to 5000 times with a 1 ms sleep, so about five seconds or a little more. The loop is
  // skipped when no query is pending (r is not positive).
  for (int i = 0; r > 0 && g_status == 1 && i < 5000; i++) {
    int count = 0;
    ConnPollQueue(0, 0, &count);
    usleep(1000);
  }
  // Without an answer g_record is still null and the address prints as "-". The expiry is
  // absolute, so the current time is taken off to show the remaining TTL.
  printf("alpha.test %d %s ttl %lld\n", g_status, first_address(static_cast<hostent*>(g_record)),
         static_cast<long long>(g_expiry - time(nullptr)));
  h = nullptr;
  printf("cached %d\n", kdns_resolve_name(handle, "alpha.test", &h, nullptr, nullptr));
  fflush(stdout);
  conn_cleanup();
  return 0;
}
