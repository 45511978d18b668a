// The main loop: command lines, their dispatch by table, the account table, the tick's
// late warning and the clock helpers.
#include <gtest/gtest.h>
#include <string.h>
#include <pthread.h>
#include <time.h>

#include <atomic>

#include <thread>

#include "common2/src/conn/api/conn_connection.h"
#include "ks_endpoint_fixture.h"
#include "core/ks_time.h"
#include "platform/ice/plat_ice.h"
#include "platform/os/plat_clock.h"
#include "signalling/sipconn_glue.h"

using namespace ks_test;

namespace {

class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ks_account_table_reset(1);
    ks_mlc_clear_line_buffer();
    KSeptAccount::SetFactory(&MakeTestAccount);
    ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")}}));
  }
  void TearDown() override {
    ks_mlc_clear_line_buffer();
    KSeptAccount::SetFactory(nullptr);
  }
  // Writes the bytes on the channel and lets the dispatcher read them.
  void Feed(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(channel.WriteEnd(), bytes.data(), bytes.size(), 0));
    ks_mlc_dispatch(channel.ReadEnd());
  }
  Endpoint ep;
  Channel channel;
};

TEST_F(MainLoopTest, PostFormatsOneLine) {
  struct Case {
    int opcode, id, argument;
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {'x', 17, -1, nullptr, "x:17\n"}, {'h', 17, 1, nullptr, "h:17+1\n"},   {'Q', -1, 0, nullptr, "Q\n"},
      {'E', 0, 0, nullptr, "E:0\n"},     {'N', 3, 0, "2001,dlgID=42,retry=1", "N:3,2001,dlgID=42,retry=1\n"},
      {'I', 4, 0, "", "I:4,\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(0, ks_mlc_post(c.opcode, c.id, c.argument, c.text));
    EXPECT_EQ(c.line, channel.Read());
  }
  EXPECT_TRUE(ep.lines.Has("KSept1pcc:x:17"));
}

TEST_F(MainLoopTest, TextWithALineEndIsRefused) {
  // A second command slipped in through the text never reaches the channel.
  EXPECT_EQ(-1, ks_mlc_post('N', 3, 0, "2001\nQ"));
  EXPECT_EQ(-1, ks_mlc_post('1', 3, 0, "2001\rQ"));
  EXPECT_EQ(-1, ks_mlc_send_line("a:5\nQ"));
  EXPECT_EQ("", channel.Read());
  EXPECT_TRUE(ep.lines.Has("text refused"));
  // A long line is fine: the buffer grows.
  const std::string long_text(5000, 'd');
  EXPECT_EQ(0, ks_mlc_post('I', 9, 0, long_text.c_str()));
  EXPECT_EQ("I:9," + long_text + "\n", channel.Read());
}

TEST_F(MainLoopTest, LinesRunOnceAndInOrderWhateverTheReads) {
  TestCall* a = new TestCall(17, 1, 'C');
  TestCall* b = new TestCall(18, 1, 'C');
  Feed("x:17\nh:18+2\nt:1");
  Feed("7+3\n");
  Feed("i:18,MOS=4.1\n");
  EXPECT_EQ(std::vector<std::string>({"x", "t+3"}), a->Verbs());
  EXPECT_EQ(std::vector<std::string>({"h+2", "i,MOS=4.1"}), b->Verbs());
  delete a;
  delete b;
}

TEST_F(MainLoopTest, LinesBehindQuitWait) {
  TestCall* a = new TestCall(17, 1, 'C');
  Feed("Q\nx:17\n");
  EXPECT_TRUE(a->Verbs().empty());
  EXPECT_FALSE(ks_mlc_running());
  // The buffer keeps them for the next read.
  Feed("");
  EXPECT_EQ(std::vector<std::string>({"x"}), a->Verbs());
  delete a;
}

TEST_F(MainLoopTest, UnknownTargets) {
  TestCall* five = new TestCall(5, 1, 'C');
  Feed("R:42\n");
  EXPECT_TRUE(ep.lines.Has("KSept1pcc(R:42): no such account"));
  EXPECT_TRUE(ep.lines.Has("mxAcct.not-found"));
  ep.lines.Clear();
  Feed("x:99\n");
  EXPECT_TRUE(ep.lines.Has("mxCall.not-found"));
  EXPECT_FALSE(ep.lines.Has("no such"));
  // A transfer merge with an unknown other call does nothing.
  Feed("9:5+7\n");
  EXPECT_TRUE(five->Verbs().empty());
  TestCall* seven = new TestCall(7, 1, 'H');
  Feed("9:5+7\n");
  EXPECT_EQ(std::vector<std::string>({"9:7"}), five->Verbs());
  // A line without ":" addresses id 0; accounts start at 1.
  Feed("U\n");
  EXPECT_TRUE(ep.lines.Has("KSept1pcc(U): no such account"));
  delete five;
  delete seven;
}

TEST_F(MainLoopTest, AccountCommandsRunUnderTheTable) {
  KsConnection c(3);
  c.preconfig("5001", nullptr);
  ASSERT_EQ(0, c.connect("127.0.0.1", "UDP", nullptr));
  channel.Read();
  TestAccount* account = static_cast<TestAccount*>(c.Account());
  Feed("C:" + std::to_string(account->Id()) + "\nR:" + std::to_string(account->Id()) + "\n");
  EXPECT_EQ(1, account->connects);
  EXPECT_EQ(1, account->registers);
  // A failing connect closes the account with skip set.
  account->connect_result = -650;
  Feed("C:" + std::to_string(account->Id()) + "\n");
  ASSERT_FALSE(account->closes.empty());
  EXPECT_EQ(1, account->closes.back());
  mxAcct.Lock();
  delete account;
  mxAcct.Unlock();
}

TEST_F(MainLoopTest, AccountTableSlots) {
  ks_account_table_reset(341);
  ks_account_settings s{};
  s.user = "u";
  mxAcct.Lock();
  int id = 0;
  KSeptAccount* a = ks_account_alloc(&id, 1, &s);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(341, id);
  EXPECT_EQ(a, ks_account_find(341));
  EXPECT_EQ(nullptr, ks_account_find(1));
  mxAcct.Unlock();
  delete a;
  mxAcct.Lock();
  EXPECT_EQ(nullptr, ks_account_find(341));
  mxAcct.Unlock();
}

TEST_F(MainLoopTest, FullTableRefusesTheNextAccount) {
  std::vector<KsConnection*> connections;
  for (int i = 0; i < KS_ACCOUNT_SLOTS; ++i) {
    KsConnection* c = new KsConnection(100 + i);
    c->preconfig("5001", nullptr);
    ASSERT_EQ(0, c->connect("127.0.0.1", "UDP", nullptr)) << i;
    connections.push_back(c);
    channel.Read();
  }
  KsConnection last(99);
  last.preconfig("5001", nullptr);
  EXPECT_EQ(4, last.connect("127.0.0.1", "UDP", nullptr));
  EXPECT_TRUE(ep.lines.Has("mxAcct.cannot-create"));
  // Connecting again where an account exists answers 1 and creates nothing.
  EXPECT_EQ(1, connections[0]->connect("127.0.0.1", "UDP", nullptr));
  for (KsConnection* c : connections) {
    KSeptAccount* a = c->Account();
    mxAcct.Lock();
    delete a;
    mxAcct.Unlock();
    delete c;
  }
  EXPECT_EQ(0, ks_account_count());
}

TEST_F(MainLoopTest, DeviceCommandsReachTheApiObject) {
  Feed("E:3\nF:1\n");
  EXPECT_EQ(std::vector<int>({KS_DEVICE_LIST_CHANGED, KS_DEVICE_INIT_FAILED}), ep.device_events);
}

TEST(MainLoopClock, GrowsAcrossTheTickWrap) {
  const int64_t before = ks_time_ms64();
  plat::fake_clock_set(1000, 0xFFFFFFF0LL);
  const int64_t high = ks_time_ms64();
  plat::fake_clock_advance(0x20);
  const int64_t wrapped = ks_time_ms64();
  plat::fake_clock_clear();
  EXPECT_GT(high, before - 1);
  EXPECT_EQ(0x20, wrapped - high);
  EXPECT_GE(wrapped, int64_t{1} << 32);
  EXPECT_GE(ks_time_ms64(), wrapped);
}

TEST(MainLoopClock, FormatPutsTheMilliseconds) {
  char text[64];
  const int64_t now = ks_time_ms64();
  ASSERT_GT(ks_format_time(text, sizeof(text), "%Y-%m-%d %H:%M:%S.$ms", now - 1500, 1), 0);
  ASSERT_EQ(23u, strlen(text));
  for (int i = 20; i < 23; ++i) EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
  // 1.5 s ago: the seconds differ from now's by one or two.
  const time_t t = time(nullptr);
  struct tm parts;
  gmtime_r(&t, &parts);
  const int seconds = atoi(text + 17);
  const int diff = (parts.tm_sec - seconds + 60) % 60;
  EXPECT_GE(diff, 1);
  EXPECT_LE(diff, 2);
  EXPECT_EQ(0, ks_format_time(text, sizeof(text), "", now, 0));
}

// ---- the running loop ----------------------------------------------------------------

void sleep_50ms(void*) { usleep(50 * 1000); }
void arm_slow_timer() { conn_set_timer(0, &sleep_50ms, nullptr); }

TEST(MainLoopRunning, SlowCallbackGivesOneDelayLine) {
  ks_account_table_reset(1);
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")}})));
  ASSERT_EQ(0, ep.Start());
  TestCall* call = new TestCall(21, 1, 'C');
  call->on_dtmf = &arm_slow_timer;
  ASSERT_TRUE(ep.lines.WaitFor("KSeptMLC thread started"));
  usleep(100 * 1000);
  ep.lines.Clear();
  // The timer is armed on the main loop, which owns ConnLib's timers.
  ASSERT_EQ(0, ks_mlc_post('D', 21, 0, nullptr));
  ASSERT_TRUE(ep.lines.WaitFor("KSeptTimer: "));
  usleep(100 * 1000);
  EXPECT_EQ(1, ep.lines.Count("ms delay (dt="));
  // The stop's 'Z' aborts the calls that are left.
  const int aborted = TestCall::s_aborted;
  ep.Release();
  EXPECT_EQ(aborted + 1, TestCall::s_aborted);
}

std::atomic<long> g_free_stack{-1};

// The stack left below the caller's frame on its thread.
void measure_free_stack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  g_free_stack = static_cast<char*>(__builtin_frame_address(0)) - static_cast<char*>(low);
}

