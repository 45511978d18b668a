/*
 * Drives the wheel's Tick from a single connection-library timer. Start arms it, each firing runs
 * Tick and arms the next one, and Stop or destruction deletes it. m_tickTimer holds the id of the
 * pending timer or 0, and m_running tells the callback whether to arm again.
 */
#include "ktime_wheel_cmnlib.h"

ktime_wheel_cmnlib::~ktime_wheel_cmnlib() {
  CKSIPLibTimers* timers = ksip_lib_timers();
  if (m_tickTimer && timers) timers->DeleteTimer(&m_tickTimer);
  m_tickTimer = 0;
}

int ktime_wheel_cmnlib::StartTick() {
  CKSIPLibTimers* timers = ksip_lib_timers();
  // The wheel's address travels in the timer info; TickCallback gets it back as event->id and
  // casts it to the wheel.
  TKSIPTimerInfo info = {"ksiplib", 0, this, 0};
  uint32_t id = 0;
  if (!timers || timers->AddTimer(&info, &ktime_wheel_cmnlib::TickCallback, m_resolution, &id) != 0) {
    m_tickTimer = 0;
    return 0;
  }
  m_tickTimer = id;
  return 1;
}

int ktime_wheel_cmnlib::Start() {
  if (!HasSlots()) return 0;
  if (m_tickTimer) return 1;  // a second Start would leave a second tick running
  m_running = true;
  return StartTick();
}

int ktime_wheel_cmnlib::Stop() {
  if (!HasSlots()) return 0;
  CKSIPLibTimers* timers = ksip_lib_timers();
  if (m_tickTimer && timers) timers->DeleteTimer(&m_tickTimer);
  m_tickTimer = 0;
  m_running = false;
  return 1;
}

int ktime_wheel_cmnlib::TickCallback(CONN_EVENT* event) {
  if (!event || event->event != KSIP_TIMER_EVENT) return 0;
  auto* wheel = reinterpret_cast<ktime_wheel_cmnlib*>(static_cast<intptr_t>(event->id));
  if (!wheel) return 0;
  wheel->m_tickTimer = 0;  // the one-shot timer is spent
  wheel->Tick();
  if (wheel->m_running) wheel->StartTick();  // unless a timer stopped the wheel
  return 0;
}
