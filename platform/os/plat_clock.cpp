/*
 * Answers wall and monotonic time from the system clocks or, while a flag is up, from two stored
 * values that tests set and move.
 */
#include "plat_clock.h"

#include <atomic>
#include <ctime>

namespace plat {
namespace {
std::atomic<bool> g_fake{false};
std::atomic<int64_t> g_wall{0};
std::atomic<int64_t> g_mono{0};

int64_t read_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Nanoseconds are cut, not rounded: 2 s and 1999999 ns give 2001.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

int64_t wall_ms() { return g_fake.load() ? g_wall.load() : read_ms(CLOCK_REALTIME); }
int64_t mono_ms() { return g_fake.load() ? g_mono.load() : read_ms(CLOCK_MONOTONIC); }
int64_t realtime_ms() { return read_ms(CLOCK_MONOTONIC); }

void fake_clock_set(int64_t wall, int64_t mono) {
  g_wall = wall;
  g_mono = mono;
  // Raised last, so a reader that sees the flag also sees both values.
  g_fake = true;
}
void fake_clock_advance(int64_t ms) {
  g_wall += ms;
  g_mono += ms;
}
void fake_clock_set_wall(int64_t wall) { g_wall = wall; }
void fake_clock_clear() { g_fake = false; }
bool fake_clock_active() { return g_fake.load(); }

}  // namespace plat
