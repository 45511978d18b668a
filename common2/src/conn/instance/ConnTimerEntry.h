// The timer entries of the library's C interface and the timer description they take.
// They reach the current library instance (ConnLibInstance); until one exists they
// answer 1000 (init), as the invalid instance does.
#pragma once
#include <stdint.h>

#include "ConnEvent.h"

// Timer description flags.
#define CONN_TIMER_FIXED_RATE 0x1u   // periodic: next due = previous due + timeout
#define CONN_TIMER_FIXED_DELAY 0x2u  // periodic: next due = now + timeout
#define CONN_TIMER_BACKGROUND 0x4u   // a background job, kept outside the timer queue
#define CONN_TIMER_QUIET 0x10u       // traced only at timer debug level 2 and above

// Timer procedures (conn_event_proc_t) are called with the timer event (kind 12) on the
// polling thread.

// What a caller tells about a timer; the values come back in the timer event.
typedef struct _CONN_TIMER_INFO {
  const char* name;  // a name beginning with "$" is a static text, referenced only
  uint32_t flags;
  uint32_t handle;    // the event's cookie
  uint32_t id_low;    // the event's id, low and high words
  uint32_t id_high;
  conn_event_proc_t deferred;  // the event's deferred handler
} CONN_TIMER_INFO;

extern "C" {

int ConnAddTimer(const CONN_TIMER_INFO* info, conn_event_proc_t proc, int timeout, uint32_t* id);
int ConnDeleteTimer(uint32_t* id);
int ConnReleaseTimerInfo(CONN_TIMER_INFO* info);

}  // extern "C"

namespace conn_test {
// Framing tests stand in for the instance's timers; null restores the instance.
struct TimerHooks {
  int (*add_timer)(const CONN_TIMER_INFO* info, conn_event_proc_t proc, int timeout, uint32_t* id);
  int (*delete_timer)(uint32_t* id);
};
void set_timer_hooks(const TimerHooks* hooks);
}  // namespace conn_test
