/*
 * Runs the completion port against real sockets, files and local pipe sockets of the running
 * kernel. A test starts operations on the fixture's port, provokes the peer or the file, and
 * compares the status, byte count, key and block that Take brings back. The blocks and buffers
 * live on the test's stack, so a block is used again once its completion has been taken, and
 * closing or dissociating a handle ends what still waits on it. The fixture's list of handles is
 * closed before the port, and a handle that a test closes itself has to leave that list.
 */
#include "plat_iocp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace plat::iocp;
using plat::WSABUF_ws;

// One answer of get_queued_completion. A timeout shows as WAIT_TIMEOUT_ with a null block, while a
// failed operation has its error in status and still names its key and block.
struct Taken {
  int status;
  uint32_t bytes;
  void* key;
  OVERLAPPED_ws* overlapped;
};

// Shared fixture: googletest builds a new object for each test, so no completion or handle
// registration carries over from one port to the next.
class PlatIocpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    port = create_port(0, &error);
    ASSERT_NE(port, nullptr) << error;
  }
  void TearDown() override {
    // Handles go before the port. The test body has returned by now and its blocks are gone with
    // it, so operations still waiting have to be dropped, not completed; close_handle does that.
    for (int fd : handles) close_handle(fd);
    close_port(port);
  }
  // The timeout states what a test expects: 0 for a completion that must be queued already, the
  // default as an upper bound for one that needs the kernel to report, and a short wait to show
  // that none arrives.
  Taken Take(int timeout = 2000) {
    Taken t = {};
    t.status = get_queued_completion(port, timeout, &t.bytes, &t.key, &t.overlapped);
    return t;
  }
  // A connected stream pair; the first end is associated with the key.
  void Pair(int ends[2], void* key) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // The second end stays out of the list, so a test can close it on its own to produce the end
    // of the stream.
    handles.push_back(ends[0]);
    ASSERT_EQ(associate(port, ends[0], key), 0);
  }
  // Returns a loopback listener that is not yet associated. It binds to port 0, lets the kernel
  // pick a free number and reads that number back with getsockname, so parallel runs do not fight
  // over a fixed port.
  int Listener(int* portNumber) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(s, 8), 0);
    socklen_t l = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    *portNumber = ntohs(a.sin_port);
    handles.push_back(s);
    return s;
  }
  // Port 0 is useful here too: bound to that address, a socket gets a free port from the kernel.
  static sockaddr_in Loopback(int p) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  Port* port = nullptr;
  std::vector<int> handles;
  // The addresses of these two serve as completion keys; their values are not read.
  int key1 = 1, key2 = 2;
};

// Uses the steady clock, so a change of the system time cannot distort a measured wait.
long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

TEST_F(PlatIocpTest, PostedCompletionsComeBackInOrderAndAnEmptyWaitTimesOut) {
  OVERLAPPED_ws a = {}, b = {};
  // Bytes, key and block differ between the two posts, so a swapped order or mixed-up fields would
  // show.
  ASSERT_EQ(post(port, 7, &key1, &a), 0);
  ASSERT_EQ(post(port, 9, &key2, &b), 0);
  Taken t = Take(0);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.overlapped, &a);
  EXPECT_EQ(t.bytes, 7u);
  EXPECT_EQ(t.key, &key1);
  t = Take(0);
  EXPECT_EQ(t.overlapped, &b);
  EXPECT_EQ(t.key, &key2);
  struct Case {
    int timeout;
    long low, high;
  };
  // Columns are the timeout, the least and the most time in milliseconds. A wait of 100 may
  // measure as little as 90 to allow for rounding, and up to 600 on a busy machine; a wait of 0
  // has to return within 50.
  static const Case kCases[] = {{0, 0, 50}, {100, 90, 600}};
  for (const Case& c : kCases) {
    auto start = std::chrono::steady_clock::now();
    t = Take(c.timeout);
    EXPECT_EQ(t.status, WAIT_TIMEOUT_) << c.timeout;
    EXPECT_EQ(t.overlapped, nullptr);
    EXPECT_GE(ElapsedMs(start), c.low) << c.timeout;
    EXPECT_LT(ElapsedMs(start), c.high) << c.timeout;
  }
}

