// An unnamed event: the wake-up and stop signals of the log server and its writer.
// Set, Reset and Wait may come from any thread; Create and Close from the owner.
#pragma once
#include <stdint.h>

namespace plat {
struct Event;
}

// Pass to Wait for no time limit.
#define LOG_WAIT_INFINITE (-1)

class TLogEvent {
 public:
  TLogEvent() : m_manual(false), m_handle(nullptr) {}
  ~TLogEvent() { Close(); }
  TLogEvent(const TLogEvent&) = delete;
  TLogEvent& operator=(const TLogEvent&) = delete;

  // 0, or -1 when the event cannot be made; an event made before is closed first.
  int Create(bool initially_signalled, bool manual_reset);
  void Close();
  // 0 when signalled within the time (negative: no limit), -1 on timeout or without
  // an event. An automatic-reset event is cleared by the wait that sees it.
  int Wait(int64_t milliseconds);
  int Set();
  int Reset();

  bool m_manual;
  plat::Event* m_handle;
};
