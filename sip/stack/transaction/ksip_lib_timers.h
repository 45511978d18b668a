// The one-shot timers of the connection library as the stack uses them, behind a small
// interface: the process installs the library's adapter (or a test clock) once, and
// every timer handler and wheel tick reaches it. On expiry the callback gets the
// library's timer event: kind 12, the timer id in value, the user pointer in id and
// the user argument in cookie. Stack thread only.
#pragma once
#include <stdint.h>

#include "common2/src/conn/instance/ConnEvent.h"

#define KSIP_TIMER_EVENT 12

typedef int (*ksip_timer_proc_t)(CONN_EVENT* event);

// What the stack tells about a timer; the library copies it.
struct TKSIPTimerInfo {
  const char* name;  // may be null
  uint32_t flags;
  void* user;
  int32_t argument;
};

class CKSIPLibTimers {
 public:
  // 0 and the id (positive), or a library code of 1000 or more.
  virtual int AddTimer(const TKSIPTimerInfo* info, ksip_timer_proc_t proc, int timeout_ms, uint32_t* id) = 0;
  // Cancels and zeroes the id; 1014 for a null pointer.
  virtual int DeleteTimer(uint32_t* id) = 0;

 protected:
  ~CKSIPLibTimers() {}
};

// The installed timers (the connection library's when built with it; else none until
// one is installed). Null restores the default.
void ksip_set_lib_timers(CKSIPLibTimers* timers);
CKSIPLibTimers* ksip_lib_timers();
// The connection library's adapter, or null when the library's timer entries are not
// part of this build.
CKSIPLibTimers* ksip_conn_lib_timers();
