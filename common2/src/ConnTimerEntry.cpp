/*
 * Forwards adding and deleting timers to the library instance and returns its answer; releasing
 * timer info does nothing and reports success.
 */
#include "ConnTimerEntry.h"

#include "ConnLibInstance.h"
#include "ConnStatus.h"

extern "C" {

int ConnAddTimer(const CONN_TIMER_INFO* info, conn_event_proc_t proc, int timeout, uint32_t* id) {
  return ConnLibInstance()->AddTimer(info, proc, timeout, id);
}

int ConnDeleteTimer(uint32_t* id) { return ConnLibInstance()->DeleteTimer(id); }

int ConnReleaseTimerInfo(CONN_TIMER_INFO*) { return CONN_SUCCESS; }

}  // extern "C"
