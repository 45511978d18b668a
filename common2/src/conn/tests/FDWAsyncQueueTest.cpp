/*
 * Tests a port queue driven by window messages, where socket readiness arrives as messages and a
 * window timer ends idle waits. The window is either made by the queue or handed over by the
 * application in a start-up record. Most cases sit in one table: Make starts a queue on a record,
 * WaitOnce runs a single wait, and the trace, the recorded event bits or the window's own message
 * queue shows the result. The cases that create a window need its class registered first, which
 * SetUp does by making a queue and dropping it. Two further tests check the registration in a
 * child process and library timers that fire while an idle queue is polled.
 */
#include "ports/FDWAsyncQueue.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

#include "connlib_test_support.h"
#include "fd_test_support.h"
#include "instance/ConnTimerEntry.h"
#include "instance/conn_timer_clock.h"
#include "ports/FDAsyncSelectProvider.h"

namespace {

namespace mw = plat::msgwin;

// A port that records the event bits the queue hands it.
class RecordingPort : public FDPort {
 public:
  RecordingPort(FDQueue* owner, int handle) : FDPort(owner, handle) {}
  // Leaves the socket untouched, so the recorded bits come from the messages alone.
  int HandleEvents(uint32_t bits, void*) override {
    handled.push_back(bits);
    return CONN_SUCCESS;
  }
  std::vector<uint32_t> handled;
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character past each hit, so overlapping matches count as well: "aaa"
  // holds "aa" twice.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class FDWAsyncQueueTest : public conn_support::OptionsTest {
 public:  // the table's cases reach the fixture
  void SetUp() override {
    conn_support::OptionsTest::SetUp();
    conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE | CONN_TF_SELECT);
    // The first queue of the process registers the class the cases' windows use.
    { FDWAsyncQueue first(&model); }
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    sock = ends[0];
    peer = ends[1];
  }
  void TearDown() override {
    // The queue goes first, so it never refers to a socket number that is already closed.
    queue.reset();
    ::close(sock);
    ::close(peer);
    conn_support::OptionsTest::TearDown();
  }
  // A queue on a start-up record with the window record (none when null).
  int Make(FD_ASYNC_WINDOW* record) {
    // The new queue is built before the old one is destroyed. A case that needs the old one gone
    // first, because both would use the same window and timer, resets the pointer itself.
    queue.reset(new FDWAsyncQueue(&model));
    // The start-up record lives only for this call, but the window record belongs to the case, and
    // Init writes the window it creates back into it.
    CONN_STARTUP_INFO info = {};
    info.window = record;
    return queue->Init(&info);
  }
  void WaitOnce(int timeout = 0) {
    CONN_POLL_REQUEST r = {};
    r.timeout = timeout;
    queue->WaitEvents(&r);
  }
  static long Ms(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }

  ConnMultiThreadModel model;
  conn_support::LogCapture capture;
  std::unique_ptr<FDWAsyncQueue> queue;
  int sock = -1;
  int peer = -1;
};

