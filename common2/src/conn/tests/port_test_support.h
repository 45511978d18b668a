// In-memory ports for the port-stack tests: a connection that records what reaches the
// top, plain layers and a protocol that clone themselves, a transport deriving IOPort,
// a factory, a queue and a provider. Every test port notes its destruction in one log.
#pragma once
#include <gtest/gtest.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "framing/ConnProtocol.h"
#include "api/ConnStatus.h"
#include "ports/IOPort.h"
#include "ports/IOQueue.h"
#include "ports/IOQueueHolder.h"
#include "ports/PortFactory.h"
#include "ports/Provider.h"
#include "conn_test_support.h"

namespace port_test {

// Entries are in order of destruction, so a test can check which layer went first. PortTest::SetUp
// empties the log, since it outlives each test.
inline std::vector<std::string>& destroyed() {
  static std::vector<std::string> log;
  return log;
}

// One event as it reached the top. The data and address pointers are kept as given and may dangle
// once the event returns, so tests read the error and close copies instead.
struct Raised {
  int kind;
  void* data;
  int length;
  CONN_ADDRESS* address;
  PORT_ERROR_INFO error;  // copy of the data of kind 8
  IOCloseResult close;    // copy of the data of kind 10
};

// The top of a test stack: records every event and input that climbs to it.
class TestConnection : public ConnPort {
 public:
  TestConnection() = default;
  ~TestConnection() override { destroyed().push_back("conn"); }
  const char* GetName() override { return "conn"; }
  int RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) override {
    Raised r = {kind, data, length, address, {}, {}};
    // Copied only when the length matches the structure exactly; otherwise error stays zeroed.
    if (kind == PORT_EVENT_EXCEPTION && data && length == static_cast<int>(sizeof(PORT_ERROR_INFO)))
      memcpy(&r.error, data, sizeof(r.error));
    if (kind == PORT_EVENT_CLOSED && data) memcpy(&r.close, data, sizeof(r.close));
    events.push_back(r);
    return raiseAnswer;
  }
  int HandleInput(void* data, int length, CONN_ADDRESS*, int) override {
    input.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return CONN_SUCCESS;
  }
  int Clone(ConnPort** result) override {
    // The flag is static, so it fails the clone of every TestConnection at once, and *result is
    // left untouched.
    if (failClone) return CONN_ERR_NOMEM;
    *result = new TestConnection(*this);
    return CONN_SUCCESS;
  }
  std::vector<int> kinds() const {
    std::vector<int> k;
    for (const Raised& r : events) k.push_back(r.kind);
    return k;
  }

  std::vector<Raised> events;
  std::string input;
  int raiseAnswer = CONN_SUCCESS;
  static bool failClone;

 private:
  // Copies only the ConnPort part: a clone starts with no events, no input and raiseAnswer back at
  // CONN_SUCCESS. Being private, it leaves Clone as the way to copy.
  TestConnection(const TestConnection& other) : ConnPort(other) {}
};
inline bool TestConnection::failClone = false;

// A layer of a given name that forwards everything.
class TestLayer : public ConnPort {
 public:
  // The pointer is kept, not the text, and the destructor still reads it, so the name must outlive
  // the layer and its clones. A string literal does.
  explicit TestLayer(const char* layerName) : name(layerName) {}
  ~TestLayer() override { destroyed().push_back(name); }
  const char* GetName() override { return name; }
  int Clone(ConnPort** result) override {
    if (failClone) return CONN_ERR_NOMEM;
    *result = new TestLayer(*this);
    return CONN_SUCCESS;
  }
  const char* name;
  static bool failClone;

 private:
  TestLayer(const TestLayer& other) : ConnPort(other), name(other.name) {}
};
inline bool TestLayer::failClone = false;

// A protocol without framing of its own, which shows whether Configure was called and with which
// list. The list is remembered by pointer for comparison, not owned.
class TestProtocol : public ConnProtocol {
 public:
  explicit TestProtocol(ConnPort* owner, const char* protoName = "simple") : ConnProtocol(owner), name(protoName) {}
  ~TestProtocol() override { destroyed().push_back(name); }
  const char* GetName() override { return name; }
  int Configure(XKVList* params) override {
    ++configured;
    lastParams = params;
    return CONN_SUCCESS;
  }
  int Clone(ConnPort** result) override {
    if (failClone) return CONN_ERR_NOMEM;
    *result = new TestProtocol(*this);
    return CONN_SUCCESS;
  }
  const char* name;
  int configured = 0;
  XKVList* lastParams = nullptr;
  static bool failClone;

 private:
  // The clone shares the name but has configured at 0 and lastParams null, so a test can tell
  // whether the clone itself was configured.
  TestProtocol(const TestProtocol& other) : ConnProtocol(other), name(other.name) {}
};
inline bool TestProtocol::failClone = false;

// A transport over nothing: output stays queued until a test takes it off.
class TestTransport : public IOPort {
 public:
  // The owner is only remembered here, so a test can check which queue a factory passed on.
  explicit TestTransport(int fd = 7, IOQueue* owner = nullptr) : handle(fd), queue(owner) {}
  ~TestTransport() override { destroyed().push_back("transport"); }
  const char* GetName() override { return "test"; }
  int GetPortHandle() override { return handle; }
  int GetPortType() override { return PORT_TYPE_TCP; }
  void LockPortList() override {}
  void UnLockPortList() override {}
  int Control(int command, void* argument, int size) override {
    // Counted first, then handed to IOPort so that its own handling still takes place.
    if (command == PORT_STOP_EVENTS) ++stopEvents;
    return IOPort::Control(command, argument, size);
  }
  int SendDirect(const conn_iobuf_t*, int count, void*, const CONN_ADDRESS*) override {
    // Adds the number of buffers, not bytes: one call with three buffers adds 3.
    direct += count;
    return CONN_SUCCESS;
  }
  int TrySend(int, void*) override {
    ++trySends;
    return CONN_SUCCESS;
  }
  int ClosePort(int argument) override {
    ++closes;
    closedWith = argument;
    // A test sets closeAnswer to make the close fail; the call and its argument are recorded
    // either way.
    return closeAnswer;
  }
  int CancelPortIO() override {
    ++cancels;
    return CONN_SUCCESS;
  }

