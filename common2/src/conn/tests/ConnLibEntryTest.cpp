/*
 * Checks the C entry points of the connection library from the caller's side: their answers on a
 * thread with no instance, the start-up rules for thread models, the choice of provider and the
 * select hooks. A successful ConnStartup binds the instance to the calling thread and a second one
 * there is refused, so the order of tests and the thread they run on matter. Cases that need an
 * unbound thread therefore run on a fresh one, and the case that closes a standard descriptor runs
 * in a forked child.
 */
#include "api/ConnLibEntry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "instance/ConnLib.h"
#include "instance/ConnLibInstance.h"
#include "api/ConnStatus.h"
#include "ports/FDSelectQueue.h"
#include "conn_test_support.h"
#include "connlib_test_support.h"

namespace {

using conn_support::LogCapture;

TEST(ConnLibEntry, EveryForwarderAnswersInitBeforeStartUp) {
  // Precondition for the whole table: with an instance still bound to this thread, the calls below
  // would reach it instead of answering CONN_ERR_INIT.
  ASSERT_EQ(ConnGetInstance(nullptr), CONN_ERR_INIT);
  CONN_INFO info = {};
  CONN_ADDRESS a = {};
  // The outputs start at values that are neither 0 nor -1, so a forwarder that clears or fills one
  // before it looks for an instance is noticed after the loop.
  CONN_HANDLE h = 7;
  uint32_t id = 5;
  int count = 0;
  char byte = 0;
  CONN_EVENT event = {};
  // The lambdas capture by reference, so all entries share h and id, and a change made by one call
  // is still there when the loop has ended.
  const std::function<int()> calls[] = {
      [&] { return ConnCreateServer(&info, nullptr, &a, 5, &h); },
      [&] { return ConnConnect(&info, nullptr, &a, &h); },
      [&] { return ConnConnectEx(&info, nullptr, &a, &a, &h); },
      [&] { return ConnCreateExternal(&info, nullptr, 3, 1, 0, &h); },
      [&] { return ConnCreateTimer(3, 10, 1, &id); },
      [&] { return ConnAddTimer(nullptr, nullptr, 10, &id); },
      [&] { return ConnDeleteTimer(&id); },
      [&] { return ConnWrite(3, &byte, 1, nullptr); },
      [&] { return ConnCheckHandle(3); },
      [&] { return ConnIoCtl(0, CONNLIB_COUNT_ERROR, nullptr, 0); },
      [&] { return ConnControl(3, 3002, nullptr, 0); },
      [&] { return ConnSendEvent(3, &event); },
      [&] { return ConnClose(3, 0); },
      [&] { return ConnCloseHandle(&h, 0); },
      [&] { return ConnPollHandle(nullptr, 0, 0, &count); },
      [&] { return ConnPoll(3, 0, 0, &count); },
      [&] { return ConnPollWait(3, 0, 0, &count); },
      [&] { return ConnPollQueue(0, 0, &count); },
      [&] { return ConnGetAddress(3, &a, &a); },
      [&] { return ConnQueryConnection(3, 1, 0, &id); },
      [&] { return ConnSetupConnection(3, 1, 0, 2); },
      [&] { return ConnReleaseConnection(3); },
      [&] { return ConnUpgradeSecurity(3, nullptr, 0, nullptr, 0); },
      [&] { return ConnOpenFile(&info, nullptr, &h); },
      [&] { return ConnSetTKVListPrintFilter(nullptr, nullptr); },
      [&] { return ConnShutDown(); },
      [&] { return ConnCleanup(); },
  };
  // The index counts from 0, so a failure reported as "entry 4" is the ConnCreateTimer call.
  for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); ++i) EXPECT_EQ(calls[i](), CONN_ERR_INIT) << "entry " << i;
  EXPECT_EQ(h, 7) << "arguments are left alone";
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(ConnGetTKVListPrintFilter(), nullptr);
  EXPECT_EQ(ConnReleaseTimerInfo(nullptr), CONN_SUCCESS);
  // The result is dereferenced without a null check: an unbound thread gets a placeholder object,
  // whose thread model is 0.
  EXPECT_EQ(ConnLibInstance()->GetThreadModel(), 0);
}

