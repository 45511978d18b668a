#include "ks_stub_app.h"

extern "C" {

int ks_stub_init(int, char**, void*) { return 0; }
int ks_stub_run(void) { return 0; }
int ks_stub_cleanup(void) { return 0; }

}  // extern "C"
