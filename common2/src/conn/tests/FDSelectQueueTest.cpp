/*
 * Exercises the select-based port queue on live socket pairs: the file limit at start-up, the port
 * factories, the length of an idle wait, the descriptor sets with their trace line, and closing a
 * port while another thread waits. Many cases take a port from PairPort, which puts one socket end
 * in the queue and hands the other to the test; the test writes to that peer or leaves it silent,
 * then runs one wait. WaitReady leaves its findings in readyList and readyCount, which the tests
 * read directly. Two cases add a second thread, one to send a signal and one to do the waiting.
 */
#include "ports/FDSelectQueue.h"

#include <atomic>

#include "ports/FDPortFactory.h"
#include "fd_test_support.h"

namespace {

using fd_test::TopPort;

class FDSelectQueueTest : public fd_test::SelectTest {
 protected:
  // A connected stream pair whose first end sits on a TCP port of the queue.
  FDTCPPort* PairPort(int* peer, uint32_t mask, TopPort** top = nullptr) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    FDTCPPort* p = Stack<FDTCPPort>(top);
    p->socket = ends[0];
    // No connect takes place, so the state that goes with a live socket is set by hand.
    p->SetState(PORT_STATE_CONNECTED);
    queue.Add(p);
    p->EnableEvents(mask);
    *peer = ends[1];
    return p;
  }
  int WaitReady(int timeout) {
    CONN_POLL_REQUEST r = {};
    r.timeout = timeout;
    return queue.WaitReady(&r);
  }
  static long ElapsedMs(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
};

TEST_F(FDSelectQueueTest, InitRefusesMoreThan4096Files) {
  struct Case {
    const char* value;
    int answer;
  };
  static const Case kCases[] = {{"4097", CONN_ERR_INIT}, {"4096", CONN_SUCCESS}};
  for (const Case& c : kCases) {
    char name[] = "test", option[] = "-conn-max-files";
    char value[8];
    snprintf(value, sizeof(value), "%s", c.value);
    char* argv[] = {name, option, value};
    conn_read_command_line_options(3, argv);
    FDSelectQueue q(nullptr);
    EXPECT_EQ(q.Init(nullptr), c.answer) << c.value;
  }
  // The fixture's own queue has no port handle to offer and refuses posted events.
  EXPECT_EQ(queue.GetPortHandle(), -1);
  EXPECT_EQ(queue.PostEvent(1, nullptr, 0), CONN_ERR_INIT);
  EXPECT_EQ(queue.ports.BucketCount(), 4099u);
}

TEST_F(FDSelectQueueTest, FactoriesMakeUnconnectedPorts) {
  static const char* const kNames[] = {"tcp", "udp", "fd"};
  for (const char* name : kNames) {
    // The junk value shows that CreatePort itself sets the output to null when it fails.
    ConnPort* port = reinterpret_cast<ConnPort*>(1);
    // Arms a single failure: the first CreatePort runs out of memory, the second with the same
    // name succeeds.
    conn_test::fail_next_port_allocation();
    EXPECT_EQ(queue.CreatePort(name, "", &port), CONN_ERR_NOMEM) << name;
    EXPECT_EQ(port, nullptr);
    ASSERT_EQ(queue.CreatePort(name, "", &port), CONN_SUCCESS) << name;
    EXPECT_STREQ(port->GetName(), name);
    EXPECT_EQ(port->GetPortHandle(), -1);
    port->Destroy();
  }
}

TEST_F(FDSelectQueueTest, IdleWaitSleepsWithinBounds) {
  struct Case {
    int timeout;
    long low, high;
  };
  // An empty queue neither returns at once for 0 nor sleeps the full 5000 ms: the waits must take
  // 9 to 59 ms and 99 to 399 ms.
  static const Case kCases[] = {{0, 9, 60}, {5000, 99, 400}};
  for (const Case& c : kCases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitReady(c.timeout), CONN_SUCCESS);
    long ms = ElapsedMs(start);
    EXPECT_GE(ms, c.low) << c.timeout;
    EXPECT_LT(ms, c.high) << c.timeout;
  }
}

TEST_F(FDSelectQueueTest, SetsFollowTheMasksAndTheTraceShowsThem) {
  conn_read_command_line_options(0, nullptr);
  char name[] = "test", option[] = "-conn-debug-select", on[] = "1";
  char* argv[] = {name, option, on};
  conn_read_command_line_options(3, argv);
  int readerPeer = -1, writerPeer = -1;
  FDTCPPort* reader = PairPort(&readerPeer, FD_EVENT_READ);
  // Only a reader: write and exception sets are absent.
  capture.clear();
  EXPECT_EQ(WaitReady(0), CONN_WAIT_TIMEOUT);
  EXPECT_TRUE(conn_support::glob(capture.text(), "._*_Sel(2," + std::to_string(reader->socket) +
                                                     ",NIL,NIL,t/o=0.000)-0->,NIL,NIL @*\n"))
      << capture.text();
  FDTCPPort* writer = PairPort(&writerPeer, FD_EVENT_WRITE);
  capture.clear();
  // A fresh stream socket has room to send, so the writer is ready at once. Its mask puts it in
  // both the write and the exception set, hence the number twice before the arrow, but only the
  // write set reports it.
  EXPECT_EQ(WaitReady(1500), CONN_SUCCESS);
  std::string w = std::to_string(writer->socket);
  EXPECT_TRUE(conn_support::glob(capture.text(), "._*_Sel(3," + std::to_string(reader->socket) + "," + w + "," + w +
                                                     ",t/o=1.500)-1->," + w + ", @*\n"))
      << capture.text();
  EXPECT_EQ(queue.readyCount, 1);
  EXPECT_EQ(queue.readyList[0], writer);
  close(readerPeer);
  close(writerPeer);
}

