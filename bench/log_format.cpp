// The log format engine writing typical catalogue texts into a 9998-byte window, against
// glibc vsnprintf into a buffer of the same size.
#include <benchmark/benchmark.h>
#include <stdarg.h>
#include <stdio.h>

#include "log/TLogWindow.h"
#include "log/log_format_engine.h"

namespace {

// Bounds the engine's window, the vsnprintf size and both static buffers, so a change here keeps
// the two sides equal.
const int kWindow = 9998;

// The engine takes a va_list, so this wrapper gathers the arguments. The window is built on every
// call, which puts its construction inside the measured time.
int Engine(char* buffer, const char* format, ...) {
  TLogWindow window(nullptr, buffer, kWindow);
  va_list args;
  va_start(args, format);
  const int n = log_format_engine(&window, format, args);
  va_end(args);
  return n;
}

// Returns the length of the full text without the terminator, even if the text were cut: "%08.3f"
// with -1.5 gives "-001.500", so 8.
int Glibc(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, kWindow, format, args);
  va_end(args);
  return n;
}

// Each text with the arguments a writer passes with it.
#define LOG_FORMAT_CASES(X)                                                                     \
  X(OptionSet, "Option '%s' has been set to the value '%s'", "segment", "10000")              \
  X(ThreadLine, "%s|%5u|%s %s", "14:03:07.042", 4711u, "-i-", "registration of 1001 accepted") \
  X(Numbers, "%d %u %x", -123456, 4000000000u, 0xBEEFu)                                       \
  X(Fixed, "%08.3f", -1.5)                                                                    \
  X(NoMessage, "%s ID = %d", "NO MESSAGE\n", 12345)

// The variadic part carries the format and its arguments together. DoNotOptimize keeps each call's
// result alive; ClobberMemory runs once, after the loop, so it adds nothing per iteration.
#define LOG_FORMAT_BENCH(name, ...)                                 \
  void BM_Engine_##name(benchmark::State& state) {                  \
    static char buffer[kWindow];                                    \
    for (auto _ : state) benchmark::DoNotOptimize(Engine(buffer, __VA_ARGS__)); \
    benchmark::ClobberMemory();                                     \
  }                                                                 \
  BENCHMARK(BM_Engine_##name);                                      \
  void BM_Vsnprintf_##name(benchmark::State& state) {               \
    static char buffer[kWindow];                                    \
    for (auto _ : state) benchmark::DoNotOptimize(Glibc(buffer, __VA_ARGS__)); \
    benchmark::ClobberMemory();                                     \
  }                                                                 \
  BENCHMARK(BM_Vsnprintf_##name);

// Passes the macro as X, so each row becomes an engine and glibc pair: Fixed yields
// BM_Engine_Fixed and BM_Vsnprintf_Fixed.
LOG_FORMAT_CASES(LOG_FORMAT_BENCH)

}  // namespace
