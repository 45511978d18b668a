// Test support for the TLS engine and the secure channel: the certificate material
// (made once per build folder by tls_material.sh), configuration records, an engine
// end that records what its engine does, in-memory joining of two ends, and outside
// tools (openssl, gnutls-cli) run under timeout on loopback sockets.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tls/ISChannel.h"
#include "tls/SChannelNT.h"
#include "common2/src/base/cmn_log.h"
#include "platform/tls/plat_certstore.h"
#include "testsupport/peer_process.h"

namespace tls_support {

// The folder with the certificates; made once, shared by every test process.
inline const std::string& material() {
  static std::string dir;
  if (!dir.empty()) return dir;
  std::string d = std::string(TEST_BINARY_DIR) + "/tls_material";
  mkdir(d.c_str(), 0755);
  int lock = open((d + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock >= 0) flock(lock, LOCK_EX);
  struct stat st;
  if (stat((d + "/done").c_str(), &st) != 0) {
    std::string cmd = "bash " + std::string(TEST_SOURCE_DIR) + "/tls_material.sh " + d + " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make the test certificates";
  }
  if (lock >= 0) close(lock);
  dir = d;
  return dir;
}
inline std::string path(const char* file) { return material() + "/" + file; }

inline std::string read_file(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// "AA BB ..." SHA-1 of the first certificate of a PEM file.
inline std::string sha1_text(const std::string& pem, const char* separator = " ") {
  plat::tls::Certificate* cert = plat::tls::certificate_load(pem.c_str(), nullptr, nullptr);
  uint8_t hash[20] = {};
  EXPECT_TRUE(plat::tls::certificate_sha1(cert, hash));
  plat::tls::certificate_release(cert);
  std::string text;
  char b[4];
  for (int i = 0; i < 20; ++i) {
    snprintf(b, sizeof(b), "%02x", hash[i]);
    if (i) text += separator;
    text += b;
  }
  return text;
}

// A temporary folder, removed with what it holds.
struct TempDir {
  std::string dir;
  TempDir() {
    char t[] = "/tmp/sc_test_XXXXXX";
    dir = mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
    }
  }
  std::string sub(const char* name) const {
    std::string p = dir + "/" + name;
    mkdir(p.c_str(), 0755);
    return p;
  }
};

inline void copy_file(const std::string& from, const std::string& to) {
  std::ofstream(to, std::ios::binary) << read_file(from);
}

// Log capture; the engine's traces arrive at level 0, its operator lines at 8102/8103.
class LogCapture {
 public:
  LogCapture() { cmn_set_log_callback(this, &LogCapture::sink); }
  ~LogCapture() { cmn_set_log_callback(nullptr, nullptr); }
  std::string text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  bool has(const std::string& s) { return text().find(s) != std::string::npos; }
  std::vector<int> levels() {
    std::lock_guard<std::mutex> g(mu_);
    return levels_;
  }
  std::string at_level(int level) {
    std::lock_guard<std::mutex> g(mu_);
    return by_level_[level];
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    text_.clear();
  }

 private:
  static int sink(void* context, int level, const char* format, va_list args) {
    auto* self = static_cast<LogCapture*>(context);
    char buf[8192];
    int n = vsnprintf(buf, sizeof(buf), format, args);
    std::lock_guard<std::mutex> g(self->mu_);
    self->text_ += buf;
    self->levels_.push_back(level);
    self->by_level_[level] += buf;
    return n;
  }
  std::mutex mu_;
  std::string text_;
  std::vector<int> levels_;
  std::map<int, std::string> by_level_;
};

// Owns the texts a CONN_SC_CONFIG points at.
struct Config {
  std::string certificate, key, trusted_ca, crl, cipher, target;
  bool has_certificate = false;
  uint32_t flags = 0;
  int protocol = 0;
  int client_auth = 1;
  ISChannel* parent = nullptr;
  CONN_SC_CONFIG record;
  CONN_SC_CONFIG* get() {
    memset(&record, 0, sizeof(record));
    auto text = [](std::string& s) { return s.empty() ? nullptr : &s[0]; };
    record.certificate = has_certificate || !certificate.empty() ? &certificate[0] : nullptr;
    record.certificate_key = text(key);
    record.trusted_ca = text(trusted_ca);
    record.crl = text(crl);
    record.flags = flags;
    record.protocol = protocol;
    record.client_auth = client_auth;
    record.parent = parent;
    static char cipher_name[] = "cipher", target_name[] = "tls-target-name";
    if (!cipher.empty()) record.pairs[record.pair_count++] = {cipher_name, &cipher[0]};
    if (!target.empty()) record.pairs[record.pair_count++] = {target_name, &target[0]};
    return &record;
  }
  static Config server() {
    Config c;
    c.certificate = path("srv-full.pem");
    return c;
  }
  static Config client() {
    Config c;
    c.trusted_ca = path("ca.pem");
    return c;
  }
};

// One side of a TLS connection: the engine and what it did.
struct End : ISecuredConnection {
  ISChannel* engine = nullptr;
  std::string out;  // raw bytes for the peer
  int fd = -1;      // when set, raw bytes go to this socket instead
  std::vector<std::string> delivered;
  int connected = 0;
  bool peer_known = false;
  std::string peer_subject, peer_issuer;
  std::vector<int> errors;
  int write_answer = 0;
  bool echo = false;
  std::vector<int> write_sizes;

  explicit End(Config& config) {
    SChannelNT* e = new SChannelNT(this, config.get());
    e->AddRef();
    engine = e;
  }
  ~End() override {
    if (engine) engine->Release();
  }
  SChannelNT* nt() { return static_cast<SChannelNT*>(engine); }
  std::string all() const {
    std::string s;
    for (const auto& d : delivered) s += d;
    return s;
  }

  int Write(const void* data, int length) override {
    write_sizes.push_back(length);
    if (write_answer) return write_answer;
    if (fd >= 0) {
      const char* p = static_cast<const char*>(data);
      while (length > 0) {
        ssize_t n = send(fd, p, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n <= 0) return 1008;
        p += n;
        length -= static_cast<int>(n);
      }
      return 0;
    }
    out.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return 0;
  }
  int HandleInput(const void* data, int length, int) override {
    delivered.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
    if (echo) engine->Write(data, length);
    return 0;
  }
  int HandleConnected(SC_CERT_PAIR* pair) override {
    ++connected;
    peer_known = pair && pair->peer;
    if (peer_known) {
      peer_subject = pair->peer->subject ? pair->peer->subject : "";
      peer_issuer = pair->peer->issuer ? pair->peer->issuer : "";
    }
    return 0;
  }
  int HandleError(int code) override {
    errors.push_back(code);
    return 0;
  }
  // Feeds everything of `from` into this engine.
  int take(End& from) {
    std::string bytes;
    bytes.swap(from.out);
    return engine->HandleInput(bytes.data(), static_cast<int>(bytes.size()), 0);
  }
};

// Moves bytes both ways until neither side has any, or one fails.
inline void pump(End& client, End& server, int rounds = 20) {
  for (int i = 0; i < rounds && (!client.out.empty() || !server.out.empty()); ++i) {
    if (!client.out.empty() && server.take(client) != 0) return;
    if (!server.out.empty() && client.take(server) != 0) return;
  }
}

// A loopback listener on a free port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 4);
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  int accept_within(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept(fd, nullptr, nullptr);
  }
};

inline int free_port() {
  Listener l;
  return l.port;
}

inline int connect_loopback(int port, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    close(fd);
    usleep(20000);
  }
  return -1;
}

// How the outside TLS tools (openssl, gnutls-cli) run: under a 20 s bound, standard
// input and output on pipes, in folder when one is given, and asked to end with
// SIGTERM (3 s) before they are killed.
inline sp_test::PeerOptions tool_options(const std::string& folder = "") {
  sp_test::PeerOptions o;
  o.limit = 20;
  o.pipes = true;
  o.folder = folder;
  o.stopSignal = SIGTERM;
  o.stopGraceMs = 3000;
  return o;
}

// Runs the engine of `end` on its socket until done() or the time is up: received
// bytes go to the engine, its output to the socket.
inline bool drive(End& end, int ms, const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[16384];
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    pollfd p{end.fd, POLLIN, 0};
    if (poll(&p, 1, 50) == 1) {
      ssize_t n = recv(end.fd, buf, sizeof(buf), 0);
      if (n <= 0) return done();
      if (end.engine->HandleInput(buf, static_cast<int>(n), 0) != 0) return done();
    }
  }
  return true;
}

}  // namespace tls_support