TEST_F(FDSelectQueueTest, ReadableAndWritableSocketIsListedOnce) {
  int peer = -1;
  FDTCPPort* p = PairPort(&peer, FD_EVENT_READ | FD_EVENT_WRITE);
  // One unread byte makes the socket readable while its send buffer still has room, so both bits
  // must meet in one entry.
  ASSERT_EQ(write(peer, "x", 1), 1);
  ASSERT_EQ(WaitReady(1000), CONN_SUCCESS);
  ASSERT_EQ(queue.readyCount, 1);
  EXPECT_EQ(queue.readyList[0], p);
  EXPECT_EQ(p->ready, 0x03u);
  close(peer);
}

TEST_F(FDSelectQueueTest, TimeOutAndSignalBothAnswerFive) {
  int peer = -1;
  PairPort(&peer, FD_EVENT_READ);
  EXPECT_EQ(WaitReady(20), CONN_WAIT_TIMEOUT);
  struct sigaction action = {};
  // An empty handler replaces the default action, which would end the process; the signal then
  // merely interrupts the wait.
  action.sa_handler = [](int) {};
  struct sigaction old;
  sigaction(SIGUSR1, &action, &old);
  pthread_t waiter = pthread_self();
  std::thread poke([waiter] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(waiter, SIGUSR1);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitReady(5000), CONN_WAIT_TIMEOUT);
  EXPECT_LT(ElapsedMs(start), 4000);
  poke.join();
  // Restored only after the join, so a late signal cannot meet the default action.
  sigaction(SIGUSR1, &old, nullptr);
  close(peer);
}

TEST_F(FDSelectQueueTest, CheckPortSortsPortsOut) {
  FDTCPPort* p = Stack<FDTCPPort>();
  EXPECT_EQ(queue.CheckPort(p), CONN_ERR_INTERNAL);
  p->socket = 1000;
  p->flags |= FD_PORT_EXCLUDED;
  EXPECT_EQ(queue.CheckPort(p), 1);
  p->flags &= ~FD_PORT_EXCLUDED;
  p->SetState(PORT_STATE_ERROR);
  EXPECT_EQ(queue.CheckPort(p), CONN_ERR_STATE);
  // No descriptor 1000 was opened here, so the number is taken back before the port is torn down.
  p->socket = -1;
}

TEST_F(FDSelectQueueTest, CloseDuringTheWaitIsFinishedByTheWaitingThread) {
  int closingPeer = -1, otherPeer = -1;
  TopPort* closingTop = nullptr;
  TopPort* otherTop = nullptr;
  FDTCPPort* closing = PairPort(&closingPeer, FD_EVENT_READ, &closingTop);
  PairPort(&otherPeer, FD_EVENT_READ, &otherTop);
  std::atomic<bool> stop(false);
  std::thread waiter([&] {
    while (!stop) {
      CONN_POLL_REQUEST r = {};
      r.timeout = 3000;
      queue.WaitEvents(&r);
    }
  });
  // The waiting thread holds the queue lock while it is inside the wait.
  for (int i = 0; i < 500 && queue.TryLock(); ++i) {
    // Getting the lock means the waiter is not inside its wait yet; try again, for about one
    // second at most.
    queue.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The waiter holds the lock, so neither call can finish here: both answer pending and the socket
  // stays open.
  EXPECT_EQ(queue.Remove(closing), CONN_PENDING);
  EXPECT_EQ(closing->Close(0, 0), CONN_PENDING);
  EXPECT_EQ(closing->state, PORT_STATE_PENDING);
  EXPECT_NE(closing->socket, -1);
  // Input on the other port ends the wait, after which that thread also finishes the pending
  // close.
  ASSERT_EQ(write(otherPeer, "go", 2), 2);
  for (int i = 0; i < 500 && (otherTop->input != "go" || closing->socket != -1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  // A blocked waiter looks at the flag only after its wait returns, so one more byte wakes it.
  ASSERT_EQ(write(otherPeer, "!", 1), 1);
  waiter.join();
  EXPECT_EQ(closing->socket, -1);
  EXPECT_EQ(closing->state, PORT_STATE_CLOSED);
  EXPECT_NE(closingTop->find(PORT_EVENT_CLOSED), nullptr);
  // The final byte may have been appended by now, so only the first two are compared.
  EXPECT_EQ(otherTop->input.substr(0, 2), "go");
  EXPECT_EQ(queue.ports.Size(), 1u);
  close(closingPeer);
  close(otherPeer);
}

}  // namespace
