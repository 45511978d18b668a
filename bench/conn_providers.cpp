// The connection library's queues under two loads over loopback TCP, one client
// connection and its accepted end in one instance: 20000 request-response round trips of
// 100 bytes (the accepted end echoes), and one 100 MB one-way transfer (written in 1 MB
// steps, each step pumped until the accepted end has read it). Each load runs on the
// select, async-select and completion-port queues, and on the select queue through a
// dante-server SOCKS5 proxy on loopback (started here under timeout, skipped without
// danted). libevent (epoll, level-triggered persistent events) and libuv run the same two
// loads on a plain socket pair as the peers. "median_us" is the median round trip,
// "MB_per_s" the transfer's throughput. The library is ticked as the endpoint ticks it
// (ConnPollQueue, flags 0x790, 5 ms), but the async-select queue with a limit of 0: its
// wait pumps messages until the limit has passed, and with 0 it handles one message.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loop_bench_support.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/ConnStatus.h"
#include "common2/src/conn/ports/conn_socket.h"

namespace {

const int kMessage = 100;
// Also the iteration count of the round-trip benchmarks: one iteration is one round trip, and the
// sample vectors reserve exactly this many.
const int kRoundTrips = 20000;
// Must stay a multiple of kStep. The loops send whole steps, here 100 of them, while the
// throughput is worked out from this constant.
const long kTransfer = 100L * 1024 * 1024;
const long kStep = 1024 * 1024;
const uint32_t kTickFlags = 0x790;
const int kTickLimitMs = 5;
// Set by lib_start for each provider and read by the measuring loops.
int g_tick_limit = kTickLimitMs;

using Clock = std::chrono::steady_clock;

// Reorders the samples in place, only as far as needed to put the middle one in position; of 20000
// samples that is index 10000. Gives 0 when there are none.
double median_us(std::vector<double>* samples) {
  if (samples->empty()) return 0;
  std::nth_element(samples->begin(), samples->begin() + static_cast<long>(samples->size() / 2), samples->end());
  return (*samples)[samples->size() / 2];
}

// ---- the connection library -----------------------------------------------------------

struct LibSide {
  // Filled in by server_proc when the connection is accepted; the code takes a value above 0 as a
  // usable handle.
  CONN_HANDLE accepted = -1;
  bool connected = false;
  bool echo = true;
  // Bytes received by the client, and in served by the accepted end. TCP may deliver one message
  // in several pieces, so the loops wait for byte totals and not for a number of events.
  long answered = 0;
  long served = 0;
};
// Shared by the two callbacks and the measuring loops, which allows for only one connection at a
// time.
LibSide g_lib;

// Event 1 brings the accepted connection and event 3 received data. Echoing from inside the
// callback means the measuring loop only has to keep polling for the answer to come back.
int server_proc(CONN_EVENT* e) {
  if (e->event == 1) g_lib.accepted = e->handle;
  if (e->event == 3 && e->data && e->size > 0) {
    g_lib.served += e->size;
    if (g_lib.echo) ConnWrite(e->handle, e->data, e->size, nullptr);
  }
  return 0;
}

// Event 2 reports that the asynchronous connect has finished; lib_start waits for it.
int client_proc(CONN_EVENT* e) {
  if (e->event == 2) g_lib.connected = true;
  if (e->event == 3 && e->data && e->size > 0) g_lib.answered += e->size;
  return 0;
}

// dante on a loopback port for the proxied runs; the port, or 0 when it cannot run.
int start_dante() {
  // Kept across calls, so the second proxied benchmark reuses the running dante. It stays 0 after
  // a failure, and the next call tries again.
  static int port = 0;
  if (port) return port;
  sockaddr_in a;
  // A short-lived listener finds a free port, and is closed so that dante can bind the same one.
  int probe = loopback_listener(&a);
  if (probe < 0) return 0;
  int p = ntohs(a.sin_port);
  close(probe);
  std::string dir = "/tmp/conn_providers_bench";
  if (system(("mkdir -p " + dir).c_str()) != 0) return 0;
  std::ofstream f(dir + "/danted.conf");
  f << "logoutput: " << dir << "/danted.log\n"
    << "internal: 127.0.0.1 port = " << p << "\n"
    << "external: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
    << "user.privileged: root\nuser.unprivileged: nobody\n"
    << "client pass {\n  from: 127.0.0.1/32 to: 127.0.0.1/32\n}\n"
    << "socks pass {\n  from: 127.0.0.1/32 to: 127.0.0.1/32\n  command: connect\n}\n";
  // Closed before the command runs, so that danted reads a complete file.
  f.close();
  // $! is the process id of timeout, which passes a SIGTERM on to danted. The 600 s limit ends the
  // proxy even if stop_dante never runs.
  std::string command = "timeout 600 danted -f " + dir + "/danted.conf >/dev/null 2>&1 & echo $! > " + dir + "/pid";
  // The status is that of the final echo, since danted runs in the background; whether it really
  // came up shows only in the loop below.
  if (system(command.c_str()) != 0) return 0;
  // Up to 100 attempts with 50 ms between them, so about 5 s. Each attempt takes a new socket
  // rather than reusing one whose connect has failed.
  for (int i = 0; i < 100; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = a;
    bool up = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(s);
    if (up) {
      port = p;
      return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

void stop_dante() {
  std::ifstream f("/tmp/conn_providers_bench/pid");
  long pid = 0;
  // The test for a positive number matters: kill with 0 or a negative number can signal a whole
  // process group.
  if (f >> pid && pid > 0) kill(static_cast<pid_t>(pid), SIGTERM);
}

const char* label_of(int provider, bool proxied) {
  if (proxied) return "select+dante";
  return provider == CONN_PROVIDER_ASYNCSELECT ? "asyncselect" : provider == CONN_PROVIDER_QUEUE ? "iocp" : "select";
}

// Also cleans up after a start that got only part of the way: handles still at -1 are skipped.
void lib_stop(CONN_HANDLE listener, CONN_HANDLE client) {
  int count = 0;
  if (client > 0) ConnClose(client, 0);
  if (g_lib.accepted > 0) ConnClose(g_lib.accepted, 0);
  if (listener > 0) ConnClose(listener, 0);
  // A few polls let the library work on the closes before it is shut down.
  for (int i = 0; i < 5; ++i) ConnPollQueue(0x80, 1, &count);
  ConnShutDown();
  ConnCleanup();
  // Otherwise the setting would carry over into whatever runs next in this process.
  unsetenv("KCTI_CONN_USE_PROXY");
}

// An instance on the provider with one connection to its own listener; false (all of it
// ended again) on failure.
bool lib_start(benchmark::State& state, int provider, bool proxied, CONN_HANDLE* listener, CONN_HANDLE* client) {
  // Needed for each run: a handle and a connected flag left from the previous one would end the
  // wait for the connection at once.
  g_lib = LibSide();
  state.SetLabel(label_of(provider, proxied));
  g_tick_limit = provider == CONN_PROVIDER_ASYNCSELECT ? 0 : kTickLimitMs;
  if (proxied) {
    int port = start_dante();
    if (!port) {
      state.SkipWithError("danted does not run here");
      return false;
    }
    std::string setting = "address=127.0.0.1;port=" + std::to_string(port);
    setenv("KCTI_CONN_USE_PROXY", setting.c_str(), 1);
  } else {
    // A value inherited from the environment would otherwise apply to the direct runs too.
    unsetenv("KCTI_CONN_USE_PROXY");
  }
  CONN_STARTUP_INFO startup = {};
  startup.flags = CONN_MODEL_MULTI;
  startup.provider = provider;
  ConnLib* lib = nullptr;
  // No instance exists on this path, so only the environment is restored and lib_stop is not
  // called.
  if (ConnStartup(&startup, nullptr, &lib) != CONN_SUCCESS) {
    state.SkipWithError("ConnStartup failed");
    unsetenv("KCTI_CONN_USE_PROXY");
    return false;
  }
  CONN_INFO info = {};
  info.protocol = conn_protocol_kind("tcp");
  CONN_ADDRESS local;
  // Port 0 lets the system choose; the port chosen is read back below and becomes the client's
  // target.
  ConnInitHostPortAddress(&local, "127.0.0.1", 0);
  int port = 0;
  bool ready = ConnCreateServer(&info, &server_proc, &local, 16, listener) == CONN_SUCCESS &&
               ConnControlGetSockPort(*listener, &port) == 0 && port > 0;
  CONN_ADDRESS remote;
  ConnInitHostPortAddress(&remote, "127.0.0.1", port);
  CONN_INFO cinfo = {};
  cinfo.protocol = conn_protocol_kind("tcp");
  // The connect is completed by the polling below, which serves both ends from this one thread.
  cinfo.flags = CONN_FLAG_ASYNC;
  ready = ready && ConnConnectEx(&cinfo, &client_proc, &remote, nullptr, client) == CONN_SUCCESS;
  int count = 0;
  // The two ends report separately, so both the client's event and the accepted handle are
  // awaited, for at most 2000 polls.
  for (int i = 0; ready && i < 2000 && !(g_lib.connected && g_lib.accepted > 0); ++i) ConnPollQueue(0x80, 10, &count);
  ready = ready && g_lib.connected && g_lib.accepted > 0;
  if (!ready) {
    state.SkipWithError("the connection was not made");
    // Relies on the callers having set both handles to -1, as either may not have been assigned
    // yet.
    lib_stop(*listener, *client);
  }
  return ready;
}

void BM_connlib_round_trip(benchmark::State& state) {
  int provider = static_cast<int>(state.range(0));
  bool proxied = state.range(1) != 0;
  CONN_HANDLE listener = -1, client = -1;
  if (!lib_start(state, provider, proxied, &listener, &client)) return;
  char message[kMessage];
  memset(message, 0x5a, sizeof message);
  std::vector<double> samples;
  samples.reserve(kRoundTrips);
  int count = 0;
  bool lost = false;
  for (auto _ : state) {
    // Relative to the running total: after three round trips answered is 300 and the fourth waits
    // for 400.
    long target = g_lib.answered + kMessage;
    auto start = Clock::now();
    ConnWrite(client, message, kMessage, nullptr);
    // The polls drive both directions, first the message to the accepted end and then its echo.
    // The spin count starts again for each message, and more than 2000 spins count as a lost
    // answer.
    for (int spins = 0; g_lib.answered < target; ++spins) {
      if (spins > 2000) {
        lost = true;
        break;
      }
      ConnPollQueue(kTickFlags, g_tick_limit, &count);
    }
    // Leaves before the sample is stored, so an abandoned trip does not enter the median.
    if (lost) break;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (lost) state.SkipWithError("an answer did not arrive");
  state.counters["median_us"] = median_us(&samples);
  lib_stop(listener, client);
}

void BM_connlib_transfer(benchmark::State& state) {
  int provider = static_cast<int>(state.range(0));
  bool proxied = state.range(1) != 0;
  CONN_HANDLE listener = -1, client = -1;
  if (!lib_start(state, provider, proxied, &listener, &client)) return;
  // Has to come after lib_start, which resets g_lib with echo on. With the echo left on, the whole
  // transfer would be sent back as well.
  g_lib.echo = false;
  std::vector<char> block(static_cast<size_t>(kStep), 'x');
  int count = 0;
  bool lost = false;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    long base = g_lib.served;
    for (long sent = 0; sent < kTransfer && !lost; sent += kStep) {
      ConnWrite(client, block.data(), static_cast<int>(kStep), nullptr);
      // The 20 s apply to each step and not to the whole transfer.
      auto until = Clock::now() + std::chrono::seconds(20);
      // The third step, with sent at 2 MB, waits until 3 MB have been read, so no more than one
      // step is ever outstanding.
      while (g_lib.served - base < sent + kStep) {
        if (Clock::now() > until) {
          lost = true;
          break;
        }
        ConnPollQueue(kTickFlags, g_tick_limit, &count);
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (lost) state.SkipWithError("the transfer stalled");
  // The transfer is 100 MB, so 0.5 s gives 200.
  state.counters["MB_per_s"] = seconds > 0 ? static_cast<double>(kTransfer) / (1024.0 * 1024.0) / seconds : 0;
  lib_stop(listener, client);
}

// ---- the peers ------------------------------------------------------------------------

// A connected loopback pair, both ends non-blocking with TCP_NODELAY.
bool plain_pair(int* client, int* server) {
  sockaddr_in a;
  int listener = loopback_listener(&a);
  if (listener < 0) return false;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the handshake from the listener's backlog, so a blocking connect can
  // return before accept is called and one thread can make both ends.
  bool ok = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  int s = ok ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  if (s < 0) {
    close(c);
    return false;
  }
  int one = 1;
  for (int fd : {c, s}) {
    // Without TCP_NODELAY, small messages could be held back to be merged. Non-blocking mode lets
    // the read loops below stop at an empty socket, and lets a large send take just what fits.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  *client = c;
  *server = s;
  return true;
}

// The loads over a plain pair and a loop that watches the server end (echo or count)
// and the client end (count). tick() runs the loop once; the writes of the client side
// are plain sends, as the peers' users would make them.
struct PlainSide {
  int client = -1;
  int server = -1;
  bool echo = true;
  long answered = 0;
  long served = 0;
};
// Reset at the start of each libevent and libuv run, which also turns the echo back on after a
// transfer.
PlainSide g_plain;

void serve_readable() {
  char b[65536];
  ssize_t n;
  // Reads until the socket is empty, where recv returns -1, or until the other end has closed,
  // where it returns 0.
  while ((n = recv(g_plain.server, b, sizeof b, 0)) > 0) {
    g_plain.served += n;
    if (g_plain.echo) (void)!send(g_plain.server, b, static_cast<size_t>(n), MSG_NOSIGNAL);
  }
}
void client_readable() {
  char b[65536];
  ssize_t n;
  while ((n = recv(g_plain.client, b, sizeof b, 0)) > 0) g_plain.answered += n;
}

// The loop is passed as a template parameter, so calling it adds no type-erased call to the
// measured time. tick must not block: it is called over and over until the answer is in.
template <class Tick>
void plain_round_trips(benchmark::State& state, Tick tick) {
  char message[kMessage];
  memset(message, 0x5a, sizeof message);
  std::vector<double> samples;
  samples.reserve(kRoundTrips);
  for (auto _ : state) {
    long target = g_plain.answered + kMessage;
    auto start = Clock::now();
    (void)!send(g_plain.client, message, kMessage, MSG_NOSIGNAL);
    while (g_plain.answered < target) tick();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["median_us"] = median_us(&samples);
}

template <class Tick>
void plain_transfer(benchmark::State& state, Tick tick) {
  g_plain.echo = false;
  std::vector<char> block(static_cast<size_t>(kStep), 'x');
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    long base = g_plain.served;
    for (long sent = 0; sent < kTransfer; sent += kStep) {
      // Counts how much of this step the kernel has accepted. If a send takes 400000 of the
      // 1048576 bytes, the next one continues at 400000.
      long off = 0;
      // Sending and reading take turns because one thread serves both ends: the socket buffers may
      // not hold a whole step, and space is freed only when tick lets the server end read.
      while (off < kStep || g_plain.served - base < sent + kStep) {
        if (off < kStep) {
          ssize_t n = send(g_plain.client, block.data() + off, static_cast<size_t>(kStep - off), MSG_NOSIGNAL);
          if (n > 0) off += n;
        }
        tick();
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["MB_per_s"] = seconds > 0 ? static_cast<double>(kTransfer) / (1024.0 * 1024.0) / seconds : 0;
}

void ev_server(evutil_socket_t, short, void*) { serve_readable(); }
void ev_client(evutil_socket_t, short, void*) { client_readable(); }

void BM_libevent(benchmark::State& state) {
  g_plain = PlainSide();
  state.SetLabel("libevent");
  if (!plain_pair(&g_plain.client, &g_plain.server)) {
    state.SkipWithError("no pair");
    return;
  }
  event_config* config = event_config_new();
  // With select and poll excluded, libevent settles on epoll under Linux.
  event_config_avoid_method(config, "select");
  event_config_avoid_method(config, "poll");
  event_base* base = event_base_new_with_config(config);
  event_config_free(config);
  // EV_PERSIST keeps the event registered after it has fired; without it only the first arrival
  // would be reported.
  event* s = event_new(base, g_plain.server, EV_READ | EV_PERSIST, ev_server, nullptr);
  event* c = event_new(base, g_plain.client, EV_READ | EV_PERSIST, ev_client, nullptr);
  event_add(s, nullptr);
  event_add(c, nullptr);
  auto tick = [&] { event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK); };
  // Argument 0 selects the round trips and 1 the transfer, matching the registrations at the end.
  if (state.range(0) == 0)
    plain_round_trips(state, tick);
  else
    plain_transfer(state, tick);
  // The events go before their base, and the sockets are closed only when nothing watches them any
  // more.
  event_free(s);
  event_free(c);
  event_base_free(base);
  close(g_plain.client);
  close(g_plain.server);
}

void uv_server(uv_poll_t*, int, int) { serve_readable(); }
void uv_client(uv_poll_t*, int, int) { client_readable(); }

void BM_libuv(benchmark::State& state) {
  g_plain = PlainSide();
  state.SetLabel("libuv");
  if (!plain_pair(&g_plain.client, &g_plain.server)) {
    state.SkipWithError("no pair");
    return;
  }
  uv_loop_t loop;
  uv_loop_init(&loop);
  uv_poll_t s, c;
  uv_poll_init(&loop, &s, g_plain.server);
  uv_poll_init(&loop, &c, g_plain.client);
  uv_poll_start(&s, UV_READABLE, uv_server);
  uv_poll_start(&c, UV_READABLE, uv_client);
  // Handles what is ready and returns without waiting, like the libevent tick.
  auto tick = [&] { uv_run(&loop, UV_RUN_NOWAIT); };
  if (state.range(0) == 0)
    plain_round_trips(state, tick);
  else
    plain_transfer(state, tick);
  uv_poll_stop(&s);
  uv_poll_stop(&c);
  // uv_close only requests the close. The handles live on this stack frame, so the loop has to run
  // once more to finish with them before the function returns, and uv_loop_close would report a
  // busy loop if they were still open.
  uv_close(reinterpret_cast<uv_handle_t*>(&s), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&c), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  close(g_plain.client);
  close(g_plain.server);
}

void providers(benchmark::internal::Benchmark* b) {
  // The first value is the provider and the second whether the run goes through dante, read back
  // as range(0) and range(1).
  b->Args({CONN_PROVIDER_SELECT, 0})->Args({CONN_PROVIDER_ASYNCSELECT, 0})->Args({CONN_PROVIDER_QUEUE, 0})->Args({CONN_PROVIDER_SELECT, 1});
}

// Real time is reported because a poll that waits uses hardly any processor time.
BENCHMARK(BM_connlib_round_trip)->Apply(providers)->Iterations(kRoundTrips)->UseRealTime();
BENCHMARK(BM_connlib_transfer)->Apply(providers)->Iterations(1)->UseRealTime();
BENCHMARK(BM_libevent)->Arg(0)->Iterations(kRoundTrips)->UseRealTime();
BENCHMARK(BM_libevent)->Arg(1)->Iterations(1)->UseRealTime();
BENCHMARK(BM_libuv)->Arg(0)->Iterations(kRoundTrips)->UseRealTime();
BENCHMARK(BM_libuv)->Arg(1)->Iterations(1)->UseRealTime();

// dante goes when the program ends.
struct DanteStopper {
  // Runs when static objects are destroyed, after the benchmarks have finished, so dante stays up
  // for both proxied runs.
  ~DanteStopper() { stop_dante(); }
} g_dante_stopper;

}  // namespace
