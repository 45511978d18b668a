// Echo of 160-byte datagrams (an RTP-sized packet) between two loopback UDP ports with
// 200 idle registered sockets beside them: through the select queue and its UDP ports,
// through the completion-port queue and its UDP ports, and through libuv on one loop as
// the outside reference. One iteration is one echo.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <string.h>
#include <uv.h>

#include <memory>
#include <vector>

#include "common2/src/conn/api/ConnStatus.h"
#include "common2/src/conn/ports/FDSelectQueue.h"
#include "common2/src/conn/ports/FDUDPPort.h"
#include "common2/src/conn/iocp/WIOCPQueue.h"
#include "common2/src/conn/iocp/WIOCPUDPPort.h"

namespace {

// One datagram goes from a client port to a server port, and the loop waits until the echo raises
// the client's count. EchoTop sits above a library port and UvSide is its libuv counterpart; each
// counts arrivals, and the server's sends the data back from inside the receive callback.
// queue_udp_echo() holds the loop for both library queues, and udp_port() is specialised to open
// the matching port type. The idle sockets are registered on the same queue or loop but are sent
// nothing.
const int kIdle = 200;
const int kPacket = 160;

// Counts arrivals; the echoing side sends each datagram back to its sender.
class EchoTop : public ConnPort {
 public:
  // Only the server echoes. If the client did too, one packet would bounce between them without
  // end.
  explicit EchoTop(bool echo) : echo_(echo) {}
  const char* GetName() override { return "bench"; }
  int HandleInput(void* data, int length, CONN_ADDRESS* address, int) override {
    ++received;
    if (echo_) {
      conn_iobuf_t b = {data, length};
      // The reply uses the received buffer and sender address directly, and goes down through
      // next, the port joined by Bind.
      next->Send(&b, 1, nullptr, address);
    }
    return CONN_SUCCESS;
  }
  long received = 0;

 private:
  bool echo_;
};

// Port comes first so that callers name it alone and Queue is deduced from the argument.
template <class Port, class Queue>
Port* udp_port(Queue* queue, ConnPort* top);

template <>
FDUDPPort* udp_port(FDSelectQueue* queue, ConnPort* top) {
  FDUDPPort* p = new FDUDPPort(queue, -1);
  // The handler is attached before Listen opens the port, so it is in place for the first arrival.
  top->Bind(p);
  CONN_ADDRESS a;
  // Port 0 lets the system choose a free port, so the many sockets cannot collide; address_of()
  // finds out which one was chosen.
  ConnInitHostPortAddress(&a, "127.0.0.1", 0);
  p->Listen(&a, 0, 0);
  return p;
}

template <>
WIOCPUDPPort* udp_port(WIOCPQueue* queue, ConnPort* top) {
  WIOCPUDPPort* p = new WIOCPUDPPort(queue);
  top->Bind(p);
  CONN_ADDRESS a;
  ConnInitHostPortAddress(&a, "127.0.0.1", 0);
  p->Listen(&a, 0, 0);
  return p;
}

// Must be called after Listen, since before that the socket has no port to report.
CONN_ADDRESS address_of(int socket) {
  sockaddr_in a = {};
  socklen_t l = sizeof(a);
  getsockname(socket, reinterpret_cast<sockaddr*>(&a), &l);
  CONN_ADDRESS c;
  ConnInitSocketAddress(&c, &a, sizeof(a));
  return c;
}

// The echo on a queue of the library and its UDP ports (direct output, as configured
// by a listen without the asynchronous flag).
template <class Queue, class Port>
void queue_udp_echo(benchmark::State& state, Queue* queue) {
  queue->Init(nullptr);
  std::vector<std::unique_ptr<EchoTop>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(new EchoTop(false));
    udp_port<Port>(queue, idle.back().get());
  }
  EchoTop client(false), server(true);
  Port* a = udp_port<Port>(queue, &client);
  Port* b = udp_port<Port>(queue, &server);
  CONN_ADDRESS to = address_of(b->socket);
  char packet[kPacket];
  memset(packet, 0x5a, sizeof(packet));
  for (auto _ : state) {
    // Remembering the count first makes the wait end on this pass's echo. One packet is in flight
    // at a time, so the time is a round trip and not throughput.
    long before = client.received;
    conn_iobuf_t buffer = {packet, kPacket};
    client.Send(&buffer, 1, nullptr, &to);
    while (client.received == before) {
      CONN_POLL_REQUEST r = {};
      // Limits a single wait; the outer loop calls again until the echo arrives.
      r.timeout = 100;
      queue->WaitEvents(&r);
    }
  }
  state.counters["echoes"] = static_cast<double>(client.received);
  // The ports go while the queue and the handlers above them still exist. The vector owns only the
  // idle handlers, so their ports are deleted through next.
  delete a;
  delete b;
  for (auto& t : idle) delete t->next;
}