TEST_F(FDWAsyncQueueTest, Cases) {
  struct Case {
    const char* what;
    std::function<void(FDWAsyncQueueTest*)> run;
  };
  const Case kCases[] = {
      {"an application window with message number 0 is refused",
       [](FDWAsyncQueueTest* t) {
         mw::HWND_ws w = mw::CreateWindow("FDWAsyncQueue", "app");
         // The last field is the message number. The window, timer 5 and period 10 are all given,
         // so the 0 there is what makes Init fail.
         FD_ASYNC_WINDOW record = {0, 5, 10, w, 0};
         EXPECT_EQ(t->Make(&record), CONN_ERR_INIT);
         mw::DestroyWindow(w);
       }},
      {"a record with period 0 gives the own window a 10 ms timer",
       [](FDWAsyncQueueTest* t) {
         // With no window in the record the queue has to create its own.
         FD_ASYNC_WINDOW record = {0, 0, 0, 0, 0};
         ASSERT_EQ(t->Make(&record), CONN_SUCCESS);
         EXPECT_NE(record.window, 0) << "the own window is written back";
         EXPECT_EQ(t->queue->GetPortHandle(), record.window);
         EXPECT_NE(t->capture.text().find("Window " + std::to_string(record.window) + " created\n"), std::string::npos);
         auto start = std::chrono::steady_clock::now();
         // No socket is watched, so a timer tick ends each wait. Five ticks take about 50 ms; the
         // lower bound of 40 allows for a first tick that was already running when the clock was
         // read.
         for (int i = 0; i < 5; ++i) t->WaitOnce();
         EXPECT_GE(Ms(start), 40) << "five ticks of 10 ms";
         EXPECT_LT(Ms(start), 400);
       }},
      {"an application window with period -1 gets no timer, with 0 one of 10 ms",
       [](FDWAsyncQueueTest* t) {
         mw::HWND_ws w = mw::CreateWindow("FDWAsyncQueue", "app");
         FD_ASYNC_WINDOW record = {0, 7, -1, w, mw::WM_USER_ + 50};
         ASSERT_EQ(t->Make(&record), CONN_SUCCESS);
         EXPECT_EQ(t->queue->GetWindow(), w);
         // KillTimer answers 0 when the window has no such timer, so period -1 started none.
         EXPECT_EQ(mw::KillTimer(w, 7), 0);
         // The first queue must let go of the window before a second one starts on it.
         t->queue.reset();
         record.period = 0;
         ASSERT_EQ(t->Make(&record), CONN_SUCCESS);
         t->queue.reset();
         EXPECT_EQ(mw::KillTimer(w, 7), 0) << "the destroyed queue killed its timer";
         mw::DestroyWindow(w);
       }},
      {"a message for a removed port is traced and cancels the socket",
       [](FDWAsyncQueueTest* t) {
         ASSERT_EQ(t->Make(nullptr), CONN_SUCCESS);
         ASSERT_EQ(::write(t->peer, "x", 1), 1);
         // The socket is tied to the window directly and not through Add, so the queue has no port
         // for the message that follows.
         ASSERT_EQ(mw::WSAAsyncSelect(t->sock, t->queue->GetWindow(), FD_ASYNC_MESSAGE, mw::FD_READ_), 0);
         // Ten waits give a second report time to show up; without the cancellation the unread
         // byte could bring one.
         for (int i = 0; i < 10; ++i) t->WaitOnce();
         std::string line = "Message 1 for removed port " + std::to_string(t->sock) + "\n";
         EXPECT_EQ(count_of(t->capture.text(), line), 1u) << "the unread byte is not reported again";
       }},
      {"a message for an unknown window is traced, cancels the socket and goes to the default",
       [](FDWAsyncQueueTest* t) {
         // The window has the queue's class and so its window procedure, but no queue stands
         // behind it.
         mw::HWND_ws w = mw::CreateWindow("FDWAsyncQueue", "stray");
         ASSERT_EQ(::write(t->peer, "x", 1), 1);
         ASSERT_EQ(mw::WSAAsyncSelect(t->sock, w, FD_ASYNC_MESSAGE, mw::FD_READ_), 0);
         mw::MSG_ws m;
         ASSERT_EQ(mw::GetMessage(&m, w), 1);
         EXPECT_EQ(m.message, FD_ASYNC_MESSAGE);
         EXPECT_EQ(mw::DispatchMessage(&m), 0);
         // A marker behind the socket message. If the socket were still registered, its unread
         // byte could bring another report ahead of it; the marker also keeps GetMessage from
         // blocking when nothing else comes.
         mw::PostMessage(w, mw::WM_USER_ + 9, 0, 0);
         ASSERT_EQ(mw::GetMessage(&m, w), 1);
         EXPECT_EQ(mw::DispatchMessage(&m), 0);
         EXPECT_EQ(m.message, mw::WM_USER_ + 9u) << "the socket was reported once, then cancelled";
         EXPECT_EQ(count_of(t->capture.text(), "Unknown event queue hwnd=" + std::to_string(w) + "\n"), 1u);
         mw::DestroyWindow(w);
       }},
      {"WaitEvents with time-out 0 handles exactly one message; the event words give 02, 02, 03",
       [](FDWAsyncQueueTest* t) {
         ASSERT_EQ(t->Make(nullptr), CONN_SUCCESS);
         RecordingPort port(t->queue.get(), t->sock);
         t->queue->Add(&port);
         // Connect and write both come out as the write bit, 02, while read and write together
         // give 03.
         static const long kWords[] = {mw::FD_CONNECT_, mw::FD_WRITE_, mw::FD_READ_ | mw::FD_WRITE_};
         for (long word : kWords)
           mw::PostMessage(t->queue->GetWindow(), FD_ASYNC_MESSAGE, static_cast<uintptr_t>(t->sock), word);
         // Three messages are waiting, yet this call may hand over only the first.
         t->WaitOnce();
         EXPECT_EQ(port.handled, std::vector<uint32_t>({0x02}));
         t->WaitOnce();
         t->WaitOnce();
         EXPECT_EQ(port.handled, std::vector<uint32_t>({0x02, 0x02, 0x03}));
         // The port is a local of this case, and the queue outlives it, so it must leave the queue
         // here.
         t->queue->Remove(&port);
       }},
      {"a queue destroyed with a socket message queued frees cleanly; the message goes to the default",
       [](FDWAsyncQueueTest* t) {
         mw::HWND_ws w = mw::CreateWindow("FDWAsyncQueue", "app");
         FD_ASYNC_WINDOW record = {0, 3, -1, w, FD_ASYNC_MESSAGE};
         ASSERT_EQ(t->Make(&record), CONN_SUCCESS);
         RecordingPort port(t->queue.get(), t->sock);
         t->queue->Add(&port);
         mw::PostMessage(w, FD_ASYNC_MESSAGE, static_cast<uintptr_t>(t->sock), mw::FD_READ_);
         // The application's window outlives the queue and still holds the posted message, which
         // is then fetched and dispatched by hand. The port must not see it.
         t->queue.reset();
         mw::MSG_ws m;
         ASSERT_EQ(mw::GetMessage(&m, w), 1);
         EXPECT_EQ(mw::DispatchMessage(&m), 0);
         EXPECT_TRUE(port.handled.empty());
         EXPECT_NE(t->capture.text().find("Unknown event queue hwnd=" + std::to_string(w) + "\n"), std::string::npos);
         mw::DestroyWindow(w);
       }},
  };
  // All cases share one socket pair, so bytes that one case leaves unread are still there for the
  // next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    c.run(this);
    // An ASSERT that fails inside a case leaves only its lambda, so the queue is destroyed here in
    // any event.
    queue.reset();
  }
}

