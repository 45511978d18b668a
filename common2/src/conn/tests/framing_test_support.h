// Support for the framing-protocol tests: a top port that stands for the connection
// (it takes the packets a protocol hands over, counts dispatches and knows its name and
// handle), a bottom port that records what is sent and lets a test inject input, a fake
// timer queue on the monotonic clock (fake or real), and instance hooks that route
// ConnIoCtl to the test's stacks the way the library instance would.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/ConnLibEntry.h"
#include "options/ConnOptions.h"
#include "framing/ConnProtocol.h"
#include "api/ConnStatus.h"
#include "instance/ConnTimerEntry.h"
#include "fd_test_support.h"
#include "platform/os/plat_clock.h"

namespace framing_test {

// The connection end: what a protocol passes up lands here.
class UpperPort : public fd_test::TopPort {
 public:
  explicit UpperPort(const char* connectionName = nullptr) : name(connectionName ? connectionName : "") {}
  const char* GetName() override { return "conn"; }
  int Clone(ConnPort** result) override {
    UpperPort* copy = new UpperPort(name.empty() ? nullptr : name.c_str());
    copy->echo = echo;
    *result = copy;
    return CONN_SUCCESS;
  }
  // Handle under which ConnIoCtl finds this stack (the transport's, as the library does).
  void Register() { handles()[GetPortHandle()] = this; }

  std::string Requests() const {
    std::string all;
    for (const std::string& r : requests) all += r;
    return all;
  }
  int ExceptionStatus() const {
    const fd_test::Seen* s = find(PORT_EVENT_EXCEPTION);
    return s ? s->error.status : 0;
  }
  int Count(int kind) const {
    int n = 0;
    for (const fd_test::Seen& s : seen) n += s.kind == kind;
    return n;
  }

  static std::map<int, ConnPort*>& handles() {
    static std::map<int, ConnPort*> table;
    return table;
  }

  std::string name;
  std::vector<std::string> requests;
  int dispatches = 0;
  void* lastRequest = nullptr;
  int addAnswer = CONN_SUCCESS;
  ConnProtocol* protocol = nullptr;  // recorded by SetProtocol
  int record = 0;                    // stands for the connection's legacy record
};

// The transport end: records every send down, answers as told.
class LowerPort : public ConnPort {
 public:
  explicit LowerPort(int fd = 9) : handle(fd) { state = PORT_STATE_CONNECTED; }
  const char* GetName() override { return "lower"; }
  int GetPortHandle() override { return handle; }
  int GetState() override { return state; }
  int Listen(const CONN_ADDRESS*, int, int) override {
    ++listens;
    if (answer == CONN_SUCCESS) state = PORT_STATE_LISTEN;
    return answer;
  }
  int Connect(const CONN_ADDRESS*, const CONN_ADDRESS*, int mode) override {
    connectMode = mode;
    if (answer == CONN_SUCCESS && !(mode & 1)) state = PORT_STATE_CONNECTED;
    return answer;
  }
  int Connect2(const CONN_ADDRINFO_EX*, int mode) override { return Connect(nullptr, nullptr, mode); }
  int Close(int mode, int argument) override {
    ++closes;
    closeMode = mode;
    state = PORT_STATE_CLOSED;
    return CONN_SUCCESS;
  }
  int Control(int command, void*, int) override {
    controls.push_back(command);
    return command == PORT_STOP_EVENTS ? CONN_SUCCESS : CONN_ERR_IOCTL;
  }
  int Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS*) override {
    std::string bytes;
    for (int i = 0; i < count; ++i)
      bytes.append(static_cast<const char*>(buffers[i].data), static_cast<size_t>(buffers[i].length));
    sends.push_back(bytes);
    counts.push_back(count);
    cookies.push_back(cookie);
    return sendAnswer;
  }
  // Input as the transport would raise it.
  int Inject(const std::string& bytes) {
    return prev->HandleInput(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr, 0);
  }
  std::string Sent() const {
    std::string all;
    for (const std::string& s : sends) all += s;
    return all;
  }

  int handle;
  int answer = CONN_SUCCESS;
  int sendAnswer = CONN_SUCCESS;
  int connectMode = -1;
  int listens = 0;
  int closes = 0;
  int closeMode = -1;
  std::vector<int> controls;
  std::vector<std::string> sends;
  std::vector<int> counts;
  std::vector<void*> cookies;
};

inline UpperPort* upper_of(ConnPort* above) { return dynamic_cast<UpperPort*>(above); }

struct Link {
  static connection* record(ConnPort* above) {
    UpperPort* u = upper_of(above);
    return u ? reinterpret_cast<connection*>(&u->record) : nullptr;
  }
  static int add(ConnPort* above, char* packet, int length, CONN_ADDRESS*, int) {
    UpperPort* u = upper_of(above);
    if (u) u->requests.emplace_back(packet, static_cast<size_t>(length));
    free(packet);
    return u ? u->addAnswer : CONN_ERR_INTERNAL;
  }
  static int dispatch(ConnPort* above, void* request) {
    UpperPort* u = upper_of(above);
    if (u) ++u->dispatches;
    if (u) u->lastRequest = request;
    return CONN_SUCCESS;
  }
  static void set_protocol(ConnPort* connection, ConnProtocol* protocol) {
    UpperPort* u = upper_of(connection);
    if (u) u->protocol = protocol;
  }
  static const char* name(ConnPort* above) {
    UpperPort* u = upper_of(above);
    return u && !u->name.empty() ? u->name.c_str() : nullptr;
  }
};

