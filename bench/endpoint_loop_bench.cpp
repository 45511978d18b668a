// The loads of poll_bench and udp_bench served by the endpoint's own main loop: the
// endpoint core started from a configuration (the provider it takes by default, its
// main-loop thread ticking as it does in the program), against a libevent loop on epoll
// and a libuv loop, each on a thread of its own. The benchmark's thread is the client:
// plain blocking sockets, one round trip or echo per iteration, so an iteration is the
// time the serving loop takes to wake, read and answer.
//
// TCP: a listener and 200 accepted connections on the serving loop (on the endpoint,
// ConnLib ports made on its running instance from the loop thread with ks_mlc_call); each
// iteration writes 100 bytes on the next client socket and reads the 100 bytes answered.
// UDP: 202 sockets on the serving loop (on the endpoint, 101 RTP legs with their RTP and
// RTCP sockets, one of which echoes from OnRTP through SendRTP); each iteration sends a
// 160-byte RTP packet to the echoing socket and reads it back.
//
// Run pinned to two cores: taskset -c 2,3 build/rel/bench/endpoint_loop_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loop_bench_support.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/ConnStatus.h"
#include "common2/src/conn/api/conn_connection.h"
#include "common2/src/conn/ports/conn_socket.h"
#include "core/KSeptMLC.h"
#include "core/KsEndpointCore.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/KsXML.h"
#include "media/KSeptVideoEngine.h"
#include "media/KSeptVoiceEngine.h"
#include "media/RTPconn.h"
#include "signalling/sipconn_glue.h"

namespace {

const int kConnections = 200;
const int kMessage = 100;
const int kLegs = 101;  // 202 sockets, one pair echoing
const int kUdpSockets = 2 * kLegs;
const int kPacket = 160;
const int kIterations = 20000;

// ---- the client side, the same for every serving loop -------------------------------

// With two or more cores allowed, the serving loop's thread keeps the first and the
// client the second, so that every loop pays the same cross-core wake-up.
int g_serve_cpu = -1;
int g_client_cpu = -1;

void pick_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (g_serve_cpu < 0) {
      g_serve_cpu = cpu;
    } else {
      g_client_cpu = cpu;
      break;
    }
  }
}

// The CPU time of the serving thread (its clock found before the measured part): the
// loop's own cost per iteration, steadier than the wall time, which the cross-core
// wake-ups dominate.
struct ServeClock {
  clockid_t id = 0;
  bool valid = false;
  timespec start = {};
  void Of(pthread_t thread) { valid = pthread_getcpuclockid(thread, &id) == 0; }
  void Start() {
    if (valid) clock_gettime(id, &start);
  }
  void Report(benchmark::State& state) {
    timespec end = {};
    if (!valid || clock_gettime(id, &end) != 0 || state.iterations() == 0) return;
    const double ns = (end.tv_sec - start.tv_sec) * 1e9 + (end.tv_nsec - start.tv_nsec);
    state.counters["serve_cpu_ns"] = ns / static_cast<double>(state.iterations());
  }
};

void pin_this_thread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

void no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Blocking client sockets connected to port on loopback; false when one could not be made.
bool connect_clients(int port, std::vector<int>* clients) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  for (int i = 0; i < kConnections; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0) return false;
    clients->push_back(c);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    no_delay(c);
    timeval limit = {2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  return true;
}

void tcp_round_trips(benchmark::State& state, bool ready, const std::vector<int>& clients, ServeClock* clock) {
  if (!ready) {
    state.SkipWithError("the connections were not made");
    return;
  }
  char message[kMessage];
  memset(message, 0x5a, sizeof message);
  char answer[kMessage];
  size_t turn = 0;
  clock->Start();
  for (auto _ : state) {
    const int c = clients[turn++ % clients.size()];
    if (send(c, message, kMessage, MSG_NOSIGNAL) != kMessage) {
      state.SkipWithError("send failed");
      break;
    }
    int got = 0;
    while (got < kMessage) {
      const ssize_t n = recv(c, answer + got, static_cast<size_t>(kMessage - got), 0);
      if (n <= 0) break;
      got += static_cast<int>(n);
    }
    if (got < kMessage) {
      state.SkipWithError("an answer did not arrive");
      break;
    }
  }
  clock->Report(state);
}

// A bound UDP socket on loopback; its port in *port (when given).
int udp_bound(int* port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  if (port) *port = ntohs(a.sin_port);
  return s;
}

