/*
 * Sends the C timer calls to the current library instance unless a test has installed hooks. Each
 * hook is optional, so a table may replace adding and leave deletion to the instance. The hook
 * table is kept by pointer and must outlive its use.
 */
#include "ConnTimerEntry.h"

#include "ConnLibInstance.h"
#include "api/ConnStatus.h"

#include <atomic>

namespace {
std::atomic<const conn_test::TimerHooks*> g_hooks{nullptr};
}  // namespace

namespace conn_test {
void set_timer_hooks(const TimerHooks* hooks) { g_hooks = hooks; }
}  // namespace conn_test

extern "C" {

int ConnAddTimer(const CONN_TIMER_INFO* info, conn_event_proc_t proc, int timeout, uint32_t* id) {
  const conn_test::TimerHooks* h = g_hooks.load();
  if (h && h->add_timer) return h->add_timer(info, proc, timeout, id);
  return ConnLibInstance()->AddTimer(info, proc, timeout, id);
}

int ConnDeleteTimer(uint32_t* id) {
  const conn_test::TimerHooks* h = g_hooks.load();
  if (h && h->delete_timer) return h->delete_timer(id);
  return ConnLibInstance()->DeleteTimer(id);
}

int ConnReleaseTimerInfo(CONN_TIMER_INFO*) { return CONN_SUCCESS; }

}  // extern "C"