TEST(ConnLibEntry, SecondStartUpOnOneThreadKeepsTheFirst) {
  connlib_test::Started first;
  ASSERT_EQ(first.status, CONN_SUCCESS);
  // Capturing starts after the first start-up, so the exact comparison below sees the text of the
  // second one alone.
  LogCapture log;
  CONN_STARTUP_INFO info = {};
  ConnLib* out = nullptr;
  EXPECT_EQ(ConnStartup(&info, nullptr, &out), CONN_ERR_INIT);
  EXPECT_EQ(log.text(), "ConnStartup: instance already initialized\n");
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(connlib_test::current(), first.lib);
}

// Runs body on a fresh thread (no binding of its own).
void on_thread(const std::function<void()>& body) {
  std::thread t(body);
  // Joining before the return lets a body capture the caller's locals by reference.
  t.join();
}

TEST(ConnLibEntry, SharedModelNeedsABaseOfModelOneOrFour) {
  conn_set_trace_flags(CONN_TF_ERROR);
  on_thread([] {
    LogCapture log;
    EXPECT_EQ(ConnStartupWithBase(1, 2, nullptr), CONN_ERR_ARG);
    EXPECT_NE(log.text().find("Invalid argument 'base' == null\n"), std::string::npos) << log.text();
    EXPECT_EQ(ConnStartupWithBase(1, 3, nullptr), CONN_ERR_ARG);
  });
  struct Case {
    uint32_t baseModel;
    int shared;    // answer of model 2
    int perThread; // answer of model 3
  };
  // For base model 4, for example, model 2 succeeds and model 3 answers CONN_ERR_INTERNAL; a base
  // of model 0 refuses both with CONN_ERR_INIT.
  static const Case cases[] = {
      {0, CONN_ERR_INIT, CONN_ERR_INIT},
      {1, CONN_SUCCESS, CONN_ERR_INTERNAL},
      {4, CONN_SUCCESS, CONN_ERR_INTERNAL},
  };
  for (const Case& c : cases) {
    // The base lives for one pass only. It has to be gone before the next pass, because this
    // thread can't start a second instance while one is bound.
    connlib_test::Started base(c.baseModel);
    ASSERT_EQ(base.status, CONN_SUCCESS);
    ConnLib* lib = base.lib;
    on_thread([&] {
      LogCapture log;
      // Model 3 goes first because it fails in each row and must leave the thread unbound; a
      // binding left here would spoil the model 2 attempt below.
      EXPECT_EQ(ConnStartupWithBase(1, 3, lib), c.perThread) << "model 3 over base model " << c.baseModel;
      EXPECT_EQ(ConnGetInstance(nullptr), CONN_ERR_INIT);
      log.clear();
      EXPECT_EQ(ConnStartupWithBase(1, 2, lib), c.shared) << "base model " << c.baseModel;
      if (c.shared == CONN_SUCCESS) {
        ConnLib* bound = nullptr;
        EXPECT_EQ(ConnGetInstance(&bound), CONN_SUCCESS);
        EXPECT_EQ(bound, lib) << "the thread reaches the base";
        // The binding holds a reference to the base, so it is dropped before this thread ends and
        // the base is torn down.
        ConnSetInstance(nullptr);
      } else {
        EXPECT_EQ(log.text(), "ConnStartup: Invalid thread model '1' of base instance\n");
      }
    });
  }
}

TEST(ConnLibEntry, ModelsBeyondFourAreRefused) {
  CONN_STARTUP_INFO info = {};
  info.flags = 7;
  // The thread model travels in flags. The refusal is reported as CONN_ERR_NOMEM, not as an
  // argument error, and binds nothing.
  EXPECT_EQ(ConnStartup(&info, nullptr, nullptr), CONN_ERR_NOMEM);
  EXPECT_EQ(ConnGetInstance(nullptr), CONN_ERR_INIT);
}

