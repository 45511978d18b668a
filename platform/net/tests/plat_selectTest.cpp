/*
 * Tests select and its sets on real socket pairs: descriptors above 1023, a full set, and a wait
 * broken by a signal. select rewrites the sets it is given, so a socket has to be added again
 * before the next call.
 */
#include "plat_select.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "plat_socket.h"

namespace {

TEST(PlatSelect, SetsHoldHandlesAbove1023) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1200) GTEST_SKIP() << "hard limit of open files below 1200";
  rlimit saved = limit;
  // The soft limit must exceed 1100 for the duplicate below to get its number; it is put back at
  // the end.
  limit.rlim_cur = limit.rlim_max < 2048 ? limit.rlim_max : 2048;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int high = fcntl(pair[0], F_DUPFD, 1100);
  ASSERT_GE(high, 1100);
  // On the heap, as each set takes about 16 KB.
  std::unique_ptr<plat::fd_set_ws> read(new plat::fd_set_ws()), write(new plat::fd_set_ws()),
      except(new plat::fd_set_ws());
  plat::fd_set_add(read.get(), high);
  plat::fd_set_add(read.get(), high);  // once only
  EXPECT_EQ(read->fd_count, 1u);
  plat::timeval_ws t = {0, 20000};
  // Nothing to read yet, so the 20 ms run out and the read set comes back empty.
  EXPECT_EQ(plat::select(0, read.get(), nullptr, nullptr, &t), 0);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  plat::fd_set_add(read.get(), high);
  plat::fd_set_add(write.get(), high);
  plat::fd_set_add(except.get(), high);
  // One socket counts twice, as readable and as writable.
  EXPECT_EQ(plat::select(0, read.get(), write.get(), except.get(), &t), 2);
  EXPECT_TRUE(plat::fd_set_has(read.get(), high));
  EXPECT_TRUE(plat::fd_set_has(write.get(), high));
  EXPECT_EQ(except->fd_count, 0u);
  close(high);
  close(pair[0]);
  close(pair[1]);
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(PlatSelect, FullSetRefusesMore) {
  std::unique_ptr<plat::fd_set_ws> set(new plat::fd_set_ws());
  // The numbers need not be open sockets, because nothing waits on them.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(plat::fd_set_add(set.get(), i));
  EXPECT_FALSE(plat::fd_set_add(set.get(), 5000));
  // Presence is tested before room, so a full set still accepts a member.
  EXPECT_TRUE(plat::fd_set_add(set.get(), 17)) << "present already";
}

TEST(PlatSelect, SignalInterruptsTheWait) {
  struct sigaction action = {};
  // An empty handler is enough; without one SIGUSR2 would end the process.
  action.sa_handler = [](int) {};
  struct sigaction old;
  sigaction(SIGUSR2, &action, &old);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  pthread_t self = pthread_self();
  std::thread poke([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Aimed at the waiting thread, so that its own poll is interrupted.
    pthread_kill(self, SIGUSR2);
  });
  std::unique_ptr<plat::fd_set_ws> read(new plat::fd_set_ws());
  plat::fd_set_add(read.get(), pair[0]);
  // No time limit, so only the signal can end this wait.
  EXPECT_EQ(plat::select(0, read.get(), nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(plat::WSAGetLastError(), 10004);
  poke.join();
  sigaction(SIGUSR2, &old, nullptr);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
