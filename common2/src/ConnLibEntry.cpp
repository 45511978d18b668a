/*
 * Passes the library-level calls on to an installed table of function pointers, and answers
 * CONN_ERR_INIT while the table or the wanted entry is null.
 */
#include "ConnLibEntry.h"

#include <atomic>

#include "ConnStatus.h"

namespace {
std::atomic<const conn_test::InstanceHooks*> g_hooks{nullptr};
}  // namespace

namespace conn_test {
// Only the pointer is kept, so the table must stay alive while it is installed.
void set_instance_hooks(const InstanceHooks* hooks) { g_hooks = hooks; }
}  // namespace conn_test

extern "C" {

int ConnIoCtl(CONN_HANDLE handle, int command, void* argument, int size) {
  // One load serves both the check and the call, so a swap in between cannot mix two tables.
  const conn_test::InstanceHooks* h = g_hooks.load();
  if (h && h->io_ctl) return h->io_ctl(handle, command, argument, size);
  return CONN_ERR_INIT;
}

int ConnControl(CONN_HANDLE handle, int command, void* argument, int size) {
  return ConnIoCtl(handle, command, argument, size);
}

int ConnSetTKVListPrintFilter(XKVList* logFilter, XKVList* logFilterData) {
  const conn_test::InstanceHooks* h = g_hooks.load();
  if (h && h->set_print_filter) return h->set_print_filter(logFilter, logFilterData);
  return CONN_ERR_INIT;
}

}  // extern "C"
