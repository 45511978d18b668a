// One main-loop tick over 200 connected loopback TCP connections of which one has 100
// bytes ready: ConnPollQueue (flags 0x790, 5 ms limit) with the library's procedure
// reading and answering them, against libevent's event_base_loop(EVLOOP_ONCE) over the
// same kind of sockets with level-triggered read events. One iteration is one tick plus
// the peer's send and its read of the answer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "ConnLibEntry.h"
#include "ConnStatus.h"
#include "conn_socket.h"

namespace {

const int kConnections = 200;
const int kBytes = 100;

int connect_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit = {2, 0};  // a lost answer ends the run instead of hanging it
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

bool read_exactly(int s, char* buffer, int n) {
  int got = 0;
  while (got < n) {
    ssize_t r = recv(s, buffer + got, static_cast<size_t>(n - got), 0);
    if (r <= 0) return false;
    got += static_cast<int>(r);
  }
  return true;
}

int g_accepted = 0;
int answer_proc(CONN_EVENT* e) {
  if (e->event == 1) ++g_accepted;
  if (e->event == 3 && e->data) ConnWrite(e->handle, e->data, e->size, nullptr);
  return 0;
}

void BM_connlib_poll_queue(benchmark::State& state) {
  CONN_STARTUP_INFO startup = {};
  startup.provider = 1;
  if (ConnStartup(&startup, nullptr, nullptr) != CONN_SUCCESS) {
    state.SkipWithError("start-up failed");
    return;
  }
  CONN_INFO info = {};
  info.protocol = 1;
  CONN_ADDRESS local;
  ConnInitHostPortAddress(&local, "127.0.0.1", 0);
  CONN_HANDLE listener = -1;
  int port = 0;
  ConnCreateServer(&info, &answer_proc, &local, 256, &listener);
  ConnControlGetSockPort(listener, &port);
  g_accepted = 0;
  std::vector<int> peers;
  int count = 0;
  for (int i = 0; i < kConnections; ++i) {
    peers.push_back(connect_to(port));
    ConnPollQueue(0x790, 1, &count);
  }
  for (int i = 0; i < 1000 && g_accepted < kConnections; ++i) ConnPollQueue(0x790, 1, &count);
  char data[kBytes];
  memset(data, 'a', sizeof data);
  char reply[kBytes];
  long ticks = 0;
  for (auto _ : state) {
    send(peers[0], data, sizeof data, 0);
    // The answer is queued by the procedure and written when the socket is writable,
    // so it may take a second tick.
    int got = 0;
    for (int t = 0; t < 100 && got < kBytes; ++t) {
      ConnPollQueue(0x790, 5, &count);
      ++ticks;
      ssize_t r = recv(peers[0], reply + got, static_cast<size_t>(kBytes - got), MSG_DONTWAIT);
      if (r > 0) got += static_cast<int>(r);
    }
    if (got < kBytes && !read_exactly(peers[0], reply + got, kBytes - got)) {
      char why[64];
      snprintf(why, sizeof why, "no answer (%d accepted)", g_accepted);
      state.SkipWithError(why);
      break;
    }
  }
  state.counters["ticks"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kAvgIterations);
  for (int s : peers) close(s);
  ConnShutDown();
  ConnCleanup();
}
BENCHMARK(BM_connlib_poll_queue);

void on_read(evutil_socket_t s, short, void*) {
  char buffer[4096];
  ssize_t n = recv(s, buffer, sizeof buffer, 0);
  if (n > 0) send(s, buffer, static_cast<size_t>(n), 0);
}

void BM_libevent_loop_once(benchmark::State& state) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 256);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  event_base* base = event_base_new();
  std::vector<int> peers;
  std::vector<int> servers;
  std::vector<event*> events;
  for (int i = 0; i < kConnections; ++i) {
    peers.push_back(connect_to(port));
    int s = accept(l, nullptr, nullptr);
    evutil_make_socket_nonblocking(s);
    servers.push_back(s);
    event* ev = event_new(base, s, EV_READ | EV_PERSIST, &on_read, nullptr);
    event_add(ev, nullptr);
    events.push_back(ev);
  }
  char data[kBytes];
  memset(data, 'a', sizeof data);
  char reply[kBytes];
  for (auto _ : state) {
    send(peers[0], data, sizeof data, 0);
    event_base_loop(base, EVLOOP_ONCE);
    if (!read_exactly(peers[0], reply, kBytes)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  for (event* ev : events) event_free(ev);
  event_base_free(base);
  for (int s : peers) close(s);
  for (int s : servers) close(s);
  close(l);
}
BENCHMARK(BM_libevent_loop_once);

}  // namespace