TEST(ConnLibEntry, ProviderChoice) {
  conn_set_trace_flags(CONN_TF_ERROR);
  // The environment outranks the record, so a value inherited from the shell would change the
  // first answers.
  unsetenv("KCTI_CONN_PROVIDER");
  CONN_STARTUP_INFO info = {};
  info.provider = 5;
  EXPECT_EQ(conn_choose_provider(&info), 1) << "5 is taken as 1";
  EXPECT_EQ(conn_choose_provider(nullptr), 0);
  {
    LogCapture log;
    // "default" is a name conn_provider_id knows, yet it is refused as a setting here, so the
    // record's 4 stands and the refusal is logged.
    setenv("KCTI_CONN_PROVIDER", "default", 1);
    info.provider = 4;
    EXPECT_EQ(conn_choose_provider(&info), 4) << "refused text: the record's provider";
    EXPECT_EQ(log.text(),
              "Incorrect value 'default' for option -conn-provider / environment value KCTI_CONN_PROVIDER\n");
    setenv("KCTI_CONN_PROVIDER", "epoll", 1);
    EXPECT_EQ(conn_choose_provider(&info), 7);
    // The argument vector takes char*, to which C++ string literals don't convert, hence the
    // writable arrays.
    char prog[] = "prog", option[] = "-conn-provider", value[] = "select";
    char* argv[] = {prog, option, value};
    CONN_ARGS args = {3, argv};
    info.arguments = &args;
    // All three sources are present now: the option says select (1), the environment epoll (7) and
    // the record 4. The option wins.
    EXPECT_EQ(conn_choose_provider(&info), 1) << "the option before the environment";
    unsetenv("KCTI_CONN_PROVIDER");
  }
}

TEST(ConnLibEntry, TextFunctions) {
  struct Row {
    const char* name;
    int id;
  };
  // Matching is case-sensitive, and unknown names answer 0 just as "default" does, so the id alone
  // can't tell the two apart.
  static const Row rows[] = {
      {"default", 0}, {"select", 1},  {"poll", 2},   {"queue", 3}, {"asyncselect", 4},
      {"pollset", 6}, {"epoll", 7},   {"Select", 0}, {"iocp", 0},  {"", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(conn_provider_id(r.name), r.id) << r.name;
  EXPECT_EQ(conn_provider_id(nullptr), 0);
  EXPECT_EQ(conn_protocol_kind("tcp"), 1);
  EXPECT_EQ(conn_protocol_kind("udp"), 2);
}

int g_before = 0;
int g_after = 0;
// Between waits both counters are equal; inside a wait g_before is one ahead. A second before_hook
// without an after_hook finds 1 against 0 and clears the flag, which stays 0 from then on.
int g_order_ok = 1;
void before_hook() {
  if (g_before != g_after) g_order_ok = 0;
  ++g_before;
}
void after_hook() {
  if (g_before != g_after + 1) g_order_ok = 0;
  ++g_after;
}

TEST(ConnLibEntry, SelectHooksRunAroundEachWait) {
  connlib_test::Started instance;
  ASSERT_EQ(instance.status, CONN_SUCCESS);
  // The select stand-in waits only when it watches a socket.
  CONN_INFO info = {};
  info.protocol = 1;
  CONN_ADDRESS local;
  ConnInitHostPortAddress(&local, "127.0.0.1", 0);
  CONN_HANDLE listener = -1;
  ASSERT_EQ(ConnCreateServer(&info, [](CONN_EVENT*) { return 0; }, &local, 5, &listener), CONN_SUCCESS);
  g_before = g_after = 0;
  conn_set_callbacks(&before_hook, &after_hook);
  int count = 0;
  // No client connects, so each poll makes one wait of about 1 ms and three polls give three hook
  // pairs.
  for (int i = 0; i < 3; ++i) ConnPollQueue(0, 1, &count);
  conn_set_callbacks(nullptr, nullptr);
  EXPECT_EQ(g_before, 3);
  EXPECT_EQ(g_after, 3);
  EXPECT_EQ(g_order_ok, 1);
  ConnPollQueue(0, 1, &count);
  EXPECT_EQ(g_before, 3) << "null disables the hooks";
}

TEST(ConnLibEntry, StandardDescriptorsAreNeverConnectionHandles) {
  // Descriptor 0 is closed in a child so that the test process keeps its own standard input.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // POSIX hands out the lowest free descriptor, so the next one opened in this process would be
    // 0.
    close(0);
    CONN_STARTUP_INFO info = {};
    info.provider = 1;
    // The child reports by exit code, since gtest failures recorded in it would not reach the
    // parent: 2 for start-up, 3 for the listener, 4 for a handle of 2 or less. _exit also skips
    // the exit handlers and stdio buffers copied from the parent.
    if (ConnStartup(&info, nullptr, nullptr) != 0) _exit(2);
    CONN_INFO ci = {};
    ci.protocol = 1;
    CONN_ADDRESS local;
    ConnInitHostPortAddress(&local, "127.0.0.1", 0);
    CONN_HANDLE h = -1;
    if (ConnCreateServer(&ci, [](CONN_EVENT*) { return 0; }, &local, 5, &h) != 0) _exit(3);
    _exit(h > 2 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the first socket took descriptor 0";
}

}  // namespace
