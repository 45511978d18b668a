// The library-instance entries that the connection library's helpers call: the control
// call and the print-filter setter. Until a library instance exists they answer 1000
// (init), as an invalid instance does.
#pragma once
#include <stdint.h>

typedef int CONN_HANDLE;
typedef struct XKVList XKVList;

// Library-level control commands used by the helpers.
#define CONNLIB_COUNT_ERROR 3021  // count one error in the current instance

extern "C" {

int ConnIoCtl(CONN_HANDLE handle, int command, void* argument, int size);
int ConnControl(CONN_HANDLE handle, int command, void* argument, int size);
int ConnSetTKVListPrintFilter(XKVList* logFilter, XKVList* logFilterData);

}  // extern "C"

namespace conn_test {
// Stands in for the library instance: a non-null entry receives the calls above
// (ConnIoCtl and ConnControl both reach io_ctl). Null restores the 1000 answers.
struct InstanceHooks {
  int (*io_ctl)(CONN_HANDLE handle, int command, void* argument, int size);
  int (*set_print_filter)(XKVList* logFilter, XKVList* logFilterData);
};
void set_instance_hooks(const InstanceHooks* hooks);
}  // namespace conn_test