TEST_F(PlatIocpTest, PostFromAnotherThreadWakesEveryWaiter) {
  const int kWaiters = 3;
  std::vector<std::thread> waiters;
  std::vector<Taken> got(kWaiters);
  // The result vector has its full size before the threads start, so it is not reallocated under
  // them, and each thread writes its own element. The index is captured by value because the loop
  // goes on changing it.
  for (int i = 0; i < kWaiters; ++i) waiters.emplace_back([&, i] { got[static_cast<size_t>(i)] = Take(5000); });
  // Gives the threads time to enter their wait, so that the posts have to wake them. A thread that
  // comes late still finds its completion queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  OVERLAPPED_ws blocks[kWaiters] = {};
  for (int i = 0; i < kWaiters; ++i) ASSERT_EQ(post(port, static_cast<uint32_t>(i), &key1, &blocks[i]), 0);
  for (std::thread& w : waiters) w.join();
  std::vector<bool> seen(kWaiters, false);
  for (const Taken& t : got) {
    ASSERT_EQ(t.status, 0);
    ASSERT_NE(t.overlapped, nullptr);
    // The distance from the start of the array is the block's index: the third block gives 2. Were
    // one completion handed out twice, another index would stay false and fail below.
    seen[static_cast<size_t>(t.overlapped - blocks)] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
}

TEST_F(PlatIocpTest, ReceivesCompleteAtOnceWhenReadyOrLaterWhenInputComes) {
  int ends[2];
  Pair(ends, &key1);
  char buffer[64];
  OVERLAPPED_ws ov = {};
  // Nothing there: the receive waits, and one write completes it.
  ASSERT_EQ(recv(ends[0], buffer, sizeof(buffer), &ov), ERROR_IO_PENDING_);
  EXPECT_EQ(test::outstanding(ends[0]), 1);
  EXPECT_EQ(Take(0).status, WAIT_TIMEOUT_);
  // The five bytes go into a 64-byte buffer. That short read leaves the socket drained, so the
  // port no longer counts the handle as ready.
  ASSERT_EQ(write(ends[1], "hello", 5), 5);
  Taken t = Take();
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.overlapped, &ov);
  EXPECT_EQ(t.key, &key1);
  EXPECT_EQ(std::string(buffer, t.bytes), "hello");
  EXPECT_EQ(test::outstanding(ends[0]), 0);
  // A zero-byte receive reports input without taking it.
  ASSERT_EQ(write(ends[1], "ab", 2), 2);
  ASSERT_EQ(recv(ends[0], nullptr, 0, &ov), ERROR_IO_PENDING_);
  // The two bytes were in the socket before the receive began, yet it was pending: the port learns
  // of new input from epoll during a wait, and this is the first wait since the write.
  t = Take();
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.bytes, 0u);
  // Input known to be there: a receive completes as it is started.
  EXPECT_EQ(recv(ends[0], buffer, 1, &ov), 0);
  t = Take(0);
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.bytes, 1u);
  EXPECT_EQ(buffer[0], 'a');
  // The end of the stream completes a receive with no bytes.
  ASSERT_EQ(recv(ends[0], buffer, sizeof(buffer), &ov), 0);
  // This is the 'b' that the one-byte receive left behind. That receive filled its buffer, so the
  // handle still counted as ready and this one finished at once; getting 1 byte of a possible 64,
  // it leaves the next receive to wait for a new report.
  EXPECT_EQ(Take(0).bytes, 1u);
  close(ends[1]);
  ASSERT_EQ(recv(ends[0], buffer, sizeof(buffer), &ov), ERROR_IO_PENDING_);
  t = Take();
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.bytes, 0u);
  // A pipe read sees that end as a broken pipe.
  EXPECT_EQ(read_file(ends[0], buffer, sizeof(buffer), &ov), ERROR_BROKEN_PIPE_);
}

// Input and the peer's close seen in one report: the short read that takes the input
// must not hide the end of the stream, whose report does not come again.
TEST_F(PlatIocpTest, TheEndOfStreamAfterInputSeenTogetherStillCompletesAReceive) {
  int ends[2];
  Pair(ends, &key1);
  ASSERT_EQ(write(ends[1], "bye", 3), 3);
  close(ends[1]);
  EXPECT_EQ(Take(50).status, WAIT_TIMEOUT_);  // the report is seen, nothing waits on it
  char buffer[64];
  OVERLAPPED_ws ov = {};
  ASSERT_EQ(recv(ends[0], buffer, sizeof(buffer), &ov), 0);
  Taken t = Take(0);
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(std::string(buffer, t.bytes), "bye");
  // Both answers are accepted, since the end may be found when the receive starts or during the
  // next wait. Either way one completion with 0 bytes must follow.
  int started = recv(ends[0], buffer, sizeof(buffer), &ov);
  EXPECT_TRUE(started == 0 || started == ERROR_IO_PENDING_) << started;
  t = Take(500);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.overlapped, &ov);
  EXPECT_EQ(t.bytes, 0u);
}

