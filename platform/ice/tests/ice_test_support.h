// The tests' shared pieces: the process-wide start, a recorder of one transport's
// callbacks (with the thread each ran on), polling until a condition holds, and the
// captured log lines.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat_ice.h"
#include "platform/os/plat_thread.h"
#include "testsupport/peer_process.h"

namespace ice_test {

// Lets tests drive transports from one thread and look at what came back. IceTest installs capture
// as the log writer and starts the process-wide part; a Recorder then creates a transport with
// itself as user data, and the static callbacks find it again through that pointer and append to
// its vectors. Callbacks arrive while poll_until or poll_for polls, so a test waits with these
// before it reads the results. The captured lines are shared by the whole process and stay until
// clear_captured.
struct LogLine {
  int level;
  std::string text;
};

inline std::mutex& log_lock() {
  static std::mutex m;
  return m;
}
inline std::vector<LogLine>& log_lines() {
  static std::vector<LogLine> v;
  return v;
}
inline void capture(int level, const char* text, int length) {
  // The writer can be called from whichever thread logs, hence the lock; captured answers a copy,
  // so a test can walk the lines while more arrive.
  std::lock_guard<std::mutex> lock(log_lock());
  log_lines().push_back({level, std::string(text, static_cast<size_t>(length))});
}
inline std::vector<LogLine> captured() {
  std::lock_guard<std::mutex> lock(log_lock());
  return log_lines();
}
inline void clear_captured() {
  std::lock_guard<std::mutex> lock(log_lock());
  log_lines().clear();
}

// What one transport reported.
struct Recorder {
  struct Event {
    int op;
    pj_status_t status;
    int32_t thread;
  };
  std::vector<Event> events;
  std::vector<std::string> packets;
  std::vector<std::string> sources;
  std::vector<unsigned> components;
  std::vector<int32_t> rx_threads;
  pj_ice_strans* st = nullptr;
  bool destroy_on_complete = false;

  static Recorder* of(pj_ice_strans* st) { return static_cast<Recorder*>(pj_ice_strans_get_user_data(st)); }
  // Adds one entry to each of packets, components, rx_threads and sources, so the same index in
  // all four describes one packet. The payload is copied by size and may contain zero bytes.
  static void OnRx(pj_ice_strans* st, unsigned comp, void* pkt, size_t size, const sockaddr* src, unsigned len) {
    Recorder* r = of(st);
    r->packets.emplace_back(static_cast<const char*>(pkt), size);
    r->components.push_back(comp);
    r->rx_threads.push_back(plat::thread_id());
    // Stays "?" for a missing address, another family or a length too short for the family. IPv6
    // gets no brackets: ::1 with port 5000 becomes "::1:5000".
    char text[96] = "?";
    if (src && src->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
      const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(src);
      char ip[32];
      inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
      snprintf(text, sizeof text, "%s:%u", ip, ntohs(a->sin_port));
    } else if (src && src->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
      const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(src);
      char ip[64];
      inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
      snprintf(text, sizeof text, "%s:%u", ip, ntohs(a->sin6_port));
    }
    r->sources.push_back(text);
  }
  static void OnComplete(pj_ice_strans* st, pj_ice_strans_op op, pj_status_t status) {
    Recorder* r = of(st);
    // Recorded before the optional destroy, so the event can still be read once the transport is
    // gone.
    r->events.push_back({op, status, plat::thread_id()});
    if (r->destroy_on_complete) {
      pj_ice_strans_destroy(st);
      // Cleared so that the destructor does not destroy the transport a second time.
      r->st = nullptr;
    }
  }
  static pj_ice_strans_cb Callbacks() {
    pj_ice_strans_cb cb;
    cb.on_rx_data = OnRx;
    cb.on_ice_complete = OnComplete;
    return cb;
  }
  bool Has(int op) const {
    for (const Event& e : events)
      if (e.op == op) return true;
    return false;
  }
  // Answers the first event of that op, or null. The pointer leads into events and is invalid once
  // another completion is appended, so don't keep it across a poll.
  const Event* Find(int op) const {
    for (const Event& e : events)
      if (e.op == op) return &e;
    return nullptr;
  }
  pj_status_t Create(const pj_ice_strans_cfg& cfg) {
    const pj_ice_strans_cb cb = Callbacks();
    return pj_ice_strans_create(nullptr, &cfg, 1, this, &cb, &st);
  }
  ~Recorder() {
    if (st) pj_ice_strans_destroy(st);
  }
};

// Polls until the condition holds or ms pass; answers the condition.
inline bool poll_until(const std::function<bool()>& done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Polls before testing the condition and tests it before the deadline, so even ms = 0 gives
    // one poll, and a condition met by the last poll still counts.
    plat_ice_poll(nullptr);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
inline void poll_for(int ms) {
  // The condition never holds, so this runs for the full time.
  poll_until([] { return false; }, ms);
}

inline pj_ice_strans_cfg loopback_cfg(unsigned first_port = 0, unsigned range = 0) {
  pj_ice_strans_cfg cfg;
  pj_ice_strans_cfg_default(&cfg);
  cfg.stun.cfg.addr = "127.0.0.1";
  cfg.stun.cfg.port = first_port;
  cfg.stun.cfg.port_range = range;
  return cfg;
}

inline std::vector<pj_ice_sess_cand> local_cands(pj_ice_strans* st) {
  pj_ice_sess_cand c[PJ_ICE_MAX_LOCAL_CAND];
  unsigned n = PJ_ICE_MAX_LOCAL_CAND;
  // n goes in as the room in c and comes back as the number written; a failure looks the same to
  // the caller as having no candidates.
  if (pj_ice_strans_enum_cands(st, 1, &n, c) != PJ_SUCCESS) return {};
  return std::vector<pj_ice_sess_cand>(c, c + n);
}

// Credentials and candidates of one side handed to the other.
inline pj_status_t start_against(pj_ice_strans* self, pj_ice_strans* peer) {
  std::string ufrag, pwd;
  // The peer needs its local credentials by now; if they can't be read, self is not started. This
  // covers one direction, and the peer needs the mirrored call to learn about self.
  pj_status_t s = pj_ice_strans_get_ufrag_pwd(peer, &ufrag, &pwd, nullptr, nullptr);
  if (s != PJ_SUCCESS) return s;
  const std::vector<pj_ice_sess_cand> c = local_cands(peer);
  return pj_ice_strans_start_ice(self, ufrag.c_str(), pwd.c_str(), static_cast<unsigned>(c.size()), c.data());
}

inline bool have_program(const char* program) {
  return sp_test::command_output(std::string("command -v ") + program + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

inline std::string strerror_of(pj_status_t s) {
  char buf[128];
  // The text is copied into the returned string before buf goes out of scope.
  return pj_strerror(s, buf, sizeof buf);
}

// Starts the process-wide part once on the test's thread, with every line captured.
class IceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Installed before plat_ice_init so that lines from the start are captured too. Level 4 drops
    // debug lines and leaves libnice's debug output off.
    plat_ice_set_log_writer(capture, 4);
    plat_ice_init_result r;
    ASSERT_EQ(PJ_SUCCESS, plat_ice_init(&r));
  }
  // Kept to compare with the thread ids that a Recorder notes for its callbacks.
  void SetUp() override { main_thread = plat::thread_id(); }
  int32_t main_thread = 0;
};

}  // namespace ice_test