void BM_select_queue_udp_echo(benchmark::State& state) {
  FDSelectQueue queue(nullptr);
  queue_udp_echo<FDSelectQueue, FDUDPPort>(state, &queue);
}
BENCHMARK(BM_select_queue_udp_echo)->Iterations(10000);

void BM_iocp_queue_udp_echo(benchmark::State& state) {
  WIOCPQueue* queue = new WIOCPQueue(nullptr);
  // This queue is held by a named reference, not deleted directly; Close comes before that
  // reference is given up.
  queue->Retain("bench");
  queue_udp_echo<WIOCPQueue, WIOCPUDPPort>(state, queue);
  queue->Close(0, 0);
  queue->Release("bench");
}
BENCHMARK(BM_iocp_queue_udp_echo)->Iterations(10000);

// The handle's data pointer leads back to this object, so it must not move while the handle is
// open. The idle ones are therefore allocated singly.
struct UvSide {
  uv_udp_t handle;
  long received = 0;
  bool echo = false;
  char buffer[2048];
};

// Ignores the suggested size and hands out the same buffer each time, which works because
// uv_received() is done with it when it returns.
void uv_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  UvSide* side = static_cast<UvSide*>(h->data);
  *buf = uv_buf_init(side->buffer, sizeof(side->buffer));
}

void uv_received(uv_udp_t* h, ssize_t n, const uv_buf_t* buf, const sockaddr* from, unsigned) {
  // libuv also calls with a count of 0 and no address when there is nothing more to read, and with
  // a negative count on error.
  if (n <= 0 || !from) return;
  UvSide* side = static_cast<UvSide*>(h->data);
  ++side->received;
  if (side->echo) {
    uv_buf_t back = uv_buf_init(buf->base, static_cast<unsigned>(n));
    // Sends at once or fails, without queuing, so the buffer is free again on return.
    uv_udp_try_send(h, &back, 1, from);
  }
}

void uv_side(uv_loop_t* loop, UvSide* side) {
  uv_udp_init(loop, &side->handle);
  side->handle.data = side;
  sockaddr_in a;
  uv_ip4_addr("127.0.0.1", 0, &a);
  uv_udp_bind(&side->handle, reinterpret_cast<sockaddr*>(&a), 0);
  uv_udp_recv_start(&side->handle, uv_alloc, uv_received);
}

void BM_libuv_udp_echo(benchmark::State& state) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<std::unique_ptr<UvSide>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(new UvSide());
    uv_side(&loop, idle.back().get());
  }
  UvSide client, server;
  server.echo = true;
  uv_side(&loop, &client);
  uv_side(&loop, &server);
  sockaddr_in to;
  int length = sizeof(to);
  uv_udp_getsockname(&server.handle, reinterpret_cast<sockaddr*>(&to), &length);
  char packet[kPacket];
  memset(packet, 0x5a, sizeof(packet));
  for (auto _ : state) {
    long before = client.received;
    uv_buf_t b = uv_buf_init(packet, kPacket);
    uv_udp_try_send(&client.handle, &b, 1, reinterpret_cast<sockaddr*>(&to));
    while (client.received == before) uv_run(&loop, UV_RUN_ONCE);
  }
  state.counters["echoes"] = static_cast<double>(client.received);
  // uv_close only starts the closing. The loop must run again to finish it, while the UvSide
  // objects still exist, before uv_loop_close can succeed.
  uv_close(reinterpret_cast<uv_handle_t*>(&client.handle), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&server.handle), nullptr);
  for (auto& s : idle) uv_close(reinterpret_cast<uv_handle_t*>(&s->handle), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
}
BENCHMARK(BM_libuv_udp_echo)->Iterations(10000);

}  // namespace
