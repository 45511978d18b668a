// One main-loop tick over 200 connected loopback TCP connections of which one has data:
// ConnPollQueue (flags 0x790, 5 ms limit) through the C entries, on the select provider
// and on the completion-port provider, against libevent's event_base_loop(EVLOOP_ONCE)
// with level-triggered persistent read events and a libuv loop (uv_run UV_RUN_ONCE, the
// answer written with uv_try_write) on sockets made with plain calls. Each iteration
// writes 100 bytes from one client end (a different connection each time); the server
// side reads them and answers 100 bytes, and the client side reads the answer. All
// loops watch the same kind of descriptors: the listener, the 200 accepted ends and the
// 200 client ends. The select provider's TCP sends go out on the socket's next writable
// event, so its round trip takes four ticks (write, serve, write, read); a tick of the
// completion-port queue handles one completion (the answer's write is one, its read
// another); libevent and libuv take two. "per_tick" and "ticks_per_iter" show the cost
// of one tick, the iteration time the cost of one round trip, which is what compares.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <uv.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "loop_bench_support.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/ConnStatus.h"
#include "common2/src/conn/ports/conn_socket.h"

namespace {

const int kConnections = 200;
const int kMessage = 100;
const uint32_t kTickFlags = 0x790;
const int kTickLimitMs = 5;
const int kIterations = 20000;

// The measured part, the same for every loop: each iteration sends one message from the
// next client end (send answers false when it could not) and ticks the loop until the
// answer is back (answered has grown by the message). Reports the ticks as counters and
// marks the run failed when the connections were not made or an answer did not arrive.
template <class Send, class Tick>
void run_round_trips(benchmark::State& state, bool ready, const long& answered, Send send, Tick tick) {
  char message[kMessage];
  memset(message, 0x5a, sizeof message);
  long ticks = 0;
  long turn = 0;
  bool lost = false;
  if (ready) {
    for (auto _ : state) {
      long target = answered + kMessage;
      if (!send(static_cast<size_t>(turn++ % kConnections), message)) {
        lost = true;
        break;
      }
      int spins = 0;
      while (answered < target) {
        tick();
        ++ticks;
        if (++spins > 1000) {
          lost = true;
          break;
        }
      }
      if (lost) break;
    }
  }
  if (!ready) state.SkipWithError("the connections were not made");
  if (lost) state.SkipWithError("an answer did not arrive");
  state.counters["ticks"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
  state.counters["per_tick"] =
      benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["ticks_per_iter"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kAvgIterations);
}

// A client socket connected to the listener and its accepted end; as the library's TCP
// ports do, small writes go out at once. False (nothing left open) on failure.
bool connected_pair(int listener, const sockaddr_in& a, int* client, int* server) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (c < 0) return false;
  if (connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    return false;
  }
  int s = accept(listener, nullptr, nullptr);
  if (s < 0) {
    close(c);
    return false;
  }
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *client = c;
  *server = s;
  return true;
}

// kConnections connected pairs on the listener (none without one); false when one could
// not be made, the pairs made before it in the vectors.
bool connected_pairs(int listener, const sockaddr_in& a, std::vector<int>* clients, std::vector<int>* accepted) {
  if (listener < 0) return false;
  for (int i = 0; i < kConnections; ++i) {
    int c = -1;
    int s = -1;
    if (!connected_pair(listener, a, &c, &s)) return false;
    clients->push_back(c);
    accepted->push_back(s);
  }
  return true;
}

// What the procedures of the library side saw.
struct LibSide {
  std::vector<CONN_HANDLE> accepted;
  int connected = 0;
  long answered = 0;  // bytes that reached the client procedure
  long served = 0;    // bytes that reached the server procedure
};
LibSide g_lib;

int server_proc(CONN_EVENT* e) {
  if (e->event == 1) g_lib.accepted.push_back(e->handle);
  if (e->event == 3 && e->data && e->size > 0) {
    g_lib.served += e->size;
    ConnWrite(e->handle, e->data, e->size, nullptr);
  }
  return 0;
}

int client_proc(CONN_EVENT* e) {
  if (e->event == 2) ++g_lib.connected;
  if (e->event == 3 && e->data && e->size > 0) g_lib.answered += e->size;
  return 0;
}

// The library on the provider given as the benchmark's argument.
void BM_connlib_poll_queue_tick(benchmark::State& state) {
  g_lib = LibSide();
  CONN_STARTUP_INFO startup = {};
  startup.flags = CONN_MODEL_MULTI;
  startup.provider = static_cast<int32_t>(state.range(0));
  state.SetLabel(startup.provider == CONN_PROVIDER_QUEUE ? "iocp" : "select");
  ConnLib* lib = nullptr;
  if (ConnStartup(&startup, nullptr, &lib) != CONN_SUCCESS) {
    state.SkipWithError("ConnStartup failed");
    return;
  }
  CONN_INFO info = {};
  info.protocol = conn_protocol_kind("tcp");
  CONN_ADDRESS local;
  ConnInitHostPortAddress(&local, "127.0.0.1", 0);
  CONN_HANDLE listener = -1;
  int port = 0;
  std::vector<CONN_HANDLE> clients;
  bool ready = ConnCreateServer(&info, &server_proc, &local, 256, &listener) == CONN_SUCCESS &&
               ConnControlGetSockPort(listener, &port) == 0 && port > 0;
  CONN_ADDRESS remote;
  ConnInitHostPortAddress(&remote, "127.0.0.1", port);
  for (int i = 0; ready && i < kConnections; ++i) {
    CONN_INFO cinfo = {};
    cinfo.protocol = conn_protocol_kind("tcp");
    cinfo.flags = CONN_FLAG_ASYNC;
    CONN_HANDLE h = -1;
    if (ConnConnectEx(&cinfo, &client_proc, &remote, nullptr, &h) != CONN_SUCCESS) ready = false;
    clients.push_back(h);
  }
  int count = 0;
  for (int i = 0; ready && i < 2000; ++i) {
    if (static_cast<int>(g_lib.accepted.size()) == kConnections && g_lib.connected == kConnections) break;
    ConnPollQueue(0x80, 10, &count);
  }
  ready = ready && static_cast<int>(g_lib.accepted.size()) == kConnections && g_lib.connected == kConnections;

  run_round_trips(
      state, ready, g_lib.answered,
      [&](size_t i, const char* message) {
        ConnWrite(clients[i], message, kMessage, nullptr);
        return true;
      },
      [&] { ConnPollQueue(kTickFlags, kTickLimitMs, &count); });

  for (CONN_HANDLE h : clients)
    if (h > 0) ConnClose(h, 0);
  for (CONN_HANDLE h : g_lib.accepted) ConnClose(h, 0);
  if (listener > 0) ConnClose(listener, 0);
  for (int i = 0; i < 5; ++i) ConnPollQueue(0x80, 1, &count);
  ConnShutDown();
  ConnCleanup();
}
BENCHMARK(BM_connlib_poll_queue_tick)
    ->Arg(CONN_PROVIDER_SELECT)
    ->Arg(CONN_PROVIDER_QUEUE)
    ->Iterations(kIterations)
    ->UseRealTime();

// The libevent side: the same descriptors, made with plain socket calls.
struct EvSide {
  long answered = 0;
  long served = 0;
};
EvSide g_ev;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void ev_server_read(evutil_socket_t fd, short, void*) {
  char buffer[4096];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return;
  g_ev.served += n;
  ssize_t sent = send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
  (void)sent;
}

void ev_client_read(evutil_socket_t fd, short, void*) {
  char buffer[4096];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n > 0) g_ev.answered += n;
}

