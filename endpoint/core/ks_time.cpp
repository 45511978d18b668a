#include "ks_time.h"

#include <atomic>

#include "platform/os/plat_clock.h"

namespace {

// High word: wraps seen; low word: the last tick read.
std::atomic<uint64_t> g_clock{0};

}  // namespace

extern "C" int64_t ks_time_ms64(void) {
  const uint32_t tick = static_cast<uint32_t>(plat::mono_ms());
  uint64_t seen = g_clock.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t wraps = static_cast<uint32_t>(seen >> 32);
    const uint32_t last = static_cast<uint32_t>(seen);
    if (tick < last) {
      // A thread that read the tick just before another stored a newer one sees a
      // slightly smaller value: only a fall by more than half the range is a wrap.
      if (last - tick < 0x80000000u) return static_cast<int64_t>(seen);
      ++wraps;
    }
    const uint64_t now = (static_cast<uint64_t>(wraps) << 32) | tick;
    if (now == seen || g_clock.compare_exchange_weak(seen, now, std::memory_order_relaxed))
      return static_cast<int64_t>(now);
  }
}
