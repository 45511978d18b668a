/*
 * Runs the message-window calls under GoogleTest: class registration, posts across threads,
 * pumping from another thread, destruction, timers and socket reports. The fixture makes one
 * window per test, and its procedure records what it receives in a list shared by the whole
 * program. SetUp clears that list and resets the two switches that change how the procedure
 * behaves, so no test sees the messages of an earlier one. The tests then drive the queue through
 * Pump or GetMessage and compare the result with what they posted.
 */
#include "plat_msgwin.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace plat::msgwin;

struct Seen {
  HWND_ws window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};
std::vector<Seen>& seen() {
  static std::vector<Seen> s;
  return s;
}
// Reads one byte of the socket on every third FD_READ, to see the reports repeat.
int g_read_every = 0;
// Off by default, because the destroy in TearDown would otherwise leave a WM_QUIT on this thread's
// queue for the next test to receive.
bool g_quit_on_destroy = false;

intptr_t test_proc(HWND_ws window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  seen().push_back({window, message, wParam, lParam});
  if (message == WM_DESTROY_) {
    if (g_quit_on_destroy) PostQuitMessage(7);
    return 0;
  }
  // The current message is already recorded, so it counts: with a setting of 3 and an empty list
  // at the start, the third and sixth messages read.
  if (message == WM_USER_ + 1 && g_read_every && seen().size() % static_cast<size_t>(g_read_every) == 0) {
    char c;
    ssize_t n = ::read(static_cast<int>(wParam), &c, 1);
    (void)n;
  }
  return DefWindowProc(window, message, wParam, lParam);
}

class PlatMsgwinTest : public ::testing::Test {
 protected:
  // Done once for the suite, since a second registration of the same name fails.
  static void SetUpTestSuite() { RegisterClass("PlatMsgwinTest", &test_proc); }
  void SetUp() override {
    seen().clear();
    g_read_every = 0;
    g_quit_on_destroy = false;
    window = CreateWindow("PlatMsgwinTest", "test");
    ASSERT_NE(window, 0);
  }
  void TearDown() override {
    // A test that destroyed its window itself has set the handle to 0. The window goes first,
    // which ends its socket registrations while the descriptors are still open.
    if (window) DestroyWindow(window);
    for (int fd : fds) ::close(fd);
  }
  // Gets and dispatches one message; false on WM_QUIT.
  bool Pump(MSG_ws* m) {
    // A failed wait (-1) ends a pumping loop just as WM_QUIT (0) does.
    if (GetMessage(m, 0) <= 0) return false;
    DispatchMessage(m);
    return true;
  }
  HWND_ws window = 0;
  std::vector<int> fds;
};

TEST_F(PlatMsgwinTest, AClassIsRegisteredOncePerName) {
  EXPECT_EQ(RegisterClass("PlatMsgwinTest", &test_proc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS_);
  EXPECT_EQ(CreateWindow("NoSuchClass", "x"), 0);
  EXPECT_EQ(PostMessage(0x7FFFFFF, WM_USER_, 0, 0), 0);
}

TEST_F(PlatMsgwinTest, APostFromAnotherThreadWakesABlockedGet) {
  std::thread poster([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PostMessage(window, WM_USER_ + 5, 11, 22);
  });
  MSG_ws m = {};
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(GetMessage(&m, 0), 1);
  poster.join();
  // The clock starts after the poster thread does, so part of its 50 ms sleep may already be over;
  // 10 ms of slack allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(m.hwnd, window);
  EXPECT_EQ(m.message, WM_USER_ + 5);
  EXPECT_EQ(m.wParam, 11u);
  EXPECT_EQ(m.lParam, 22);
}

TEST_F(PlatMsgwinTest, AWindowMadeHereIsPumpedByAnotherThread) {
  ASSERT_EQ(SetTimer(window, 4, 10), 4u);
  PostMessage(window, WM_USER_ + 3, 0, 0);
  std::vector<uint32_t> got;
  std::thread pump([this, &got] {
    MSG_ws m = {};
    // Names the window in the wait: a wait for window 0 would serve only the pump thread's own
    // queue, and this window belongs to the test's thread.
    while (got.size() < 2 && GetMessage(&m, window) == 1) {
      got.push_back(m.message);
      DispatchMessage(&m);
    }
  });
  pump.join();
  EXPECT_EQ(got, std::vector<uint32_t>({WM_USER_ + 3, WM_TIMER_}));
}

TEST_F(PlatMsgwinTest, DestroyPostsQuitWhichEndsTheLoop) {
  PostMessage(window, WM_USER_ + 2, 0, 0);
  g_quit_on_destroy = true;
  ASSERT_EQ(DestroyWindow(window), 1);
  // Keeps TearDown from destroying the window a second time.
  window = 0;
  MSG_ws m = {};
  int handled = 0;
  while (Pump(&m)) ++handled;
  // The message that ends the loop is still stored in m, so the code given to PostQuitMessage can
  // be checked.
  EXPECT_EQ(m.message, WM_QUIT_);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(handled, 0) << "the destroyed window's posted message is dropped";
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].message, WM_DESTROY_);
}

