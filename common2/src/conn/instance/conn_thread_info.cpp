/*
 * Gives each thread its record on first request and turns exception statuses into reasons. The
 * first call stores the address of the thread's own record in the slot, and later calls return
 * what the slot holds.
 */
#include "conn_thread_info.h"

#include "api/ConnStatus.h"
#include "conn_thread_slot.h"

namespace {

// Lives as long as its thread; the slot only points at it.
thread_local conn_thread_info t_info = {-1, CONN_REASON_NONE, 0};

struct StatusReason {
  int status;
  int reason;
};

// Connect and resolve failures share one reason; a status not listed gives CONN_REASON_NONE.
static const StatusReason kReasons[] = {
    {CONN_ERR_CONNECT, CONN_REASON_CONNECT},
    {CONN_ERR_RESOLVE, CONN_REASON_CONNECT},
    {CONN_ERR_TIMEOUT, CONN_REASON_TIMEOUT},
    {CONN_ERR_TOO_SLOW, CONN_REASON_TOO_SLOW},
};

}  // namespace

extern "C" {

conn_thread_info* conn_get_thread_info(void) {
  void* slot = conn_thread_slot_get();
  if (!slot) {
    slot = &t_info;
    conn_thread_slot_set(slot);
  }
  return static_cast<conn_thread_info*>(slot);
}

int conn_reason_of_status(int status) {
  for (const StatusReason& row : kReasons)
    if (row.status == status) return row.reason;
  return CONN_REASON_NONE;
}

}  // extern "C"