// The loop's commands run the whole SIP side; they need more than the thread's TLS leaves
// of a 100 KB stack.
TEST(MainLoopRunning, CommandsHaveRoomOnTheStack) {
  ks_account_table_reset(1);
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")}})));
  ASSERT_EQ(0, ep.Start());
  TestCall* call = new TestCall(22, 1, 'C');
  call->on_dtmf = &measure_free_stack;
  g_free_stack = -1;
  ASSERT_EQ(0, ks_mlc_post('D', 22, 0, nullptr));
  for (int i = 0; i < 400 && g_free_stack < 0; ++i) usleep(5000);
  EXPECT_GE(g_free_stack.load(), 512 * 1024);
  ep.Release();
}

// Work handed to the loop runs there, one call after the other from several threads, and
// the callers wait for it; without a loop it runs on the caller's thread.
TEST(MainLoopRunning, CallsRunOnTheLoopAndWait) {
  ks_account_table_reset(1);
  std::thread::id where;
  auto record = [](void* data) { *static_cast<std::thread::id*>(data) = std::this_thread::get_id(); };
  ks_mlc_call(record, &where);
  EXPECT_EQ(std::this_thread::get_id(), where) << "no loop yet";
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")},
                                 {"system/diagnostics", Setting("log_level", "2")}})));
  ASSERT_EQ(0, ep.Start());
  ks_mlc_call(record, &where);
  EXPECT_NE(std::this_thread::get_id(), where);
  std::thread::id loop = where;
  EXPECT_FALSE(ks_mlc_on_loop_thread());
  // A call from the loop itself runs at once.
  struct Nested {
    bool inner_on_loop = false;
  } nested;
  ks_mlc_call(
      [](void* data) {
        ks_mlc_call([](void* d) { static_cast<Nested*>(d)->inner_on_loop = ks_mlc_on_loop_thread(); }, data);
      },
      &nested);
  EXPECT_TRUE(nested.inner_on_loop);
  std::atomic<int> count{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) ks_mlc_call([](void* d) { ++*static_cast<std::atomic<int>*>(d); }, &count);
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(200, count);
  ep.Release();
  ks_mlc_call(record, &where);
  EXPECT_EQ(std::this_thread::get_id(), where) << "after the stop";
  EXPECT_NE(loop, where);
}