// One-shot timers due on the monotonic clock; a test moves the fake clock, or, on the
// real clock, runs what is due while it pumps.
struct FakeTimers {
  struct Timer {
    uint32_t id;
    int64_t due;
    int timeout;
    conn_event_proc_t proc;
    uint32_t handle;
    std::string name;
  };
  static std::vector<Timer>& timers() {
    static std::vector<Timer> list;
    return list;
  }
  static uint32_t& next_id() {
    static uint32_t id = 0;
    return id;
  }
  static int add(const CONN_TIMER_INFO* info, conn_event_proc_t proc, int timeout, uint32_t* id) {
    Timer t = {++next_id(), plat::mono_ms() + timeout, timeout,
               proc,        info ? info->handle : 0,   info && info->name ? info->name : ""};
    timers().push_back(t);
    if (id) *id = t.id;
    return CONN_SUCCESS;
  }
  static int remove(uint32_t* id) {
    auto& list = timers();
    auto it = std::find_if(list.begin(), list.end(), [&](const Timer& t) { return id && t.id == *id; });
    if (id) *id = 0;
    if (it == list.end()) return CONN_ERR_TIMERID;
    list.erase(it);
    return CONN_SUCCESS;
  }
  // Fires the earliest timer due by `until`; false when none is.
  static bool fire_one(int64_t until) {
    auto& list = timers();
    auto it = std::min_element(list.begin(), list.end(), [](const Timer& a, const Timer& b) { return a.due < b.due; });
    if (it == list.end() || it->due > until) return false;
    Timer t = *it;
    list.erase(it);
    if (plat::fake_clock_active() && t.due > plat::mono_ms()) plat::fake_clock_advance(t.due - plat::mono_ms());
    CONN_EVENT event;
    memset(&event, 0, sizeof(event));
    event.event = 12;
    event.handle = -1;
    event.value = static_cast<int32_t>(t.id);
    event.cookie = t.handle;
    t.proc(&event);
    return true;
  }
  // Fake clock: moves it by ms, firing every timer that falls due on the way.
  static void advance(int64_t ms) {
    int64_t end = plat::mono_ms() + ms;
    while (fire_one(end)) {
    }
    if (end > plat::mono_ms()) plat::fake_clock_advance(end - plat::mono_ms());
  }
  static void run_due() {
    while (fire_one(plat::mono_ms())) {
    }
  }
  static const Timer* find(const std::string& name) {
    for (const Timer& t : timers())
      if (t.name == name) return &t;
    return nullptr;
  }
  static void reset() {
    timers().clear();
    next_id() = 0;
  }
};

// Routes ConnIoCtl to the registered stacks and counts the library's error count.
struct Instance {
  static int errors;
  static int io_ctl(CONN_HANDLE handle, int command, void* argument, int size) {
    if (handle == 0 && command == CONNLIB_COUNT_ERROR) {
      ++errors;
      return CONN_SUCCESS;
    }
    auto it = UpperPort::handles().find(handle);
    if (it == UpperPort::handles().end()) return CONN_ERR_HANDLE;
    return it->second->Control(command, argument, size);
  }
};
inline int Instance::errors = 0;

// Installs everything above around each test; the fake clock runs unless told not to.
class Hooks {
 public:
  explicit Hooks(bool fakeClock = true) {
    static const ConnProtocolLink link = {&Link::record, &Link::add, &Link::dispatch, &Link::set_protocol};
    static const conn_test::TimerHooks timerHooks = {&FakeTimers::add, &FakeTimers::remove};
    static const conn_test::InstanceHooks instanceHooks = {&Instance::io_ctl, nullptr};
    ConnProtocol::SetConnectionLink(&link);
    ConnProtocol::SetConnectionNameLookup(&Link::name);
    conn_test::set_timer_hooks(&timerHooks);
    conn_test::set_instance_hooks(&instanceHooks);
    FakeTimers::reset();
    UpperPort::handles().clear();
    Instance::errors = 0;
    if (fakeClock) plat::fake_clock_set(1700000000000, 1000000);
  }
  ~Hooks() {
    plat::fake_clock_clear();
    conn_test::set_instance_hooks(nullptr);
    conn_test::set_timer_hooks(nullptr);
    ConnProtocol::SetConnectionNameLookup(nullptr);
    ConnProtocol::SetConnectionLink(nullptr);
    FakeTimers::reset();
    UpperPort::handles().clear();
  }
};

// Stacks of an upper port, one protocol and a lower port; all are destroyed at the end.
class FramingTest : public conn_support::OptionsTest {
 protected:
  void SetUp() override {
    conn_support::OptionsTest::SetUp();
    livePorts = ConnPort::GetLiveCount();
  }
  void TearDown() override {
    for (fd_test::TopPort* t : fd_test::TopPort::all())
      if (t) t->Destroy();
    fd_test::TopPort::all().clear();
    EXPECT_EQ(ConnPort::GetLiveCount(), livePorts) << "every port of the test is gone";
    conn_support::OptionsTest::TearDown();
  }
  // Builds upper -> protocol -> lower; the protocol is made for the upper port.
  template <class P, class... Args>
  P* Build(UpperPort** upper, LowerPort** lower, Args... args) {
    UpperPort* u = new UpperPort("frontdesk");
    P* p = new P(u, args...);
    LowerPort* l = new LowerPort();
    u->Bind(p);
    p->Bind(l);
    u->Register();
    if (upper) *upper = u;
    if (lower) *lower = l;
    return p;
  }
  std::string log() { return capture.text(); }
  bool logged(const std::string& text) { return capture.text().find(text) != std::string::npos; }

  conn_support::LogCapture capture;
  Hooks hooks;
  int livePorts = 0;
};

inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

inline std::string frame(const std::string& body) { return be32(static_cast<uint32_t>(body.size())) + body; }

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace framing_test
