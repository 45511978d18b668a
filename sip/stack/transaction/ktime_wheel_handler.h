// The timers of one object (a transaction, a dialog): one-shot, in milliseconds, each
// with a small argument that tells the owner which timer fired. SetTimer returns an
// id, KillTimer cancels by id, expiry calls OnTimer(id, argument). The timers are the
// connection library's one-shot timers (mode 1), or a timer wheel's when the attached
// source's option bit 0 is clear (mode 0). Destroying the handler cancels every timer
// still running. Stack thread only.
#pragma once
#include <stdint.h>

#include <unordered_map>

#include "ksip_lib_timers.h"

class ktime_wheel;
struct ktime_wheel_entry;

class ktime_wheel_handler {
 public:
  struct TKTimerDescriptor {
    uint32_t id;
  };

  ktime_wheel_handler() {}
  ktime_wheel_handler(const ktime_wheel_handler&) = delete;
  ktime_wheel_handler& operator=(const ktime_wheel_handler&) = delete;
  virtual ~ktime_wheel_handler();
  virtual void OnTimer(int timer_id, int argument) = 0;

  void SetWheel(ktime_wheel* source);
  ktime_wheel* GetWheel() const { return m_source; }
  // The timer id; -1 when the library refused the timer; 0 when no wheel timer was set.
  int SetTimer(int ms, int argument);
  void KillTimer(int timer_id);

  int GetMode() const { return m_mode; }
  // Running timers of this handler (both kinds).
  int TimerCount() const { return static_cast<int>(m_libTimers.size() + m_wheelTimers.size()); }

  // The library's timer event for a handler timer.
  static int LibTimerCallback(CONN_EVENT* event);
  // A wheel entry of this handler fired (the wheel has recycled the entry).
  void OnWheelExpiry(unsigned long id, int argument);

 private:
  unsigned char m_mode = 1;
  std::unordered_map<int, TKTimerDescriptor> m_libTimers;
  int m_nextWheelId = 1;
  ktime_wheel* m_source = nullptr;
  std::unordered_map<unsigned long, ktime_wheel_entry*> m_wheelTimers;
};