// A blocking UDP socket on loopback (2 s receive limit); its port in *port.
int udp_client(int* port) {
  const int s = udp_bound(port);
  timeval limit = {2, 0};
  if (s >= 0) setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

void udp_echoes(benchmark::State& state, bool ready, int client, int port, ServeClock* clock) {
  if (!ready || client < 0) {
    state.SkipWithError("the sockets were not made");
    return;
  }
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  uint8_t packet[kPacket];
  memset(packet, 0x55, sizeof packet);
  packet[0] = 0x80;
  uint8_t answer[2048];
  uint16_t sequence = 0;
  clock->Start();
  for (auto _ : state) {
    ++sequence;
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
    if (sendto(client, packet, kPacket, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != kPacket) {
      state.SkipWithError("send failed");
      break;
    }
    if (recv(client, answer, sizeof answer, 0) != kPacket) {
      state.SkipWithError("an echo did not arrive");
      break;
    }
  }
  clock->Report(state);
}

// ---- the endpoint ---------------------------------------------------------------------

class BenchEndpoint : public KsEndpointCore {};

BenchEndpoint* g_endpoint = nullptr;
ServeClock g_endpoint_clock;

// The endpoint core from a configuration with the null media engines, its main loop
// started; false when it did not start.
bool start_endpoint() {
  ksept_voice_use_real_engine(false);
  ksept_video_use_real_engine(false);
  g_endpoint = new BenchEndpoint();
  KsEndpointCore::SetInstance(g_endpoint);
  const std::string document = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"") +
                               KS_XML_NAMESPACE +
                               "\">\n<Container name=\"Basic\"></Container>\n"
                               "<Container name=\"Korvane\"><settings>\n"
                               "<domain name=\"policy\"><section name=\"endpoint\">"
                               "<setting name=\"public_address\" value=\"127.0.0.1\"/></section></domain>\n"
                               "<domain name=\"system\"><section name=\"diagnostics\">"
                               "<setting name=\"log_level\" value=\"1\"/>"
                               "<setting name=\"log_file\" value=\"/tmp/endpoint_loop_bench.log\"/>"
                               "</section></domain>\n</settings></Container>\n</SipEndpoint>\n";
  KsEpConfig* config = new KsEpConfig(nullptr, "Phone", "1.0");
  config->Parse(document.data(), static_cast<int>(document.size()));
  KsLogger* logger = new KsLogger(config);
  const int initialized = g_endpoint->Initialize(logger, config);
  const int started = initialized == 0 ? g_endpoint->Start() : -1;
  for (int i = 0; started == 0 && i < 2000 && !ks_mlc_running(); ++i) usleep(1000);
  if (started != 0 || !ks_mlc_running())
    fprintf(stderr, "endpoint_loop_bench: initialize %d, start %d\n", initialized, started);
  return started == 0 && ks_mlc_running();
}

void stop_endpoint() {
  if (!g_endpoint) return;
  // The shutdown deletes the logger and the configuration.
  g_endpoint->Shutdown();
  KsEndpointCore::SetInstance(nullptr);
  delete g_endpoint;
  g_endpoint = nullptr;
}

// The label of the endpoint's rows: the queue its ConnLib instance runs.
std::string loop_label(const char* what) {
  const char* queue = conn_queue_name();
  return std::string("endpoint main loop on ") + (queue ? queue : "?") + what;
}

// What the endpoint's TCP ports saw (written on the loop thread).
struct EndpointTcp {
  CONN_HANDLE listener = -1;
  int port = 0;
  std::vector<CONN_HANDLE> accepted;
  std::atomic<int> count{0};
};
EndpointTcp* g_tcp = nullptr;

int endpoint_server_proc(CONN_EVENT* e) {
  if (e->event == 1) {
    g_tcp->accepted.push_back(e->handle);
    ++g_tcp->count;
  }
  if (e->event == 3 && e->data && e->size > 0) ConnWrite(e->handle, e->data, e->size, nullptr);
  return 0;
}

void BM_endpoint_loop_tcp_round_trip(benchmark::State& state) {
  EndpointTcp tcp;
  g_tcp = &tcp;
  ks_mlc_call(
      [](void*) {
        CONN_INFO info = {};
        info.protocol = conn_protocol_kind("tcp");
        CONN_ADDRESS local;
        ConnInitHostPortAddress(&local, "127.0.0.1", 0);
        if (ConnCreateServer(&info, &endpoint_server_proc, &local, 256, &g_tcp->listener) != CONN_SUCCESS ||
            ConnControlGetSockPort(g_tcp->listener, &g_tcp->port) != 0)
          g_tcp->port = 0;
      },
      nullptr);
  std::vector<int> clients;
  bool ready = tcp.port > 0 && connect_clients(tcp.port, &clients);
  for (int i = 0; ready && i < 2000 && tcp.count.load() < kConnections; ++i) usleep(1000);
  ready = ready && tcp.count.load() == kConnections;
  state.SetLabel(loop_label(""));
  tcp_round_trips(state, ready, clients, &g_endpoint_clock);
  for (int c : clients) close(c);
  ks_mlc_call(
      [](void*) {
        for (CONN_HANDLE h : g_tcp->accepted) ConnClose(h, 0);
        if (g_tcp->listener > 0) ConnClose(g_tcp->listener, 0);
      },
      nullptr);
  g_tcp = nullptr;
}
BENCHMARK(BM_endpoint_loop_tcp_round_trip)->Iterations(kIterations)->UseRealTime();

// A leg on the endpoint's loop; the echoing one sends each packet back to its remote.
class EchoLeg : public RTPconn {
 public:
  EchoLeg(long id, bool echo) : RTPconn(id), echo_(echo) {}
  ~EchoLeg() override {
    CloseRtpPort();
    CloseRtcpPort();
  }
  bool OpenPorts() override { return rtp_open_port_pair(this, 4); }
  CKSString Name() override { return CKSString::Sprintf("RTP(leg=%ld)", m_leg_id); }
  void OnRTP(conn_queue_node* node) override {
    if (echo_) SendRTP(node->data, node->length);
    conn_queue_free_node(node);
  }
  void OnRTCP(conn_queue_node* node) override { conn_queue_free_node(node); }
  bool IsCodecSet() override { return true; }

 private:
  bool echo_;
};

struct EndpointUdp {
  std::vector<std::unique_ptr<EchoLeg>> legs;
  int client_port = 0;
  bool opened = true;
};

void BM_endpoint_loop_rtp_echo(benchmark::State& state) {
  EndpointUdp udp;
  int client_port = 0;
  const int client = udp_client(&client_port);
  udp.client_port = client_port;
  ks_mlc_call(
      [](void* data) {
        EndpointUdp* u = static_cast<EndpointUdp*>(data);
        for (int i = 0; i < kLegs; ++i) {
          u->legs.emplace_back(new EchoLeg(9000 + i, i == kLegs - 1));
          if (!u->legs.back()->OpenPorts()) u->opened = false;
        }
        if (!u->opened) return;
        SmIPaddr lo;
        lo.Resolve(2, "127.0.0.1", false);
        u->legs.back()->setup(lo, u->client_port, u->client_port + 1, 0x600, 101, 101);
      },
      &udp);
  const int port = udp.opened ? udp.legs.back()->RtpPort() : 0;
  state.SetLabel(loop_label(", RTP legs"));
  udp_echoes(state, udp.opened && port > 0, client, port, &g_endpoint_clock);
  ks_mlc_call([](void* data) { static_cast<EndpointUdp*>(data)->legs.clear(); }, &udp);
  if (client >= 0) close(client);
}
BENCHMARK(BM_endpoint_loop_rtp_echo)->Iterations(kIterations)->UseRealTime();

// ---- libevent on epoll ------------------------------------------------------------------

void ev_echo_tcp(evutil_socket_t fd, short, void*) {
  char buffer[4096];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n > 0) {
    const ssize_t sent = send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
    (void)sent;
  }
}

