/*
 * Drives a timer queue on a fake clock, so that time moves only when a test advances it and due
 * times can be checked to the millisecond. The usual path is to add timers, advance the clock,
 * process the queue and read g_fired, where record_proc keeps a copy of each event. g_action lets
 * a test act from inside a timer procedure, for example to delete timers or to use up time. Ids
 * combine a record index with a generation, and many tests check that an id is refused once its
 * timer is gone.
 */
#include "instance/ConnTimerQueue.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/ConnStatus.h"
#include "conn_test_support.h"
#include "instance/conn_timer_clock.h"
#include "platform/os/plat_clock.h"

namespace {

using conn_support::glob;

const int64_t kWall = 1700000000000;

struct Fired {
  CONN_EVENT event;
};

std::vector<Fired> g_fired;
std::function<void(CONN_EVENT*)> g_action;

int record_proc(CONN_EVENT* event) {
  // Copied before the action runs, so nothing the action does to the event changes what was
  // recorded.
  g_fired.push_back({*event});
  if (g_action) g_action(event);
  return 0;
}

// A queue on a frozen fake clock; the timer clock is read once so that the step from
// the real clock to the fake one is behind us.
class ConnTimerQueueTest : public conn_support::OptionsTest {
 protected:
  void SetUp() override {
    OptionsTest::SetUp();
    plat::fake_clock_set(kWall, 1000);
    conn_timer_clock_ms();
    // Reading the jump also clears it, so the step to the fake clock is not reported to a test
    // that asks later.
    conn_timer_clock_jump();
    g_fired.clear();
    g_action = nullptr;
  }
  void TearDown() override {
    // Actions capture locals of the test body by reference, so none may outlive the test.
    g_action = nullptr;
    plat::fake_clock_clear();
    OptionsTest::TearDown();
  }
  static void advance(int64_t ms) { plat::fake_clock_advance(ms); }
  uint32_t add(int timeout, uint32_t flags = 0, const char* name = nullptr) {
    CONN_TIMER_INFO info = {};
    info.name = name;
    info.flags = flags;
    uint32_t id = 0;
    EXPECT_EQ(queue.AddTimer(&info, &record_proc, timeout, &id), CONN_SUCCESS);
    return id;
  }
  int process() {
    int count = -1, next = -1;
    queue.ProcessTimers(&count, &next);
    return count;
  }
  int next_timeout() {
    int ms = -1;
    EXPECT_EQ(queue.NextTimeout(&ms), CONN_SUCCESS);
    return ms;
  }
  std::vector<uint32_t> fired_ids() const {
    std::vector<uint32_t> ids;
    // A timer event carries the timer's id in its value.
    for (const Fired& f : g_fired) ids.push_back(static_cast<uint32_t>(f.event.value));
    return ids;
  }
  static void options(std::vector<std::string> words) {
    std::vector<char*> argv;
    static char program[] = "test";
    argv.push_back(program);
    // The parser takes writable char pointers, so each one points into a string owned by this
    // call's copy of the words; they are valid only until the call returns.
    for (std::string& w : words) argv.push_back(&w[0]);
    conn_read_command_line_options(static_cast<int>(argv.size()), argv.data());
  }

  conn_support::LogCapture capture;
  conn_support::FakeInstance instance;
  // Declared after the log capture and the instance, so it is built last and destroyed first,
  // while both still exist.
  ConnTimerQueue queue;
};

TEST_F(ConnTimerQueueTest, SameTimeoutSameMillisecondInOrder) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(add(10));
  advance(9);
  EXPECT_EQ(process(), 0);
  advance(1);
  EXPECT_EQ(process(), 6);
  // A heap alone does not keep entries with equal due times in order, so the queue has to break
  // the tie by order of adding.
  EXPECT_EQ(fired_ids(), ids);
}

TEST_F(ConnTimerQueueTest, EarlierDueFiresFirst) {
  uint32_t late = add(300);
  uint32_t early = add(100);
  uint32_t middle = add(200);
  advance(300);
  EXPECT_EQ(process(), 3);
  EXPECT_EQ(fired_ids(), (std::vector<uint32_t>{early, middle, late}));
}

