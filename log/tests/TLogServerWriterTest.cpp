// The LogWriter thread: drain on stop, exclusion, the pause, throttling and a failing
// thread start. The capture outputs here are safe to call from the writer thread.
#include "TLogServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log_handle_table.h"
#include "log_output_factory.h"
#include "platform/os/plat_clock.h"

namespace {

// One recorded call. The id is the message id for a record, 0 for free text and -3 for raw bytes.
struct Seen {
  std::string output;
  int id;
  std::string text;
};

// Guards g_seen, which the writer thread fills while the test thread reads it. The counter is
// atomic because it is raised outside this lock.
std::mutex g_lock;
std::vector<Seen> g_seen;
std::atomic<int> g_calls_while_paused{0};

// Returns a copy, so callers can go through it without holding the lock and blocking the writer.
std::vector<Seen> seen() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_seen;
}

std::vector<Seen> seen_id(int id) {
  std::vector<Seen> out;
  for (const Seen& s : seen())
    if (s.id == id) out.push_back(s);
  return out;
}

// Records every call; a call from the writer while it has acknowledged a pause is a fault.
class WriterCapture : public TLogOutput {
 public:
  WriterCapture(TLogServer* server, const TLogOutputEntry* entry) : TLogOutput(server, entry) {}
  int WriteRecord(const TLogRecord& r) override {
    Note(r.message_id, r.text);
    return 0;
  }
  int WriteText(const char* text) override {
    Note(0, text);
    return 0;
  }
  int WriteRaw(const void* bytes, int length) override {
    // Raw bytes carry no final zero, so they are first copied by length. The temporary string
    // lives until Note has returned.
    Note(-3, std::string(static_cast<const char*>(bytes), size_t(length)).c_str());
    return length;
  }
  // Flush and HasPending pass -4, which runs the pause check but records nothing.
  void Flush() override { Note(-4, nullptr); }
  bool HasPending() override {
    Note(-4, nullptr);
    return false;
  }

 private:
  void Note(int id, const char* text) {
    // Only calls on the writer thread can break the pause. Another thread may use an output at
    // that time, so its calls are not counted.
    const bool on_writer = m_server->m_writer_thread_id.load() == cmn_thread_self();
    if (on_writer && m_server->m_writer.paused_ack.load()) ++g_calls_while_paused;
    if (id == -4) return;
    std::lock_guard<std::mutex> hold(g_lock);
    g_seen.push_back({m_name, id, text ? text : ""});
  }
};

class WriterFactory : public TLogOutputFactory {
 public:
  // The name is kept as a pointer, so it has to outlive the factory; the string literals passed in
  // SetUp do.
  explicit WriterFactory(const char* name) : m_own(name) {}
  const char* name() override { return m_own; }
  int create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) override {
    *output = new WriterCapture(server, entry);
    return 0;
  }

 private:
  const char* m_own;
};

using Options = std::vector<std::pair<const char*, const char*>>;

// Polls for a condition with a generous bound (the writer runs on its own time).
template <class F>
bool eventually(F condition) {
  // 2000 rounds of 5 ms wait for about ten seconds, followed by one last try.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    cmn_sleep(5);
  }
  return condition();
}

// Takes the place of the real thread start and reports failure without creating a thread.
int failing_start(cmn_thread_routine_t, void*, cmn_thread_t* out) {
  *out = nullptr;
  return -1;
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool registered = false;
    if (!registered) {
      registered = true;
      log_register_output_factory(new WriterFactory("cap-w1"));
      log_register_output_factory(new WriterFactory("cap-w2"));
    }
    std::lock_guard<std::mutex> hold(g_lock);
    g_seen.clear();
    g_calls_while_paused = 0;
  }
  void TearDown() override {
    // The server goes first, while the replaced thread start and clock are still in place. The
    // counter is checked last, so writer calls made during the close are covered too.
    if (m_server) log_close_handle(m_server->m_handle);
    m_server = nullptr;
    log_test::set_writer_thread_start(nullptr);
    plat::fake_clock_clear();
    EXPECT_EQ(0, g_calls_while_paused.load());
  }
  // The caller owns the returned list and frees it after the call that uses it.
  static TKVList* OptionList(const Options& log) {
    TKVList* options = kvlist_new();
    TKVList* section = kvlist_new();
    for (const auto& o : log) kvlist_add_string(section, o.first, o.second);
    kvlist_add_list(options, "log", section);
    kvlist_free(section);
    return options;
  }
  TLogServer* Start(const Options& log) {
    TKVList* options = OptionList(log);
    TLogApplication app{1, "phone", 0, nullptr, options, nullptr};
    m_server = new TLogServer();
    EXPECT_EQ(0, m_server->logInitServer(&app, nullptr, nullptr, nullptr, nullptr));
    kvlist_free(options);
    return m_server;
  }
  int Reconfigure(const Options& log) {
    TKVList* options = OptionList(log);
    TLogApplication app{1, "phone", 0, nullptr, options, nullptr};
    m_server->Lock();
    const int r = m_server->Configure(&app, nullptr, nullptr);
    m_server->Unlock();
    kvlist_free(options);
    return r;
  }
  TLogServer* m_server = nullptr;
};

