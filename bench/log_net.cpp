// Records per second of the typical endpoint line through the network log output to the
// management server stand-in over loopback, against the file output on the same records
// and spdlog's tcp_sink carrying the same lines to the same server.
//
// The network output spools in the writer's thread and sends from the main loop in passes
// of about 10000 bytes every 100 ms, so two figures tell its story:
//   - BM_NetWrite: log_write into a ready network output, the main loop polled (without
//     waiting) every 1000 records as the endpoint's loop would; the spool spills to files.
//     The clock stops when the last log_write returns; the spool is then checked to hold
//     every record and thrown away with the output.
//   - BM_NetDelivered: from the first log_write until the server has every record; the
//     pacing caps this near 100 KB/s, so it carries fewer records.
// BM_FileWrite is the file output's rate on the same log_write calls (log_throughput's
// set-up), BM_SpdlogTcp spdlog's tcp_sink until the server has every byte. Bytes per
// second count the line's text, the same for all; wire_bytes_per_second is what the
// server read for the network output (the management records with the packed record).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/tcp_sink.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common2/src/base/kvlist.h"
#include "common2/src/base/msg.h"
#include "common2/src/conn/api/conn_connection.h"
#include "log/TLogRecord.h"
#include "log/TLogServer.h"
#include "log/log_api.h"
#include "log/log_handle_table.h"
#include "log/log_msgsrv_params.h"
#include "log/net/TLogNetOutput.h"
#include "log/net/TMCManager.h"
#include "log/net/tests/tmc_test_server.h"
#include "log_bench_support.h"