TEST_F(ConnTimerQueueTest, ZeroTimeout) {
  uint32_t id = add(0);
  EXPECT_EQ(process(), 1);
  EXPECT_EQ(fired_ids(), std::vector<uint32_t>{id});

  uint32_t out = 0;
  CONN_TIMER_INFO periodic = {};
  // With a period of 0 a repeating timer would be due again the moment it was armed, so both kinds
  // are refused, while a one-shot timer may have timeout 0.
  for (uint32_t flags : {CONN_TIMER_FIXED_RATE, CONN_TIMER_FIXED_DELAY}) {
    periodic.flags = flags;
    capture.clear();
    EXPECT_EQ(queue.AddTimer(&periodic, &record_proc, 0, &out), CONN_ERR_ARG);
    EXPECT_EQ(capture.text(), "") << "refused without a message";
  }
  // Null is accepted here because an empty queue has no time to store. It also shows that the
  // refused timers left nothing behind.
  EXPECT_EQ(queue.NextTimeout(nullptr), CONN_QUEUE_EMPTY);
}

TEST_F(ConnTimerQueueTest, ArgumentChecks) {
  uint32_t id = 0;
  struct Row {
    conn_event_proc_t proc;
    uint32_t* id;
    int timeout;
    const char* message;
  } rows[] = {
      {nullptr, &id, 5, "Invalid argument 'proc' == null\n"},
      {&record_proc, nullptr, 5, "Invalid argument 'result' == null\n"},
      {&record_proc, &id, -1, "Invalid argument 'timeout >= 0' value\n"},
  };
  for (const Row& row : rows) {
    capture.clear();
    // Each row spoils one argument only, so the message must name that one. The null info is no
    // error in itself.
    EXPECT_EQ(queue.AddTimer(nullptr, row.proc, row.timeout, row.id), CONN_ERR_ARG);
    EXPECT_TRUE(glob(capture.text(), std::string("error: ConnTimerQueue:* ") + row.message)) << capture.text();
  }
  EXPECT_EQ(instance.errors(), 3);
  EXPECT_EQ(queue.Size(), 0);
}

TEST_F(ConnTimerQueueTest, DeleteRefusals) {
  uint32_t id = add(50);
  EXPECT_EQ(queue.DeleteTimer(id), CONN_SUCCESS);
  EXPECT_EQ(queue.DeleteTimer(id), CONN_ERR_TIMERID) << "twice";
  // The low 20 bits of an id are the record index and the bits above are the generation: 0x100005
  // is index 5, generation 1. The table starts with records 0 to 31, so index 32 is the first one
  // outside it.
  struct Row {
    const char* name;
    uint32_t id;
  } rows[] = {
      {"index 0", 0},
      {"index 0 of a later generation", 0x100000},
      {"beyond the table", 32},
      {"far beyond", 0xFFFFF},
      {"a record never used", 0x100005},
  };
  for (const Row& row : rows) EXPECT_EQ(queue.DeleteTimer(row.id), CONN_ERR_TIMERID) << row.name;
  advance(100);
  EXPECT_EQ(process(), 0) << "the deleted timer never fires";
}

TEST_F(ConnTimerQueueTest, FiredIdStaysInvalidAfterReuse) {
  uint32_t first = add(0);
  EXPECT_EQ(process(), 1);
  EXPECT_EQ(queue.DeleteTimer(first), CONN_ERR_TIMERID) << "fired";
  // The fired record went to the tail of the free list: 30 others come first.
  uint32_t reused = 0;
  // Exactly as many adds as there are usable records. The table does not grow, so the last add has
  // to take the record that fired.
  for (int i = 0; i < 31; ++i) reused = add(1000);
  ASSERT_EQ(reused & CONN_TIMER_INDEX_MASK, first & CONN_TIMER_INDEX_MASK) << "the same record again, last";
  EXPECT_NE(reused, first) << "with a new generation";
  EXPECT_EQ(queue.DeleteTimer(first), CONN_ERR_TIMERID);
  EXPECT_EQ(queue.DeleteTimer(reused), CONN_SUCCESS);
}

