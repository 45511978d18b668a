// A window of output memory that the format engine writes into directly: the bytes
// from the write position to the window end are free. When they run out, WriteRaw
// asks NextWindow for more room; the outputs of the memory family move on through
// their storage there, while the formatter form over a caller's buffer refuses, so
// text is cut at the buffer's end and the buffer is never overrun.
//
// A window belongs to one thread at a time (its owner's lock or the writer thread).
#pragma once
#include <stdint.h>
#include <time.h>

class TLogServerData;

// What the engine's time conversions remember between calls on one window, so that
// stamps within one second cost a copy.
struct TLogTimeCache {
  bool valid;
  int64_t seconds;
  int32_t flags;         // LOG_TIME_DATE or 0
  int32_t microseconds;  // of the cached fraction; -1 when none is cached
  int32_t digits;        // of the cached fraction
  struct tm broken;
  char text[128];
  int32_t length;
  char fraction[8];  // "." and up to 6 digits
  int32_t fraction_length;
};

class TLogWindow {
 public:
  // No memory yet: a subclass points the window at its storage.
  TLogWindow();
  // The formatter form: the window is the caller's buffer and there is no next one.
  // The time source (may be null: local time) decides UTC or local stamps.
  TLogWindow(const TLogServerData* time_source, char* buffer, int size);
  virtual ~TLogWindow();
  TLogWindow(const TLogWindow&) = delete;
  TLogWindow& operator=(const TLogWindow&) = delete;

  // Copies the bytes, moving to the next window whenever this one is full; 0, or 1
  // when the output takes no more (what fitted stays written).
  virtual int WriteRaw(const void* bytes, int length);
  // 0 with room in a new window, or 1 when there is none (the formatter form).
  virtual int NextWindow();

  void ClearTimeCache();
  // Bytes written into the window so far.
  int Written() const { return int(m_write_pos - m_window_start); }

  const TLogServerData* m_time_source;
  char* m_window_start;
  char* m_write_pos;
  char* m_window_end;
  TLogTimeCache m_time_cache;
};