TEST(MainLoopRunning, EightWritersEveryLineOnceAndWhole) {
  ks_account_table_reset(1);
  Endpoint ep;
  // Level 2: the loop's per-line traces would dominate the run.
  ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")},
                                 {"system/diagnostics", Setting("log_level", "2")}})));
  ASSERT_EQ(0, ep.Start());
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  std::vector<TestCall*> calls;
  for (int t = 0; t < kThreads; ++t) calls.push_back(new TestCall(100 + t, 1, 'C'));
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string text = "MOS=" + std::to_string(t) + "." + std::to_string(i) + std::string(i % 97, 'p');
        ks_mlc_post('i', 100 + t, 0, text.c_str());
      }
    });
  }
  for (std::thread& w : writers) w.join();
  // Wait until the loop ran everything.
  for (int round = 0; round < 2000; ++round) {
    size_t total = 0;
    for (TestCall* c : calls) total += c->Verbs().size();
    if (total == static_cast<size_t>(kThreads * kLines)) break;
    usleep(5000);
  }
  for (int t = 0; t < kThreads; ++t) {
    const std::vector<std::string> verbs = calls[t]->Verbs();
    ASSERT_EQ(static_cast<size_t>(kLines), verbs.size()) << t;
    for (int i = 0; i < kLines; ++i) {
      const std::string want = "i,MOS=" + std::to_string(t) + "." + std::to_string(i) + std::string(i % 97, 'p');
      ASSERT_EQ(want, verbs[i]) << t << "/" << i;
    }
  }
  ep.Release();
}

}  // namespace

