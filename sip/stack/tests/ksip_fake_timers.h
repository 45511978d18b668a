// Test helper: a manual clock standing in for the connection library's one-shot
// timers. Installed for the helper's lifetime; Advance fires due timers in due-time
// order (ties by start order) and moves the platform's fake clock with it.
#pragma once
#include <stdint.h>

#include <map>
#include <utility>

#include "transaction/ksip_lib_timers.h"
#include "platform/os/plat_clock.h"

class KsipFakeTimers : public CKSIPLibTimers {
 public:
  struct Timer {
    int64_t due;
    int timeout;
    ksip_timer_proc_t proc;
    void* user;
    int32_t argument;
    const char* name;
  };

  KsipFakeTimers() {
    // Ahead of the real clock, so that the stack's monotonic time stays positive.
    plat::fake_clock_set(plat::wall_ms(), plat::mono_ms() + 1000);
    ksip_set_lib_timers(this);
  }
  ~KsipFakeTimers() {
    ksip_set_lib_timers(nullptr);
    plat::fake_clock_clear();
  }

  int AddTimer(const TKSIPTimerInfo* info, ksip_timer_proc_t proc, int timeout_ms, uint32_t* id) override {
    if (refuse || !id) return 1000;
    uint32_t n = m_next++;
    m_timers[n] = Timer{m_now + timeout_ms, timeout_ms, proc, info ? info->user : nullptr,
                        info ? info->argument : 0, info ? info->name : nullptr};
    *id = n;
    return 0;
  }
  int DeleteTimer(uint32_t* id) override {
    if (!id) return 1014;
    m_timers.erase(*id);
    *id = 0;
    return 0;
  }

  void Advance(int64_t ms) {
    int64_t end = m_now + ms;
    for (;;) {
      auto due = m_timers.end();
      for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
        if (it->second.due <= end && (due == m_timers.end() || it->second.due < due->second.due)) due = it;
      if (due == m_timers.end()) break;
      Step(due->second.due);
      uint32_t id = due->first;
      Timer t = due->second;
      m_timers.erase(due);
      CONN_EVENT event = {};
      event.event = KSIP_TIMER_EVENT;
      event.handle = -1;
      event.value = static_cast<int32_t>(id);
      event.id = static_cast<int64_t>(reinterpret_cast<intptr_t>(t.user));
      event.cookie = static_cast<uint32_t>(t.argument);
      t.proc(&event);
    }
    Step(end);
  }

  int64_t Now() const { return m_now; }
  size_t Live() const { return m_timers.size(); }
  const std::map<uint32_t, Timer>& Timers() const { return m_timers; }
  bool refuse = false;

 private:
  void Step(int64_t to) {
    plat::fake_clock_advance(to - m_now);
    m_now = to;
  }

  int64_t m_now = 0;
  uint32_t m_next = 1;
  std::map<uint32_t, Timer> m_timers;
};