TEST_F(ConnTimerQueueTest, DeleteFromAnywhereInTheHeap) {
  std::vector<uint32_t> ids;
  std::map<uint32_t, int> timeoutOf;
  for (int i = 0; i < 40; ++i) {
    // 37 and 41 share no factor, so the 40 timeouts are all different and the strict order check
    // below can hold. For i = 0, 1, 2 they are 1, 38 and 34.
    int timeout = (i * 37) % 41 + 1;
    ids.push_back(add(timeout));
    timeoutOf[ids.back()] = timeout;
  }
  std::vector<uint32_t> kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Deletes 14 of the 40, at places scattered through the heap, so that it has to be repaired in
    // the middle and not just at the top.
    if (i % 3 == 0)
      EXPECT_EQ(queue.DeleteTimer(ids[i]), CONN_SUCCESS);
    else
      kept.push_back(ids[i]);
  }
  advance(100);
  EXPECT_EQ(process(), static_cast<int>(kept.size()));
  std::vector<uint32_t> fired = fired_ids();
  for (size_t i = 1; i < fired.size(); ++i)
    EXPECT_LT(timeoutOf[fired[i - 1]], timeoutOf[fired[i]]) << "in due order";
  // The firing order has been checked by now; sorting both lists lets them be compared as sets.
  std::sort(fired.begin(), fired.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(fired, kept);
}

TEST_F(ConnTimerQueueTest, HeapAndTableGrowth) {
  EXPECT_EQ(queue.Capacity(), 128);
  EXPECT_EQ(queue.GetRecordCount(), 32);
  for (int i = 0; i < 31; ++i) add(1000);
  EXPECT_EQ(queue.GetRecordCount(), 32) << "31 usable records: record 0 is never used";
  add(1000);
  EXPECT_EQ(queue.GetRecordCount(), 64);
  // Brings the count to 31 + 1 + 95 = 127. The next add fills the heap's 128 places, and it
  // doubles at that point instead of waiting for the 129th timer.
  for (int i = 32; i < 127; ++i) add(1000);
  EXPECT_EQ(queue.Capacity(), 128);
  add(1000);
  EXPECT_EQ(queue.Size(), 128);
  EXPECT_EQ(queue.Capacity(), 256);
}

TEST_F(ConnTimerQueueTest, PeriodicTimers) {
  struct Row {
    const char* name;
    uint32_t flags;
    int nextAfterLateCall;  // ms from the late call to the next due time
  } rows[] = {
      {"fixed rate keeps its schedule", CONN_TIMER_FIXED_RATE, 70},
      {"fixed delay counts from the call", CONN_TIMER_FIXED_DELAY, 100},
  };
  for (const Row& row : rows) {
    uint32_t id = add(100, row.flags);
    // The call comes 30 ms late for a timer due at 100. At a fixed rate the next due time is 200,
    // 70 ms away; with a fixed delay it is 130 + 100 = 230, 100 ms away.
    advance(130);
    EXPECT_EQ(process(), 1) << row.name;
    EXPECT_EQ(next_timeout(), row.nextAfterLateCall) << row.name;
    advance(row.nextAfterLateCall);
    EXPECT_EQ(process(), 1) << row.name;
    EXPECT_EQ(fired_ids(), (std::vector<uint32_t>{id, id})) << row.name;
    EXPECT_EQ(queue.DeleteTimer(id), CONN_SUCCESS) << row.name << ": still pending";
    g_fired.clear();
  }
}

TEST_F(ConnTimerQueueTest, WallClockSetBack) {
  add(100);
  // Only the wall clock goes back, by one hour. The time left must stay at 100 ms, and the step is
  // reported separately by the jump call.
  plat::fake_clock_set_wall(kWall - 3600000);
  EXPECT_EQ(process(), 0);
  EXPECT_EQ(next_timeout(), 100) << "neither fired nor delayed";
  EXPECT_EQ(conn_timer_clock_jump(), -3600000);
  EXPECT_EQ(conn_timer_clock_jump(), 0) << "read once";
  advance(100);
  EXPECT_EQ(process(), 1);
}

