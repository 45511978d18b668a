// Support for the descriptor-provider tests: a top port that records what climbs to
// it (and may echo input back down), a select queue fixture that pumps WaitEvents,
// and loopback socket helpers. Outside tools start from the shared launcher
// (testsupport/peer_process.h).
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/ConnStatus.h"
#include "instance/ConnThreadModel.h"
#include "ports/FDSelectQueue.h"
#include "ports/FDTCPPort.h"
#include "ports/FDUDPPort.h"
#include "conn_test_support.h"
#include "testsupport/peer_process.h"

namespace fd_test {

struct Seen {
  int kind;
  int length;
  std::string data;
  CONN_ADDRESS address;
  bool hasAddress;
  PORT_ERROR_INFO error;
  int state;  // the transport's state when the event arrived
};

// The uppermost port of a stack, which keeps a record of each event and input that reaches it.
// Every object, clones included, enters itself in all(), which is how a fixture finds and destroys
// ports that the library made by cloning.
class TopPort : public ConnPort {
 public:
  TopPort() { all().push_back(this); }
  ~TopPort() override {
    // The entry is set to null, not erased, because SelectTest::TearDown destroys ports while it
    // walks this same vector and an erase would break its iterator.
    for (auto& p : all())
      if (p == this) p = nullptr;
  }
  const char* GetName() override { return "top"; }
  int RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) override {
    Seen s = {kind, length, "", {}, address != nullptr, {}, next ? next->state : -1};
    if (address) s.address = *address;
    // The data of an exception event must point to a whole PORT_ERROR_INFO, as its full size is
    // copied.
    if (kind == PORT_EVENT_EXCEPTION && data) memcpy(&s.error, data, sizeof(s.error));
    seen.push_back(s);
    return CONN_SUCCESS;
  }
  int HandleInput(void* data, int length, CONN_ADDRESS* address, int) override {
    Seen s = {PORT_EVENT_INPUT, length, std::string(static_cast<char*>(data) ? static_cast<char*>(data) : "", 0),
              {}, address != nullptr, {}, next ? next->state : -1};
    // Null data leaves the text empty while the length is still recorded as given.
    if (data) s.data.assign(static_cast<char*>(data), static_cast<size_t>(length));
    if (address) s.address = *address;
    seen.push_back(s);
    input += s.data;
    // The input is recorded before the echo, so events raised from within Send come later in seen.
    // Echoing needs a bound port below, and the buffer points at the caller's data without a copy.
    if (echo && length > 0) {
      conn_iobuf_t b = {data, length};
      next->Send(&b, 1, nullptr, nullptr);
    }
    return CONN_SUCCESS;
  }
  int Clone(ConnPort** result) override {
    TopPort* copy = new TopPort();
    // Only the echo setting is carried over; the copy starts with an empty record.
    copy->echo = echo;
    *result = copy;
    return CONN_SUCCESS;
  }
  std::vector<int> kinds() const {
    std::vector<int> k;
    for (const Seen& s : seen) k.push_back(s.kind);
    return k;
  }
  // Returns the first event of the kind, or null. The pointer is into seen, so the next recorded
  // event can invalidate it.
  const Seen* find(int kind) const {
    for (const Seen& s : seen)
      if (s.kind == kind) return &s;
    return nullptr;
  }
  static std::vector<TopPort*>& all() {
    // Shared by all tests in the process and may hold null entries; the fixture empties it after
    // each test.
    static std::vector<TopPort*> tops;
    return tops;
  }

  std::vector<Seen> seen;
  std::string input;
  bool echo = false;
};

inline sockaddr_in loopback(int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int local_port(int s) {
  sockaddr_in a = {};
  socklen_t l = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// A port that nothing listens on right now.
inline int free_port(int type = SOCK_STREAM) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a = loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // Binding to port 0 let the kernel pick a free port. After the close another process may take
  // it.
  int p = local_port(s);
  close(s);
  return p;
}

inline CONN_ADDRESS host_port(int port) {
  CONN_ADDRESS a;
  ConnInitHostPortAddress(&a, "127.0.0.1", port);
  return a;
}

// Whether something listens on the TCP port, or is bound to the UDP port (read from the
// kernel's table).
inline bool listening(int port, bool udp = false) {
  char command[128];
  snprintf(command, sizeof(command), "timeout 5 ss -Hl%sn 'sport = :%d' 2>/dev/null", udp ? "u" : "t", port);
  FILE* f = popen(command, "r");
  if (!f) return false;
  char line[256];
  bool any = fgets(line, sizeof(line), f) != nullptr;
  pclose(f);
  // With -H ss prints no header, so a single line of output already means a match.
  return any;
}

inline bool wait_listening(int port, int ms = 5000, bool udp = false) {
  // Counts tries, not time: 5000 ms gives 250 tries, each with a 20 ms sleep plus the run of ss,
  // so the real wait can be longer. Under 20 ms there is no try at all.
  for (int i = 0; i < ms / 20; ++i) {
    if (listening(port, udp)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class SelectTest : public conn_support::OptionsTest {
 protected:
  void SetUp() override {
    conn_support::OptionsTest::SetUp();
    // With the default action a write to a closed peer ends the process, so a send that lets the
    // signal through cannot go unnoticed.
    signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(queue.Init(nullptr), CONN_SUCCESS);
  }
  void TearDown() override {
    // The ports go while the queue, a member of the fixture, still exists, since the transports
    // hold a pointer to it.
    for (TopPort* t : TopPort::all())
      if (t) t->Destroy();
    TopPort::all().clear();
    conn_support::OptionsTest::TearDown();
  }
  // Runs wait cycles until the condition holds or the time is up.
  bool Pump(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      CONN_POLL_REQUEST r = {};
      // Short waits let the condition be tested again about every 20 ms when nothing happens.
      r.timeout = 20;
      queue.WaitEvents(&r);
    }
    return true;
  }
  // A transport under a new top port.
  template <class P>
  P* Stack(TopPort** top = nullptr) {
    TopPort* t = new TopPort();
    // The transport starts without a descriptor (-1). The top port is not owned by the caller;
    // TearDown destroys it through all().
    P* p = new P(&queue, -1);
    t->Bind(p);
    if (top) *top = t;
    return p;
  }

  // The queue keeps the address of the model, so it is declared last and destroyed first.
  ConnMultiThreadModel model;
  conn_support::LogCapture capture;
  conn_support::FakeInstance instance;
  FDSelectQueue queue{&model};
};

}  // namespace fd_test
