// Descriptors the application reads itself (conn_register_input_handler) on the
// completion-port provider, side by side with the select provider whose behaviour it
// follows: one call per readiness on the polling thread, a handler that unregisters
// itself, closes before and after unregistering, and nothing left behind.
#include "iocp/WIOCPFDPort.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/conn_connection.h"
#include "iocp/WIOCPQueue.h"
#include "ports/conn_socket.h"
#include "conn_test_support.h"
#include "connlib_test_support.h"

namespace wiocp_fd_test {
namespace {

using Clock = std::chrono::steady_clock;

// Registers one end of a socket pair as an application input, sends on the other end, and checks
// how the handler is called and what remains afterwards. The handler on_input records its calls in
// g_seen and also takes its orders from there, so a test sets drain and unregister before it
// sends. Handlers run inside conn_wait, which PumpUntil calls on the test's own thread, so g_seen
// needs no lock. Leaks are found by comparing counts before and after: entries in /proc/self/fd,
// and sockets associated with the completion port.
int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;  // the listing's own
}

// What the handlers saw.
struct Seen {
  int calls = 0;
  int fd = -1;
  std::thread::id thread;
  std::string data;
  bool drain = true;       // read all there is, else one byte
  bool unregister = false;  // unregister on the first call
};
// The handler receives nothing but a descriptor, so its record has to be global. SetUp replaces it
// so that no test sees another's calls.
Seen g_seen;

int on_input(int fd) {
  ++g_seen.calls;
  g_seen.fd = fd;
  g_seen.thread = std::this_thread::get_id();
  char buffer[64];
  for (;;) {
    // Reading without waiting ends the loop when the socket is empty. With drain off, one byte is
    // taken per call and the rest keeps the descriptor readable.
    ssize_t n = recv(fd, buffer, g_seen.drain ? sizeof(buffer) : 1, MSG_DONTWAIT);
    if (n <= 0) break;
    g_seen.data.append(buffer, static_cast<size_t>(n));
    if (!g_seen.drain) break;
  }
  if (g_seen.unregister) {
    // Cleared before unregistering, so that a handler registered again later stays registered.
    g_seen.unregister = false;
    conn_unregister_input_handler(fd);
  }
  return 0;
}

class ExternalInput : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    conn_test::options_reset();
    g_seen = Seen();
    ASSERT_EQ(conn_startup_ex(0, nullptr, GetParam(), 0), 0);
  }
  void TearDown() override {
    // A test that closes an end itself sets it to -1. Otherwise this would close the number twice,
    // possibly after it had been given to another descriptor.
    for (int fd : pair)
      if (fd >= 0) close(fd);
    EXPECT_EQ(conn_cleanup(), 0);
    conn_test::options_reset();
  }
  // Polls for about the time given, or until done().
  template <class F>
  bool PumpUntil(F done, int ms = 3000) {
    // The condition is tested before the first wait, so one that already holds returns at once.
    // The deadline is checked between waits and can be overrun by one of them.
    Clock::time_point start = Clock::now();
    while (!done()) {
      if (Clock::now() - start > std::chrono::milliseconds(ms)) return false;
      conn_wait(nullptr, 5, CONN_MAIN_LOOP_FLAGS);
    }
    return true;
  }
  // Runs for the full time, which is how the tests show that no further call comes.
  void Pump(int ms) {
    PumpUntil([] { return false; }, ms);
  }
  // Writes to pair[1], which makes the registered end pair[0] readable. MSG_NOSIGNAL turns a
  // closed peer into a failed check instead of a signal.
  void Send(const char* text) {
    ASSERT_EQ(send(pair[1], text, strlen(text), MSG_NOSIGNAL), static_cast<ssize_t>(strlen(text)));
  }
  // Descriptors the completion port still knows of (the select queue keeps none of its own).
  int Associated() {
    IOQueue* queue = nullptr;
    if (connlib_test::current()->GetQueue(&queue) != CONN_SUCCESS) return -1;
    WIOCPQueue* iocp = dynamic_cast<WIOCPQueue*>(queue);
    // With the select provider the cast gives null and the count is 0, so before and after
    // comparisons hold there without special cases.
    return iocp ? plat::iocp::test::associated_count(iocp->completionPort) : 0;
  }
  int pair[2] = {-1, -1};
};