TEST_F(PlatIocpTest, ASendThatDoesNotFitCompletesWhenThePeerReadsAndKeepsTheOrder) {
  int ends[2];
  Pair(ends, &key1);
  // Keeps the send buffer far below the 524288 bytes of the first send, which therefore cannot
  // finish when it is started.
  int small = 4096;
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  // 64 buffers of 8 KiB, then a second send behind it.
  std::vector<std::string> parts;
  std::vector<WSABUF_ws> buffers;
  std::string expected;
  // Neighbouring buffers carry different letters, wrapping to 'A' again at index 26, so a lost or
  // swapped buffer shows in the final comparison.
  for (int i = 0; i < 64; ++i) parts.push_back(std::string(8192, static_cast<char>('A' + i % 26)));
  for (std::string& p : parts) {
    // The pointers are taken after the parts are complete, as a growing vector could move the
    // strings. The bytes must stay in place until the send has completed.
    buffers.push_back({static_cast<uint32_t>(p.size()), &p[0]});
    expected += p;
  }
  OVERLAPPED_ws first = {}, second = {};
  ASSERT_EQ(send(ends[0], buffers.data(), 64, &first), ERROR_IO_PENDING_);
  char tail[] = "tail";
  WSABUF_ws last = {4, tail};
  // Four bytes, but they must queue behind the unfinished first send; sent at once they would land
  // in the middle of its data.
  ASSERT_EQ(send(ends[0], &last, 1, &second), ERROR_IO_PENDING_);
  expected += "tail";
  // One buffer more than kMaxSendBuffers. The refusal queues nothing, so this block must not turn
  // up among the completions collected below.
  std::vector<WSABUF_ws> tooMany(65, last);
  OVERLAPPED_ws refused = {};
  EXPECT_EQ(send(ends[0], tooMany.data(), 65, &refused), ERROR_INVALID_PARAMETER_);
  std::string got;
  std::vector<OVERLAPPED_ws*> order;
  // Bounds the loop, so that a lost completion ends in the failed size check below and not in a
  // hang.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (order.size() < 2 && std::chrono::steady_clock::now() < end) {
    char chunk[65536];
    // Reading makes room in the socket, and the Take that follows lets the port notice it and send
    // more. The read must not block, because the next bytes may depend on that Take.
    ssize_t n = ::recv(ends[1], chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n > 0) got.append(chunk, static_cast<size_t>(n));
    Taken t = Take(10);
    if (t.status == 0) {
      order.push_back(t.overlapped);
      // The count covers the whole send, 64 times 8192 or 524288 bytes, and not just the piece
      // that finished it.
      if (t.overlapped == &first) {
        EXPECT_EQ(t.bytes, 64u * 8192u);
      }
    }
  }
  // A send completes when the socket has taken its bytes, which can be before the peer reads them,
  // so the remainder is collected here.
  for (;;) {
    char chunk[65536];
    ssize_t n = ::recv(ends[1], chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], &first);
  EXPECT_EQ(order[1], &second);
  // Compared as a bool so that a failure prints the two sizes and not half a megabyte of text.
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
}

TEST_F(PlatIocpTest, SendToAResetPeerFailsAtOnceWithoutASignal) {
  int ends[2];
  Pair(ends, &key1);
  close(ends[1]);
  // With the default action a SIGPIPE would end the test process, so merely reaching the checks
  // below shows that the send raised none.
  signal(SIGPIPE, SIG_DFL);
  char data[] = "x";
  WSABUF_ws b = {1, data};
  OVERLAPPED_ws ov = {};
  EXPECT_EQ(send(ends[0], &b, 1, &ov), plat::WSAECONNRESET_);
  EXPECT_EQ(Take(0).status, WAIT_TIMEOUT_) << "a failed start queues nothing";
}