TEST_F(WriterTest, StopDeliversEveryQueuedRecordFirst) {
  const Options log = {{"verbose", "all"}, {"debug", "cap-w1"}, {"enable-thread", "yes"}};
  TLogServer* s = Start(log);
  ASSERT_TRUE(s->m_writer_running.load());
  // Messages from the start must have left the queue, or the count of 10 below would include them.
  ASSERT_TRUE(eventually([s] { return s->m_queue.Pending() == 0; }));
  s->PauseWriter();
  for (int i = 0; i < 10; ++i) s->WriteMessage(9900, std::to_string(i).c_str());
  EXPECT_EQ(10, s->m_queue.Pending());
  // Gives a writer that ignored the pause time to show itself; without the wait the next check
  // could pass by luck.
  cmn_sleep(100);
  EXPECT_TRUE(seen_id(9900).empty());
  s->ResumeWriter();
  // Turning the thread off returns only after the queue has been written out, so the ten records
  // are checked without polling, in the order they were queued.
  ASSERT_EQ(0, Reconfigure({{"verbose", "all"}, {"debug", "cap-w1"}, {"enable-thread", "no"}}));
  EXPECT_FALSE(s->m_writer_running.load());
  const auto got = seen_id(9900);
  ASSERT_EQ(10u, got.size());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(std::to_string(i), got[size_t(i)].text);
  // Unthreaded again: written at once.
  s->WriteMessage(9900, "after");
  EXPECT_EQ("after", seen_id(9900).back().text);
}

TEST_F(WriterTest, ExcludedOutputNeverSeesTheQueuedRecord) {
  const Options log = {{"verbose", "all"}, {"trace", "cap-w1,cap-w2"}, {"enable-thread", "yes"}};
  TLogServer* s = Start(log);
  TLogOutput* excluded = s->Outputs();
  ASSERT_TRUE(excluded && excluded->m_next);
  const std::string other = excluded->m_next->m_name;
  ASSERT_TRUE(eventually([s] { return s->m_queue.Pending() == 0; }));
  s->PauseWriter();
  s->WriteMessageExcept(excluded, 2003);
  // One record is queued for both outputs together, so the exclusion has to travel with it until
  // the writer delivers it.
  EXPECT_EQ(1, s->m_queue.Pending());
  s->ResumeWriter();
  ASSERT_TRUE(eventually([] { return !seen_id(2003).empty(); }));
  // Leaving out enable-thread brings back its default, no, which stops the writer. Nothing can
  // arrive after that, so a count of exactly one is final.
  ASSERT_EQ(0, Reconfigure({{"verbose", "all"}, {"trace", "cap-w1,cap-w2"}}));
  const auto got = seen_id(2003);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(other, got[0].output);
}

TEST_F(WriterTest, FreeTextAndRawBytesReachDebugOutputs) {
  const Options log = {{"verbose", "all"}, {"debug", "cap-w1"}, {"standard", "cap-w2"}, {"enable-thread", "1"}};
  TLogServer* s = Start(log);
  va_list none{};
  s->PrintV("free text", none);
  s->WriteRaw("raw", 3);
  // The raw bytes were queued last, so once they are seen the free text has been delivered as
  // well. cap-w2 is on the standard list and gets neither.
  ASSERT_TRUE(eventually([] { return !seen_id(-3).empty(); }));
  const auto text = seen_id(0);
  ASSERT_EQ(1u, text.size());
  EXPECT_EQ("cap-w1", text[0].output);
  EXPECT_EQ("free text", text[0].text);
  const auto raw = seen_id(-3);
  ASSERT_EQ(1u, raw.size());
  EXPECT_EQ("cap-w1", raw[0].output);
  EXPECT_EQ("raw", raw[0].text);
}

