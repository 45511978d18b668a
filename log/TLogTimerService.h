// The timers a log server runs ("logFlush", "logCheckPoint"), behind a small interface
// so that the server does not depend on the connection library's instance. Until an
// adapter is installed, timers are accepted and never fire.
#pragma once
#include "common2/src/conn/instance/ConnEvent.h"

#define LOG_TIMER_EVENT 12

typedef int (*log_timer_callback_t)(CONN_EVENT* event);

class TLogTimerService {
 public:
  virtual ~TLogTimerService() {}
  // Starts a one-shot timer whose event carries data; 0 and a non-zero id, or a code.
  virtual int AddTimer(const char* name, log_timer_callback_t callback, void* data,
                       int milliseconds, int* timer_id) = 0;
  // Cancels the timer and zeroes the id; 1014 for a null pointer.
  virtual int DeleteTimer(int* timer_id) = 0;
};

extern "C" {

// Installs the service (null: the idle one); not owned.
void log_set_timer_service(TLogTimerService* service);
TLogTimerService* log_timer_service(void);

}  // extern "C"