TEST_F(PlatMsgwinTest, TwoTimersFireInTheOrderOfTheirPeriods) {
  ASSERT_EQ(SetTimer(window, 2, 100), 2u);
  ASSERT_EQ(SetTimer(window, 1, 10), 1u);
  MSG_ws m = {};
  int shortOnes = 0;
  auto start = std::chrono::steady_clock::now();
  while (Pump(&m)) {
    if (m.message != WM_TIMER_) continue;
    if (m.wParam == 2u) break;
    ++shortOnes;
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(m.wParam, 2u);
  EXPECT_GE(took, std::chrono::milliseconds(99));
  // Reports of one timer are never queued twice, so a slow machine may see fewer.
  EXPECT_GE(shortOnes, 3) << "the 10 ms timer fires before the 100 ms one";
  // At most ten periods of 10 ms fit into the 100 ms wait.
  EXPECT_LE(shortOnes, 10);
  EXPECT_EQ(KillTimer(window, 1), 1);
  EXPECT_EQ(KillTimer(window, 1), 0);
}

TEST_F(PlatMsgwinTest, UnreadDataIsReportedAgainAfterEachDispatchUntilRead) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  // Handed to TearDown at once, so both ends get closed even if an assertion below leaves the test
  // early.
  fds = {pair[0], pair[1]};
  ASSERT_EQ(::write(pair[1], "ab", 2), 2);
  ASSERT_EQ(WSAAsyncSelect(pair[0], window, WM_USER_ + 1, FD_READ_ | FD_CLOSE_), 0);
  // Every third report reads one byte: two bytes need six reports, then nothing more.
  g_read_every = 3;
  MSG_ws m = {};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(Pump(&m));
    EXPECT_EQ(m.message, WM_USER_ + 1u);
    EXPECT_EQ(m.wParam, static_cast<uintptr_t>(pair[0]));
    EXPECT_EQ(WSAGETSELECTEVENT(m.lParam), static_cast<uint32_t>(FD_READ_));
  }
  // The socket is read dry: the next message is the one posted now, not a report.
  PostMessage(window, WM_USER_ + 9, 0, 0);
  ASSERT_TRUE(Pump(&m));
  EXPECT_EQ(m.message, WM_USER_ + 9u);
  // The peer's close arrives as FD_CLOSE with no error.
  ::close(pair[1]);
  // Drops the closed descriptor, whose number could be in use again by the time TearDown closes
  // the list.
  fds = {pair[0]};
  ASSERT_TRUE(Pump(&m));
  EXPECT_EQ(WSAGETSELECTEVENT(m.lParam), static_cast<uint32_t>(FD_CLOSE_));
  EXPECT_EQ(WSAGETSELECTERROR(m.lParam), 0u);
  EXPECT_EQ(WSAAsyncSelect(pair[0], window, WM_USER_ + 1, 0), 0);
}

}  // namespace
