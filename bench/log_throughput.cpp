// Lines per second of a typical endpoint line written to a log file: log_printf to a file
// output (in the caller's thread, then through the "enable-thread" writer thread), against
// spdlog's basic_file_sink_mt, spdlog's async logger over the same sink, and plain fprintf.
//
// Every writer gets the same text with the same arguments and writes the same number of
// lines per iteration. The clock runs from the first line until the text is in the file
// and the file is closed (the writer threads drained and joined), in wall time, since the
// threaded writers do their work off the measuring thread. Opening happens with the clock
// paused; afterwards the lines in the file are counted, so that a writer that drops lines
// fails the run instead of looking fast. The files go to a temporary folder removed at exit.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "log/TLogServer.h"
#include "common2/src/base/kvlist.h"
#include "log/log_api.h"
#include "log/log_handle_table.h"
#include "log_bench_support.h"

namespace {

// The sample line, the line counts, the scratch folder, the line check and the runs.
using namespace log_bench;

// The endpoint's line: its own time stamp, the module, then the event (the values from
// log_bench_support.h).
const char kStamp[] = "12:00:00.123";
const char kModule[] = "SIP";
#define LINE_PRINTF "%s [%s] sending %s sip:%s@%s:%d call-id %s cseq %d\n"
#define LINE_FMT "{} [{}] sending {} sip:{}@{}:{} call-id {} cseq {}"

Scratch& scratch() {
  static Scratch s("log_throughput");
  return s;
}

bool Check(benchmark::State& state) { return CheckLines(state, scratch(), kLines); }

int OpenLog(bool threaded) {
  TKVList* options = kvlist_new();
  TKVList* section = kvlist_new();
  const std::string base = scratch().path() + "/ep";
  kvlist_add_string(section, "verbose", "all");
  kvlist_add_string(section, "all", base.c_str());
  kvlist_add_string(section, "enable-thread", threaded ? "yes" : "no");
  kvlist_add_list(options, "log", section);
  kvlist_free(section);
  TLogApplication app{1, "endpoint", 0, nullptr, options, nullptr};
  int handle = 0;
  const int result = log_create(&handle, &app, nullptr);
  kvlist_free(options);
  if (result != 0) return 0;
  // A writer thread that did not start would time the unthreaded path twice.
  bool as_asked = false;
  {
    TLogHandleGuard guard(handle);
    as_asked = guard.server() && guard.server()->m_writer_running == threaded;
  }
  if (!as_asked) {
    log_close(handle);
    return 0;
  }
  return handle;
}

void LogPrintf(benchmark::State& state, bool threaded) {
  if (scratch().path().empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const int handle = OpenLog(threaded);
    if (handle == 0) {
      state.SkipWithError("log_create failed or the writer thread is not as asked");
      break;
    }
    state.ResumeTiming();
    for (int i = 0; i < kLines; ++i)
      log_printf(handle, LINE_PRINTF, kStamp, kModule, kMethod, kUser, kHost, kPort, kCallId, i);
    log_close(handle);
    if (!Check(state)) break;
  }
  Finish(state);
}

void BM_LogPrintf(benchmark::State& state) { LogPrintf(state, false); }
void BM_LogPrintfThread(benchmark::State& state) { LogPrintf(state, true); }

std::shared_ptr<spdlog::sinks::basic_file_sink_mt> SpdlogSink() {
  try {
    const std::string name = scratch().path() + "/spdlog.log";
    return std::make_shared<spdlog::sinks::basic_file_sink_mt>(name, true);
  } catch (const spdlog::spdlog_ex&) {
    return nullptr;
  }
}

void BM_SpdlogFileSink(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto sink = SpdlogSink();
    if (!sink) {
      state.SkipWithError("spdlog sink failed");
      break;
    }
    auto logger = std::make_unique<spdlog::logger>("file", sink);
    logger->set_pattern("%v");
    state.ResumeTiming();
    for (int i = 0; i < kLines; ++i)
      logger->info(LINE_FMT, kStamp, kModule, kMethod, kUser, kHost, kPort, kCallId, i);
    logger->flush();
    logger.reset();
    sink.reset();
    if (!Check(state)) break;
  }
  Finish(state);
}

void BM_SpdlogAsync(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto sink = SpdlogSink();
    if (!sink) {
      state.SkipWithError("spdlog sink failed");
      break;
    }
    // spdlog's default queue of 8192 entries and one worker, blocking when full. The
    // logger is shared: its queued messages hold it.
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto logger = std::make_shared<spdlog::async_logger>("async", sink, pool,
                                                         spdlog::async_overflow_policy::block);
    logger->set_pattern("%v");
    state.ResumeTiming();
    for (int i = 0; i < kLines; ++i)
      logger->info(LINE_FMT, kStamp, kModule, kMethod, kUser, kHost, kPort, kCallId, i);
    logger->flush();
    logger.reset();
    // The pool's destructor lets its worker finish the queue and joins it.
    pool.reset();
    sink.reset();
    if (!Check(state)) break;
  }
  Finish(state);
}

void BM_Fprintf(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FILE* f = fopen((scratch().path() + "/stdio.log").c_str(), "w");
    if (!f) {
      state.SkipWithError("fopen failed");
      break;
    }
    state.ResumeTiming();
    for (int i = 0; i < kLines; ++i)
      fprintf(f, LINE_PRINTF, kStamp, kModule, kMethod, kUser, kHost, kPort, kCallId, i);
    fclose(f);
    if (!Check(state)) break;
  }
  Finish(state);
}

BENCHMARK(BM_LogPrintf)->Apply(Repeated);
BENCHMARK(BM_LogPrintfThread)->Apply(Repeated);
BENCHMARK(BM_SpdlogFileSink)->Apply(Repeated);
BENCHMARK(BM_SpdlogAsync)->Apply(Repeated);
BENCHMARK(BM_Fprintf)->Apply(Repeated);

}  // namespace
