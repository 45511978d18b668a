// The resolver's I/O over the connection library. Every callback here runs on the
// polling thread of the instance that owns the context. Servers are kept as plain
// IPv4 or IPv6 socket addresses; when the library runs with IPv6 its sockets are IPv6,
// so IPv4 destinations go out as ::ffff: addresses and mapped senders come back as IPv4.
#include "kdns_conn_io.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <vector>

#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/instance/ConnLibInstance.h"
#include "common2/src/conn/options/ConnOptions.h"
#include "common2/src/conn/instance/ConnTimerEntry.h"
#include "common2/src/conn/api/conn_connection.h"
#include "common2/src/conn/framing/conn_protocol.h"
#include "kdns_internal.h"
#include "common2/src/base/ks_address.h"

namespace {

// The receive queue comes first: the input handler is given the queue's address.
struct udp_port {
  conn_queue queue;
  kdns_context* context;
  CONN_HANDLE handle;
  bool v6;
};

// One TCP exchange for a truncated answer, from connect to the complete reply.
struct tcp_request {
  conn_queue queue;
  kdns_context* context;
  CONN_HANDLE handle;
  uint16_t id;
  struct sockaddr_in6 server;  // as the resolver knows it (IPv4 or IPv6)
  socklen_t server_length;
  std::vector<uint8_t> query;  // with its two-byte length
  std::vector<uint8_t> reply;
  uint32_t timer;  // ends an exchange the server leaves hanging
  bool done;
};

// Past the 1, 2 and 4 s waits of the query's resends, into its last 8 s wait.
constexpr int kTcpLimitMs = 10000;

std::recursive_mutex g_tcp_lock;
std::map<CONN_HANDLE, tcp_request*> g_tcp;  // guarded by g_tcp_lock

// The socket address the library's sockets take for a resolver address.
socklen_t to_socket_family(const struct sockaddr* in, socklen_t length, bool v6, struct sockaddr_in6* out) {
  memset(out, 0, sizeof *out);
  if (v6 && in->sa_family == AF_INET && length >= sizeof(struct sockaddr_in)) {
    const struct sockaddr_in* v4 = reinterpret_cast<const struct sockaddr_in*>(in);
    out->sin6_family = AF_INET6;
    out->sin6_port = v4->sin_port;
    out->sin6_addr.s6_addr[10] = 0xff;
    out->sin6_addr.s6_addr[11] = 0xff;
    memcpy(&out->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
    return sizeof *out;
  }
  if (length > sizeof *out) length = sizeof *out;
  memcpy(out, in, length);
  return length;
}

// A sender as the resolver compares it: IPv4-mapped IPv6 becomes IPv4.
socklen_t from_socket_family(const uint8_t* peer, int length, struct sockaddr_in6* out) {
  memset(out, 0, sizeof *out);
  if (length <= 0 || length > int(sizeof *out)) length = int(sizeof *out);
  memcpy(out, peer, size_t(length));
  if (out->sin6_family == AF_INET6 && ks_is_ipv4_mapped(out->sin6_addr.s6_addr)) {
    struct sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = out->sin6_port;
    memcpy(&v4.sin_addr, &out->sin6_addr.s6_addr[12], 4);
    memset(out, 0, sizeof *out);
    memcpy(out, &v4, sizeof v4);
    return sizeof v4;
  }
  return out->sin6_family == AF_INET ? socklen_t(sizeof(struct sockaddr_in)) : socklen_t(sizeof *out);
}

void* io_instance() { return ConnLibInstance(); }

int io_thread_model(void* instance) { return static_cast<IConnLib*>(instance)->GetThreadModel(); }

int ignore_event(int) { return 0; }

// Every datagram queued since the last call, as one batch under the context lock.
int udp_input(int, conn_queue* queue) {
  udp_port* port = reinterpret_cast<udp_port*>(queue);
  kdns_context* c = port->context;
  kdns_lock_take(c);
  while (conn_queue_node* node = conn_queue_get(queue)) {
    struct sockaddr_in6 from;
    socklen_t from_length = from_socket_family(node->peer, node->peer_length, &from);
    kdns_input(c, node->data, node->length, reinterpret_cast<struct sockaddr*>(&from), int(from_length), 0);
    conn_queue_free_node(node);
  }
  kdns_lock_release(c);
  return 0;
}

int io_open(kdns_context* c, void** out) {
  udp_port* port = static_cast<udp_port*>(calloc(1, sizeof(udp_port)));
  if (!port) return -1;
  port->context = c;
  port->v6 = conn_ipv6_enabled() != 0;
  port->handle = conn_bind_sockaddr(nullptr, nullptr, &ignore_event, &udp_input, &port->queue);
  if (port->handle < 0) {
    free(port);
    return -1;
  }
  *out = port;
  return 0;
}

// Releases the exchanges that ended (the library no longer calls them) and, when only
// names a context, closes that context's open ones.
void reap_tcp_locked(kdns_context* only) {
  for (auto it = g_tcp.begin(); it != g_tcp.end();) {
    tcp_request* r = it->second;
    if (!r->done && (!only || r->context != only)) {
      ++it;
      continue;
    }
    if (!r->done) {
      if (r->timer) ConnDeleteTimer(&r->timer);
      conn_close(r->handle);
    }
    conn_queue_clear(&r->queue);
    delete r;
    it = g_tcp.erase(it);
  }
}

void io_close(void* p) {
  udp_port* port = static_cast<udp_port*>(p);
  if (!port) return;
  {
    std::lock_guard<std::recursive_mutex> guard(g_tcp_lock);
    reap_tcp_locked(port->context);
  }
  conn_close(port->handle);
  conn_queue_clear(&port->queue);
  free(port);
}

int io_send_to(void* p, const void* bytes, int length, const struct sockaddr* to, int to_length) {
  udp_port* port = static_cast<udp_port*>(p);
  if (!port || !to) return -1;
  struct sockaddr_in6 destination;
  to_socket_family(to, socklen_t(to_length), port->v6, &destination);
  return conn_write_to(port->handle, bytes, length, &destination) == 0 ? 0 : -1;
}

int timer_proc(CONN_EVENT* event) {
  if (event->deleted) return 0;
  kdns_timer_fired(reinterpret_cast<kdns_context*>(static_cast<uintptr_t>(event->id)), int(event->cookie));
  return 0;
}

int io_add_timer(const char* name, int ms, kdns_context* c, int kind, uint64_t* id) {
  uintptr_t value = reinterpret_cast<uintptr_t>(c);
  CONN_TIMER_INFO info = {name, 0, uint32_t(kind), uint32_t(value & 0xffffffffu), uint32_t(uint64_t(value) >> 32),
                          nullptr};
  uint32_t timer = 0;
  int r = ConnAddTimer(&info, &timer_proc, ms, &timer);
  *id = r < 1000 ? timer : 0;
  return r;
}

void io_delete_timer(uint64_t* id) {
  uint32_t timer = uint32_t(*id);
  if (timer) ConnDeleteTimer(&timer);
  *id = 0;
}

tcp_request* find_tcp_locked(CONN_HANDLE handle) {
  auto it = g_tcp.find(handle);
  return it == g_tcp.end() || it->second->done ? nullptr : it->second;
}

// Ends an exchange: the answer, or its failure, goes to the resolver with the lock
// of the table released (the resolver may start another exchange meanwhile).
void finish_tcp(CONN_HANDLE handle, bool answered) {
  kdns_context* c = nullptr;
  uint16_t id = 0;
  std::vector<uint8_t> reply;
  struct sockaddr_in6 server;
  socklen_t server_length = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(g_tcp_lock);
    tcp_request* r = find_tcp_locked(handle);
    if (!r) return;
    r->done = true;
    if (r->timer) ConnDeleteTimer(&r->timer);
    c = r->context;
    id = r->id;
    reply.swap(r->reply);
    server = r->server;
    server_length = r->server_length;
  }
  conn_close(handle);
  if (answered)
    kdns_input(c, reply.data() + 2, int(reply.size() - 2), reinterpret_cast<struct sockaddr*>(&server),
               int(server_length), 1);
  else
    kdns_tcp_failed(c, id);
}

int tcp_timeout(CONN_EVENT* event) {
  if (event->deleted) return 0;
  CONN_HANDLE handle = CONN_HANDLE(event->cookie);
  {
    std::lock_guard<std::recursive_mutex> guard(g_tcp_lock);
    if (tcp_request* r = find_tcp_locked(handle)) r->timer = 0;  // it has fired
  }
  finish_tcp(handle, false);
  return 0;
}

int tcp_connected(int handle) {
  std::vector<uint8_t> query;
  {
    std::lock_guard<std::recursive_mutex> guard(g_tcp_lock);
    tcp_request* r = find_tcp_locked(handle);
    if (!r) return 0;
    query = r->query;
  }
  if (conn_write(handle, query.data(), int(query.size())) != 0) finish_tcp(handle, false);
  return 0;
}

int tcp_exception(int handle) {
  finish_tcp(handle, false);
  return 0;
}

// Bytes of the stream as they come; the reply is whole once its length is in (the
// 16-bit length bounds what is kept).
int tcp_input(int handle, conn_queue* queue) {
  bool complete = false;
  bool bad = false;
  {
    std::lock_guard<std::recursive_mutex> guard(g_tcp_lock);
    tcp_request* r = find_tcp_locked(handle);
    while (conn_queue_node* node = conn_queue_get(queue)) {
      if (r && node->length > 0) r->reply.insert(r->reply.end(), node->data, node->data + node->length);
      conn_queue_free_node(node);
    }
    if (!r) return 0;
    if (r->reply.size() >= 2) {
      size_t want = 2 + ((size_t(r->reply[0]) << 8) | r->reply[1]);
      if (r->reply.size() >= want) {
        r->reply.resize(want);
        complete = true;
      }
      bad = want < 2 + 12;  // shorter than a message header
    }
  }
  if (bad) finish_tcp(handle, false);
  else if (complete) finish_tcp(handle, true);
  return 0;
}

int io_tcp_query(kdns_context* c, const struct sockaddr* to, int to_length, const void* query, int length) {
  if (!to || length <= 0 || length > 65535) return -1;
  tcp_request* r = new (std::nothrow) tcp_request();
  if (!r) return -1;
  r->context = c;
  r->id = uint16_t((static_cast<const uint8_t*>(query)[0] << 8) | static_cast<const uint8_t*>(query)[1]);
  r->server_length = to_socket_family(to, socklen_t(to_length), false, &r->server);
  r->query.push_back(uint8_t(length >> 8));
  r->query.push_back(uint8_t(length));
  r->query.insert(r->query.end(), static_cast<const uint8_t*>(query), static_cast<const uint8_t*>(query) + length);
  struct sockaddr_in6 destination;
  to_socket_family(to, socklen_t(to_length), conn_ipv6_enabled() != 0, &destination);
  // The table lock is held from the connect until the request is in the table, so no
  // event of the new connection can miss it.
  std::lock_guard<std::recursive_mutex> guard(g_tcp_lock);
  reap_tcp_locked(nullptr);
  r->handle = conn_connect_sockaddr(CONN_MODE_ASYNC, nullptr, &destination, &tcp_connected, &tcp_exception,
                                    conn_protocol_descriptor("tcp"), &r->queue);
  if (r->handle < 0) {
    delete r;
    return -1;
  }
  if (conn_set_request_handler(r->handle, &tcp_input) != 0) {
    conn_close(r->handle);
    conn_queue_clear(&r->queue);
    delete r;
    return -1;
  }
  CONN_TIMER_INFO info = {"$kdns", 0, uint32_t(r->handle), 0, 0, nullptr};
  if (ConnAddTimer(&info, &tcp_timeout, kTcpLimitMs, &r->timer) >= 1000) r->timer = 0;
  g_tcp[r->handle] = r;
  return 0;
}

int io_control(int command) { return ConnControl(0, command, nullptr, 0); }

const kdns_io g_conn_io = {io_instance, io_thread_model, io_open,      io_close,  io_send_to,
                           io_add_timer, io_delete_timer, io_tcp_query, io_control};

}  // namespace

extern "C" const kdns_io* kdns_conn_io(void) { return &g_conn_io; }
