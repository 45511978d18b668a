// A management server stand-in for the tests: one TCP listener on 127.0.0.1 and one
// client at a time, "simple" framing (4-byte big-endian length; longer messages as an
// extension header and chunks) and raw bytes on demand. Its own thread does all socket
// work, so the test thread stays free to poll the connection library.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TMCRecord.h"
#include "common2/src/base/kvlist.h"
#include "common2/src/base/msg.h"
#include "common2/src/conn/api/conn_connection.h"

namespace tmc_test {

using Clock = std::chrono::steady_clock;

// Polls the connection library on this thread until done() or limit_ms have passed.
template <class F>
bool pump_until(F done, int limit_ms = 5000) {
  const Clock::time_point start = Clock::now();
  while (!done()) {
    if (Clock::now() - start > std::chrono::milliseconds(limit_ms)) return false;
    conn_wait(nullptr, 5, CONN_MAIN_LOOP_FLAGS);
  }
  return true;
}

// The packed bytes of a record as a server sends it.
inline std::string record_bytes(int32_t type, int32_t flags, int32_t value1, const char* text = nullptr) {
  TMCRecord* r = tmc_record_new();
  r->type = type;
  r->flags = flags;
  r->value1 = value1;
  r->text = text ? strdup(text) : nullptr;
  msg_t* m = msg_new(r->type);
  tmc_record_to_kvlist(r, m);
  std::string bytes(size_t(msg_packed_size(m)), '\0');
  pack_message(m, &bytes[0], int(bytes.size()));
  msg_free(m);
  tmc_record_free(r);
  return bytes;
}

// The server's setup answer.
inline std::string setup_bytes(int32_t value = 1) { return record_bytes(TMC_TYPE_SETUP, TMC_FLAG_VALUE1, value); }

// A "log" section with every level to cap-a and trace (and above) to the network output,
// added to options.
inline void add_network_log_section(TKVList* options, const char* spool = nullptr) {
  TKVList* log = kvlist_new();
  kvlist_add_string(log, "verbose", "all");
  kvlist_add_string(log, "debug", "cap-a");
  kvlist_add_string(log, "trace", "network");
  if (spool) kvlist_add_string(log, "spool", spool);
  kvlist_add_list(options, "log", log);
  kvlist_free(log);
}

inline void put_be32(std::string* out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out->append(b, 4);
}

inline uint32_t get_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The bytes of one message in simple framing.
inline std::string frame(const std::string& message) {
  std::string out;
  if (message.size() <= 16380) {
    put_be32(&out, uint32_t(message.size()));
    return out + message;
  }
  put_be32(&out, 28);
  out += "$PACKET EXTENSION V1.00$";
  put_be32(&out, uint32_t(message.size()));
  for (size_t at = 0; at < message.size(); at += 16380) {
    const std::string chunk = message.substr(at, 16380);
    put_be32(&out, uint32_t(chunk.size()));
    out += chunk;
  }
  return out;
}

class Server {
 public:
  // port 0: any free port.
  explicit Server(int port = 0) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 4) != 0) {
      close(m_listen);
      m_listen = -1;
      return;
    }
    socklen_t n = sizeof a;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { Run(); });
  }
  ~Server() {
    m_stop = true;
    Wake();
    if (m_thread.joinable()) m_thread.join();
    if (m_client >= 0) close(m_client);
    if (m_listen >= 0) close(m_listen);
    for (int fd : m_wake)
      if (fd >= 0) close(fd);
  }
  bool ok() const { return m_listen >= 0; }
  int port() const { return m_port; }

  // Queues bytes for the client: a framed message or raw bytes.
  void Send(const std::string& message) { SendRaw(frame(message)); }
  void SendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_out += bytes;
    Wake();
  }
  // Closes the client's connection once what is queued went out.
  void CloseClient() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_close_asked = true;
    Wake();
  }
  // Reads are framed unless raw mode is set (then every read is one message).
  void SetRaw(bool raw) { m_raw = raw; }

  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.size();
  }
  int Accepted() const { return m_accepted; }
  bool PeerClosed() const { return m_peer_closed; }

 private:
  void Wake() {
    if (m_wake[1] >= 0) (void)!write(m_wake[1], "x", 1);
  }

  void Run() {
    std::string in;
    while (!m_stop) {
      pollfd fds[3] = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}, {m_client, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_client >= 0 && !m_out.empty()) fds[2].events |= POLLOUT;
        if (m_client >= 0 && m_out.empty() && m_close_asked) {
          close(m_client);
          m_client = -1;
          m_close_asked = false;
          in.clear();
          continue;
        }
      }
      fds[2].fd = m_client;
      if (poll(fds, 3, 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char b[64];
        while (read(m_wake[0], b, sizeof b) > 0) {
        }
      }
      if ((fds[1].revents & POLLIN) && m_client < 0) {
        m_client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (m_client >= 0) {
          ++m_accepted;
          m_peer_closed = false;
        }
        continue;
      }
      if (m_client < 0) continue;
      if (fds[2].revents & POLLOUT) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const ssize_t n = send(m_client, m_out.data(), m_out.size(), MSG_NOSIGNAL);
        if (n > 0) m_out.erase(0, size_t(n));
      }
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        char b[65536];
        const ssize_t n = recv(m_client, b, sizeof b, 0);
        if (n <= 0) {
          close(m_client);
          m_client = -1;
          m_peer_closed = true;
          in.clear();
          std::lock_guard<std::mutex> lock(m_mutex);
          m_out.clear();
          continue;
        }
        in.append(b, size_t(n));
        Parse(&in);
      }
    }
  }

  // Takes complete messages off the front of in.
  void Parse(std::string* in) {
    if (m_raw) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_messages.push_back(*in);
      in->clear();
      return;
    }
    for (;;) {
      if (in->size() < 4) return;
      const unsigned char* p = reinterpret_cast<const unsigned char*>(in->data());
      const uint32_t length = get_be32(p);
      if (in->size() < 4 + size_t(length)) return;
      std::string body = in->substr(4, length);
      in->erase(0, 4 + size_t(length));
      if (length == 28 && body.compare(0, 24, "$PACKET EXTENSION V1.00$") == 0) {
        m_extended = get_be32(reinterpret_cast<const unsigned char*>(body.data()) + 24);
        m_pending.clear();
        continue;
      }
      if (m_extended) {
        m_pending += body;
        if (m_pending.size() < m_extended) continue;
        body.swap(m_pending);
        m_pending.clear();
        m_extended = 0;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      m_messages.push_back(body);
    }
  }

  int m_listen = -1;
  int m_client = -1;
  int m_port = 0;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_raw{false};
  std::atomic<int> m_accepted{0};
  std::atomic<bool> m_peer_closed{false};
  std::mutex m_mutex;
  std::string m_out;
  bool m_close_asked = false;
  std::vector<std::string> m_messages;
  std::string m_pending;
  uint32_t m_extended = 0;
  std::thread m_thread;
};

}  // namespace tmc_test