TEST_F(PlatIocpTest, CancelCompletesWhatWaitsAndCloseDropsWhatIsQueued) {
  int ends[2];
  Pair(ends, &key1);
  char buffer[8];
  OVERLAPPED_ws read = {}, posted = {};
  ASSERT_EQ(recv(ends[0], buffer, sizeof(buffer), &read), ERROR_IO_PENDING_);
  ASSERT_EQ(cancel_io(ends[0]), 0);
  // No waiting is needed: cancel_io has queued the aborted completion by the time it returns.
  Taken t = Take(0);
  EXPECT_EQ(t.status, ERROR_OPERATION_ABORTED_);
  EXPECT_EQ(t.overlapped, &read);
  EXPECT_EQ(t.key, &key1);
  EXPECT_EQ(cancel_io(ends[1]), ERROR_INVALID_HANDLE_) << "not associated";
  // A completion still queued for a handle that is closed is not handed out.
  char z[] = "z";
  WSABUF_ws one = {1, z};
  // The send finishes at once and its completion is deliberately left in the queue, ahead of the
  // posted one. Closing the handle must remove the first and keep the second, which belongs to no
  // handle.
  ASSERT_EQ(send(ends[0], &one, 1, &read), 0);
  ASSERT_EQ(post(port, 1, &key2, &posted), 0);
  EXPECT_EQ(test::associated_count(port), 1);
  ASSERT_EQ(close_handle(ends[0]), 0);
  // The number is free again and may be given to another descriptor, which TearDown would
  // otherwise close.
  handles.clear();
  EXPECT_EQ(test::associated_count(port), 0);
  t = Take(0);
  EXPECT_EQ(t.overlapped, &posted);
  EXPECT_EQ(Take(0).status, WAIT_TIMEOUT_);
  close(ends[1]);
}

TEST_F(PlatIocpTest, AnInputWatchReportsOncePerWatchWhileInputWaits) {
  int ends[2];
  // Pair is not used here, because it associates the end for overlapped operations and a watch on
  // such a handle is refused.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  OVERLAPPED_ws watch = {};
  ASSERT_EQ(watch_input(port, ends[0], &key1, &watch), ERROR_IO_PENDING_);
  EXPECT_EQ(test::associated_count(port), 1);
  // The refusal leaves the first watch in force: it is the one that the write below completes.
  EXPECT_EQ(watch_input(port, ends[0], &key1, &watch), ERROR_INVALID_PARAMETER_) << "one watch at a time";
  EXPECT_EQ(Take(30).status, WAIT_TIMEOUT_) << "nothing to read";
  ASSERT_EQ(::write(ends[1], "ab", 2), 2);
  Taken t = Take();
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.bytes, 0u);
  EXPECT_EQ(t.key, &key1);
  EXPECT_EQ(t.overlapped, &watch);
  EXPECT_EQ(Take(30).status, WAIT_TIMEOUT_) << "one report per watch";
  // Watched again with input still there: reported again (level), until it is read.
  ASSERT_EQ(watch_input(port, ends[0], &key2, &watch), ERROR_IO_PENDING_);
  t = Take();
  EXPECT_EQ(t.status, 0);
  // The second watch was started with another key, and the report carries that newer one.
  EXPECT_EQ(t.key, &key2);
  char buffer[8];
  EXPECT_EQ(::read(ends[0], buffer, sizeof(buffer)), 2);
  ASSERT_EQ(watch_input(port, ends[0], &key2, &watch), ERROR_IO_PENDING_);
  EXPECT_EQ(Take(30).status, WAIT_TIMEOUT_) << "drained";
  // The end of the peer is input too.
  close(ends[1]);
  // The watch started after the read was still outstanding, so the close completes it without a
  // new call.
  EXPECT_EQ(Take().overlapped, &watch);
  // A handle of overlapped operations is not watched.
  int other[2];
  Pair(other, &key1);
  EXPECT_EQ(watch_input(port, other[0], &key1, &watch), ERROR_INVALID_PARAMETER_);
  EXPECT_EQ(dissociate(ends[0]), 0);
  EXPECT_EQ(dissociate(ends[0]), ERROR_INVALID_HANDLE_);
  // The one left is the end that Pair associated; the refused watch did not remove it.
  EXPECT_EQ(test::associated_count(port), 1);
  EXPECT_NE(fcntl(ends[0], F_GETFD), -1) << "dissociate leaves the descriptor open";
  close(ends[0]);
  close(other[1]);
}

