/*
 * Gives an object one-shot timers from one of two sources, chosen by m_mode: the connection
 * library or the attached wheel. SetTimer records each timer in the map of its source, and
 * KillTimer cancels through that same map. On expiry LibTimerCallback or OnWheelExpiry drops the
 * map entry first and then calls OnTimer, so the owner can set or kill timers from there.
 */
#include "ktime_wheel_handler.h"

#include <new>

#include "util/ksip_trace.h"
#include "ktime_wheel.h"

ktime_wheel_handler::~ktime_wheel_handler() {
  // The wheel entries point back to this handler, so they must leave the wheel before the
  // handler's memory goes.
  if (m_source) {
    for (auto& timer : m_wheelTimers) {
      m_source->RemoveEntry(timer.second);
      ksip_trace4("ksip:TW-TIMER[%d]:DELETED@%.3T\n", static_cast<int>(timer.first));
    }
  }
  m_wheelTimers.clear();
  CKSIPLibTimers* timers = ksip_lib_timers();
  for (auto& timer : m_libTimers) {
    uint32_t id = timer.second.id;
    if (timers && id) timers->DeleteTimer(&id);
  }
  m_libTimers.clear();
}

void ktime_wheel_handler::SetWheel(ktime_wheel* source) {
  m_source = source;
  // A null source leaves the mode as it was. Attach the wheel before the first SetTimer, since
  // KillTimer searches only the map of the current mode.
  if (source) m_mode = (source->GetOptions() & KTIME_WHEEL_USE_LIB_TIMERS) ? 1 : 0;
}

int ktime_wheel_handler::SetTimer(int ms, int argument) {
  if (m_mode == 1) {
    TKSIPTimerInfo info = {nullptr, 0, this, argument};
    CKSIPLibTimers* timers = ksip_lib_timers();
    uint32_t id = 0;
    int rc = timers ? timers->AddTimer(&info, &ktime_wheel_handler::LibTimerCallback, ms, &id) : 1000;
    if (rc == 0 && (id == 0 || id > 0x7FFFFFFFu)) {
      // An id the handler cannot hand out as a positive int is useless to its owner.
      timers->DeleteTimer(&id);
      rc = 1000;
    }
    if (rc != 0) {
      ksip_trace1("ksip:TIMER[%p]:ERROR-Cannot create timer\n", static_cast<void*>(this));
      return -1;
    }
    try {
      // The callback finds a timer through this map, so one that cannot be recorded is deleted
      // again instead of left to fire unknown.
      m_libTimers[static_cast<int>(id)] = TKTimerDescriptor{id};
    } catch (const std::bad_alloc&) {
      timers->DeleteTimer(&id);
      ksip_trace1("ksip:TIMER[%p]:ERROR-Cannot create timer\n", static_cast<void*>(this));
      return -1;
    }
    return static_cast<int>(id);
  }
  if (!m_source) return 0;
  int id = 0;
  ktime_wheel_entry* entry = m_source->AddEntry(ms, this, nullptr, argument);
  if (entry) {
    // Wheel ids come from the handler's own counter, starting at 1, so 0 stays free to mean that
    // no timer was set.
    id = m_nextWheelId++;
    entry->id = static_cast<unsigned long>(id);
    try {
      m_wheelTimers[entry->id] = entry;
    } catch (const std::bad_alloc&) {
      m_source->RemoveEntry(entry);
      id = 0;
    }
  }
  ksip_trace4("ksip:TW-TIMER[%d]:SET@%.3T\n", id);
  return id;
}

void ktime_wheel_handler::KillTimer(int timer_id) {
  if (m_mode == 1) {
    auto it = m_libTimers.find(timer_id);
    if (it == m_libTimers.end()) return;
    uint32_t id = it->second.id;
    CKSIPLibTimers* timers = ksip_lib_timers();
    if (timers && id) timers->DeleteTimer(&id);
    it->second.id = 0;
    m_libTimers.erase(it);
    return;
  }
  if (!m_source) return;
  auto it = m_wheelTimers.find(static_cast<unsigned long>(timer_id));
  if (it != m_wheelTimers.end()) {
    m_source->RemoveEntry(it->second);
    m_wheelTimers.erase(it);
  }
  ksip_trace4("ksip:TW-TIMER[%d]:DELETED@%.3T\n", timer_id);
}

int ktime_wheel_handler::LibTimerCallback(CONN_EVENT* event) {
  if (!event || event->event != KSIP_TIMER_EVENT) return 0;
  auto* handler = reinterpret_cast<ktime_wheel_handler*>(static_cast<intptr_t>(event->id));
  if (!handler) return 0;
  int timer_id = event->value;
  auto it = handler->m_libTimers.find(timer_id);
  // An id that KillTimer has erased is not in the map, so a late event for it ends here.
  if (it == handler->m_libTimers.end()) return 0;  // cancelled meanwhile
  // Gone before OnTimer runs, so that OnTimer may start timers and a KillTimer of
  // this id does nothing.
  it->second.id = 0;
  handler->m_libTimers.erase(it);
  handler->OnTimer(timer_id, static_cast<int>(event->cookie));
  return 0;
}

void ktime_wheel_handler::OnWheelExpiry(unsigned long id, int argument) {
  ksip_trace4("ksip:TW-TIMER[%d]:FIRED@%.3T\n", static_cast<int>(id));
  // Only the map entry goes: the wheel has already recycled its entry, and a RemoveEntry now would
  // touch one that may serve another timer.
  m_wheelTimers.erase(id);
  OnTimer(static_cast<int>(id), argument);
}
