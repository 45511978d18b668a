// Support for the tests that run transports on either provider's queue: a fixture that
// makes the select, the async-select or the completion-port queue, transports through the queue's own
// factories under recording top ports (fd_test::TopPort), and a pump of the queue's
// waits. The outside tools and loopback helpers are those of fd_test_support.h.
#pragma once
#include <string.h>

#include "fd_test_support.h"
#include "iocp/WIOCPPort.h"
#include "iocp/WIOCPQueue.h"
#include "platform/iocp/plat_iocp.h"
#include "ports/FDWAsyncQueue.h"

namespace transport_test {

using fd_test::Seen;
using fd_test::TopPort;

class QueueTest : public conn_support::OptionsTest {
 protected:
  virtual bool UseIocp() const = 0;
  // The async-select queue in place of the select queue (same ports, same answers).
  virtual bool UseAsyncSelect() const { return false; }

  void SetUp() override {
    conn_support::OptionsTest::SetUp();
    signal(SIGPIPE, SIG_DFL);
    if (UseIocp())
      queue = new WIOCPQueue(&model);
    else if (UseAsyncSelect())
      queue = new FDWAsyncQueue(&model);
    else
      queue = new FDSelectQueue(&model);
    queue->Retain("test");
    ASSERT_EQ(queue->Init(nullptr), CONN_SUCCESS);
  }
  void TearDown() override {
    for (TopPort* t : TopPort::all())
      if (t) t->Destroy();
    TopPort::all().clear();
    // Cancelled waits of pipe instances end in the drain.
    if (UseIocp()) queue->Close(0, 0);
    queue->Release("test");
    conn_support::OptionsTest::TearDown();
  }
  // Runs wait cycles until the condition holds or the time is up.
  bool Pump(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      CONN_POLL_REQUEST r = {};
      r.timeout = 20;
      queue->WaitEvents(&r);
    }
    return true;
  }
  // A transport of the queue's factory under a new top port.
  ConnPort* Stack(const char* transport, TopPort** top = nullptr) {
    ConnPort* p = nullptr;
    EXPECT_EQ(queue->CreatePort(transport, transport, &p), CONN_SUCCESS) << transport;
    TopPort* t = new TopPort();
    t->Bind(p);
    if (top) *top = t;
    return p;
  }
  template <class P>
  P* StackOf(const char* transport, TopPort** top = nullptr) {
    return dynamic_cast<P*>(Stack(transport, top));
  }
  // Handles the queue watches: the select queue's table, the completion port's
  // associations.
  int Registered() {
    if (WIOCPQueue* q = Iocp()) return plat::iocp::test::associated_count(q->completionPort);
    if (FDWAsyncQueue* q = dynamic_cast<FDWAsyncQueue*>(queue)) {
      size_t n = 0;
      for (const auto& bucket : q->buckets) n += bucket.size();
      return static_cast<int>(n);
    }
    return static_cast<int>(dynamic_cast<FDSelectQueue*>(queue)->ports.Size());
  }
  WIOCPQueue* Iocp() { return dynamic_cast<WIOCPQueue*>(queue); }
  // The first accepted stack other than the listener's.
  static TopPort* Accepted(TopPort* listener) {
    for (TopPort* t : TopPort::all())
      if (t && t != listener && t->find(PORT_EVENT_ACCEPTED)) return t;
    return nullptr;
  }

  ConnMultiThreadModel model;
  conn_support::LogCapture capture;
  conn_support::FakeInstance instance;
  IOQueue* queue = nullptr;
};

// The completion-port queue alone.
class IocpTest : public QueueTest {
 protected:
  bool UseIocp() const override { return true; }
  WIOCPQueue* q() { return Iocp(); }
};

}  // namespace transport_test