namespace {

TEST(MainLoopRunning, VerbsAndConnectionListFromSeveralThreads) {
  ks_account_table_reset(1);
  KSeptAccount::SetFactory(&MakeTestAccount);
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")},
                                 {"system/diagnostics", Setting("log_level", "2")}})));
  ASSERT_EQ(0, ep.Start());
  KsConnection main_connection(900);
  main_connection.preconfig("5001", nullptr);
  ASSERT_EQ(0, main_connection.connect("127.0.0.1", "UDP", nullptr));
  const int account_id = main_connection.GetAccountId();
  TestCall* call = new TestCall(300, account_id, 'C');
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ks_hold(300);
        main_connection.hangup(301);
        ep.GetActiveCall();
        ep.FindConnection(300, 2);
        main_connection.GetCallState(300);
      }
    });
    threads.emplace_back([&ep, t] {
      for (int i = 0; i < 200; ++i) {
        KsConnection c(1000 + t * 1000 + i);
        ep.FindConnection(1000 + t * 1000 + i, 1);
        ep.CountConnections(KS_CONNECTION_READY, KS_CONNECTION_TRYING);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Every hold the loop ran went to the call.
  for (int i = 0; i < 400 && call->Verbs().size() < 1000; ++i) usleep(5000);
  EXPECT_EQ(1000u, call->Verbs().size());
  KSeptAccount* account = main_connection.Account();
  ep.Release();
  mxAcct.Lock();
  delete account;
  mxAcct.Unlock();
  KSeptAccount::SetFactory(nullptr);
}

}  // namespace

// ---- the ICE library's process-wide part ----------------------------------------------

namespace {

TEST(MainLoopIce, FirstStartInitialisesAndARestartTakesOver) {
  // No context left from earlier tests: the next start is a first start.
  plat_ice_shutdown();
  ks_account_table_reset(1);
  {
    Endpoint ep;
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")}})));
    ASSERT_EQ(0, ep.Start());
    ASSERT_TRUE(ep.lines.WaitFor("PjNATH:init(pj:ok,util:ok,nath:ok,timer:ok,ioqueue:ok,done)"));
    EXPECT_EQ(0, ep.lines.Count("PjNATH:re-init"));
    ep.Release();
  }
  ks_account_table_reset(1);
  {
    Endpoint ep;
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")}})));
    ASSERT_EQ(0, ep.Start());
    // The new main-loop thread takes the context over instead of building a second one.
    ASSERT_TRUE(ep.lines.WaitFor("PjNATH:re-init"));
    EXPECT_EQ(0, ep.lines.Count("PjNATH:init("));
    ep.Release();
  }
}

TEST(MainLoopIce, PollWithoutIceWorkDoesNotWait) {
  plat_ice_shutdown();
  ASSERT_EQ(0, PjNATH_init());
  PjNATH_set_timing(1);
  const int64_t start = ks_time_ms64();
  // The tick length is what ConnLib already waited; the ICE poll only drains.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(0, PjNATH_poll(500));
  EXPECT_LT(ks_time_ms64() - start, 200);
  int io = -1, timers = -1, queues = -1;
  PjNATH_timings(&io, &timers, &queues);
  EXPECT_GE(io, 0);
  EXPECT_LT(io, 100);
  EXPECT_EQ(0, timers);
  EXPECT_GE(queues, 0);
  PjNATH_set_timing(0);
  plat_ice_shutdown();
}

}  // namespace