namespace {

using namespace log_bench;
using tmc_test::Clock;

const char kStamp[] = "12:00:00.123";
const char kModule[] = "SIP";
#define LINE_PRINTF "%s [%s] sending %s sip:%s@%s:%d call-id %s cseq %d"
#define LINE_FMT "{} [{}] sending {} sip:{}@{}:{} call-id {} cseq {}"

// A Trace-level message: the network output takes it (it never takes Debug).
const int kLineId = 50001;
const TLogMessageRow kMessages[] = {{2, kLineId, 0, LINE_PRINTF, kLineId}};

// Records of one delivered run: about 1.5 s at the output's pacing.
const int kDelivered = 1000;

Scratch& files() {
  static Scratch s("log_net_file");
  return s;
}
Scratch& spool() {
  static Scratch s("log_net_spool");
  return s;
}

// ConnLib for the whole run.
bool Conn() {
  static const bool ok = conn_startup() == 0;
  return ok;
}

// The text bytes of record i (the file output and spdlog write this plus a line end).
size_t LineBytes(int i) {
  char b[256];
  return size_t(snprintf(b, sizeof b, LINE_PRINTF, kStamp, kModule, kMethod, kUser, kHost, kPort, kCallId, i));
}

int64_t TextBytes(int count) {
  int64_t n = 0;
  for (int i = 0; i < count; ++i) n += int64_t(LineBytes(i));
  return n;
}

void WriteLines(int handle, int count) {
  for (int i = 0; i < count; ++i) {
    log_write_safe(handle, kLineId, kStamp, kModule, kMethod, kUser, kHost, kPort, kCallId, i);
    // The main loop's turn: due send passes run here.
    if (i % 1000 == 999) conn_wait(nullptr, 0, CONN_MAIN_LOOP_FLAGS);
  }
}

int Create(TKVList* section, const TKVList* params) {
  TKVList* options = kvlist_new();
  kvlist_add_list(options, "log", section);
  kvlist_free(section);
  TLogApplication app{1, "endpoint", 0, nullptr, options, nullptr};
  int handle = 0;
  const int result = log_create(&handle, &app, params);
  kvlist_free(options);
  if (result != 0) return 0;
  log_register_messages(handle, kMessages, 1);
  return handle;
}

TLogNetOutput* NetOutput(int handle) {
  TLogHandleGuard guard(handle);
  for (TLogOutput* o = guard.server() ? guard.server()->Outputs() : nullptr; o; o = o->m_next)
    if (strcmp(o->m_name, "network") == 0) return dynamic_cast<TLogNetOutput*>(o);
  return nullptr;
}

// A log whose Trace level goes to the network output, connected to the server and ready
// (its 102 answered, its own connection records delivered); 0 when it did not get there.
int OpenNet(benchmark::State& state, tmc_test::Server& server, TLogNetOutput** output) {
  TKVList* section = kvlist_new();
  kvlist_add_string(section, "verbose", "all");
  kvlist_add_string(section, "trace", "network");
  kvlist_add_string(section, "spool", spool().path().c_str());
  TKVList* params = log_msgsrv_params("127.0.0.1", server.port(), 11, "main", nullptr, 0, 0, nullptr);
  const int handle = Create(section, params);
  log_free_params(params);
  if (handle == 0) {
    state.SkipWithError("log_create failed");
    return 0;
  }
  TLogNetOutput* o = NetOutput(handle);
  const size_t before = server.Count();
  // The hello, then the server's 102.
  const bool hello = o && tmc_test::pump_until([&] { return server.Count() > before; });
  if (hello) server.Send(tmc_test::setup_bytes());
  if (!hello || !tmc_test::pump_until([&] { return o->State() == LOG_NET_READY && o->Spool()->Count() == 0; })) {
    state.SkipWithError("the network output did not get ready");
    log_close(handle);
    return 0;
  }
  // The connection records of the last pass reach the server.
  tmc_test::pump_until([] { return false; }, 200);
  *output = o;
  return handle;
}

// The log records the server read from index first on that carry the benchmark's line,
// and their wire bytes.
int Delivered(tmc_test::Server& server, size_t first, int64_t* wire) {
  int n = 0;
  const std::vector<std::string> messages = server.Messages();
  for (size_t i = first; i < messages.size(); ++i) {
    msg_t* m = unpack_message(messages[i].data(), int(messages[i].size()));
    if (!m) continue;
    TMCRecord* r = tmc_record_new();
    if (tmc_record_from_kvlist(m, r) == 0 && r->type == TMC_TYPE_LOG_RECORD && r->payload) {
      TLogRecord record;
      memset(&record, 0, sizeof record);
      if (log_record_unpack(&record, r->payload, r->payload_length) == 0) {
        if (strstr(record.text, kMarker)) {
          ++n;
          *wire += int64_t(messages[i].size()) + 4;  // and its length prefix
        }
        log_record_release(&record);
      }
    }
    tmc_record_free(r);
    msg_free(m);
  }
  return n;
}

void Close(int handle) {
  log_close(handle);
  tmc_manager_delete();
  spool().CountAndClear();
}

// ConnLib, the spool folder and the server are there; else the run is marked failed.
bool CanRun(benchmark::State& state, const tmc_test::Server& server) {
  if (!Conn() || spool().path().empty()) {
    state.SkipWithError("no ConnLib or no scratch folder");
    return false;
  }
  if (!server.ok()) {
    state.SkipWithError("test server failed");
    return false;
  }
  return true;
}

// Records and their text bytes per second.
void Rates(benchmark::State& state, int records) {
  state.SetItemsProcessed(int64_t(state.iterations()) * records);
  state.SetBytesProcessed(int64_t(state.iterations()) * TextBytes(records));
}

void BM_NetWrite(benchmark::State& state) {
  tmc_test::Server server;
  if (!CanRun(state, server)) return;
  for (auto _ : state) {
    state.PauseTiming();
    TLogNetOutput* o = nullptr;
    const int handle = OpenNet(state, server, &o);
    if (handle == 0) break;
    const size_t sent = size_t(o->SentOnConnection());
    state.ResumeTiming();
    WriteLines(handle, kLines);
    state.PauseTiming();
    // Spooled or already handed to the connection: none lost on the writer side.
    const int64_t taken = o->Spool()->Count() + (o->SentOnConnection() - int64_t(sent));
    Close(handle);
    if (taken < kLines) {
      state.SkipWithError(("records taken: " + std::to_string(taken) + ", expected " + std::to_string(kLines)).c_str());
      break;
    }
    state.ResumeTiming();
  }
  Rates(state, kLines);
}

void BM_NetDelivered(benchmark::State& state) {
  tmc_test::Server server;
  if (!CanRun(state, server)) return;
  int64_t wire = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TLogNetOutput* o = nullptr;
    const int handle = OpenNet(state, server, &o);
    if (handle == 0) break;
    const size_t first = server.Count();
    const size_t want = first + size_t(kDelivered);
    state.ResumeTiming();
    WriteLines(handle, kDelivered);
    const bool all = tmc_test::pump_until([&] { return server.Count() >= want; }, 30000);
    state.PauseTiming();
    const int got = all ? Delivered(server, first, &wire) : 0;
    Close(handle);
    if (got != kDelivered) {
      state.SkipWithError(
          ("records at the server: " + std::to_string(got) + ", expected " + std::to_string(kDelivered)).c_str());
      break;
    }
    state.ResumeTiming();
  }
  Rates(state, kDelivered);
  state.counters["wire_bytes_per_second"] = benchmark::Counter(double(wire), benchmark::Counter::kIsRate);
}