void ev_accept(evutil_socket_t fd, short, void*) {
  int s = accept(fd, nullptr, nullptr);
  if (s >= 0) close(s);
}

void ev_echo_udp(evutil_socket_t fd, short, void* arg) {
  char buffer[2048];
  sockaddr_storage from;
  socklen_t length = sizeof from;
  const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (n > 0 && arg) {
    const ssize_t sent = sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    (void)sent;
  }
}

void ev_stop(evutil_socket_t, short, void* base) { event_base_loopbreak(static_cast<event_base*>(base)); }

// A libevent base served on its own thread; stop() breaks its loop from outside.
struct EvServer {
  event_base* base = event_base_new();
  std::vector<event*> events;
  std::vector<int> fds;
  int wake[2] = {-1, -1};
  std::thread thread;
  ServeClock clock;
  bool Add(int fd, event_callback_fn fn, void* arg) {
    evutil_make_socket_nonblocking(fd);
    event* e = event_new(base, fd, EV_READ | EV_PERSIST, fn, arg);
    events.push_back(e);
    return e && event_add(e, nullptr) == 0;
  }
  void Run() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, wake) == 0) Add(wake[0], ev_stop, base);
    thread = std::thread([this] {
      pin_this_thread(g_serve_cpu);
      event_base_dispatch(base);
    });
    clock.Of(thread.native_handle());
  }
  ~EvServer() {
    if (thread.joinable()) {
      const ssize_t n = write(wake[1], "q", 1);
      (void)n;
      thread.join();
    }
    for (event* e : events)
      if (e) event_free(e);
    if (base) event_base_free(base);
    for (int fd : fds) close(fd);
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }
};