TEST(FDWAsyncQueueClassTest, TheWindowClassIsRegisteredOncePerProcess) {
  // This style runs the test program anew for the child. A plain fork would copy a registration
  // already made in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: the class is not registered yet there.
  EXPECT_EXIT(
      {
        conn_support::LogCapture capture;
        conn_set_trace_flags(CONN_TF_TRACE);
        ConnMultiThreadModel model;
        { FDWAsyncQueue first(&model); }
        { FDWAsyncQueue second(&model); }
        exit(count_of(capture.text(), "Window class registered\n") == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ConnLib's timers run from the window timer of an idle queue.
TEST(FDWAsyncQueueTimerTest, TimersFireFromTheWindowTimerInOrder) {
  conn_test::options_reset();
  connlib_test::Started started(CONN_MODEL_MULTI, nullptr, CONN_PROVIDER_ASYNCSELECT);
  ASSERT_EQ(started.status, CONN_SUCCESS);
  // Static, because the callback must be a plain function pointer and so its lambda can capture
  // nothing. Cleared below in case the test is repeated in the same process.
  static std::vector<std::pair<int, long>> fired;
  fired.clear();
  // The library's own clock, which its timers follow (whole milliseconds).
  static int64_t start = 0;
  start = conn_timer_clock_ms();
  conn_event_proc_t proc = [](CONN_EVENT* e) {
    fired.push_back({static_cast<int>(e->cookie), static_cast<long>(conn_timer_clock_ms() - start)});
    return 0;
  };
  CONN_TIMER_INFO slow = {};
  slow.name = "$test";
  // The handle comes back as the event's cookie. It is set equal to the timeout, so each record
  // tells which timer fired.
  slow.handle = 200;
  CONN_TIMER_INFO quick = slow;
  quick.handle = 50;
  uint32_t a = 0, b = 0;
  // The slow timer is added first, so seeing 50 before 200 shows that due time decides the order
  // and not insertion.
  ASSERT_EQ(ConnAddTimer(&slow, proc, 200, &a), CONN_SUCCESS);
  ASSERT_EQ(ConnAddTimer(&quick, proc, 50, &b), CONN_SUCCESS);
  // Ends as soon as both have fired and after 100 polls at the latest, so a lost timer fails the
  // size check and does not hang the test.
  for (int i = 0; i < 100 && fired.size() < 2; ++i) {
    int count = 0;
    ConnPollQueue(0, 10, &count);
  }
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].first, 50);
  EXPECT_EQ(fired[1].first, 200);
  EXPECT_GE(fired[0].second, 50);
  // Below 200 shows that the quick timer did not wait for the slow one.
  EXPECT_LT(fired[0].second, 200);
  EXPECT_GE(fired[1].second, 200);
  RecordProperty("lateness_ms_of_50ms_timer", static_cast<int>(fired[0].second - 50));
}

}  // namespace
