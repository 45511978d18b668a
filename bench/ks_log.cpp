// Lines per second of the endpoint's log call: ks_log of a typical endpoint line at an
// enabled level (through the endpoint logger and the log library into a file) and at a
// disabled level, against spdlog's basic_file_sink_mt with the same line pattern (time
// with milliseconds, thread id, level tag) at an enabled and a disabled level.
//
// Each iteration opens a logger, writes the same number of lines and closes it; opening
// happens with the clock paused, closing (which flushes) on it. The lines in the files
// are counted afterwards, so that a writer that drops lines fails the run instead of
// looking fast. The files go to a temporary folder removed at exit.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "endpoint/core/KsLogger.h"
#include "log_bench_support.h"

namespace {

// The sample line, the line counts, the scratch folder, the line check and the runs.
using namespace log_bench;

// A typical endpoint line (the values from log_bench_support.h).
#define LINE_PRINTF "KSeptSIPconn(%d): sending %s sip:%s@%s:%d call-id %s cseq %d\n"
#define LINE_FMT "KSeptSIPconn({}): sending {} sip:{}@{}:{} call-id {} cseq {}"
// spdlog's form of the endpoint's prefix: "14:03:22.457| 4212|-i- ".
const char kPattern[] = "%H:%M:%S.%e|%5t|-i- %v";

Scratch& scratch() {
  static Scratch s("ks_log");
  return s;
}

bool Check(benchmark::State& state, long expected) { return CheckLines(state, scratch(), expected); }

KsLogger* OpenLogger() {
  KsLogger* logger = new KsLogger(nullptr);
  ks_logger_settings s = KsLogger::SettingsFrom(nullptr);
  s.level = KS_LOG_INFO;
  s.files = (scratch().path() + "/endpoint").c_str();
  if (logger->Configure(s, "bench") != 0) {
    delete logger;
    return nullptr;
  }
  logger->Install();
  return logger;
}

void KsLog(benchmark::State& state, int level) {
  for (auto _ : state) {
    state.PauseTiming();
    KsLogger* logger = OpenLogger();
    if (!logger) {
      state.SkipWithError("the log library refused the file");
      break;
    }
    state.ResumeTiming();
    for (int i = 0; i < kLines; ++i) ks_log(level, LINE_PRINTF, 7, kMethod, kUser, kHost, kPort, kCallId, i);
    delete logger;
    if (!Check(state, level <= KS_LOG_INFO ? kLines : 0)) break;
  }
  Finish(state);
}

void BM_KsLogFile(benchmark::State& state) { KsLog(state, KS_LOG_INFO); }
void BM_KsLogDisabled(benchmark::State& state) { KsLog(state, KS_LOG_DEBUG); }

void Spdlog(benchmark::State& state, bool enabled) {
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<spdlog::sinks::basic_file_sink_mt> sink;
    try {
      sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(scratch().path() + "/spdlog.log", true);
    } catch (const spdlog::spdlog_ex&) {
      state.SkipWithError("spdlog sink failed");
      break;
    }
    auto logger = std::make_unique<spdlog::logger>("file", sink);
    logger->set_pattern(kPattern);
    logger->set_level(spdlog::level::info);
    state.ResumeTiming();
    for (int i = 0; i < kLines; ++i) {
      if (enabled)
        logger->info(LINE_FMT, 7, kMethod, kUser, kHost, kPort, kCallId, i);
      else
        logger->debug(LINE_FMT, 7, kMethod, kUser, kHost, kPort, kCallId, i);
    }
    logger->flush();
    logger.reset();
    sink.reset();
    if (!Check(state, enabled ? kLines : 0)) break;
  }
  Finish(state);
}

void BM_SpdlogFileSink(benchmark::State& state) { Spdlog(state, true); }
void BM_SpdlogDisabled(benchmark::State& state) { Spdlog(state, false); }

BENCHMARK(BM_KsLogFile)->Apply(Repeated);
BENCHMARK(BM_SpdlogFileSink)->Apply(Repeated);
BENCHMARK(BM_KsLogDisabled)->Apply(Repeated);
BENCHMARK(BM_SpdlogDisabled)->Apply(Repeated);

}  // namespace
