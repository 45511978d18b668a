/*
 * Exercises the logging interface that a server hands out through QueryInterface. Each test starts
 * with a server built from a "log" section that sends every level to the capture output, then
 * checks the proxies' reference counts, the text that reaches the journal, and the answer once the
 * server's handle is closed.
 */
#include "KLogProxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TLogServer.h"
#include "log_capture.h"
#include "log_handle_table.h"

namespace {

using log_capture::journal;

class KLogProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture::register_factories();
    TKVList* options = kvlist_new();
    TKVList* section = kvlist_new();
    kvlist_add_string(section, "verbose", "all");
    kvlist_add_string(section, "debug", "cap-a");
    kvlist_add_list(options, "log", section);
    kvlist_free(section);
    TLogApplication app{1, "phone", 0, nullptr, options, nullptr};
    m_server = new TLogServer();
    ASSERT_EQ(0, m_server->logInitServer(&app, nullptr, nullptr, nullptr, nullptr));
    kvlist_free(options);
    m_handle = m_server->m_handle;
    // Drops whatever start-up wrote, so the tests can count entries from index 0.
    journal().clear();
  }
  void TearDown() override { log_close_handle(m_handle); }
  IKLog* Proxy() {
    void* out = nullptr;
    EXPECT_EQ(0, m_server->QueryInterface(IID_IKLog, &out));
    return static_cast<IKLog*>(out);
  }
  TLogServer* m_server = nullptr;
  int m_handle = 0;
};

// PrintV takes a va_list, so a variadic wrapper is needed to call it with plain arguments.
int print_v(IKLog* log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = log->PrintV(format, args);
  va_end(args);
  return r;
}

TEST_F(KLogProxyTest, TwoAsksGiveTwoProxiesOfCountOne) {
  const int server_refs = m_server->m_refs;
  IKLog* a = Proxy();
  IKLog* b = Proxy();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(1, static_cast<KLogProxy*>(a)->m_refs);
  EXPECT_EQ(1, static_cast<KLogProxy*>(b)->m_refs);
  // Proxies keep counts of their own: asking for two leaves the server's count where it was.
  EXPECT_EQ(server_refs, m_server->m_refs);
  void* again = nullptr;
  EXPECT_EQ(0, a->QueryInterface(IID_IKLog, &again));
  // Asking a proxy for its own interface gives the same object with its count raised to 2, whereas
  // the server's interface is refused.
  EXPECT_EQ(a, again);
  EXPECT_EQ(2, static_cast<KLogProxy*>(a)->m_refs);
  EXPECT_EQ(1, a->Release());
  EXPECT_EQ(LOG_E_NOINTERFACE, a->QueryInterface(IID_TLogServer, &again));
  EXPECT_EQ(0, a->Release());
  EXPECT_EQ(0, b->Release());
}

TEST_F(KLogProxyTest, PrintAndPrintVWriteTheSameText) {
  IKLog* log = Proxy();
  log->Print("call %d of %s", 7, "seven");
  print_v(log, "call %d of %s", 7, "seven");
  ASSERT_EQ(2u, journal().size());
  EXPECT_EQ("call 7 of seven", journal()[0].text);
  EXPECT_EQ(journal()[0].text, journal()[1].text);
  log->Log(4120, nullptr, "noon");
  ASSERT_EQ(3u, journal().size());
  EXPECT_EQ(4120, journal()[2].id);
  EXPECT_EQ("Check point noon", journal()[2].text);
  log->Release();
}

TEST_F(KLogProxyTest, ClosedHandleAnswersEleven) {
  IKLog* log = Proxy();
  // The proxy outlives the handle here, and its calls must answer with an error code instead of
  // writing.
  log_close_handle(m_handle);
  EXPECT_EQ(LOG_E_STALE_HANDLE, log->Print("late"));
  EXPECT_EQ(LOG_E_STALE_HANDLE, log->Log(4100, nullptr));
  log->Release();
}

}  // namespace