void BM_FileWrite(benchmark::State& state) {
  if (files().path().empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    TKVList* section = kvlist_new();
    kvlist_add_string(section, "verbose", "all");
    kvlist_add_string(section, "all", (files().path() + "/ep").c_str());
    kvlist_add_string(section, "enable-thread", "no");
    const int handle = Create(section, nullptr);
    if (handle == 0) {
      state.SkipWithError("log_create failed");
      break;
    }
    state.ResumeTiming();
    WriteLines(handle, kLines);
    log_close(handle);
    if (!CheckLines(state, files(), kLines)) break;
  }
  Rates(state, kLines);
}

void BM_SpdlogTcp(benchmark::State& state) {
  tmc_test::Server server;
  if (!server.ok()) {
    state.SkipWithError("test server failed");
    return;
  }
  server.SetRaw(true);  // spdlog sends bare lines
  const int64_t want = TextBytes(kLines) + kLines;  // with a line end each
  auto received = [&] {
    int64_t n = 0;
    for (const std::string& m : server.Messages()) n += int64_t(m.size());
    return n;
  };
  int64_t before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<spdlog::sinks::tcp_sink_mt> sink;
    try {
      sink = std::make_shared<spdlog::sinks::tcp_sink_mt>(spdlog::sinks::tcp_sink_config("127.0.0.1", server.port()));
    } catch (const spdlog::spdlog_ex&) {
    }
    if (!sink) {
      state.SkipWithError("spdlog tcp_sink did not connect");
      break;
    }
    auto logger = std::make_unique<spdlog::logger>("tcp", sink);
    logger->set_pattern("%v");
    state.ResumeTiming();
    for (int i = 0; i < kLines; ++i)
      logger->info(LINE_FMT, kStamp, kModule, kMethod, kUser, kHost, kPort, kCallId, i);
    logger->flush();
    const Clock::time_point start = Clock::now();
    bool all = false;
    while (!(all = received() - before >= want) && Clock::now() - start < std::chrono::seconds(30))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.PauseTiming();
    logger.reset();
    sink.reset();  // closes the connection; the server takes the next one
    const int64_t got = received() - before;
    before += got;
    if (!all || got != want) {
      state.SkipWithError(("bytes at the server: " + std::to_string(got) + ", expected " + std::to_string(want)).c_str());
      break;
    }
    state.ResumeTiming();
  }
  Rates(state, kLines);
}

// One delivered run takes seconds: one iteration a repetition.
void Paced(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_NetWrite)->Apply(Repeated);
BENCHMARK(BM_NetDelivered)->Apply(Paced);
BENCHMARK(BM_FileWrite)->Apply(Repeated);
BENCHMARK(BM_SpdlogTcp)->Apply(Repeated);

}  // namespace
