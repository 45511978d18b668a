/*
 * Checks the socket layer's error numbers and its non-blocking, gathered transfers. The first test
 * hands errno values straight to the mapper; the second makes real calls on a local stream pair
 * and asks WSAGetLastError for the code right after each failing call.
 */
#include "plat_socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(PlatSocket, ErrnoMapsToWinsockNumbers) {
  struct Case {
    int error;
    int wsa;
  };
  // EAGAIN and EINPROGRESS share 10035, so a mapped code cannot be turned back into one errno.
  static const Case kCases[] = {
      {EAGAIN, 10035},       {EINPROGRESS, 10035},  {EINTR, 10004},        {EALREADY, 10037},
      {ENOTSOCK, 10038},     {EMSGSIZE, 10040},     {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},     {ENETUNREACH, 10051},  {ENETRESET, 10052},  {ECONNABORTED, 10053}, {ECONNRESET, 10054},
      {ENOBUFS, 10055},      {EISCONN, 10056},      {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
      {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
      {0, 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(plat::wsa_error_from_errno(c.error), c.wsa) << c.error;
  // Others stay clear of the Winsock range.
  EXPECT_GT(plat::wsa_error_from_errno(ENOENT), 11100);
  EXPECT_GT(plat::wsa_error_from_errno(EINVAL), 11100);
}

TEST(PlatSocket, NonBlockingModeAndGatheredSend) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Without non-blocking mode the recv on the still empty pair would hang the test instead of
  // failing with 10035.
  unsigned long on = 1;
  ASSERT_EQ(plat::ioctlsocket_fionbio(pair[0], &on), 0);
  char got[16];
  EXPECT_EQ(plat::recv(pair[0], got, sizeof(got), 0), -1);
  EXPECT_EQ(plat::WSAGetLastError(), 10035);
  char a[] = "ab", b[] = "cde";
  // The lengths leave out the terminators: 2 + 3 = 5 bytes, received in one piece as "abcde".
  plat::WSABUF_ws buffers[2] = {{2, a}, {3, b}};
  uint32_t sent = 0;
  ASSERT_EQ(plat::WSASend(pair[1], buffers, 2, &sent), 0);
  EXPECT_EQ(sent, 5u);
  EXPECT_EQ(plat::recv(pair[0], got, sizeof(got), 0), 5);
  EXPECT_EQ(std::string(got, 5), "abcde");
  // A send to a closed peer fails with a reset instead of raising SIGPIPE.
  close(pair[0]);
  EXPECT_EQ(plat::send(pair[1], "x", 1, 0), -1);
  EXPECT_EQ(plat::WSAGetLastError(), 10054);
  close(pair[1]);
}

}  // namespace
