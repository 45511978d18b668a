// The per-thread record of the handler interface: the connection whose exception is
// being reported on this thread and why. Set by the connection before it calls an
// exception handler; read by the handler through conn_current_handle/_reason. Each
// thread has its own record, so nothing is locked.
#pragma once
#include <stdint.h>

// Reasons.
enum {
  CONN_REASON_NONE = 0,
  CONN_REASON_TOO_SLOW = 1,
  CONN_REASON_CONNECT = 2,  // connect or resolve failure
  CONN_REASON_TIMEOUT = 3,
};

struct conn_thread_info {
  int32_t handle;
  int32_t reason;
  int32_t os_error;  // of the exception being reported
};

extern "C" {

// The calling thread's record; never null.
conn_thread_info* conn_get_thread_info(void);
// The reason of an exception status (1006, 1007, 1023, 1028; others 0).
int conn_reason_of_status(int status);

}  // extern "C"