TEST_F(PlatIocpTest, ADissociatedWatchReportsNothingAndAClosedOnesNumberServesItsNextFile) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  OVERLAPPED_ws watch = {};
  ASSERT_EQ(watch_input(port, ends[0], &key1, &watch), ERROR_IO_PENDING_);
  ASSERT_EQ(::write(ends[1], "a", 1), 1);
  EXPECT_EQ(Take().status, 0);
  // Watched again with the input unread, and dissociated before the wait: no report.
  ASSERT_EQ(watch_input(port, ends[0], &key1, &watch), ERROR_IO_PENDING_);
  ASSERT_EQ(dissociate(ends[0]), 0);
  EXPECT_EQ(Take(30).status, WAIT_TIMEOUT_);
  // Two reports of one wait, the second dropped with its handle before it is taken.
  int second[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, second), 0);
  OVERLAPPED_ws other = {};
  // The first socket still holds its unread 'a' and the second gets a 'b', so both are ready for
  // the same wait. Take hands out one report and may leave the other queued.
  ASSERT_EQ(watch_input(port, ends[0], &key1, &watch), ERROR_IO_PENDING_);
  ASSERT_EQ(watch_input(port, second[0], &key2, &other), ERROR_IO_PENDING_);
  ASSERT_EQ(::write(second[1], "b", 1), 1);
  Taken first = Take();
  ASSERT_EQ(first.status, 0);
  // The order of the two reports is not assumed: the block shows which came first, and the other
  // handle is dissociated so that its report has to vanish.
  ASSERT_EQ(dissociate(first.overlapped == &watch ? second[0] : ends[0]), 0);
  EXPECT_EQ(Take(30).status, WAIT_TIMEOUT_);
  // Takes the remaining handle off as well, so the port has none when the last part starts.
  dissociate(first.overlapped == &watch ? ends[0] : second[0]);
  close(second[0]);
  close(second[1]);
  // Watched, then closed by its owner without a word: the number, taken by a new
  // socket, is a new handle for the port.
  ASSERT_EQ(watch_input(port, ends[0], &key1, &watch), ERROR_IO_PENDING_);
  const int number = ends[0];
  close(ends[0]);
  close(ends[1]);
  int fresh[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fresh), 0);
  // POSIX hands out the lowest free descriptor number, so the new socket takes the one just
  // closed. The rest of the test depends on this match.
  ASSERT_EQ(fresh[0], number);
  handles.push_back(fresh[0]);
  ASSERT_EQ(associate(port, fresh[0], &key2), 0);
  // A count of 1 means that the stale entry was replaced and not kept beside the new one.
  EXPECT_EQ(test::associated_count(port), 1);
  char buffer[8];
  OVERLAPPED_ws read = {};
  // Pending shows that no readiness was inherited: the old socket under this number had unread
  // input, the new one is empty.
  ASSERT_EQ(recv(fresh[0], buffer, sizeof(buffer), &read), ERROR_IO_PENDING_);
  ASSERT_EQ(::write(fresh[1], "new", 3), 3);
  Taken t = Take();
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.overlapped, &read);
  EXPECT_EQ(t.key, &key2);
  EXPECT_EQ(t.bytes, 3u);
  close(fresh[1]);
}

