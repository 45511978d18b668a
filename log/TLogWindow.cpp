/*
 * Copies bytes into a bounded stretch of memory and asks the virtual NextWindow for more room when
 * it is full. The base class has no further room, so its text is cut at the buffer's end.
 */
#include "TLogWindow.h"

#include <string.h>

TLogWindow::TLogWindow()
    : m_time_source(nullptr), m_window_start(nullptr), m_write_pos(nullptr), m_window_end(nullptr) {
  ClearTimeCache();
}

// A null buffer or a size below 1 gives a window with no room, and the first write returns 1.
TLogWindow::TLogWindow(const TLogServerData* time_source, char* buffer, int size)
    : m_time_source(time_source),
      m_window_start(buffer),
      m_write_pos(buffer),
      m_window_end(buffer && size > 0 ? buffer + size : buffer) {
  ClearTimeCache();
}

TLogWindow::~TLogWindow() {}

// A window is made for every formatted message, so only the flags that matter are reset.
void TLogWindow::ClearTimeCache() {
  m_time_cache.valid = false;
  m_time_cache.seconds = 0;
  m_time_cache.flags = 0;
  // 0 is a real fraction, so -1 marks an empty cache.
  m_time_cache.microseconds = -1;
  m_time_cache.digits = 0;
  m_time_cache.length = 0;
  m_time_cache.fraction_length = 0;
}

int TLogWindow::NextWindow() { return 1; }

int TLogWindow::WriteRaw(const void* bytes, int length) {
  if (!bytes || length <= 0) return 0;
  const char* b = static_cast<const char*>(bytes);
  for (;;) {
    const int room = int(m_window_end - m_write_pos);
    if (length <= room) {
      memcpy(m_write_pos, b, size_t(length));
      m_write_pos += length;
      return 0;
    }
    // With 10 bytes to write and room for 4, 4 go here and the other 6 into the next window.
    if (room > 0) {
      memcpy(m_write_pos, b, size_t(room));
      m_write_pos += room;
      b += room;
      length -= room;
    }
    // A next window without room would loop for ever.
    if (NextWindow() != 0 || m_window_end <= m_write_pos) return 1;
  }
}