// The serving side's accepted ends: from the listener, as the client sockets connect.
bool accept_all(int listener, int count, std::vector<int>* accepted) {
  for (int i = 0; i < count; ++i) {
    int s = accept(listener, nullptr, nullptr);
    if (s < 0) return false;
    no_delay(s);
    accepted->push_back(s);
  }
  return true;
}

void BM_libevent_thread_tcp_round_trip(benchmark::State& state) {
  EvServer server;
  sockaddr_in a;
  const int listener = loopback_listener(&a);
  std::vector<int> clients;
  bool ready = server.base && listener >= 0 && connect_clients(ntohs(a.sin_port), &clients);
  ready = ready && accept_all(listener, kConnections, &server.fds);
  if (listener >= 0) server.fds.push_back(listener);
  ready = ready && server.Add(listener, ev_accept, nullptr);
  for (size_t i = 0; ready && i + 1 < server.fds.size(); ++i) ready = server.Add(server.fds[i], ev_echo_tcp, nullptr);
  if (ready) {
    state.SetLabel(event_base_get_method(server.base));
    server.Run();
  }
  tcp_round_trips(state, ready, clients, &server.clock);
  for (int c : clients) close(c);
}
BENCHMARK(BM_libevent_thread_tcp_round_trip)->Iterations(kIterations)->UseRealTime();


void BM_libevent_thread_udp_echo(benchmark::State& state) {
  EvServer server;
  bool ready = server.base != nullptr;
  int port = 0;
  for (int i = 0; ready && i < kUdpSockets; ++i) {
    const int s = udp_bound(i == kUdpSockets - 1 ? &port : nullptr);
    if (s < 0) {
      ready = false;
      break;
    }
    server.fds.push_back(s);
    ready = server.Add(s, ev_echo_udp, i == kUdpSockets - 1 ? &server : nullptr);
  }
  int client_port = 0;
  const int client = udp_client(&client_port);
  if (ready) {
    state.SetLabel(event_base_get_method(server.base));
    server.Run();
  }
  udp_echoes(state, ready, client, port, &server.clock);
  if (client >= 0) close(client);
}
BENCHMARK(BM_libevent_thread_udp_echo)->Iterations(kIterations)->UseRealTime();

// ---- libuv --------------------------------------------------------------------------------