TEST_F(PlatIocpTest, AcceptFillsTheSocketAndBothAddressesAndAResetClientFailsIt) {
  int portNumber = 0;
  int listener = Listener(&portNumber);
  ASSERT_EQ(associate(port, listener, &key1), 0);
  struct Case {
    const char* name;
    bool reset;
  };
  static const Case kCases[] = {{"reset before the accept", true}, {"plain", false}};
  for (const Case& c : kCases) {
    int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = Loopback(portNumber);
    // The kernel completes the connection into the listener's backlog, so this blocking connect
    // returns although nothing has been accepted yet.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    if (c.reset) {
      // Lingering switched on with a time of zero makes close send a reset in place of an orderly
      // end. The short sleep lets it reach the listener's side before the accept starts.
      linger l = {1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
      close(client);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Two areas of 48 bytes: the local address begins at 0 and the remote one at 48. The same
    // lengths must be passed when the addresses are read back.
    char area[2 * kAcceptAddressArea];
    OVERLAPPED_ws ov = {};
    int r = accept_ex(listener, target, area, kAcceptAddressArea, kAcceptAddressArea, &ov);
    if (c.reset) {
      // Failed at once or through its completion, the accept reports the reset.
      if (r == ERROR_IO_PENDING_) r = Take().status;
      EXPECT_EQ(r, plat::WSAECONNRESET_) << c.name;
      close(target);
      continue;
    }
    // A client is already waiting, but whether the port knows that yet decides the answer. After 0
    // the completion must be in the queue at once.
    if (r == ERROR_IO_PENDING_) {
      ASSERT_EQ(Take().status, 0);
    } else {
      ASSERT_EQ(r, 0);
      ASSERT_EQ(Take(0).status, 0);
    }
    sockaddr_in local = {}, remote = {};
    int localSize = sizeof(local), remoteSize = sizeof(remote);
    get_accept_addresses(area, kAcceptAddressArea, kAcceptAddressArea, &local, &localSize, &remote, &remoteSize);
    EXPECT_EQ(localSize, static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_EQ(ntohs(local.sin_port), portNumber);
    sockaddr_in self = {};
    socklen_t l = sizeof(self);
    getsockname(client, reinterpret_cast<sockaddr*>(&self), &l);
    // Both ports are in network order and can be compared as they are. The accepted side's remote
    // address has to be the client's own.
    EXPECT_EQ(remote.sin_port, self.sin_port);
    EXPECT_TRUE(fcntl(target, F_GETFD) & FD_CLOEXEC);
    // Bytes from the client arriving on the target's descriptor show that this same number has
    // become the connected socket.
    ASSERT_EQ(write(client, "via", 3), 3);
    char got[4] = {};
    EXPECT_EQ(::recv(target, got, 3, 0), 3);
    EXPECT_STREQ(got, "via");
    close(client);
    close(target);
  }
}

TEST_F(PlatIocpTest, ConnectCompletesWithTheResultAndCanBeMadeMissing) {
  int portNumber = 0;
  Listener(&portNumber);
  int closedPort = 0;
  {
    // Finds a port without a listener: the kernel assigns a free one, its number is noted and the
    // socket is closed. The second row's connect then has to end with an error.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    closedPort = ntohs(a.sin_port);
    close(s);
  }
  ConnectExFunction connect = connect_ex_function();
  ASSERT_NE(connect, nullptr);
  struct Case {
    int port;
    int status;
  };
  const Case kCases[] = {{portNumber, 0}, {closedPort, 10061}};
  for (const Case& c : kCases) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    handles.push_back(s);
    ASSERT_EQ(associate(port, s, &key1), 0);
    sockaddr_in to = Loopback(c.port);
    OVERLAPPED_ws ov = {};
    int r = connect(s, &to, sizeof(to), &ov);
    if (r == ERROR_IO_PENDING_) r = Take().status;
    EXPECT_EQ(r, c.status) << c.port;
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK) << "the socket is left as it was";
  }
  test::set_connect_ex_missing(true);
  EXPECT_EQ(connect_ex_function(), nullptr);
  // The switch takes no port, so it would outlast this fixture and hide the extension from later
  // callers if it stayed on.
  test::set_connect_ex_missing(false);
}

