// Program entry. The front ends come later; for now it starts and stops the connection
// library as the endpoint will: start-up, one main-loop tick, clean-up.
#include <stdio.h>

#include "common2/src/base/cmn_log.h"
#include "common2/src/conn/api/conn_connection.h"
#include "common2/src/conn/api/conn_version.h"
#include "sip/stack/dns/kdns.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // The connection library's name service resolves through the stack's resolver.
  kdns_install_conn_resolver();
  if (conn_startup() != 0) {
    fprintf(stderr, "softphone: the connection library did not start\n");
    return 1;
  }
  // One tick of the endpoint's main loop: nothing is open, so it only waits.
  conn_wait(nullptr, 5, CONN_MAIN_LOOP_FLAGS);
  int r = conn_cleanup();
  printf("softphone - connection library %s\n", conn_library_version());
  if (r != 0) {
    fprintf(stderr, "softphone: clean-up answered %d\n", r);
    return 1;
  }
  return 0;
}
