/*
 * Exercises the socket helpers on real local sockets: type of service, socket pairs, select waits,
 * ports and duplicates, together with host comparison, error mapping and quoting. Each test runs
 * with the log captured and a started library instance, whose error counter shows whether a bad
 * call was reported. The descriptors are plain integers that the tests close themselves.
 */
#include "ports/conn_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "api/ConnStatus.h"
#include "conn_test_support.h"

namespace {

// The members are built before SetUp runs, so the instance starts first and the options are reset
// to their defaults afterwards.
class ConnSocketTest : public conn_support::OptionsTest {
 protected:
  conn_support::LogCapture capture;
  conn_support::FakeInstance instance;
};

TEST_F(ConnSocketTest, TypeOfServiceIsSetAndReadBack) {
  struct Case {
    int family;
    int level;
    int name;
  };
  static const Case kCases[] = {
      {AF_INET, IPPROTO_IP, IP_TOS},
      {AF_INET6, IPPROTO_IPV6, IPV6_TCLASS},
  };
  for (const Case& c : kCases) {
    int s = socket(c.family, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(conn_set_tos(s, 0xB8), 0);
    int value = 0;
    socklen_t length = sizeof(value);
    // The value is read from the kernel with the option of that family, so a matching error in
    // conn_set_tos and conn_get_tos cannot hide.
    ASSERT_EQ(getsockopt(s, c.level, c.name, &value, &length), 0);
    EXPECT_EQ(value, 0xB8) << c.family;
    EXPECT_EQ(conn_get_tos(s), 0xB8);
    // Out of range: nothing changes.
    EXPECT_EQ(conn_set_tos(s, 0x1B8), 0);
    EXPECT_EQ(conn_get_tos(s), 0xB8);
    close(s);
  }
  // A bad descriptor is not reported: both calls answer 0.
  EXPECT_EQ(conn_set_tos(-1, 0x10), 0);
  EXPECT_EQ(conn_get_tos(-1), 0);
}

TEST_F(ConnSocketTest, SameHostComparesTextsBeforeLooking) {
  conn_support::FakeResolver resolver;
  EXPECT_EQ(conn_same_host("sip.example.org", "sip.example.org"), 0);
  // Equal texts are settled without asking the resolver, so the count stays 0.
  EXPECT_EQ(resolver.lookups, 0);
  // The names now differ and every lookup fails, which must give -1 and not a match.
  resolver.fail = 1;
  EXPECT_EQ(conn_same_host("a.example", "b.example"), -1);
}

TEST_F(ConnSocketTest, SocketPairCarriesBytesBothWays) {
  int pair[2] = {-1, -1};
  ASSERT_EQ(conn_create_socket_pair(pair), 0);
  sockaddr_storage a;
  socklen_t l = sizeof(a);
  ASSERT_EQ(getsockname(pair[0], reinterpret_cast<sockaddr*>(&a), &l), 0);
  EXPECT_EQ(a.ss_family, AF_UNIX);
  // Zero-filled and larger than the two bytes read, so got stays a terminated string for the
  // comparisons.
  char got[4] = {};
  ASSERT_EQ(write(pair[0], "ab", 2), 2);
  ASSERT_EQ(read(pair[1], got, 2), 2);
  EXPECT_STREQ(got, "ab");
  ASSERT_EQ(write(pair[1], "cd", 2), 2);
  ASSERT_EQ(read(pair[0], got, 2), 2);
  EXPECT_STREQ(got, "cd");
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(conn_create_socket_pair(nullptr), CONN_ERR_INIT);
}

TEST_F(ConnSocketTest, SelectWaitTimeOutZeroMeansFifteenUnlessAsked) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  struct Case {
    int flags;
    long low, high;
  };
  // A time-out of 0 waits about 15 ms unless flag 0x20 makes it a real zero. The lower bound is 14
  // because the cast to milliseconds cuts the fraction: 14.9 ms counts as 14.
  static const Case kCases[] = {{1, 14, 200}, {1 | 0x20, 0, 10}};
  for (const Case& c : kCases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn_select_wait(pair[0], c.flags, 0, nullptr), CONN_WAIT_TIMEOUT);
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    EXPECT_GE(ms, c.low) << c.flags;
    EXPECT_LT(ms, c.high) << c.flags;
  }
  // One waiting byte makes the socket readable as well as writable, so asking for both (1 | 2)
  // answers 3.
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  int ready = 0;
  EXPECT_EQ(conn_select_wait(pair[0], 3, 100, &ready), CONN_SUCCESS);
  EXPECT_EQ(ready, 3);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(ConnSocketTest, WouldBlockStatus) {
  struct Case {
    int error;
    int status;
  };
  // The first two codes mean that nothing failed and give 0. An error code of 0 is not success
  // here; it gives CONN_ERR_IO like a real failure.
  static const Case kCases[] = {{10035, 0}, {10004, 0}, {10054, CONN_ERR_IO}, {0, CONN_ERR_IO}};
  for (const Case& c : kCases) EXPECT_EQ(conn_would_block_status(c.error), c.status) << c.error;
}

TEST_F(ConnSocketTest, LocalPortAndOptions) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t l = sizeof(a);
  // The bind used port 0, so the kernel chose the port; it is read back here as the expected
  // value.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  int port = 0;
  EXPECT_EQ(_ConnGetSockPort(s, &port), CONN_SUCCESS);
  EXPECT_EQ(port, ntohs(a.sin_port));
  EXPECT_EQ(_ConnGetSockPort(-1, &port), CONN_ERR_ARG);
  EXPECT_EQ(conn_set_nonblocking(s, 1), 0);
  EXPECT_EQ(conn_set_nodelay(s, 1), 0);
  // The duplicate refers to the same socket and so reports the same port, but it is a descriptor
  // of its own and needs its own close.
  int d = conn_dup_socket(s);
  ASSERT_GE(d, 0);
  EXPECT_EQ(_ConnGetSockPort(d, &port), CONN_SUCCESS);
  EXPECT_EQ(port, ntohs(a.sin_port));
  EXPECT_EQ(conn_close_socket(d), 0);
  EXPECT_EQ(conn_close_socket(s), 0);
  EXPECT_EQ(ConnControlGetSockPort(3, nullptr), -1);
  // Only the null port pointer was counted as an error; the earlier call with descriptor -1 just
  // returned CONN_ERR_ARG.
  EXPECT_EQ(instance.errors(), 1);
}

TEST_F(ConnSocketTest, QuotedTextEscapesTheQuote) {
  char stack[64];
  tbuf_t b;
  ASSERT_EQ(tbuf_init(&b, stack, sizeof stack, 1), 0);
  conn_print_quoted(&b, '"', "say \"hi\"");
  // The length is taken from pos, so no terminator is needed. The 8 characters of say "hi" become
  // 12: two outer quotes and two backslashes are added.
  EXPECT_EQ(std::string(b.data, static_cast<size_t>(b.pos - b.data)), "\"say \\\"hi\\\"\"");
  tbuf_free(&b);
}

}  // namespace