TEST_F(PlatIocpTest, DatagramsCarryTheirSourceAndARefusedOneFailsTheNextReceive) {
  int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(::bind(a, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  ASSERT_EQ(::bind(b, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  handles.push_back(a);
  ASSERT_EQ(associate(port, a, &key1), 0);
  sockaddr_in aAddress = {}, bAddress = {};
  socklen_t l = sizeof(aAddress);
  getsockname(a, reinterpret_cast<sockaddr*>(&aAddress), &l);
  // getsockname reads the length as the room available and overwrites it, so it is set again
  // before the second call.
  l = sizeof(bAddress);
  getsockname(b, reinterpret_cast<sockaddr*>(&bAddress), &l);
  char buffer[64];
  sockaddr_in from = {};
  int fromLength = sizeof(from);
  OVERLAPPED_ws in = {}, out = {};
  ASSERT_EQ(recv_from(a, buffer, sizeof(buffer), &from, &fromLength, &in), ERROR_IO_PENDING_);
  ASSERT_EQ(sendto(b, "dgram", 5, 0, reinterpret_cast<sockaddr*>(&aAddress), sizeof(aAddress)), 5);
  Taken t = Take();
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(std::string(buffer, t.bytes), "dgram");
  // The length goes in as the room and comes out as the size used, here the same 16 bytes, so the
  // variable can serve the following receives unchanged.
  EXPECT_EQ(fromLength, static_cast<int>(sizeof(sockaddr_in)));
  EXPECT_EQ(from.sin_port, bAddress.sin_port);
  // An empty datagram completes a receive with no bytes.
  ASSERT_EQ(recv_from(a, buffer, sizeof(buffer), &from, &fromLength, &in), ERROR_IO_PENDING_);
  ASSERT_EQ(send_to(a, "", 0, &bAddress, sizeof(bAddress), &out), 0);
  // The receive started before this send is still waiting, so the send's completion overtakes it.
  // Completions come in the order of finishing, not of starting.
  EXPECT_EQ(Take(0).overlapped, &out);
  ASSERT_EQ(sendto(b, "", 0, 0, reinterpret_cast<sockaddr*>(&aAddress), sizeof(aAddress)), 0);
  t = Take();
  EXPECT_EQ(t.overlapped, &in);
  EXPECT_EQ(t.bytes, 0u);
  // Connected to a port nobody has: the unreachable report fails a receive as a reset.
  close(b);
  // Linux passes an unreachable report on to a connected datagram socket, so the socket is tied to
  // the closed port first. The null address of the next send then means this peer.
  ASSERT_EQ(connect(a, reinterpret_cast<sockaddr*>(&bAddress), sizeof(bAddress)), 0);
  ASSERT_EQ(send_to(a, "lost", 4, nullptr, 0, &out), 0);
  EXPECT_EQ(Take(0).overlapped, &out);
  int r = recv_from(a, buffer, sizeof(buffer), &from, &fromLength, &in);
  if (r == ERROR_IO_PENDING_) r = Take().status;
  EXPECT_EQ(r, plat::WSAECONNRESET_);
  test::fail_receives(2, plat::WSAENETRESET_);
  EXPECT_EQ(recv_from(a, buffer, sizeof(buffer), &from, &fromLength, &in), plat::WSAENETRESET_);
  EXPECT_EQ(recv_from(a, buffer, sizeof(buffer), &from, &fromLength, &in), plat::WSAENETRESET_);
  // The two injected failures are used up, so the third receive reaches the empty socket and
  // waits.
  EXPECT_EQ(recv_from(a, buffer, sizeof(buffer), &from, &fromLength, &in), ERROR_IO_PENDING_);
  // The waiting receive's block goes with this scope.
  close_handle(a);
  handles.clear();
}

TEST_F(PlatIocpTest, FileWritesLandAtTheirSixtyFourBitOffsets) {
  char name[] = "/tmp/plat_iocp_XXXXXX";
  int made = mkstemp(name);
  ASSERT_GE(made, 0);
  // Eleven bytes of old content make the truncation by open_file visible as a size of 0.
  ASSERT_EQ(write(made, "old content", 11), 11);
  close(made);
  int h = -1;
  ASSERT_EQ(open_file(name, &h), 0);
  handles.push_back(h);
  struct stat st;
  ASSERT_EQ(fstat(h, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "opened anew";
  ASSERT_EQ(associate(port, h, &key1), 0);
  // This is 5368709123. Cut to 32 bits it would be 1073741827, and the file size checked at the
  // end would come out short of the expected 5368709126.
  const uint64_t kFar = (5ULL << 30) + 3;  // past 4 GiB
  struct Case {
    uint64_t offset;
    const char* text;
  };
  // Offset 4 is written before offset 0, so text placed by a running file position would read back
  // in the wrong order.
  const Case kCases[] = {{4, "efgh"}, {0, "abcd"}, {kFar, "far"}};
  for (const Case& c : kCases) {
    OVERLAPPED_ws ov = {};
    ov.offset = c.offset;
    ASSERT_EQ(write_file(h, c.text, static_cast<uint32_t>(strlen(c.text)), &ov), 0);
    Taken t = Take(0);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.bytes, strlen(c.text));
  }
  // Eight bytes of text and a zero that ends the string for the comparison.
  char got[9] = {};
  OVERLAPPED_ws ov = {};
  ASSERT_EQ(read_file(h, got, 8, &ov), 0);
  EXPECT_EQ(Take(0).bytes, 8u);
  EXPECT_STREQ(got, "abcdefgh");
  ov.offset = kFar;
  char far[4] = {};
  ASSERT_EQ(read_file(h, far, 3, &ov), 0);
  Take(0);
  EXPECT_STREQ(far, "far");
  ASSERT_EQ(fstat(h, &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kFar + 3);
  unlink(name);
  EXPECT_EQ(open_file("/nonexistent-folder/x", &h), ERROR_FILE_NOT_FOUND_);
}

// Points XDG_RUNTIME_DIR at a new folder for each test, so the pipes cannot meet those of a
// running program. The variable belongs to the whole process and is put back afterwards.
class PlatIocpPipeTest : public PlatIocpTest {
 protected:
  void SetUp() override {
    PlatIocpTest::SetUp();
    char folder[] = "/tmp/plat_iocp_run_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    runtime = folder;
    const char* old = getenv("XDG_RUNTIME_DIR");
    // The text is copied because setenv may invalidate the pointer from getenv. The separate flag
    // tells an unset variable from an empty one.
    if (old) saved = old;
    had = old != nullptr;
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  void TearDown() override {
    // The base part runs first: it closes the servers, and that removes their entries from a
    // folder which must still exist.
    PlatIocpTest::TearDown();
    if (had)
      setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    std::string command = "rm -rf '" + runtime + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  std::string runtime, saved;
  bool had = false;
};

TEST_F(PlatIocpPipeTest, NamesMapToSocketsOfThePrivateFolder) {
  char path[128];
  struct Case {
    const char* name;
    int status;
    const char* entry;
  };
  // At 120 characters the name alone is longer than the 108 bytes of a Linux socket path, whatever
  // the folder. The string must outlive the table that points into it.
  const std::string longName(120, 'n');
  // The accepted rows cover the prefix in either case and the bare name. Among the refused ones, a
  // slash or ".." would lead out of the pipes folder, and the prefix of another server is not
  // local.
  const Case kCases[] = {
      {"\\\\.\\PIPE\\Korvane_abc", 0, "Korvane_abc"},
      {"\\\\.\\pipe\\plain", 0, "plain"},
      {"rest", 0, "rest"},
      {"\\\\server\\pipe\\x", ERROR_INVALID_NAME_, nullptr},
      {"\\\\.\\pipe\\a/b", ERROR_INVALID_NAME_, nullptr},
      {"\\\\.\\pipe\\..", ERROR_INVALID_NAME_, nullptr},
      {"", ERROR_INVALID_NAME_, nullptr},
      {longName.c_str(), ERROR_FILENAME_EXCED_RANGE_, nullptr},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(pipe_path(c.name, path, sizeof(path)), c.status) << c.name;
    if (c.entry) {
      EXPECT_EQ(std::string(path), runtime + "/softphone/pipes/" + c.entry);
    }
  }
  struct stat st;
  ASSERT_EQ(stat((runtime + "/softphone/pipes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder others may write to is refused.
  chmod((runtime + "/softphone/pipes").c_str(), 0777);
  EXPECT_EQ(pipe_path("x", path, sizeof(path)), ERROR_ACCESS_DENIED_);
  chmod((runtime + "/softphone/pipes").c_str(), 0700);
}

TEST_F(PlatIocpPipeTest, AServerAcceptsClientsOnItsInstancesAndRefusesASecondServer) {
  int h = -1;
  EXPECT_EQ(open_pipe("none", &h), ERROR_FILE_NOT_FOUND_);
  int server = -1;
  ASSERT_EQ(create_pipe_server("\\\\.\\pipe\\echo", &server), 0);
  handles.push_back(server);
  int other = -1;
  // The short form names the same pipe as the full one above, so it meets the running server and
  // is refused.
  EXPECT_EQ(create_pipe_server("echo", &other), ERROR_ACCESS_DENIED_);
  ASSERT_EQ(associate(port, server, &key1), 0);
  int instance = -1;
  ASSERT_EQ(create_pipe_instance(server, &instance), 0);
  handles.push_back(instance);
  // Server and instance carry different keys, so the key of the accept's completion tells which of
  // the two it was reported to.
  ASSERT_EQ(associate(port, instance, &key2), 0);
  char area[2 * kAcceptAddressArea];
  OVERLAPPED_ws wait = {};
  ASSERT_EQ(accept_ex(server, instance, area, kAcceptAddressArea, kAcceptAddressArea, &wait), ERROR_IO_PENDING_);
  int client = -1;
  ASSERT_EQ(open_pipe("echo", &client), 0);
  Taken t = Take();
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.key, &key2) << "reported to the instance";
  ASSERT_EQ(write(client, "line\n", 5), 5);
  char got[8] = {};
  OVERLAPPED_ws read = {};
  // The line may or may not be known to the port yet. Both answers lead to one completion, so a
  // single Take follows in either case.
  int r = read_file(instance, got, sizeof(got), &read);
  EXPECT_TRUE(r == 0 || r == ERROR_IO_PENDING_) << r;
  EXPECT_EQ(Take().status, 0);
  EXPECT_STREQ(got, "line\n");
  close(client);
  // Closing the server removes its entry; a dead server's entry is taken over.
  std::string entry = runtime + "/softphone/pipes/echo";
  ASSERT_EQ(close_handle(server), 0);
  // The server was the first handle listed. Its number can be taken by a socket opened below, so
  // it must not stay in the list for TearDown to close again.
  handles.erase(handles.begin());
  EXPECT_NE(access(entry.c_str(), F_OK), 0);
  // Closing a bound local socket leaves its entry in the folder with nobody listening, just as a
  // server that died would.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", entry.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  close(stale);
  // The same name that was refused while a server ran now succeeds, although an entry exists,
  // because nothing answers behind it.
  ASSERT_EQ(create_pipe_server("echo", &server), 0);
  handles.push_back(server);
}

}  // namespace