TEST_F(ConnTimerQueueTest, NextTimeout) {
  int ms = -5;
  EXPECT_EQ(queue.NextTimeout(&ms), CONN_QUEUE_EMPTY);
  EXPECT_EQ(ms, -5) << "left alone";
  add(250);
  advance(50);
  EXPECT_EQ(next_timeout(), 200);
  // The clock is now at 350, 100 ms past the due time, and the answer is held at 0 instead of
  // going negative.
  advance(300);
  EXPECT_EQ(next_timeout(), 0) << "overdue";
  int count = -1, next = -1;
  // The status describes what is left, not what was done: the one timer ran, and the queue is
  // empty afterwards.
  EXPECT_EQ(queue.ProcessTimers(&count, &next), CONN_QUEUE_EMPTY);
  EXPECT_EQ(count, 1);
}

TEST_F(ConnTimerQueueTest, ShutDownRunsNothing) {
  add(0);
  queue.ShutDown();
  EXPECT_TRUE(queue.IsShutDown());
  // Both start at -1, so the zeros below prove that the call writes its results even when it runs
  // nothing. The status is not CONN_QUEUE_EMPTY, as a timer is still pending.
  int count = -1, next = -1;
  EXPECT_EQ(queue.ProcessTimers(&count, &next), CONN_SUCCESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(next, 0);
  EXPECT_TRUE(g_fired.empty());
  EXPECT_EQ(queue.Size(), 1) << "still pending";
}

TEST_F(ConnTimerQueueTest, ProceduresChangingTimers) {
  uint32_t oneShot = add(0);
  int answer = 0;
  // Each procedure tries to delete its own timer, and the answer shows whether the queue still
  // knew the id at the time of the call.
  g_action = [&](CONN_EVENT* e) { answer = queue.DeleteTimer(static_cast<uint32_t>(e->value)); };
  EXPECT_EQ(process(), 1);
  EXPECT_EQ(answer, CONN_ERR_TIMERID) << "a one-shot timer is gone before its procedure runs";
  (void)oneShot;

  add(10, CONN_TIMER_FIXED_RATE);
  advance(10);
  EXPECT_EQ(process(), 1);
  EXPECT_EQ(answer, CONN_SUCCESS) << "a periodic one is armed again first";
  EXPECT_EQ(queue.Size(), 0);

  // A timer made by a procedure that is already due runs in a further pass.
  bool added = false;
  g_action = [&](CONN_EVENT*) {
    // Without this guard the new timer's own call would add another due timer, and so on in every
    // further pass.
    if (added) return;
    added = true;
    uint32_t id;
    queue.AddTimer(nullptr, &record_proc, 0, &id);
  };
  add(0);
  EXPECT_EQ(process(), 2) << "the count covers every pass";
}

TEST_F(ConnTimerQueueTest, PassBoundedAtAThousand) {
  for (int i = 0; i < 1500; ++i) add(0);
  // One call runs at most 1000 procedures, so 1500 due timers need two calls. The next timeout of
  // 0 tells a caller to come back without waiting.
  EXPECT_EQ(process(), 1000);
  EXPECT_EQ(queue.Size(), 500);
  EXPECT_EQ(next_timeout(), 0);
  EXPECT_EQ(process(), 500);
}

TEST_F(ConnTimerQueueTest, TimerEvent) {
  CONN_TIMER_INFO info = {};
  // Comes back as the event's cookie, since the event's own handle is -1 for a timer.
  info.handle = 0xCAFE;
  info.id_low = 0x11223344;
  info.id_high = 0x55667788;
  info.deferred = &record_proc;
  uint32_t id = 0;
  ASSERT_EQ(queue.AddTimer(&info, &record_proc, 0, &id), CONN_SUCCESS);
  EXPECT_EQ(id, 0x100001u) << "index 1, first generation";
  process();
  ASSERT_EQ(g_fired.size(), 1u);
  const CONN_EVENT& e = g_fired[0].event;
  EXPECT_EQ(e.event, CONN_EVENT_TIMER);
  EXPECT_EQ(e.handle, -1);
  EXPECT_EQ(e.value, 0x100001);
  EXPECT_EQ(e.time, 0u);
  EXPECT_EQ(e.cookie, 0xCAFEu);
  // The high half comes first: 0x55667788 shifted up by 32 bits, with 0x11223344 below it.
  EXPECT_EQ(e.id, 0x5566778811223344LL);
  EXPECT_EQ(e.deferred, &record_proc);
  EXPECT_EQ(e.data, nullptr);
  EXPECT_EQ(e.size, 0);
}

TEST_F(ConnTimerQueueTest, PrepareInfoForBackgroundJobs) {
  ConnTimerInfo node;
  // Filled with a pattern so that a field PrepareInfo forgets to set shows up as 0xAB bytes
  // instead of a lucky zero.
  memset(&node, 0xAB, sizeof(node));
  CONN_TIMER_INFO info = {};
  info.flags = CONN_TIMER_BACKGROUND;
  info.handle = 3;
  info.id_low = 4;
  // The id has index 0, a record the queue never hands out, so it cannot match the id of a queued
  // timer.
  ConnTimerQueue::PrepareInfo(&node, 0x100000, &info, &record_proc);
  EXPECT_EQ(node.id, 0x100000u);
  EXPECT_EQ(node.flags, CONN_TIMER_BACKGROUND);
  EXPECT_EQ(node.handle, 3u);
  EXPECT_EQ(node.idLow, 4u);
  EXPECT_EQ(node.due, 0);
  EXPECT_EQ(node.heapIndex, 0);
  EXPECT_EQ(node.name, nullptr);
  EXPECT_EQ(node.procedure, &record_proc);
}

TEST_F(ConnTimerQueueTest, DebugTraces) {
  options({"-conn-debug-timers", "1"});
  capture.clear();
  char name[] = "alpha";
  uint32_t a = add(10, 0, name);
  name[0] = 'X';  // the queue keeps its own copy
  uint32_t b = add(0, 0, "$beta");
  // This one is added and fires like the others; at level 1 it merely leaves no lines in the
  // expected text.
  add(0, CONN_TIMER_QUIET, "quiet");
  EXPECT_EQ(queue.DeleteTimer(a), CONN_SUCCESS);
  process();
  std::string text = capture.text();
  // The timeout comes first in each line, and ids are printed in hex without a prefix. The pattern
  // covers the whole text, so an extra line would fail.
  EXPECT_TRUE(glob(text,
                   "._*_AddTimer(10,id=100001,alpha)->*\n"
                   "._*_AddTimer(0,id=100002,$beta)->*\n"
                   "._*_DeleteTimer(10,100001,alpha)\n"
                   "._*_timer(0,100002,$beta,0)\n"))
      << text;

  options({"-conn-debug-timers", "2"});
  capture.clear();
  add(0, CONN_TIMER_QUIET, "quiet");
  EXPECT_TRUE(glob(capture.text(), "._*_AddTimer(0,id=*,quiet)->*\n")) << "quiet ones at level 2";
  (void)b;
}

TEST_F(ConnTimerQueueTest, SlowProcedureWarnings) {
  options({"-conn-timers-enable-extended-processing", "1"});
  capture.clear();
  std::vector<int> costs;
  g_action = [&](CONN_EVENT*) {
    // Moving the clock inside the procedure makes it look as if it took that long. The list needs
    // one entry for each timer that fires.
    advance(costs.front());
    costs.erase(costs.begin());
  };
  // 300 ms passes without a warning and 350 ms draws one, so the limit lies between them.
  costs = {300, 350};
  add(0, 0, "fast");
  add(0, 0, "slow");
  EXPECT_EQ(process(), 2);
  EXPECT_TRUE(glob(capture.text(), "._*_timer(id=100002,name='slow') WARNING: long timer procedure 350 ms\n"))
      << capture.text();
}

TEST_F(ConnTimerQueueTest, LongPassWarningAndBreak) {
  struct Row {
    const char* name;
    bool breakLoop;
    int ran;
    const char* log;
  } rows[] = {
      {"warned, not stopped", false, 3,
       "*exceeded maximum timeout 1000 ms and took 1200 ms\n*exceeded maximum timeout 1000 ms and took 1800 ms\n"},
      {"stopped", true, 2, "*exceeded maximum timeout 1000 ms and took 1200 ms\n"},
  };
  for (const Row& row : rows) {
    // Options last beyond the call that sets them, so each row starts again from the defaults.
    conn_test::options_reset();
    if (row.breakLoop)
      options({"-conn-timers-enable-extended-processing", "1", "-conn-timers-break-processing-loop", "1"});
    else
      options({"-conn-timers-enable-extended-processing", "1"});
    g_fired.clear();
    // Three procedures of 600 ms reach 600, 1200 and 1800 ms. The limit of 1000 is passed after
    // the second, so that one and the third are warned about, or the pass stops with one timer
    // left.
    g_action = [](CONN_EVENT*) { advance(600); };
    for (int i = 0; i < 3; ++i) add(0);
    capture.clear();
    EXPECT_EQ(process(), row.ran) << row.name;
    EXPECT_TRUE(glob(capture.text(), row.log)) << row.name << "\n" << capture.text();
    EXPECT_EQ(queue.Size(), 3 - row.ran) << row.name;
    // With no action the clock stands still, so a timer left over from a stopped pass runs now and
    // the queue is empty for the next row.
    g_action = nullptr;
    process();
  }
}

TEST_F(ConnTimerQueueTest, DestructionDropsPendingTimers) {
  ConnTimerQueue* other = new ConnTimerQueue();
  uint32_t id = 0;
  CONN_TIMER_INFO info = {};
  info.name = "copied name";
  // Timeout 0 makes it due at once, so a destructor that ran due timers would show up in g_fired.
  ASSERT_EQ(other->AddTimer(&info, &record_proc, 0, &id), CONN_SUCCESS);
  delete other;  // ASan sees the copied name go too
  EXPECT_TRUE(g_fired.empty());
}

// Ids of records in every block of the table (32, 64 ... 4096): each deletes once,
// the second time and after reuse it is refused, and the rest fire in due order.
TEST_F(ConnTimerQueueTest, IdsInEveryBlockOfTheTable) {
  std::vector<uint32_t> ids;
  // 7919 shares no factor with 500, so the timeouts spread evenly over 1 to 500, six timers on
  // each. 3000 records do not fit into 2048, which takes the table to 4096.
  for (int i = 0; i < 3000; ++i) ids.push_back(add(1 + (i * 7919) % 500));
  EXPECT_EQ(queue.GetRecordCount(), 4096);
  for (size_t i = ids.size(); i-- > 0;)
    if (i % 2) {
      EXPECT_EQ(queue.DeleteTimer(ids[i]), CONN_SUCCESS) << i;
      EXPECT_EQ(queue.DeleteTimer(ids[i]), CONN_ERR_TIMERID) << i;
    }
  // The longest timeout is 500, so all 1500 timers left are due. The calls below return 1000, then
  // 500, then 0, which ends the loop.
  advance(501);
  int total = 0;
  while (int n = process()) total += n;
  EXPECT_EQ(total, 1500);
  // The even ones were not deleted but have fired, which makes their ids just as invalid.
  for (size_t i = 0; i < ids.size(); i += 2) EXPECT_EQ(queue.DeleteTimer(ids[i]), CONN_ERR_TIMERID) << i;
  EXPECT_EQ(queue.DeleteTimer((1u << 20) - 1), CONN_ERR_TIMERID) << "beyond the table";
}

}  // namespace