TEST_F(WriterTest, DeliveredRecordsReturnToThePool) {
  const Options log = {{"verbose", "all"}, {"debug", "cap-w1"}, {"enable-thread", "yes"}};
  TLogServer* s = Start(log);
  for (int i = 0; i < 20; ++i) s->WriteMessage(2003);
  ASSERT_TRUE(eventually([] { return seen_id(2003).size() == 20; }));
  // Paused, the writer has finished with every record it took.
  s->PauseWriter();
  ASSERT_TRUE(s->m_pool);
  // How many records were in use at the same time depends on timing, so only the limits are
  // checked: something was kept, and no more than LOG_POOL_KEEP.
  EXPECT_GT(s->m_pool->kept(), 0);
  EXPECT_LE(s->m_pool->kept(), LOG_POOL_KEEP);
  s->ResumeWriter();
}

TEST_F(WriterTest, ThrottlingRaisesAndEndsAtAPeriodBoundary) {
  // With the clock fixed, a throttle period passes only when the test moves the time on.
  plat::fake_clock_set(1700000000000, 1000);
  const Options log = {{"verbose", "trace"},           {"trace", "cap-w1"},
                       {"throttle-threshold", "100"}, {"throttle-period", "30"},
                       {"enable-thread", "yes"}};
  TLogServer* s = Start(log);
  ASSERT_TRUE(eventually([s] { return s->m_queue.Pending() == 0; }));
  s->PauseWriter();
  // 250 waiting records are well over the threshold of 100, so the resumed writer starts
  // throttling.
  for (int i = 0; i < 250; ++i) s->WriteMessage(4120, "backlog");
  s->ResumeWriter();
  ASSERT_TRUE(eventually([] { return seen_id(4120).size() == 250; }));
  const auto raised = seen_id(4130);
  ASSERT_EQ(1u, raised.size());
  EXPECT_EQ("Log throttling changed verbose level to standard.", raised[0].text);
  // Raised before the backlog went out; trace records are now dropped by the writers.
  const auto all = seen();
  size_t first_backlog = 0;
  while (first_backlog < all.size() && all[first_backlog].id != 4120) ++first_backlog;
  size_t raise_at = 0;
  while (raise_at < all.size() && all[raise_at].id != 4130) ++raise_at;
  EXPECT_LT(raise_at, first_backlog);
  s->WriteMessage(4120, "dropped");
  // The record is dropped by the calling thread and never enters the queue, so nothing is pending
  // even for a moment.
  EXPECT_EQ(0, s->m_queue.Pending());

  // A period later the backlog is above half the threshold: still throttled.
  s->PauseWriter();
  // 60 is below the threshold of 100 but above its half, 50, and throttling ends only at a
  // boundary with a smaller backlog. The 2003 messages still pass at the raised level, so all 60
  // arrive.
  for (int i = 0; i < 60; ++i) s->WriteMessage(2003);
  plat::fake_clock_advance(30000);
  s->ResumeWriter();
  ASSERT_TRUE(eventually([] { return seen_id(2003).size() == 60; }));
  cmn_sleep(100);
  EXPECT_TRUE(seen_id(4131).empty());

  // The next boundary with no backlog ends it.
  plat::fake_clock_advance(30000);
  ASSERT_TRUE(eventually([] { return !seen_id(4131).empty(); }));
  EXPECT_EQ("Log throttling ended.  Original verbose level restored.", seen_id(4131)[0].text);
  // Throttling changes the effective mask and leaves the configured one alone; when it ends the
  // two agree again.
  EXPECT_EQ(s->GetVerboseMask(), s->m_effective_mask.load());
  s->WriteMessage(4120, "kept");
  // The catalogue text of 4120 puts "Check point " before the argument.
  ASSERT_TRUE(eventually([] { return seen_id(4120).back().text == "Check point kept"; }));
}

