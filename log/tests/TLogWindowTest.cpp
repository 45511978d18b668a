/*
 * Exercises the window writer, first over a fixed buffer and then through subclasses whose
 * NextWindow is asked for more room once the current window is full.
 */
#include "TLogWindow.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "log_format_engine.h"

namespace {

TEST(TLogWindow, FormatterFormRefusesBeyondItsBuffer) {
  char buffer[12];
  memset(buffer, '#', sizeof buffer);
  TLogWindow w(nullptr, buffer, 8);
  EXPECT_EQ(w.WriteRaw("abcde", 5), 0);
  EXPECT_EQ(w.WriteRaw(nullptr, 3), 0);
  EXPECT_EQ(w.WriteRaw("fghij", 5), 1);
  // Five bytes fit, then three of the next five, which makes 8; the remaining # bytes show that
  // nothing went past the given size.
  EXPECT_EQ(std::string(buffer, sizeof buffer), "abcdefgh####");
  EXPECT_EQ(w.Written(), 8);
  EXPECT_EQ(w.WriteRaw("x", 1), 1);
}

// An output that moves through a ring of two 8-byte windows, as the memory outputs do.
class Ring : public TLogWindow {
 public:
  Ring() {
    m_window_start = m_write_pos = storage;
    m_window_end = storage + 8;
  }
  // Saves what the current window holds, then switches to the other half of storage; 0 tells the
  // writer to go on.
  int NextWindow() override {
    drained += std::string(m_window_start, size_t(m_write_pos - m_window_start));
    char* start = m_window_end == storage + 16 ? storage : m_window_end;
    m_window_start = m_write_pos = start;
    m_window_end = start + 8;
    return 0;
  }
  char storage[16];
  std::string drained;
};

TEST(TLogWindow, EngineMovesOnThroughNextWindow) {
  Ring ring;
  const int n = log_format(&ring, "%s|%5d|%s", "abcdefghij", 42, "klmnopq");
  EXPECT_EQ(n, 24);
  // NextWindow saves only windows that are left behind, so the last one is added by hand.
  ring.drained += std::string(ring.m_window_start, size_t(ring.m_write_pos - ring.m_window_start));
  EXPECT_EQ(ring.drained, "abcdefghij|   42|klmnopq");
}

class NoRoom : public TLogWindow {
 public:
  int NextWindow() override { return 0; }
};

TEST(TLogWindow, NextWindowWithoutRoomStops) {
  NoRoom w;
  // NextWindow reports success but supplies no room; the writer must refuse rather than ask again
  // forever.
  EXPECT_EQ(w.WriteRaw("a", 1), 1);
  EXPECT_EQ(log_format(&w, "abc"), -1);
}

}  // namespace