INSTANTIATE_TEST_SUITE_P(Providers, ExternalInput, ::testing::Values(CONN_PROVIDER_SELECT, CONN_PROVIDER_QUEUE),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == CONN_PROVIDER_QUEUE ? "iocp" : "select");
                         });

TEST_P(ExternalInput, ReadableDataCallsTheHandlerOncePerReadinessOnThePollingThread) {
  ASSERT_EQ(conn_create_socket_pair(pair), 0);
  const int before = Associated();
  ASSERT_EQ(conn_register_input_handler(pair[0], &on_input), 0);
  EXPECT_EQ(conn_is_connection(pair[0]), 1);
  Pump(50);
  EXPECT_EQ(g_seen.calls, 0) << "nothing to read, no call";
  Send("one");
  ASSERT_TRUE(PumpUntil([] { return g_seen.calls > 0; }));
  Pump(50);
  EXPECT_EQ(g_seen.calls, 1) << "a drained descriptor is not reported again";
  EXPECT_EQ(g_seen.data, "one");
  EXPECT_EQ(g_seen.fd, pair[0]);
  EXPECT_EQ(g_seen.thread, std::this_thread::get_id());
  Send("two");
  ASSERT_TRUE(PumpUntil([] { return g_seen.calls > 1; }));
  EXPECT_EQ(g_seen.data, "onetwo");

  // A handler that leaves input behind is called again, once per wait, until it is taken.
  g_seen.drain = false;
  const int calls = g_seen.calls;
  Send("abc");
  ASSERT_TRUE(PumpUntil([] { return g_seen.data == "onetwoabc"; }));
  // "abc" is taken one byte per call, which makes three calls.
  EXPECT_EQ(g_seen.calls, calls + 3);
  Pump(50);
  EXPECT_EQ(g_seen.calls, calls + 3);

  EXPECT_EQ(conn_unregister_input_handler(pair[0]), 0);
  EXPECT_EQ(conn_is_connection(pair[0]), 0);
  EXPECT_EQ(Associated(), before);
  // The registration is gone, so these bytes stay unread in pair[0].
  Send("late");
  Pump(50);
  EXPECT_EQ(g_seen.calls, calls + 3) << "no call after unregistering";
  EXPECT_NE(fcntl(pair[0], F_GETFD), -1) << "the descriptor stays the application's";
}

TEST_P(ExternalInput, AHandlerThatUnregistersItselfIsNotCalledAgain) {
  ASSERT_EQ(conn_create_socket_pair(pair), 0);
  g_seen.unregister = true;
  // Taking one byte of "xyz" leaves "yz" behind, so the descriptor stays readable and a
  // registration still in force would bring a second call.
  g_seen.drain = false;
  ASSERT_EQ(conn_register_input_handler(pair[0], &on_input), 0);
  Send("xyz");
  ASSERT_TRUE(PumpUntil([] { return g_seen.calls > 0; }));
  Pump(50);
  EXPECT_EQ(g_seen.calls, 1) << "input left behind, but the handler let the descriptor go";
  EXPECT_EQ(conn_is_connection(pair[0]), 0);
  EXPECT_EQ(conn_unregister_input_handler(pair[0]), -1) << "nothing left to unregister";
  // The descriptor can be registered anew.
  g_seen.drain = true;
  ASSERT_EQ(conn_register_input_handler(pair[0], &on_input), 0);
  // Nothing new is sent: the "yz" left from before triggers the call and completes "xyz".
  ASSERT_TRUE(PumpUntil([] { return g_seen.calls > 1; }));
  EXPECT_EQ(g_seen.data, "xyz");
  EXPECT_EQ(conn_unregister_input_handler(pair[0]), 0);
}

