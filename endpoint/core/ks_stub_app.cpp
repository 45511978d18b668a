/*
 * Fills the server application frame's hooks with functions that ignore their arguments and return
 * 0.
 */
#include "ks_stub_app.h"

#include "common2/src/base/svc_frame.h"

extern "C" {

int ks_stub_init(int, char**, void*) { return 0; }
int ks_stub_run(void) { return 0; }
int ks_stub_cleanup(void) { return 0; }

void ks_stub_install_hooks(void) {
  const svc_hooks hooks = {ks_stub_init, ks_stub_run, ks_stub_cleanup};
  svc_set_hooks(&hooks);
}

}  // extern "C"
