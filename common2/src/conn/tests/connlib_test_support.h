// Test support for the library instance: a started instance bound to the test's
// thread, and a small connection object that enters the instance's handle table and
// records what the instance asks of it.
#pragma once
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "instance/ConnLib.h"
#include "api/ConnLibEntry.h"
#include "instance/ConnLibInstance.h"
#include "api/ConnStatus.h"
#include "api/conn_trace.h"

namespace connlib_test {

// The instance the C entries of this thread reach.
inline ConnLib* current() {
  ConnLib* lib = nullptr;
  ConnGetInstance(&lib);
  return lib;
}

// A counter of the current instance's statistics (ConnLibStatistics order).
inline uint64_t counter(int index) {
  uint64_t c[12] = {};
  ConnIoCtl(-1, CONNLIB_STATISTICS, c, sizeof c);
  return c[index];
}

// A loopback listener of the current instance, so that the select queue has a socket
// to wait on (an idle queue only sleeps). Answers its handle, -1 on failure.
inline CONN_HANDLE listen_loopback() {
  CONN_INFO info = {};
  info.protocol = 1;
  CONN_ADDRESS local;
  ConnInitHostPortAddress(&local, "127.0.0.1", 0);
  CONN_HANDLE h = -1;
  if (ConnCreateServer(&info, [](CONN_EVENT*) { return 0; }, &local, 5, &h) != 0) return -1;
  return h;
}

// Unbinds the thread's instance for the holder's lifetime.
struct Unbound {
  Unbound() : lib(current()) {
    if (lib) {
      lib->Retain("unbound");
      ConnSetInstance(nullptr);
    }
  }
  ~Unbound() {
    if (lib) {
      ConnSetInstance(lib);
      lib->Release("unbound");
    }
  }
  ConnLib* lib;
};

// Starts an instance (the select provider unless told) for the test's thread, cleans
// it up after.
struct Started {
  explicit Started(uint32_t model = 0, conn_event_proc_t callback = nullptr, int provider = CONN_PROVIDER_SELECT) {
    CONN_STARTUP_INFO info = {};
    info.flags = model;
    info.provider = provider;
    status = ConnStartup(&info, callback, &lib);
  }
  ~Started() {
    if (status == 0) {
      ConnShutDown();
      ConnCleanup();
    }
  }
  uint64_t counter(int index) const { return connlib_test::counter(index); }
  int status = -1;
  ConnLib* lib = nullptr;
};

// A connection with a handle of the test's choosing.
class TableConnection : public ConnLibConnection {
 public:
  explicit TableConnection(int h) : handle(h), serial(next_serial()) {}
  static uint32_t next_serial() {
    static std::atomic<uint32_t> counter{0};
    return counter.fetch_add(1);
  }
  int GetTopHandle() override { return handle; }
  int GetPortHandle() override { return handle; }
  const char* GetName() override { return "conn"; }
  void Lock() override {
    Retain("Lock");
    ++lockDepth;
  }
  void Unlock() override {
    --lockDepth;
    Release("UnLock");
  }
  int Send(const conn_iobuf_t* buffers, int count, void*, const CONN_ADDRESS*) override {
    for (int i = 0; i < count; ++i) sent.append(static_cast<const char*>(buffers[i].data), buffers[i].length);
    return 0;
  }
  int Control(int command, void* argument, int size) override {
    commands.push_back(command);
    if (control) return control(command, argument, size);
    return CONN_ERR_COMMAND;
  }
  int Close(int mode, int) override {
    closes.push_back(mode);
    return closeAnswer;
  }
  int CancelIO() override { return 0; }
  int GetAddresses(CONN_ADDRESS* l, CONN_ADDRESS* p) override {
    if (l) *l = local;
    if (p) *p = remote;
    return 0;
  }
  int32_t GetConnectionId() override { return id; }
  uint32_t GetCookie() override { return cookie; }
  void SetIdentity(int32_t newId, uint32_t newCookie) override {
    id = newId;
    cookie = newCookie;
  }
  uint32_t GetSerial() override { return serial; }
  int CreateTimer(int timeout, int value, uint32_t* out) override {
    timers.push_back(timeout);
    if (out) *out = static_cast<uint32_t>(value);
    return 0;
  }
  int UpgradeSecurity(const CONN_SC_CONFIG* config, int role, const void*, int) override {
    upgradedFlags = config->flags;
    upgradeRole = role;
    return 0;
  }
  void PrintStatistics(int index) override { conn_trace("%d) fd=%d TEST\n", index, handle); }
  bool IsInPollSet(const CONN_POLL_REQUEST* request) override {
    for (int i = 0; request->handle && i < request->handleCount; ++i)
      if (request->handle[i] == handle) return true;
    return false;
  }
  // Each wait step sleeps up to waitStepMs and ends by time limit.
  int WaitEvents(void* argument) override {
    CONN_POLL_REQUEST* request = static_cast<CONN_POLL_REQUEST*>(argument);
    ++waits;
    int ms = request->timeout < waitStepMs ? request->timeout : waitStepMs;
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return CONN_WAIT_TIMEOUT;
  }
  conn_queue* GetInputQueue() override { return nullptr; }
  conn_queue* GetPrivateQueue() override { return nullptr; }

  int handle;
  uint32_t serial;
  int32_t id = 0;
  uint32_t cookie = 0;
  int lockDepth = 0;
  int closeAnswer = 0;
  int waits = 0;
  int waitStepMs = 10;
  CONN_ADDRESS local = {};
  CONN_ADDRESS remote = {};
  std::string sent;
  std::vector<int> commands;
  std::vector<int> closes;
  std::vector<int> timers;
  uint32_t upgradedFlags = 0;
  int upgradeRole = -1;
  std::function<int(int, void*, int)> control;
};

// Makes a connection, enters it in the current instance's table and keeps one
// reference of the test's own until the holder goes.
struct Registered {
  explicit Registered(int handle) : c(new TableConnection(handle)) {
    c->Retain("test");
    current()->AddConnection(c);
  }
  ~Registered() {
    if (ConnLib* lib = current()) lib->RemoveConnection(c);
    c->Release("test");
  }
  TableConnection* operator->() { return c; }
  TableConnection* c;
};

}  // namespace connlib_test