TEST_P(ExternalInput, ClosingTheDescriptorBeforeOrAfterUnregisteringLeavesNothing) {
  const int descriptors = open_descriptors();
  const int associated = Associated();
  // After: the usual order.
  ASSERT_EQ(conn_create_socket_pair(pair), 0);
  ASSERT_EQ(conn_register_input_handler(pair[0], &on_input), 0);
  EXPECT_EQ(conn_unregister_input_handler(pair[0]), 0);
  close(pair[0]);
  pair[0] = -1;
  Pump(30);
  close(pair[1]);
  pair[1] = -1;

  // Before: the descriptor closed while registered, unregistered afterwards; the number,
  // taken again by a new pair, serves its new owner.
  ASSERT_EQ(conn_create_socket_pair(pair), 0);
  const int number = pair[0];
  ASSERT_EQ(conn_register_input_handler(pair[0], &on_input), 0);
  close(pair[0]);
  pair[0] = -1;
  Pump(30);
  // The number no longer names an open descriptor, but the library still holds its entry, so
  // unregistering must succeed and remove it.
  EXPECT_EQ(conn_unregister_input_handler(number), 0);
  EXPECT_EQ(conn_is_connection(number), 0);
  close(pair[1]);
  pair[1] = -1;
  ASSERT_EQ(conn_create_socket_pair(pair), 0);
  // The kernel hands out the lowest free number, so the new pair's first end takes the one just
  // closed. This is the case where a stale entry would do harm.
  ASSERT_EQ(pair[0], number);
  ASSERT_EQ(conn_register_input_handler(pair[0], &on_input), 0);
  const int calls = g_seen.calls;
  Send("new");
  ASSERT_TRUE(PumpUntil([&] { return g_seen.calls > calls; }));
  EXPECT_EQ(conn_unregister_input_handler(pair[0]), 0);
  for (int& fd : pair) {
    close(fd);
    fd = -1;
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(Associated(), associated);
}

TEST_P(ExternalInput, ConnCloseOnAnInputOnlyStopsWatchingIt) {
  ASSERT_EQ(conn_create_socket_pair(pair), 0);
  ASSERT_EQ(conn_register_input_handler(pair[0], &on_input), 0);
  {
    conn_support::LogCapture capture;
    // The descriptor belongs to the application, so conn_close logs an error and ends the watching
    // without closing it.
    conn_close(pair[0]);
    EXPECT_NE(capture.text().find("Application error, conn_close used for external port"), std::string::npos)
        << capture.text();
  }
  Pump(30);
  EXPECT_EQ(conn_is_connection(pair[0]), 0);
  EXPECT_NE(fcntl(pair[0], F_GETFD), -1) << "the descriptor stays open";
  Send("after");
  Pump(50);
  EXPECT_EQ(g_seen.calls, 0);
}

TEST_P(ExternalInput, AThousandInputsRegisteredAndRemovedLeaveNoDescriptorOrEntry) {
  const int descriptors = open_descriptors();
  const int associated = Associated();
  for (int i = 0; i < 1000; ++i) {
    // Local ends are used so that the fixture's pair stays at -1 and TearDown has nothing to
    // close.
    int ends[2] = {-1, -1};
    ASSERT_EQ(conn_create_socket_pair(ends), 0) << i;
    ASSERT_EQ(conn_register_input_handler(ends[0], &on_input), 0) << i;
    if (i % 100 == 0) {
      // Some of them see input on the way.
      ASSERT_EQ(send(ends[1], "x", 1, 0), 1);
      const int calls = g_seen.calls;
      ASSERT_TRUE(PumpUntil([&] { return g_seen.calls > calls; })) << i;
    }
    ASSERT_EQ(conn_unregister_input_handler(ends[0]), 0) << i;
    ASSERT_EQ(conn_is_connection(ends[0]), 0) << i;
    close(ends[0]);
    close(ends[1]);
  }
  Pump(20);
  // Input was sent for i = 0, 100, up to 900. That is ten rounds with one call each, as the
  // handler drains the byte.
  EXPECT_EQ(g_seen.calls, 10);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(Associated(), associated);
}

}  // namespace
}  // namespace wiocp_fd_test