  int handle;
  IOQueue* queue;
  int stopEvents = 0;
  int direct = 0;
  int trySends = 0;
  int closes = 0;
  int closedWith = -1;
  int closeAnswer = CONN_SUCCESS;
  int cancels = 0;
};

// Makes TestTransports and records how it was asked. The optional flag is set on destruction, so a
// test can see that the factory's owner deleted it; the flag must outlive the factory.
class TestFactory : public PortFactory {
 public:
  explicit TestFactory(const char* factoryName, bool* gone = nullptr) : name(factoryName), deleted(gone) {}
  ~TestFactory() override {
    if (deleted) *deleted = true;
  }
  const char* GetName() override {
    // Counts the reads of the name, which shows whether a lookup got as far as this factory.
    ++nameReads;
    return name;
  }
  int Create(const char* args, IOQueue* owner, ConnPort** result) override {
    ++creates;
    lastArgs = args ? args : "";
    // Three outcomes: an error answer leaves *result untouched, noPort reports success with a null
    // port, and otherwise a new transport is returned. The call and its arguments are recorded in
    // all three.
    if (answer != CONN_SUCCESS) return answer;
    *result = noPort ? nullptr : new TestTransport(7, owner);
    return CONN_SUCCESS;
  }
  const char* name;
  bool* deleted;
  int nameReads = 0;
  int creates = 0;
  int answer = CONN_SUCCESS;
  bool noPort = false;
  std::string lastArgs;
};

// A provider's queue: registers a "tcp" factory in its Init.
class TestQueue : public IOQueue {
 public:
  explicit TestQueue(int initAnswer = CONN_SUCCESS, const char* queueName = "testq")
      : IOQueue(nullptr), initStatus(initAnswer), name(queueName) {}
  ~TestQueue() override { destroyed().push_back(name); }
  const char* GetName() override { return name; }
  int Init(const void* info) override {
    initInfo = info;
    // A failing Init returns before anything is registered, so the queue has no "tcp" factory.
    if (initStatus != CONN_SUCCESS) return initStatus;
    TestFactory* tcp = new TestFactory("tcp");
    // A factory that was refused still belongs to this function, so it is deleted here; an
    // accepted one is left to the registry.
    if (factories.Register(tcp) != CONN_SUCCESS) delete tcp;
    return CONN_SUCCESS;
  }
  int initStatus;
  const char* name;
  const void* initInfo = nullptr;
};

// A provider whose two stages can fail separately: initAnswer is the result of its own Init,
// queueInit that of the queue it creates. The static alive count shows whether providers were
// destroyed.
class TestProvider : public Provider {
 public:
  explicit TestProvider(const char* providerName, int queueInit = CONN_SUCCESS, int initAnswer = CONN_SUCCESS)
      : name(providerName), queueInitStatus(queueInit), initStatus(initAnswer) {
    ++alive;
  }
  ~TestProvider() override { --alive; }
  int Init() override { return initStatus; }
  const char* GetName() override { return name; }
  int Create(const void* info, ConnThreadModel*, IOQueueHolder* holder) override {
    // The queue takes the provider's name, so the destruction log lists it under that name. With
    // nothrow, a failed allocation reaches StartQueue as null instead of an exception.
    return StartQueue(new (std::nothrow) TestQueue(queueInitStatus, name), info, holder);
  }
  const char* name;
  int queueInitStatus;
  int initStatus;
  static int alive;
};
inline int TestProvider::alive = 0;

// Log capture, error counting and fresh options around every test; flags as given.
class PortTest : public conn_support::OptionsTest {
 protected:
  void SetUp() override {
    conn_support::OptionsTest::SetUp();
    destroyed().clear();
    // The flags are static, so one left set by an earlier test would make clones fail in this one.
    TestConnection::failClone = TestLayer::failClone = TestProtocol::failClone = false;
    // The baseline for TearDown, so that ports already alive before the test are not counted
    // against it.
    livePorts = ConnPort::GetLiveCount();
  }
  void TearDown() override {
    // Nothing is destroyed here: a test must destroy its own stacks, clones included, before it
    // ends.
    EXPECT_EQ(ConnPort::GetLiveCount(), livePorts) << "every port of the test is gone";
    conn_support::OptionsTest::TearDown();
  }
  std::string log() { return capture.text(); }
  bool logged(const std::string& text) { return capture.text().find(text) != std::string::npos; }

  conn_support::LogCapture capture;
  conn_support::FakeInstance instance;
  int livePorts = 0;
};

// Builds top -> ... -> bottom with Bind, top down.
inline void stack(std::initializer_list<ConnPort*> ports) {
  // Null for the first port, which has nothing above it. For {a, b, c} the calls are a->Bind(b),
  // then b->Bind(c); an empty list does nothing.
  ConnPort* above = nullptr;
  for (ConnPort* p : ports) {
    if (above) above->Bind(p);
    above = p;
  }
}

inline std::vector<std::string> names_top_down(ConnPort* top) {
  std::vector<std::string> names;
  // Follows next down to the bottom; a null top gives an empty list. The names are copied into
  // strings, so the result outlives the ports.
  for (ConnPort* p = top; p; p = p->next) names.push_back(p->GetName());
  return names;
}

}  // namespace port_test