// A libuv loop served on its own thread; an async handle stops it.
struct UvServer {
  uv_loop_t loop;
  uv_async_t stop;
  std::thread thread;
  ServeClock clock;
  bool running = false;
  UvServer() {
    uv_loop_init(&loop);
    uv_async_init(&loop, &stop, [](uv_async_t* a) { uv_stop(a->loop); });
  }
  void Run() {
    running = true;
    thread = std::thread([this] {
      pin_this_thread(g_serve_cpu);
      uv_run(&loop, UV_RUN_DEFAULT);
    });
    clock.Of(thread.native_handle());
  }
  // After the thread: every handle closed, the loop run out.
  void Finish() {
    if (running) {
      uv_async_send(&stop);
      thread.join();
    }
    uv_walk(
        &loop,
        [](uv_handle_t* h, void*) {
          if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }
};

struct UvTcp {
  uv_tcp_t handle;
  char buffer[4096];
};

void uv_tcp_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  UvTcp* s = static_cast<UvTcp*>(h->data);
  *buf = uv_buf_init(s->buffer, sizeof s->buffer);
}

void uv_tcp_echo(uv_stream_t* h, ssize_t n, const uv_buf_t* buf) {
  if (n <= 0) return;
  uv_buf_t back = uv_buf_init(buf->base, static_cast<unsigned>(n));
  uv_try_write(h, &back, 1);
}

void BM_libuv_thread_tcp_round_trip(benchmark::State& state) {
  UvServer server;
  sockaddr_in a;
  const int listener = loopback_listener(&a);
  std::vector<int> clients;
  std::vector<int> accepted;
  bool ready = listener >= 0 && connect_clients(ntohs(a.sin_port), &clients);
  ready = ready && accept_all(listener, kConnections, &accepted);
  std::vector<std::unique_ptr<UvTcp>> streams;
  for (size_t i = 0; i < accepted.size(); ++i) {
    streams.emplace_back(new UvTcp());
    UvTcp* s = streams.back().get();
    uv_tcp_init(&server.loop, &s->handle);
    s->handle.data = s;
    if (uv_tcp_open(&s->handle, accepted[i]) != 0 ||
        uv_read_start(reinterpret_cast<uv_stream_t*>(&s->handle), uv_tcp_alloc, uv_tcp_echo) != 0)
      ready = false;
  }
  // The listener watched as the other loops watch theirs.
  uv_poll_t listen_watch;
  if (listener >= 0) {
    uv_poll_init(&server.loop, &listen_watch, listener);
    uv_poll_start(&listen_watch, UV_READABLE, [](uv_poll_t* p, int, int) {
      uv_os_fd_t fd;
      uv_fileno(reinterpret_cast<uv_handle_t*>(p), &fd);
      int s = accept(fd, nullptr, nullptr);
      if (s >= 0) close(s);
    });
  }
  if (ready) {
    state.SetLabel("epoll");
    server.Run();
  }
  tcp_round_trips(state, ready, clients, &server.clock);
  for (int c : clients) close(c);
  server.Finish();
  if (listener >= 0) close(listener);
}
BENCHMARK(BM_libuv_thread_tcp_round_trip)->Iterations(kIterations)->UseRealTime();

struct UvUdp {
  uv_udp_t handle;
  bool echo = false;
  char buffer[2048];
};

void uv_udp_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  UvUdp* s = static_cast<UvUdp*>(h->data);
  *buf = uv_buf_init(s->buffer, sizeof s->buffer);
}

void uv_udp_echo(uv_udp_t* h, ssize_t n, const uv_buf_t* buf, const sockaddr* from, unsigned) {
  if (n <= 0 || !from) return;
  if (!static_cast<UvUdp*>(h->data)->echo) return;
  uv_buf_t back = uv_buf_init(buf->base, static_cast<unsigned>(n));
  uv_udp_try_send(h, &back, 1, from);
}

void BM_libuv_thread_udp_echo(benchmark::State& state) {
  UvServer server;
  std::vector<std::unique_ptr<UvUdp>> sides;
  bool ready = true;
  for (int i = 0; i < kUdpSockets; ++i) {
    sides.emplace_back(new UvUdp());
    UvUdp* s = sides.back().get();
    s->echo = i == kUdpSockets - 1;
    uv_udp_init(&server.loop, &s->handle);
    s->handle.data = s;
    sockaddr_in a;
    uv_ip4_addr("127.0.0.1", 0, &a);
    if (uv_udp_bind(&s->handle, reinterpret_cast<sockaddr*>(&a), 0) != 0 ||
        uv_udp_recv_start(&s->handle, uv_udp_alloc, uv_udp_echo) != 0)
      ready = false;
  }
  sockaddr_in to;
  int length = sizeof to;
  uv_udp_getsockname(&sides.back()->handle, reinterpret_cast<sockaddr*>(&to), &length);
  int client_port = 0;
  const int client = udp_client(&client_port);
  if (ready) {
    state.SetLabel("epoll");
    server.Run();
  }
  udp_echoes(state, ready, client, ntohs(to.sin_port), &server.clock);
  if (client >= 0) close(client);
  server.Finish();
}
BENCHMARK(BM_libuv_thread_udp_echo)->Iterations(kIterations)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pick_cpus();
  if (!start_endpoint()) {
    fprintf(stderr, "endpoint_loop_bench: the endpoint did not start\n");
    return 1;
  }
  ks_mlc_call(
      [](void*) {
        pin_this_thread(g_serve_cpu);
        g_endpoint_clock.Of(pthread_self());
      },
      nullptr);
  pin_this_thread(g_client_cpu);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_endpoint();
  return 0;
}
