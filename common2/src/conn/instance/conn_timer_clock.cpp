/*
 * Adds up plausible wall-clock steps into one counter under a lock, and keeps the latest rejected
 * step until conn_timer_clock_jump takes it.
 */
#include "conn_timer_clock.h"

#include <mutex>

#include "common2/src/base/conn_clock.h"

namespace {

// Two instances may poll on two threads; the three values change together.
std::mutex g_lock;
int64_t g_counter = 0;
int64_t g_last_wall = 0;
bool g_started = false;
int64_t g_jump = 0;

}  // namespace

extern "C" {

int64_t conn_timer_clock_ms(void) {
  int64_t wall = conn_wall_clock_ms(nullptr);
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_started) {
    g_last_wall = conn_wall_clock_start_ms();
    g_started = true;
  }
  int64_t step = wall - g_last_wall;
  // Moves on even when the step is rejected, so the next step is measured from the new time. A
  // step of 599999 is counted; 600000 or -1 becomes the jump.
  g_last_wall = wall;
  if (step >= 0 && step < CONN_TIMER_CLOCK_MAX_STEP)
    g_counter += step;
  else
    g_jump = step;
  return g_counter;
}

int64_t conn_timer_clock_jump(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  int64_t jump = g_jump;
  g_jump = 0;
  return jump;
}

}  // extern "C"
