/*
 * Checks the instance behind the C entries: the connection table and its references, the calls
 * forwarded to a connection, the library's controls and statistics, the resolver client, the print
 * filter, the proxy setting and the final cleanup. Registered puts a scripted connection into the
 * table under a chosen handle, and the test then reads back what reached it, such as bytes sent,
 * close modes and lock depth. Tests that call ConnCleanup themselves set the status of Started to
 * -1 afterwards, because the instance is already gone when the fixture ends.
 */
#include "instance/ConnLib.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "api/ConnLibEntry.h"
#include "api/ConnStatus.h"
#include "common2/src/base/TKVListPrintFilter.h"
#include "conn_test_support.h"
#include "connlib_test_support.h"
#include "kdns_fake_resolver.h"
#include "common2/src/base/xkvlist.h"

namespace {

using connlib_test::Registered;
using connlib_test::Started;
using conn_support::LogCapture;

// The instance is built before SetUp runs, so these resets act on a library that has already
// started.
struct ConnLibTest : ::testing::Test {
  void SetUp() override {
    conn_test::options_reset();
    kdns_fake::reset_resolver();
    ASSERT_EQ(instance.status, CONN_SUCCESS);
  }
  void TearDown() override { conn_test::options_reset(); }
  Started instance;
};

TEST_F(ConnLibTest, HandlesSharingABucketNeverFindEachOther) {
  // 16388 is 4 + 16384, which puts both handles into one bucket; a lookup must compare the handle
  // itself and not stop at the first entry.
  Registered four(4);
  EXPECT_EQ(ConnCheckHandle(16388), CONN_ERR_HANDLE) << "same bucket, other handle";
  Registered other(16388);
  ConnLibConnection* found = instance.lib->FindConnection(16388);
  EXPECT_EQ(found, other.c);
  // FindConnection hands out a reference of its own, which the caller must release. The null check
  // is needed because a failed EXPECT does not end the test.
  if (found) found->Release("find");
  found = instance.lib->FindConnection(4);
  EXPECT_EQ(found, four.c);
  if (found) found->Release("find");
  EXPECT_EQ(instance.lib->RemoveConnection(other.c), CONN_SUCCESS);
  EXPECT_EQ(ConnCheckHandle(16388), CONN_ERR_HANDLE);
  EXPECT_EQ(ConnCheckHandle(4), CONN_SUCCESS);
  EXPECT_EQ(other->GetReferenceCount(), 1) << "the table's reference is gone";
  conn_set_trace_flags(CONN_TF_DEBUG);
  LogCapture log;
  // Removing a connection that is no longer in the table fails and logs, and takes no further
  // reference away.
  EXPECT_EQ(instance.lib->RemoveConnection(other.c), CONN_ERR_HANDLE);
  EXPECT_EQ(log.text(), "ConnLib:Remove Internal error, port 16388\n");
}

TEST_F(ConnLibTest, LookupFailuresAreTracedUnderTheApiFlag) {
  conn_set_trace_flags(0x1);
  LogCapture log;
  char byte = 'x';
  EXPECT_EQ(ConnWrite(9, &byte, 1, nullptr), CONN_ERR_HANDLE);
  // The trace ends with a part that varies with the source, so a pattern is matched instead of the
  // whole text.
  EXPECT_TRUE(conn_support::glob(log.text(), "Write(9) error: 1024,ConnLib.cpp,*\n")) << log.text();
}

TEST_F(ConnLibTest, WriteCloseAndAddresses) {
  Registered c(12);
  // A null buffer with a length of 1 is refused before the connection sees it, so sent holds only
  // "hello" afterwards.
  EXPECT_EQ(ConnWrite(12, nullptr, 1, nullptr), CONN_ERR_ARG);
  EXPECT_EQ(ConnWrite(12, "hello", 5, nullptr), CONN_SUCCESS);
  EXPECT_EQ(c->sent, "hello");
  EXPECT_EQ(c->lockDepth, 0) << "locks are paired";

  ConnInitHostPortAddress(&c->local, "127.0.0.1", 5060);
  ConnInitHostPortAddress(&c->remote, "127.0.0.2", 5061);
  CONN_ADDRESS local = {}, peer = {};
  EXPECT_EQ(ConnGetAddress(12, &local, &peer), CONN_SUCCESS);
  // All bytes are compared, so the addresses must be copied whole.
  EXPECT_EQ(memcmp(&local, &c->local, sizeof local), 0);
  EXPECT_EQ(memcmp(&peer, &c->remote, sizeof peer), 0);
  EXPECT_EQ(ConnGetAddress(12, nullptr, &peer), CONN_SUCCESS);

  struct Case {
    int answer;
    int mode;
    int handleAfter;
  };
  // The caller's handle becomes -1 after a success, or after a pending close of mode 0. A failed
  // close leaves it usable, so the caller can try again.
  static const Case cases[] = {
      {CONN_SUCCESS, 1, -1},
      {CONN_PENDING, 0, -1},
      {CONN_PENDING, 1, 12},  // a pending close of mode 1 leaves the handle
      {CONN_ERR_CLOSE, 0, 12},
  };
  for (const Case& k : cases) {
    c->closeAnswer = k.answer;
    // The handle is set anew in each pass because the previous close may have turned it into -1.
    CONN_HANDLE h = 12;
    EXPECT_EQ(ConnCloseHandle(&h, k.mode), k.answer);
    EXPECT_EQ(h, k.handleAfter) << "answer " << k.answer << " mode " << k.mode;
  }
  EXPECT_EQ(ConnCloseHandle(nullptr, 0), CONN_ERR_ARG);
  // Four closes for five calls: the one with a null handle pointer never reached the connection.
  EXPECT_EQ(c->closes, (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(ConnLibTest, QueryAndReleaseConnection) {
  Registered c(20);
  uint32_t cookie = 0;
  // Id 0 and a null cookie pointer are both refused as bad arguments, although the handle is
  // valid.
  EXPECT_EQ(ConnQueryConnection(20, 0, 0, &cookie), CONN_ERR_ARG);
  EXPECT_EQ(ConnQueryConnection(20, 1, 0, nullptr), CONN_ERR_ARG);
  EXPECT_EQ(ConnSetupConnection(20, 77, 0, 0xC0FFEE), CONN_SUCCESS);
  EXPECT_EQ(ConnQueryConnection(20, 78, 0, &cookie), CONN_ERR_HANDLE);
  EXPECT_EQ(c->lockDepth, 0) << "a wrong id leaves the connection unlocked";
  // Success keeps the connection locked beyond the call, so each successful query needs one
  // ConnReleaseConnection. Failed queries must not be released.
  EXPECT_EQ(ConnQueryConnection(20, 77, 0, &cookie), CONN_SUCCESS);
  EXPECT_EQ(cookie, 0xC0FFEEu);
  EXPECT_EQ(c->lockDepth, 1) << "locked until released";
  // A refused release leaves the lock in place; otherwise the proper release that follows would
  // bring the depth to -1.
  EXPECT_EQ(ConnLibInstance()->ReleaseConnection(20, 1), CONN_ERR_ARG);
  EXPECT_EQ(ConnReleaseConnection(20), CONN_SUCCESS);
  EXPECT_EQ(c->lockDepth, 0);
  // A negative id is sign-extended to 64 bits.
  c->id = -2;
  // The id is passed in two halves, low then high. With a high half of 0 the value is 4294967294,
  // which is not -2; with 0xFFFFFFFF it is -2 and matches.
  EXPECT_EQ(ConnQueryConnection(20, 0xFFFFFFFEu, 0, &cookie), CONN_ERR_HANDLE);
  EXPECT_EQ(ConnQueryConnection(20, 0xFFFFFFFEu, 0xFFFFFFFFu, &cookie), CONN_SUCCESS);
  EXPECT_EQ(ConnReleaseConnection(20), CONN_SUCCESS);
}

TEST_F(ConnLibTest, UpgradeSecurityAndTimers) {
  Registered c(21);
  // Handle 0 is rejected as an argument, not looked up and reported as an unknown handle.
  EXPECT_EQ(ConnUpgradeSecurity(0, nullptr, 0, nullptr, 0), CONN_ERR_ARG);
  EXPECT_EQ(ConnUpgradeSecurity(21, nullptr, 1, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(c->upgradedFlags, 0u) << "no parameters: a zeroed configuration";
  EXPECT_EQ(c->upgradeRole, 1);
  uint32_t id = 0;
  EXPECT_EQ(ConnCreateTimer(21, 250, 9, &id), CONN_SUCCESS);
  EXPECT_EQ(c->timers, std::vector<int>{250});
  EXPECT_EQ(ConnCreateTimer(22, 250, 9, &id), CONN_ERR_HANDLE);
}

TEST_F(ConnLibTest, ControlsOfTheLibrary) {
  Registered c(30);
  // The scripted control answers 0 to command 3018 and 1016 to others, so the result shows whose
  // answer came back.
  c->control = [](int command, void*, int) { return command == 3018 ? 0 : 1016; };
  EXPECT_EQ(ConnIoCtl(30, 3018, nullptr, 0), CONN_SUCCESS) << "with a handle it goes to the connection";
  EXPECT_EQ(c->commands, std::vector<int>{3018});
  EXPECT_EQ(ConnIoCtl(30, 2005, nullptr, 0), CONN_ERR_COMMAND);

  // Handles 0 and -1 address the library itself instead of a connection. These two calls account
  // for the 2 errors expected below.
  EXPECT_EQ(ConnIoCtl(0, CONNLIB_COUNT_ERROR, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(ConnIoCtl(0, CONNLIB_COUNT_ERROR, nullptr, 0), CONN_SUCCESS);
  uint64_t counters[12] = {};
  conn_set_trace_flags(CONN_TF_TRACE);
  LogCapture log;
  // The statistics are 12 counters of 8 bytes, so the buffer needs 96 bytes; one byte less is
  // refused as a whole, not filled in part.
  EXPECT_EQ(ConnIoCtl(-1, CONNLIB_STATISTICS, counters, 95), CONN_ERR_ARG);
  EXPECT_EQ(log.text(), "_CHECK_IOCTL(CONNLIB_STATISTICS,arg,size)= 1014\n");
  EXPECT_EQ(ConnIoCtl(-1, CONNLIB_STATISTICS, nullptr, 96), CONN_ERR_ARG);
  EXPECT_EQ(ConnIoCtl(-1, CONNLIB_STATISTICS, counters, 96), CONN_SUCCESS);
  EXPECT_EQ(counters[11], 2u) << "errors";

  log.clear();
  // Counters are set by hand to give a known balance: 5 created - 2 deleted = 3.
  instance.lib->Statistics()->connCreated = 5;
  instance.lib->Statistics()->connDeleted = 2;
  EXPECT_EQ(ConnIoCtl(-1, CONNLIB_PRINT_STATISTICS, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(log.text(),
            "0) fd=30 TEST\n"
            "Timers created \t0\n"
            "Timers deleted \t0\n"
            "Invalid timers \t0\n"
            "Conn created   \t5\n"
            "Conn accepted  \t0\n"
            "Conn connected \t0\n"
            "Conn exceptions\t0\n"
            "Conn closed    \t0\n"
            "Conn deleted   \t2\n"
            "Conn balance   \t3\n"
            "Errors         \t2\n");
  // The made-up counts are taken back before the instance ends, since ConnCleanup prints the
  // balance as well.
  instance.lib->Statistics()->connCreated = 0;
  instance.lib->Statistics()->connDeleted = 0;
}

TEST_F(ConnLibTest, ResolverRegistrationHappensOnce) {
  EXPECT_EQ(instance.lib->GetResolverClient(), -1);
  EXPECT_EQ(ConnIoCtl(0, CONNLIB_REGISTER_RESOLVER, nullptr, 0), CONN_SUCCESS);
  // The second call succeeds without registering again, which the resolver's count of 1 confirms.
  EXPECT_EQ(ConnIoCtl(0, CONNLIB_REGISTER_RESOLVER, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(kdns_fake::resolver().registers, 1);
  EXPECT_GE(instance.lib->GetResolverClient(), 0);
  EXPECT_EQ(ConnCleanup(), CONN_SUCCESS);
  // Cleanup gives back the registration made above; a client left registered would outlast its
  // instance.
  EXPECT_EQ(kdns_fake::resolver().unregisters, 1);
  EXPECT_GE(kdns_fake::resolver().shutdowns, 1);
  instance.status = -1;  // cleaned up here
}

TEST_F(ConnLibTest, RefusedResolverRegistration) {
  // The fake resolver refuses with a negative answer, which must not be stored as a client number.
  kdns_fake::resolver().register_answer = -3;
  EXPECT_EQ(ConnIoCtl(0, CONNLIB_REGISTER_RESOLVER, nullptr, 0), CONN_ERR_INIT);
  EXPECT_EQ(instance.lib->GetResolverClient(), -1);
}

TEST_F(ConnLibTest, PrintFilter) {
  XKVList* filter = xkvlist_new();
  XKVList* data = xkvlist_new();
  xkvlist_add_string(data, "password", "hide");
  EXPECT_EQ(ConnSetTKVListPrintFilter(filter, data), CONN_SUCCESS);
  ASSERT_NE(ConnGetTKVListPrintFilter(), nullptr);
  ASSERT_NE(ConnGetTKVListPrintFilter()->Storage(), nullptr);
  EXPECT_EQ(ConnGetTKVListPrintFilter()->Storage()->FindText("password")->type, KVFILTER_HIDE);
  // The list still holds the valid "password" entry, but one unknown word refuses the whole
  // configuration and also removes the filter set before.
  xkvlist_add_string(data, "pin", "no-such-word");
  EXPECT_EQ(ConnLibInstance()->SetTKVListPrintFilter(filter, data), CONN_ERR_INIT);
  EXPECT_EQ(ConnGetTKVListPrintFilter(), nullptr) << "a refused configuration leaves none";
  EXPECT_EQ(ConnSetTKVListPrintFilter(nullptr, nullptr), CONN_SUCCESS);
  EXPECT_EQ(ConnGetTKVListPrintFilter(), nullptr);
  // Both lists still belong to the caller, which frees them after the filter has been taken away.
  xkvlist_free(filter);
  xkvlist_free(data);
}

TEST_F(ConnLibTest, CleanupClosesEveryConnection) {
  Registered a(40);
  // The second handle is one table size further on, so it shares the bucket of the first and
  // cleanup has to go past the first entry.
  Registered b(40 + CONNLIB_TABLE_SIZE);
  // A pending close would normally finish on a later turn. Cleanup must drop the table's reference
  // without waiting for that.
  a->closeAnswer = CONN_PENDING;  // never leaves the table by itself
  LogCapture log;
  EXPECT_EQ(ConnCleanup(), CONN_SUCCESS);
  instance.status = -1;
  // Each connection is closed exactly once, with mode 0, even when its close stays pending.
  EXPECT_EQ(a->closes, std::vector<int>{0});
  EXPECT_EQ(b->closes, std::vector<int>{0});
  EXPECT_EQ(a->GetReferenceCount(), 1) << "only the test's own reference is left";
  EXPECT_EQ(b->GetReferenceCount(), 1);
  EXPECT_TRUE(conn_support::glob(log.text(), "ConnCleanup: *\n*Conn balance   \t0\nErrors         \t*\n")) << log.text();
  EXPECT_EQ(ConnGetInstance(nullptr), CONN_ERR_INIT) << "the thread is unbound";
}

// The proxy setting read at start-up.
struct ProxyCase {
  const char* text;
  bool set;
};

class ProxyTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyTest, ProxySetting) {
  // The variable must be set before Started is built, because the setting is read during start-up.
  setenv("KCTI_CONN_USE_PROXY", GetParam().text, 1);
  {
    Started s;
    ASSERT_EQ(s.status, CONN_SUCCESS);
    EXPECT_EQ(s.lib->HasProxy(), GetParam().set) << GetParam().text;
    if (GetParam().set) {
      CONN_PROXY_CONFIG config = {};
      s.lib->CopyProxy(&config);
      EXPECT_EQ(config.enabled, 1);
    }
  }
  unsetenv("KCTI_CONN_USE_PROXY");
}

// Both keys are required, blanks around names and values are ignored, and the port must be a whole
// number from 1 to 65535: 65535 is accepted, while 0, 65536 and "10x" are not. An empty address
// counts as missing.
INSTANTIATE_TEST_SUITE_P(ConnLib, ProxyTest,
                         ::testing::Values(ProxyCase{"address=10.0.0.1;port=1080", true},
                                           ProxyCase{" address = proxy.example ; port = 65535 ", true},
                                           ProxyCase{"address=10.0.0.1;port=0", false},
                                           ProxyCase{"address=10.0.0.1;port=65536", false},
                                           ProxyCase{"address=10.0.0.1", false},
                                           ProxyCase{"port=1080", false},
                                           ProxyCase{"address=10.0.0.1;port=10x", false},
                                           ProxyCase{"address=;port=1080", false}));

TEST(ConnLibArguments, ProxyOptionBeforeTheEnvironment) {
  // The environment holds a setting that would be refused (port 0), so a proxy found below can
  // only come from the option.
  setenv("KCTI_CONN_USE_PROXY", "address=10.0.0.1;port=0", 1);
  char prog[] = "prog", option[] = "-conn-use-proxy", value[] = "address=10.0.0.2;port=3128";
  char* argv[] = {prog, option, value};
  CONN_ARGS args = {3, argv};
  CONN_STARTUP_INFO info = {};
  info.provider = 1;
  info.arguments = &args;
  ConnLib* lib = nullptr;
  ASSERT_EQ(ConnStartup(&info, nullptr, &lib), CONN_SUCCESS);
  EXPECT_TRUE(lib->HasProxy());
  // ConnStartup was called directly, so no Started object ends this instance, and a later test on
  // this thread could not start its own.
  ConnCleanup();
  unsetenv("KCTI_CONN_USE_PROXY");
}

}  // namespace
