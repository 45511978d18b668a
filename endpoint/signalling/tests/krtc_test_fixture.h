// Test support of the gateway client's tests: the stand-in gateway (krtc_gateway.py)
// started on a port of its own, the test certificates, and a fixture that runs a gateway
// account on the test's thread (the connection library's queue and the posted commands
// are pumped here).
#pragma once
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ks_names.h"
#include "core/ks_time.h"
#include "platform/os/plat_clock.h"
#include "signalling/KSeptAcctKrtc.h"
#include "signalling/KrtcClient.h"
#include "signalling/SIPstackSM.h"
#include "signalling/SmHTTPconn.h"
#include "sm_account_fixture.h"
#include "sm_stack_fixture.h"
#include "sm_tls_files.h"
#include "testsupport/peer_process.h"

namespace krtc_test {

using namespace ks_test;
using sm_acct::Pump;
using sm_acct::RecordingConnection;

constexpr char kSharedKey[] = "0123456789abcdef0123";

inline std::string scratch_dir() {
  static std::string dir;
  if (dir.empty()) {
    dir = std::string(TEST_BINARY_DIR) + "/krtc_" + std::to_string(getpid());
    mkdir(TEST_BINARY_DIR, 0755);
    mkdir(dir.c_str(), 0755);
  }
  return dir;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The certificates of the SIP TLS tests (127.0.0.1 and localhost), and one of the same
// CA for another host name.
inline std::string tls_file(const char* name) {
  static std::string dir;
  if (dir.empty()) {
    const std::string ca = sm_test::tls_file("ca.pem");
    const std::string d = ca.substr(0, ca.rfind('/'));
    const std::string other =
        "cd '" + d + "' && (flock 9; [ -f other-name.pem ] || (printf 'subjectAltName = DNS:other.test\\n' > on.ext && "
        "timeout 20 openssl req -new -newkey rsa:2048 -nodes -config req.cnf -keyout other-name.key "
        "-subj /CN=other.test -out other-name.csr && timeout 20 openssl x509 -req -in other-name.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -days 3650 -extfile on.ext -out other-name.pem) >/dev/null 2>&1) 9>lock";
    if (system(other.c_str()) != 0) ADD_FAILURE() << "cannot make the other-name certificate";
    dir = d;
  }
  return dir + "/" + name;
}

// The stand-in gateway: started under timeout on a port of its own, restarted on the
// same port, its request log and answer queue in the scratch folder.
class Gateway {
 public:
  // extra: further options of the stand-in ("--turn", "host:port" ...).
  explicit Gateway(const std::string& cert = "", const std::string& key = "", bool relay = false,
                   std::vector<std::string> extra = {})
      : m_cert(cert), m_key(key), m_relay(relay), m_extra(std::move(extra)) {
    static int serial = 0;
    const std::string base = scratch_dir() + "/gw" + std::to_string(++serial);
    m_log = base + ".log";
    m_queue = base + ".queue";
    m_ready = base + ".ready";
    unlink(m_log.c_str());
    unlink(m_queue.c_str());
    port = sm_test::free_port();
    Start();
  }
  ~Gateway() { Stop(); }
  bool Start() {
    unlink(m_ready.c_str());
    std::vector<std::string> argv = {"python3", std::string(TEST_SOURCE_DIR) + "/krtc_gateway.py",
                                     "--port", std::to_string(port), "--log", m_log, "--queue", m_queue,
                                     "--ready", m_ready, "--key", kSharedKey};
    if (!m_cert.empty()) argv.insert(argv.end(), {"--cert", m_cert, "--certkey", m_key});
    if (m_relay) argv.push_back("--relay");
    argv.insert(argv.end(), m_extra.begin(), m_extra.end());
    sp_test::PeerOptions o;
    o.limit = 120;
    o.nullInput = true;
    o.output = m_log + ".out";
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 500;
    if (!m_peer.Start(argv, o)) return false;
    for (int i = 0; i < 500; ++i) {
      if (access(m_ready.c_str(), F_OK) == 0) return true;
      usleep(10000);
    }
    ADD_FAILURE() << "the gateway stand-in did not start: " << read_file(o.output);
    return false;
  }
  void Stop() { m_peer.Stop(); }
  // name, action, status, body, headers (the queue's tab-separated fields).
  void Queue(const std::string& name, const std::string& action, int status, const std::string& body = "",
             const std::string& headers = "") {
    const std::string line = name + "\t" + action + "\t" + std::to_string(status) + "\t" + body + "\t" + headers + "\n";
    FILE* f = fopen(m_queue.c_str(), "a");
    ASSERT_NE(f, nullptr);
    flock(fileno(f), LOCK_EX);
    fputs(line.c_str(), f);
    fflush(f);
    flock(fileno(f), LOCK_UN);
    fclose(f);
  }
  std::string Log() { return read_file(m_log); }
  // The logged requests, one JSON line each.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::stringstream s(Log());
    for (std::string line; std::getline(s, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  int Count(const std::string& part) { return count_of(Log(), part); }
  std::string Server() const { return "http://127.0.0.1:" + std::to_string(port); }

  int port = 0;

 private:
  std::string m_cert, m_key, m_log, m_queue, m_ready;
  bool m_relay = false;
  std::vector<std::string> m_extra;
  sp_test::PeerProcess m_peer;
};

class Krtc : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ks_account_table_reset(1);
    KSeptAccount::SetFactory(nullptr);
    saved_tls = ks_tls_settings;
    Init();
  }
  void TearDown() override {
    for (KSeptAccount* a : made)
      if (Alive(a)) Finish(a);
    ks_tls_settings = saved_tls;
  }
  void Init(const std::string& extra = Setting("gateway_shared_key", kSharedKey)) {
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1") + extra}})));
  }
  KSeptAccount* Make(const std::string& server, int expiry = 60, int retry = 1, const char* token = nullptr,
                     const char* proxy = nullptr) {
    sm_acct::Settings s;
    s.s.user = user.c_str();
    keep_server = server;
    s.s.server = keep_server.c_str();
    s.s.expiry = expiry;
    s.s.retry_interval = retry;
    s.s.token = token;
    s.s.http_proxy = proxy;
    mxAcct.Lock();
    int id = -1;
    KSeptAccount* a = ks_account_alloc(&id, conn.Id(), &s.s);
    if (a) a->SetConnection(&conn);
    if (a) conn.Bind(a);
    mxAcct.Unlock();
    if (a) made.push_back(a);
    return a;
  }
  // Made, set up and started; the sign-in runs once the posted 'R' does.
  KSeptAcctKrtc* Start(const std::string& server, int expiry = 60, int retry = 1, const char* token = nullptr,
                       const char* proxy = nullptr) {
    KSeptAccount* a = Make(server, expiry, retry, token, proxy);
    auto* k = dynamic_cast<KSeptAcctKrtc*>(a);
    if (!k) return nullptr;
    mxAcct.Lock();
    const int r = k->Connect();
    mxAcct.Unlock();
    EXPECT_EQ(r, 0);
    return k;
  }
  bool Alive(KSeptAccount* a) {
    for (int id = 0; id < 340; ++id) {
      mxAcct.Lock();
      const bool found = ks_account_find(id) == a;
      mxAcct.Unlock();
      if (found) return true;
    }
    return false;
  }
  bool PumpUntil(const std::function<bool()>& done, int ms) {
    const int64_t end = ks_time_ms64() + ms;
    while (ks_time_ms64() < end) {
      sm_acct::RunPosted(channel);
      Pump(10);
      if (done()) return true;
    }
    return done();
  }
  // Closed and pumped until the exit sequence has deleted it.
  bool Finish(KSeptAccount* a) {
    mxAcct.Lock();
    a->Close(0);
    mxAcct.Unlock();
    if (PumpUntil([&] { return !Alive(a); }, 5000)) return true;
    mxAcct.Lock();
    delete a;
    mxAcct.Unlock();
    return false;
  }
  bool HasEvent(int operation, int code, const std::string& text) {
    for (const auto& e : conn.Events())
      if (e.operation == operation && e.code == code && e.text == text) return true;
    return false;
  }
  int EventCount(int code) {
    int n = 0;
    for (const auto& e : conn.Events())
      if (e.code == code) ++n;
    return n;
  }
  // No connection of the client is left waiting for an answer it will not get.
  static bool NoneWaiting(KrtcClient* c) {
    for (int i = 0; i < KrtcClient::kConnections; ++i)
      if (c->Connection(i) && c->Connection(i)->State() == SmHTTPconn::kWaiting) return false;
    return true;
  }
  std::string AllLog() {
    std::string all;
    for (const std::string& l : ep.lines.All()) all += l + "\n";
    return all;
  }

  Endpoint ep;
  Channel channel;
  RecordingConnection conn{4343};
  std::vector<KSeptAccount*> made;
  std::string keep_server;
  // The DN of the next account made.
  std::string user = "1001";
  ks_tls_texts saved_tls;
};

}  // namespace krtc_test
