// A timer wheel ticked by a one-shot connection-library timer named "ksiplib" that
// re-arms itself with the resolution at every tick. Stack thread only.
#pragma once
#include <stdint.h>

#include "ksip_lib_timers.h"
#include "ktime_wheel.h"

class ktime_wheel_cmnlib : public ktime_wheel {
 public:
  ktime_wheel_cmnlib() {}
  ~ktime_wheel_cmnlib() override;
  // 1 when the tick timer runs, 0 without slots (or when the library refused it).
  virtual int Start();
  // 1, or 0 without slots.
  virtual int Stop();

  uint32_t GetTickTimerId() const { return m_tickTimer; }
  static int TickCallback(CONN_EVENT* event);

 private:
  int StartTick();

  uint32_t m_tickTimer = 0;
  bool m_running = false;
};
