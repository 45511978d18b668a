// OPTIONS outside dialogs over loopback UDP: sipp sends 20000 at 500 per second to an
// endpoint stack (which answers 200 through its error transaction user), and the same
// client to a sipp UAS that answers 200, in one run. One iteration is the whole sipp
// run; the counters are sipp's response times (ms, its own clock) over every call.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/conn_connection.h"
#include "endpoint/signalling/SIPstackSM.h"
#include "endpoint/signalling/sipconn_glue.h"
#include "testsupport/peer_process.h"

#ifndef SP_BENCH_DIR
// The default is relative, so it works only when the program is started from the folder above
// bench; a build can define another path.
#define SP_BENCH_DIR "bench"
#endif

namespace {

// 20000 calls at 500 per second take 40 seconds, well within the 120 seconds that client_args
// allows sipp. A change to either number has to keep that margin.
const int kCalls = 20000;
const int kRate = 500;

// Binds to port 0, reads back the port the system chose and returns it, or 0 if a step failed. The
// socket is closed before the return, since the caller's own stack or sipp has to bind that
// number.
int free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}

// CPU seconds of this process and of its waited-for children (the sipp processes).
double cpu_seconds(int who) {
  rusage u = {};
  getrusage(who, &u);
  // Whole seconds and microseconds are summed apart: 1.6 s user and 2.7 s system give 3 + 1300000
  // / 1e6 = 4.3.
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The process id in the name keeps runs that overlap out of each other's files.
std::string scratch(const std::string& name) { return "/tmp/sip_options_" + std::to_string(getpid()) + "_" + name; }

// The stack's trace lines would dominate: the common log drops them.
int quiet(void*, int, const char*, va_list) { return 0; }

// Arguments of the client, the same for both benchmarks, so that only the server differs. The
// statistics file gets its full path, but sipp names the response time file itself and puts it in
// its working folder, so the caller must start sipp in rtt_dir for report() to find it.
std::vector<std::string> client_args(int port, const std::string& rtt_dir) {
  return {"sipp", "-sf", std::string(SP_BENCH_DIR) + "/sipp/options.xml", "-t", "u1", "-r", std::to_string(kRate),
          "-m", std::to_string(kCalls), "-nostdin", "-i", "127.0.0.1", "-p", std::to_string(free_udp_port()),
          "-timeout", "120", "-trace_rtt", "-rtt_freq", "1000", "-trace_stat", "-stf", rtt_dir + "/stat.csv",
          "127.0.0.1:" + std::to_string(port)};
}

// sipp's per-call response times (ms) from its rtt file, and its last statistics line.
void report(benchmark::State& state, const std::string& dir, int status) {
  std::vector<double> rtt;
  std::string cmd = "cat " + dir + "/*_rtt.csv 2>/dev/null";
  std::istringstream lines(sp_test::command_output(cmd));
  for (std::string line; std::getline(lines, line);) {
    // The time is the second field: "81234;0.482;1" gives 0.482. Lines with fewer than two
    // semicolons are skipped, and so is a heading, whose second field does not begin with a digit.
    const size_t a = line.find(';');
    const size_t b = a == std::string::npos ? a : line.find(';', a + 1);
    if (b == std::string::npos || !isdigit(static_cast<unsigned char>(line[a + 1]))) continue;
    rtt.push_back(atof(line.substr(a + 1, b - a - 1).c_str()));
  }
  std::sort(rtt.begin(), rtt.end());
  // Picks a value by rank, rounding down, so the list must be sorted first. With 20000 values,
  // 0.99 gives 0.99 * 19999 = 19799.01, hence index 19799. An empty list gives -1, which no real
  // time can be.
  auto at = [&](double q) { return rtt.empty() ? -1.0 : rtt[static_cast<size_t>(q * (rtt.size() - 1))]; };
  double sum = 0;
  for (double v : rtt) sum += v;
  state.counters["sipp_status"] = status;
  state.counters["answered"] = static_cast<double>(rtt.size());
  state.counters["rtt_mean_ms"] = rtt.empty() ? -1 : sum / rtt.size();
  state.counters["rtt_p50_ms"] = at(0.5);
  state.counters["rtt_p90_ms"] = at(0.9);
  state.counters["rtt_p99_ms"] = at(0.99);
  state.counters["rtt_max_ms"] = at(1.0);
  // Failed calls and retransmissions from sipp's own statistics.
  std::ifstream stat(dir + "/stat.csv");
  // The first line holds the column names. Of the rest only the last one that is not empty is
  // kept, because the columns marked (C) are cumulative and it has the totals of the run.
  std::string head, last, line;
  std::getline(stat, head);
  while (std::getline(stat, line))
    if (!line.empty()) last = line;
  // Finds a column by its name in the heading and takes the field at the same position in the last
  // line. A missing file, line or name gives -1, which tells it from a true count of 0.
  auto column = [&](const std::string& name) -> double {
    std::vector<std::string> h, v;
    std::istringstream hs(head), vs(last);
    for (std::string x; std::getline(hs, x, ';');) h.push_back(x);
    for (std::string x; std::getline(vs, x, ';');) v.push_back(x);
    for (size_t i = 0; i < h.size() && i < v.size(); ++i)
      if (h[i] == name) return atof(v[i].c_str());
    return -1;
  };
  state.counters["failed"] = column("FailedCall(C)");
  state.counters["retransmissions"] = column("Retransmissions(C)");
}

void BM_OptionsToEndpointStack(benchmark::State& state) {
  cmn_set_log_callback(nullptr, &quiet);
  CONN_STARTUP_INFO info = {};
  info.provider = CONN_PROVIDER_SELECT;
  ConnLib* lib = nullptr;
  if (ConnStartup(&info, nullptr, &lib) != 0) {
    state.SkipWithError("the connection library does not start");
    return;
  }
  sipconn_local[0].sip_text = "127.0.0.1";
  const int port = free_udp_port();
  {
    // The stack lives in an inner block so that it is destroyed before ConnShutDown and
    // ConnCleanup take the connection library down.
    SIPstackSM stack(port, 0, 0, 4);
    if (stack.Start() != 0) {
      state.SkipWithError("the stack does not start");
    } else {
      for (auto _ : state) {
        const std::string dir = scratch("stack");
        // The folder is emptied first, since report() reads every *_rtt.csv in it and would mix in
        // times from an earlier round.
        sp_test::command_output("rm -rf " + dir + " && mkdir -p " + dir);
        sp_test::PeerOptions o;
        o.limit = 150;
        o.nullInput = true;
        o.folder = dir;
        o.output = dir + "/sipp.log";
        // Both readings are taken before sipp starts, so the differences below belong to this
        // round.
        const double self0 = cpu_seconds(RUSAGE_SELF), children0 = cpu_seconds(RUSAGE_CHILDREN);
        sp_test::PeerProcess sipp(client_args(port, dir), o);
        // The stack runs on this thread, as on the main loop.
        while (!sipp.Ended()) {
          int count = 0;
          ConnPollQueue(0, 0, &count);
          // Waiting here instead of polling without a pause matters for the result: server_cpu_s
          // is the CPU time of this very process, and idle spinning would be charged to the stack.
          conn_wait(nullptr, 5, CONN_MAIN_LOOP_FLAGS);
        }
        state.PauseTiming();
        // The CPU times are read before report() runs, because its sorting would add to this
        // process and its shell command to the children. Children count only once they have been
        // waited for, so sipp must have ended by now.
        state.counters["server_cpu_s"] = cpu_seconds(RUSAGE_SELF) - self0;
        state.counters["client_cpu_s"] = cpu_seconds(RUSAGE_CHILDREN) - children0;
        report(state, dir, sipp.Status());
        state.ResumeTiming();
      }
    }
  }
  ConnShutDown();
  ConnCleanup();
  // Takes the silent callback away again, after the library's shutdown has logged what it had to.
  cmn_set_log_callback(nullptr, nullptr);
}
// One iteration is a whole run of sipp, so the count is fixed at one. Wall time is used since much
// of the work is done in another process.
BENCHMARK(BM_OptionsToEndpointStack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The reference run: client and server are both sipp, started as children, while this process only
// waits for them.
void BM_OptionsToSippUas(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = scratch("uas");
    sp_test::command_output("rm -rf " + dir + " && mkdir -p " + dir);
    const int port = free_udp_port();
    const double children0 = cpu_seconds(RUSAGE_CHILDREN);
    sp_test::PeerOptions server_options;
    server_options.limit = 150;
    server_options.nullInput = true;
    server_options.folder = dir;
    server_options.output = dir + "/uas.log";
    // The server is told to expect the same number of calls as the client makes. The client is
    // started once the port is taken, as its first requests would otherwise find nobody there; a
    // server that ends early also stops that wait.
    sp_test::PeerProcess uas({"sipp", "-sf", std::string(SP_BENCH_DIR) + "/sipp/options_uas.xml", "-t", "u1", "-m",
                              std::to_string(kCalls), "-nostdin", "-i", "127.0.0.1", "-p", std::to_string(port)},
                             server_options);
    while (!sp_test::loopback_port_taken(port, true) && !uas.Ended()) usleep(10000);
    sp_test::PeerOptions o;
    o.limit = 150;
    o.nullInput = true;
    o.folder = dir;
    o.output = dir + "/sipp.log";
    sp_test::PeerProcess sipp(client_args(port, dir), o);
    sipp.Wait(160000);
    state.PauseTiming();
    // Read after the client has ended and before uas.Stop(), while the server is still missing
    // from the children's total. That order is what separates the two.
    const double client = cpu_seconds(RUSAGE_CHILDREN) - children0;
    report(state, dir, sipp.Status());
    uas.Stop();
    state.counters["client_cpu_s"] = client;
    // By now the server has been stopped and is in the total: if the children stood at 9 s before
    // and stand at 14 s now, the client gets 9 and the server 5.
    state.counters["server_cpu_s"] = cpu_seconds(RUSAGE_CHILDREN) - children0 - client;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OptionsToSippUas)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