TEST_F(WriterTest, ThresholdZeroEndsThrottlingAtOnce) {
  const Options log = {{"verbose", "all"}, {"debug", "cap-w1"}, {"throttle-threshold", "100"},
                       {"enable-thread", "yes"}};
  Start(log);
  // Going from 100 to 0 reports the end once, even though throttling never began here and no 4130
  // was written.
  ASSERT_EQ(0, Reconfigure({{"verbose", "all"}, {"debug", "cap-w1"}, {"throttle-threshold", "0"},
                            {"enable-thread", "yes"}}));
  ASSERT_TRUE(eventually([] { return !seen_id(4131).empty(); }));
  EXPECT_EQ(1u, seen_id(4131).size());
  EXPECT_TRUE(seen_id(4130).empty());
}

// Counts the live "logFlush" timers.
class FlushTimers : public TLogTimerService {
 public:
  // The letter at index 3 tells the timers apart: 'F' in logFlush gives id 1, any other name gives
  // 2. DeleteTimer can then count by id alone, and the 0 it writes back keeps a second delete from
  // counting again.
  int AddTimer(const char* name, log_timer_callback_t, void*, int, int* id) override {
    if (strcmp(name, "logFlush") == 0) ++live;
    *id = name[3] == 'F' ? 1 : 2;
    return 0;
  }
  int DeleteTimer(int* id) override {
    if (!id) return 1014;
    if (*id == 1) --live;
    *id = 0;
    return 0;
  }
  int live = 0;
};

TEST_F(WriterTest, FlushTimerIsOffWhileTheWriterRuns) {
  FlushTimers timers;
  log_set_timer_service(&timers);
  TLogServer* s = Start({{"verbose", "all"}, {"debug", "cap-w1"}, {"enable-thread", "yes"}});
  EXPECT_TRUE(s->m_writer_running.load());
  EXPECT_EQ(0, timers.live);
  ASSERT_EQ(0, Reconfigure({{"verbose", "all"}, {"debug", "cap-w1"}, {"enable-thread", "no"}}));
  EXPECT_EQ(1, timers.live);
  // Closed here because the timer service is a local object that TearDown would find gone.
  // Clearing m_server keeps TearDown from closing the handle again.
  log_close_handle(s->m_handle);
  m_server = nullptr;
  EXPECT_EQ(0, timers.live);
  log_set_timer_service(nullptr);
}

TEST_F(WriterTest, FinalReleaseDeliversItsStopMessageThroughTheWriter) {
  TLogServer* s = Start({{"verbose", "all"}, {"debug", "cap-w1"}, {"enable-thread", "yes"}});
  ASSERT_TRUE(s->m_writer_running.load());
  log_close_handle(s->m_handle);
  m_server = nullptr;
  // Read without polling: by the time the handle is closed the writer has delivered what was
  // queued, the stop message included.
  const auto stopped = seen_id(4109);
  ASSERT_EQ(1u, stopped.size());
  EXPECT_EQ("Logging service stopped", stopped[0].text);
}

TEST_F(WriterTest, FailingThreadStartLeavesTheServerUnthreaded) {
  // Must be in place before Start, which is where the thread would be created; TearDown puts the
  // normal start back.
  log_test::set_writer_thread_start(failing_start);
  const Options log = {{"verbose", "all"}, {"debug", "cap-w1"}, {"enable-thread", "yes"}};
  TLogServer* s = Start(log);
  EXPECT_FALSE(s->m_writer_running.load());
  bool warned = false;
  for (const auto& e : seen_id(9900)) warned |= e.text == "[WARNING] Can't create LogWriter thread";
  EXPECT_TRUE(warned);
  s->WriteMessage(2003);
  // Checked at once, since without a writer the record is written during the WriteMessage call
  // itself.
  EXPECT_EQ(1u, seen_id(2003).size());
}

TEST_F(WriterTest, FailingThreadStartKeepsTheFlushTimer) {
  FlushTimers timers;
  log_set_timer_service(&timers);
  log_test::set_writer_thread_start(failing_start);
  TLogServer* s = Start({{"verbose", "all"}, {"debug", "cap-w1"}, {"enable-thread", "yes"}});
  EXPECT_FALSE(s->m_writer_running.load());
  // Exactly one: after the failed start the timer has to be there to do the flushing, and it must
  // not have been added twice.
  EXPECT_EQ(1, timers.live);
  log_close_handle(s->m_handle);
  m_server = nullptr;
  log_set_timer_service(nullptr);
}

}  // namespace
