/*
 * Keeps the process-wide pointer to the timer service and hands out a built-in idle one while none
 * is installed.
 */
#include "TLogTimerService.h"
#include "log_codes.h"

#include <atomic>

namespace {

class TLogIdleTimers : public TLogTimerService {
 public:
  int AddTimer(const char*, log_timer_callback_t, void*, int, int* timer_id) override {
    // The server's code takes id 0 to mean that no timer is running.
    if (timer_id) *timer_id = 0;
    return 0;
  }
  int DeleteTimer(int* timer_id) override {
    if (!timer_id) return LOG_ERR_TIMER_ARG;
    *timer_id = 0;
    return 0;
  }
};

TLogIdleTimers g_idle;
std::atomic<TLogTimerService*> g_service{nullptr};

}  // namespace

extern "C" {

void log_set_timer_service(TLogTimerService* service) { g_service = service; }

TLogTimerService* log_timer_service(void) {
  // Loaded once, so a concurrent change cannot turn the tested pointer into null.
  TLogTimerService* s = g_service.load();
  return s ? s : &g_idle;
}

}  // extern "C"
