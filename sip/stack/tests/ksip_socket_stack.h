// Test helper: the test stack on real loopback sockets, for runs against sipp. A UDP
// socket stands in for the SIP listener (datagrams in, responses out through it), a
// listening TCP socket for the stream listener (each accepted connection becomes a
// transport of the transport manager). One loop polls the sockets and moves the fake
// clock with the real one, so that the stack's timers run in real time.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ksip_test_stack.h"
#include "testsupport/peer_process.h"

namespace ksip_stack_test {

// How the stack's peers (sipp) run: under a time bound of limit seconds, input from
// /dev/null, standard output and error in the output file.
inline sp_test::PeerOptions peer_options(const std::string& output, int limit = 60) {
  sp_test::PeerOptions o;
  o.limit = limit;
  o.output = output;
  o.nullInput = true;
  return o;
}

inline int loopback_socket(int type, int* port) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int on = 1;
  if (s >= 0) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// A free loopback port (UDP and TCP) for a peer.
inline int free_loopback_port() {
  int port = 0;
  int s = loopback_socket(SOCK_DGRAM, &port);
  if (s >= 0) close(s);
  return port;
}

// Datagrams to the transport's peer through the stack's UDP socket.
class UdpPeerTransport : public FakeTransport {
 public:
  UdpPeerTransport(int fd, const char* host, int port) : FakeTransport(1, host, port), m_fd(fd) {}
  int Send(const char* data, int size) override {
    FakeTransport::Send(data, size);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_peerPort));
    if (inet_pton(AF_INET, m_peerHost, &a.sin_addr) != 1) return -1;
    return static_cast<int>(sendto(m_fd, data, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
  }

 private:
  int m_fd;
};

// An accepted or an outgoing connection; closes its socket when the manager destroys
// it. An outgoing one reports OnConnect from the loop once its socket is writable.
class StreamPeerTransport : public FakeTransport {
 public:
  StreamPeerTransport(int type, int fd) : FakeTransport(type, "127.0.0.1", 0) {
    m_socket = fd;
    m_connected = 1;
  }
  StreamPeerTransport(int type, const char* host, int port) : FakeTransport(type, host, port) {
    m_socket = socket(AF_INET, SOCK_STREAM, 0);
    if (m_socket >= 0) fcntl(m_socket, F_SETFL, fcntl(m_socket, F_GETFL) | O_NONBLOCK);
  }
  int Connect() override {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_peerPort));
    if (m_socket < 0 || inet_pton(AF_INET, m_peerHost, &a.sin_addr) != 1) return -1;
    if (connect(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return -1;
    connecting = true;
    return 0;
  }
  bool connecting = false;
  ~StreamPeerTransport() override { close(m_socket); }
  int Send(const char* data, int size) override {
    FakeTransport::Send(data, size);
    return static_cast<int>(send(m_socket, data, static_cast<size_t>(size), MSG_NOSIGNAL));
  }
};

class SocketStack {
 public:
  SocketStack() {
    m_udp = loopback_socket(SOCK_DGRAM, &udp_port);
    m_listen = loopback_socket(SOCK_STREAM, &tcp_port);
    if (m_listen >= 0) listen(m_listen, 16);
    int fd = m_udp;
    stack.transport_factory.make = [fd](int type, const char* host, int port) -> FakeTransport* {
      if (type != 1) return new StreamPeerTransport(type, host, port);
      return new UdpPeerTransport(fd, host, port);
    };
    stack.transport_factory.make_for_socket = [](int type, int socket) -> FakeTransport* {
      return new StreamPeerTransport(type, socket);
    };
  }
  ~SocketStack() {
    if (m_udp >= 0) close(m_udp);
    if (m_listen >= 0) close(m_listen);
  }
  bool Ready() const { return m_udp >= 0 && m_listen >= 0; }

  // Polls the sockets for up to ms, moving the fake clock with the real one; stops
  // early when done() says so, once what had already arrived is read: a peer that sent
  // its last message and ended at once (sipp) is done before a loaded machine has let
  // this loop read that message.
  void Run(KsipFakeTimers& timers, int ms, const std::function<bool()>& done) {
    auto start = std::chrono::steady_clock::now();
    int64_t moved = 0;
    for (;;) {
      int64_t now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      timers.Advance(now - moved);
      moved = now;
      if (now >= ms) return;
      if (done && done()) {
        for (int i = 0; i < 1000 && Step(0); ++i) {
        }
        return;
      }
      Step(10);
    }
  }

  Stack stack;
  int udp_port = 0;
  int tcp_port = 0;
  int datagrams = 0;  // received on the UDP socket

 private:
  // Waits up to ms for the sockets and handles what they have; false when nothing came.
  bool Step(int ms) {
    std::vector<pollfd> fds = {{m_udp, POLLIN, 0}, {m_listen, POLLIN, 0}};
    for (auto* t : stack.transport_factory.live)
      if (t->m_type != 1)
        fds.push_back({t->m_socket, static_cast<short>(static_cast<StreamPeerTransport*>(t)->connecting ? POLLOUT : POLLIN), 0});
    if (poll(fds.data(), static_cast<nfds_t>(fds.size()), ms) <= 0) return false;
    if (fds[0].revents & POLLIN) ReadDatagram();
    if (fds[1].revents & POLLIN) Accept();
    for (size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) ReadStream(fds[i].fd);
    return true;
  }
  void ReadDatagram() {
    sockaddr_in from = {};
    socklen_t n = sizeof from;
    ssize_t got = recvfrom(m_udp, m_buffer, sizeof m_buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got <= 0) return;
    ++datagrams;
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
    stack.Datagram(std::string(m_buffer, static_cast<size_t>(got)), host);
  }
  void Accept() {
    int fd = accept(m_listen, nullptr, nullptr);
    if (fd < 0) return;
    if (!stack.transports.NewTransportForSocket(2, fd, nullptr)) close(fd);
  }
  void ReadStream(int fd) {
    StreamPeerTransport* t = nullptr;
    for (auto* live : stack.transport_factory.live)
      if (live->m_type != 1 && live->m_socket == fd) t = static_cast<StreamPeerTransport*>(live);
    if (!t) return;
    if (t->connecting) {
      t->connecting = false;
      int error = 0;
      socklen_t n = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n);
      if (error == 0)
        t->OnConnect(fd);
      else
        t->OnException(fd);  // the manager removes and destroys it
      return;
    }
    ssize_t got = recv(fd, m_buffer, sizeof m_buffer, 0);
    if (got > 0) {
      stack.Stream(t, std::string(m_buffer, static_cast<size_t>(got)));
      return;
    }
    t->OnDisconnect(fd);  // the manager removes and destroys it
  }

  int m_udp = -1;
  int m_listen = -1;
  char m_buffer[65536];
};

}  // namespace ksip_stack_test