// The listener is watched as the library watches its own; nothing connects meanwhile.
void ev_accept(evutil_socket_t fd, short, void*) {
  int s = accept(fd, nullptr, nullptr);
  if (s >= 0) close(s);
}

void BM_libevent_loop_once_tick(benchmark::State& state) {
  g_ev = EvSide();
  std::vector<event*> events;
  sockaddr_in a;
  int listener = loopback_listener(&a);
  std::vector<int> clients;
  std::vector<int> accepted;
  bool ready = connected_pairs(listener, a, &clients, &accepted);
  for (int c : clients) set_nonblocking(c);
  for (int s : accepted) set_nonblocking(s);
  event_base* base = ready ? event_base_new() : nullptr;
  if (base) {
    set_nonblocking(listener);
    events.push_back(event_new(base, listener, EV_READ | EV_PERSIST, ev_accept, nullptr));
    for (int s : accepted) events.push_back(event_new(base, s, EV_READ | EV_PERSIST, ev_server_read, nullptr));
    for (int c : clients) events.push_back(event_new(base, c, EV_READ | EV_PERSIST, ev_client_read, nullptr));
    for (event* e : events)
      if (!e || event_add(e, nullptr) != 0) ready = false;
  }
  ready = ready && base;

  if (ready) state.SetLabel(event_base_get_method(base));
  run_round_trips(
      state, ready, g_ev.answered,
      [&](size_t i, const char* message) { return send(clients[i], message, kMessage, MSG_NOSIGNAL) == kMessage; },
      [&] { event_base_loop(base, EVLOOP_ONCE); });

  for (event* e : events)
    if (e) event_free(e);
  if (base) event_base_free(base);
  if (listener >= 0) close(listener);
  for (int c : clients) close(c);
  for (int s : accepted) close(s);
}
BENCHMARK(BM_libevent_loop_once_tick)->Iterations(kIterations)->UseRealTime();

// The libuv side: the same kind of descriptors, opened as libuv TCP handles.
struct UvStream {
  uv_tcp_t handle;
  bool server = false;
  char buffer[4096];
};
long g_uv_answered = 0;

void uv_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  UvStream* s = static_cast<UvStream*>(h->data);
  *buf = uv_buf_init(s->buffer, sizeof s->buffer);
}

void uv_read(uv_stream_t* h, ssize_t n, const uv_buf_t* buf) {
  if (n <= 0) return;
  UvStream* s = static_cast<UvStream*>(h->data);
  if (!s->server) {
    g_uv_answered += n;
    return;
  }
  uv_buf_t back = uv_buf_init(buf->base, static_cast<unsigned>(n));
  uv_try_write(h, &back, 1);
}

void BM_libuv_run_once_tick(benchmark::State& state) {
  g_uv_answered = 0;
  uv_loop_t loop;
  uv_loop_init(&loop);
  sockaddr_in a;
  int listener = loopback_listener(&a);
  std::vector<int> clients;
  std::vector<int> accepted;
  bool ready = connected_pairs(listener, a, &clients, &accepted);
  // Without all of them nothing is handed to libuv.
  if (!ready) {
    for (int c : clients) close(c);
    for (int s : accepted) close(s);
  }
  std::vector<UvStream*> streams;
  for (size_t i = 0; ready && i < clients.size(); ++i) {
    for (int fd : {accepted[i], clients[i]}) {
      UvStream* stream = new UvStream();
      stream->server = fd == accepted[i];
      uv_tcp_init(&loop, &stream->handle);
      stream->handle.data = stream;
      if (uv_tcp_open(&stream->handle, fd) != 0 ||
          uv_read_start(reinterpret_cast<uv_stream_t*>(&stream->handle), uv_alloc, uv_read) != 0)
        ready = false;
      streams.push_back(stream);
    }
  }
  if (ready) state.SetLabel(uv_backend_fd(&loop) >= 0 ? "epoll" : "?");
  run_round_trips(
      state, ready, g_uv_answered,
      [&](size_t i, const char* message) { return send(clients[i], message, kMessage, MSG_NOSIGNAL) == kMessage; },
      [&] { uv_run(&loop, UV_RUN_ONCE); });
  for (UvStream* s : streams) uv_close(reinterpret_cast<uv_handle_t*>(&s->handle), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  for (UvStream* s : streams) delete s;
  if (listener >= 0) close(listener);
}
BENCHMARK(BM_libuv_run_once_tick)->Iterations(kIterations)->UseRealTime();

}  // namespace
