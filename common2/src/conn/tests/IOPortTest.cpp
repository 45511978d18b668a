/*
 * Tests the shared base of the I/O ports: queued output, the low and high marks, the batches given
 * to a write, graceful and abortive close, the notification table and the expiration check. No
 * socket is involved. A TestConnection on top sends requests down to a TestTransport, which counts
 * what the base asks of it, such as trySends, direct and closes. Events go the other way, from
 * Notify or ReleaseBatch up to the connection, which records them for comparison. The transport
 * does not write by itself, so a test plays the write by building a batch and releasing it.
 */
#include "ports/IOPort.h"

#include <vector>

#include "instance/ConnTimerEntry.h"
#include "platform/os/plat_clock.h"
#include "connlib_test_support.h"
#include "port_test_support.h"

namespace {

using conn_support::glob;
using port_test::Raised;
using port_test::stack;
using port_test::TestConnection;
using port_test::TestTransport;

// A connected stack of connection and transport.
class IOPortTest : public port_test::PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    conn = new TestConnection();
    // The 7 is the number by which the close and cancel traces name this port.
    transport = new TestTransport(7);
    stack({conn, transport});
    // No connect takes place here; the state is set by hand because sends are checked against it.
    transport->state = PORT_STATE_CONNECTED;
  }
  void TearDown() override {
    // Destroying the top takes the transport below with it, so the transport gets no Destroy of
    // its own. A test that destroys the stack itself must leave a new connection here.
    conn->Destroy();
    PortTest::TearDown();
  }
  int send(const char* text, void* cookie = nullptr) {
    conn_iobuf_t buf = {text, static_cast<int32_t>(strlen(text))};
    return conn->Send(&buf, 1, cookie, nullptr);
  }
  int send_bytes(int n) {
    // The bytes are gone when this returns. That works because a send without a cookie copies its
    // data.
    std::vector<char> data(static_cast<size_t>(n), 'x');
    conn_iobuf_t buf = {data.data(), n};
    return conn->Send(&buf, 1, nullptr, nullptr);
  }
  // The value is passed by copy, so this serves only for commands that set something. The size can
  // be given wrongly on purpose.
  int control_int(int command, int value, int size = 4) { return conn->Control(command, &value, size); }

  TestConnection* conn = nullptr;
  TestTransport* transport = nullptr;
};

TEST_F(IOPortTest, HighMarkRaisedOnceWhenReached) {
  ASSERT_EQ(control_int(PORT_SET_HIGH_MARK, 1000), CONN_SUCCESS);
  ASSERT_EQ(send_bytes(900), CONN_SUCCESS);
  EXPECT_TRUE(conn->events.empty());
  // 900 + 100 is exactly 1000, and reaching the mark already counts.
  ASSERT_EQ(send_bytes(100), CONN_SUCCESS);
  ASSERT_EQ(conn->events.size(), 1u);
  EXPECT_EQ(conn->events[0].kind, PORT_EVENT_HIGH_MARK);
  EXPECT_EQ(conn->events[0].length, 1000);
  ASSERT_EQ(send_bytes(500), CONN_SUCCESS);
  EXPECT_EQ(conn->events.size(), 1u) << "not again while at or above the mark";

  // The transport writes everything; crossing the mark again raises it again.
  IOBatchPair pairs[IOPORT_BATCH_MAX];
  int used = 0;
  // Building moves the bytes from the queue into the batch, which brings the queue back below the
  // mark.
  IOSendBatch* batch = transport->BuildPairBatch(pairs, IOPORT_BATCH_MAX, &used, 0);
  ASSERT_NE(batch, nullptr);
  transport->ReleaseBatch(batch, CONN_SUCCESS);
  EXPECT_EQ(transport->GetQueuedBytes(), 0);
  ASSERT_EQ(send_bytes(1200), CONN_SUCCESS);
  EXPECT_EQ(conn->events.size(), 2u);
  // The event carries the bytes queued at that moment, not the mark.
  EXPECT_EQ(conn->events.back().length, 1200);
  // One attempt for each accepted send: 900, 100, 500 and 1200 bytes.
  EXPECT_EQ(transport->trySends, 4);
}

TEST_F(IOPortTest, SendRefusals) {
  // A length without data is refused, and so is a missing buffer array.
  conn_iobuf_t bad = {nullptr, 5};
  EXPECT_EQ(conn->Send(&bad, 1, nullptr, nullptr), CONN_ERR_ARG);
  EXPECT_EQ(conn->Send(nullptr, 1, nullptr, nullptr), CONN_ERR_ARG);
  EXPECT_EQ(transport->trySends, 0) << "what is not stored is not sent";
  EXPECT_EQ(transport->GetQueuedBytes(), 0);

  transport->state = PORT_STATE_CLOSING;
  EXPECT_EQ(send("abc"), CONN_ERR_STATE);
  EXPECT_EQ(transport->GetQueuedBytes(), 0);
  EXPECT_EQ(transport->trySends, 0);
}

TEST_F(IOPortTest, SendQueuesCopiesAndCookies) {
  const char* parts[] = {"ab", "cde"};
  conn_iobuf_t bufs[] = {{parts[0], 2}, {parts[1], 3}};
  ASSERT_EQ(conn->Send(bufs, 2, nullptr, nullptr), CONN_SUCCESS);
  EXPECT_EQ(transport->output.head, transport->output.tail) << "copies coalesce into one block";
  int cookie = 0;
  // With a cookie the data is used in place, so the caller must keep it until the buffer-done
  // event returns the cookie.
  ASSERT_EQ(conn->Send(bufs, 2, &cookie, nullptr), CONN_SUCCESS);
  int queued = 0;
  ASSERT_EQ(conn->Control(PORT_GET_QUEUED, &queued, 4), CONN_SUCCESS);
  // Both sends count, copied or referenced: 2 + 3 bytes twice.
  EXPECT_EQ(queued, 10);
  conn_buffer_t* last = transport->output.tail;
  EXPECT_EQ(last->cookie, &cookie) << "the cookie goes with the last buffer";
  EXPECT_EQ(last->data, parts[1]) << "a cookie's buffer is referenced, not copied";
}

TEST_F(IOPortTest, SynchronousModeWritesDirectly) {
  ASSERT_EQ(transport->SetMode(PORT_MODE_SYNC), CONN_SUCCESS);
  EXPECT_EQ(send("abc"), CONN_SUCCESS);
  EXPECT_EQ(transport->direct, 1);
  EXPECT_EQ(transport->GetQueuedBytes(), 0);
  // A value that is neither mode is refused, and the mode set before stays.
  EXPECT_EQ(transport->SetMode(2), CONN_ERR_ARG);
  EXPECT_EQ(transport->mode, PORT_MODE_SYNC);
}

TEST_F(IOPortTest, DatagramsCarryTheirDestination) {
  CONN_ADDRESS to;
  ASSERT_EQ(ConnInitHostPortAddress(&to, "127.0.0.1", 5060), CONN_SUCCESS);
  conn_iobuf_t bufs[] = {{"one", 3}, {"two", 3}};
  // Buffers with a destination are not merged as the stream copies are, since each must go out as
  // a datagram with its own address.
  ASSERT_EQ(conn->Send(bufs, 2, nullptr, &to), CONN_SUCCESS);
  conn_buffer_t* first = transport->output.head;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->next, nullptr) << "one record per datagram";
  EXPECT_GT(first->addressLength, 0);
  EXPECT_EQ(first->next->addressLength, first->addressLength);

  CONN_ADDRESS nowhere;
  ASSERT_EQ(ConnInitPipeAddress(&nowhere, "/tmp/pipe", 0), CONN_SUCCESS);  // no socket address
  int before = transport->trySends;
  EXPECT_GE(conn->Send(bufs, 2, nullptr, &nowhere), 1000);
  // The 6 bytes are "one" and "two" from the first send.
  EXPECT_EQ(transport->GetQueuedBytes(), 6) << "nothing queued for a bad destination";
  EXPECT_EQ(transport->trySends, before);
}

TEST_F(IOPortTest, GracefulCloseWaitsForTheOutput) {
  ASSERT_EQ(send("pending"), CONN_SUCCESS);
  // Argument 1 lets queued output go first, so the transport is not closed yet and the argument is
  // kept for later.
  EXPECT_EQ(conn->Close(1, 0), CONN_PENDING);
  EXPECT_EQ(transport->state, PORT_STATE_CLOSING);
  EXPECT_EQ(transport->closes, 0);
  EXPECT_EQ(transport->closeArgument, 1);

  // No batch was taken, so it is this notification and not an empty queue that sets off the real
  // close. The seven queued bytes are gone afterwards.
  EXPECT_EQ(transport->Notify(PORT_EVENT_WRITTEN, nullptr, 0, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(transport->closes, 1);
  EXPECT_EQ(transport->closedWith, 1);
  EXPECT_EQ(transport->state, PORT_STATE_CLOSED);
  ASSERT_EQ(conn->kinds(), std::vector<int>{PORT_EVENT_CLOSED});
  EXPECT_NE(conn->events[0].data, nullptr);
  // A graceful close passes its result along with the closed event; the abortive close in the next
  // test passes no data.
  EXPECT_EQ(conn->events[0].close.result, CONN_SUCCESS);
  EXPECT_EQ(transport->GetQueuedBytes(), 0);
}

TEST_F(IOPortTest, AbortiveCloseDropsTheOutput) {
  int first = 0, second = 0;
  ASSERT_EQ(send("copied"), CONN_SUCCESS);
  ASSERT_EQ(send("a", &first), CONN_SUCCESS);
  ASSERT_EQ(send("b", &second), CONN_SUCCESS);
  EXPECT_EQ(conn->Close(0, 0), CONN_SUCCESS);
  EXPECT_EQ(transport->state, PORT_STATE_CLOSED);
  EXPECT_EQ(transport->closedWith, 0);
  // The two sends with cookies are given back in the order sent, before the closed event. The
  // copied one has no cookie to return and goes without an event.
  ASSERT_EQ(conn->kinds(), (std::vector<int>{PORT_EVENT_BUFFER_DONE, PORT_EVENT_BUFFER_DONE, PORT_EVENT_CLOSED}));
  EXPECT_EQ(conn->events[0].data, &first);
  // In a buffer-done event the length holds the status, not a number of bytes.
  EXPECT_EQ(conn->events[0].length, CONN_ERR_ABORTED);
  EXPECT_EQ(conn->events[1].data, &second);
  EXPECT_EQ(conn->events[2].data, nullptr) << "the closed event carries no data";
  EXPECT_EQ(transport->GetQueuedBytes(), 0);
}

TEST_F(IOPortTest, CloseThatMustWait) {
  transport->closeAnswer = CONN_PENDING;  // closing the handle completes later
  EXPECT_EQ(conn->Close(0, 0), CONN_PENDING);
  EXPECT_TRUE(conn->events.empty());
  // The test sets the state of a handle whose close is still under way. From here only the closed
  // notification moves the port on.
  transport->SetState(PORT_STATE_PENDING);
  EXPECT_EQ(transport->Notify(PORT_EVENT_INPUT, nullptr, 0, nullptr, 0), CONN_SUCCESS) << "ignored while pending";
  EXPECT_EQ(transport->Notify(PORT_EVENT_CLOSED, nullptr, 0, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(transport->state, PORT_STATE_CLOSED);
  EXPECT_EQ(conn->kinds(), std::vector<int>{PORT_EVENT_CLOSED});

  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  capture.clear();
  EXPECT_EQ(conn->Close(1, 0), CONN_ERR_STATE) << "closed already";
  EXPECT_EQ(log(), "VerifyRequest(PORT_CLOSE)= 1015\n");
}

TEST_F(IOPortTest, CloseTraces) {
  conn_set_trace_flags(CONN_TF_ERROR | 0x2000000);
  ASSERT_EQ(send("xyz"), CONN_SUCCESS);
  // A first argument of 2 waits for the queued output just as 1 does.
  EXPECT_EQ(conn->Close(2, 9), CONN_PENDING);
  EXPECT_EQ(log(), "ioport::close(7,2,9)\nioport::close(7,2,3) - pending \n");
  capture.clear();
  transport->Notify(PORT_EVENT_WRITTEN, nullptr, 0, nullptr, 0);
  // Event 5 in the trace is the written notification passed in above.
  EXPECT_EQ(log(), "port 7 - finish close, event 5\n");
  capture.clear();
  EXPECT_EQ(conn->CancelIO(), CONN_SUCCESS);
  EXPECT_EQ(transport->cancels, 1);
  EXPECT_EQ(log(), "ioport::cancelio(7)\n");
}

// A row puts the transport in a state, sends it one notification and names the answer, the state
// afterwards and the events that must reach the connection. Answer 0 is success and 1015 is
// CONN_ERR_STATE. A notification may be swallowed with success, in which case raised is empty but
// no error is counted.
struct NotifyRow {
  const char* name;
  int state;
  int kind;
  bool datagram;
  int answer;
  int stateAfter;
  std::vector<int> raised;
};

TEST_F(IOPortTest, NotifyTable) {
  // For example, "accepted" goes from state 2 to 5 and raises two events, 0 and then 1. An
  // exception in state 5 takes a stream to 6, but a datagram port stays in 5, as one failed
  // datagram does not end it.
  const NotifyRow rows[] = {
      {"exception before anything", 0, 8, false, 0, 0, {}},
      {"accepted", 2, 1, false, 0, 5, {0, 1}},
      {"accept failed", 2, 8, false, 0, 6, {8}},
      {"connected", 3, 2, false, 0, 5, {2}},
      {"connect failed", 3, 8, false, 0, 6, {8}},
      {"written", 5, 5, false, 0, 5, {5}},
      {"low mark", 5, 6, false, 0, 5, {6}},
      {"high mark", 5, 7, false, 0, 5, {7}},
      {"expired", 5, 16, false, 0, 5, {16}},
      {"writable", 5, 18, false, 0, 5, {18}},
      {"stream exception", 5, 8, false, 0, 6, {8}},
      {"datagram exception", 5, 8, true, 0, 5, {8}},
      {"closed after error", 6, 10, false, 0, 9, {10}},
      {"low mark while closing", 7, 6, false, 0, 7, {}},
      {"expired while closing", 7, 16, false, 0, 7, {}},
      {"closed while closing", 7, 10, false, 0, 9, {10}},
      {"closed while pending", 8, 10, false, 0, 9, {10}},
      {"written while pending", 8, 5, false, 0, 8, {}},
      {"input while listening", 1, 3, false, 1015, 1, {}},
      {"anything in handshake", 4, 2, false, 1015, 4, {}},
      {"input when closed", 9, 3, false, 1015, 9, {}},
      {"input after error", 6, 3, false, 1015, 6, {}},
      {"connected twice", 5, 2, false, 1015, 5, {}},
  };
  for (const NotifyRow& row : rows) {
    // State and flags are written afresh for each row, so no row depends on the one before.
    transport->state = row.state;
    transport->flags = row.datagram ? PORT_FLAG_DATAGRAM : 0;
    conn->events.clear();
    // The error count runs on through the table, so only its growth in this row is compared.
    int before = instance.errors();
    EXPECT_EQ(transport->Notify(row.kind, nullptr, 0, nullptr, 0), row.answer) << row.name;
    EXPECT_EQ(transport->state, row.stateAfter) << row.name;
    EXPECT_EQ(conn->kinds(), row.raised) << row.name;
    EXPECT_EQ(instance.errors() - before, row.answer ? 1 : 0) << row.name << ": invalid ones are counted";
  }
}

TEST_F(IOPortTest, NotifyInputAndItsTrace) {
  char data[] = "hello";
  EXPECT_EQ(transport->Notify(PORT_EVENT_INPUT, data, 5, nullptr, 0), CONN_SUCCESS);
  transport->state = PORT_STATE_CLOSING;
  EXPECT_EQ(transport->Notify(PORT_EVENT_INPUT, data, 2, nullptr, 0), CONN_SUCCESS);
  // Input is still delivered while closing: all five bytes first, then the two that came later.
  EXPECT_EQ(conn->input, "hellohe");

  transport->state = PORT_STATE_LISTEN;
  EXPECT_EQ(transport->Notify(PORT_EVENT_INPUT, data, 5, nullptr, 0), CONN_ERR_STATE);
  EXPECT_EQ(log(), "") << "traced only under the debug flags";
  // The flag changes only the trace; the answer is the same with and without it.
  conn_set_trace_flags(CONN_TF_ERROR | 0x10000000);
  EXPECT_EQ(transport->Notify(PORT_EVENT_INPUT, data, 5, nullptr, 0), CONN_ERR_STATE);
  EXPECT_EQ(log(), "Invalid notification 3, port state 1\n");
}

TEST_F(IOPortTest, MarkControls) {
  struct Row {
    int command;
    int value;
    int size;
    int answer;
  } rows[] = {
      {PORT_SET_LOW_MARK, 300, 4, 0},   {PORT_SET_HIGH_MARK, 900, 4, 0}, {PORT_SET_LOW_MARK, -1, 4, 1014},
      {PORT_SET_HIGH_MARK, -1, 4, 1014}, {PORT_SET_LOW_MARK, 5, 2, 1014}, {PORT_SET_HIGH_MARK, 0, 8, 0},
  };
  // The rows build on each other. The low mark is set to 300 and survives both -1 and the value
  // with a size of 2. The high mark goes to 900, survives -1 and ends at 0, which is allowed, as
  // is a size above 4.
  for (const Row& row : rows) EXPECT_EQ(control_int(row.command, row.value, row.size), row.answer) << row.command;
  EXPECT_EQ(transport->lowMark, 300) << "refused values leave the mark";
  EXPECT_EQ(transport->highMark, 0);
  EXPECT_TRUE(glob(log(), "*error: IOPort:* Invalid argument 'temp >= 0' value\n*")) << log();

  // No mark can be -7, so finding it unchanged shows that a refused query writes nothing.
  int out = -7;
  EXPECT_EQ(conn->Control(PORT_GET_LOW_MARK, &out, 2), CONN_ERR_ARG);
  EXPECT_EQ(out, -7);
  EXPECT_EQ(conn->Control(PORT_GET_LOW_MARK, &out, 4), CONN_SUCCESS);
  EXPECT_EQ(out, 300);
  EXPECT_EQ(conn->Control(PORT_GET_HIGH_MARK, &out, 4), CONN_SUCCESS);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(conn->Control(PORT_GET_QUEUED, nullptr, 4), CONN_ERR_ARG);
  EXPECT_EQ(conn->Control(PORT_STOP_EVENTS, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(conn->Control(PORT_GET_STATE, &out, 4), CONN_SUCCESS) << "other commands reach the port default";
  EXPECT_EQ(out, PORT_STATE_CONNECTED);
  EXPECT_EQ(conn->Control(77, &out, 4), CONN_ERR_IOCTL);
}

TEST_F(IOPortTest, AtMostTwoBatchesInFlight) {
  IOBatchPair pairs[IOPORT_BATCH_MAX];
  int used = 0;
  EXPECT_EQ(transport->BuildPairBatch(pairs, IOPORT_BATCH_MAX, &used, 0), nullptr) << "nothing queued";
  EXPECT_EQ(transport->batchCount, 1) << "the empty batch is kept for later";

  std::vector<IOSendBatch*> batches;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send("data"), CONN_SUCCESS);
    batches.push_back(transport->BuildPairBatch(pairs, IOPORT_BATCH_MAX, &used, 0));
  }
  EXPECT_NE(batches[0], nullptr);
  EXPECT_NE(batches[1], nullptr);
  EXPECT_EQ(batches[2], nullptr) << "a third waits";
  // Two batches of 4 bytes are out; the third send still waits in the queue.
  EXPECT_EQ(transport->inFlight, 8);
  EXPECT_EQ(transport->GetQueuedBytes(), 4);

  // More than 511999 bytes waiting lets another write start.
  ASSERT_EQ(send_bytes(IOPORT_FORCE_BATCH_BYTES - 4), CONN_SUCCESS);
  EXPECT_EQ(transport->BuildPairBatch(pairs, IOPORT_BATCH_MAX, &used, 0), nullptr) << "511999 is not more";
  // One byte more makes 512000 waiting, which passes the limit although two batches are still out.
  ASSERT_EQ(send_bytes(1), CONN_SUCCESS);
  IOSendBatch* forced = transport->BuildPairBatch(pairs, IOPORT_BATCH_MAX, &used, 0);
  ASSERT_NE(forced, nullptr);
  // The count covers batches in flight as well as those kept for later use.
  EXPECT_EQ(transport->batchCount, 3);
  EXPECT_EQ(forced->total, IOPORT_FORCE_BATCH_BYTES + 1);

  transport->ReleaseBatch(forced, CONN_SUCCESS);
  EXPECT_EQ(transport->batchCount, 2) << "a third record is not cached";
  transport->ReleaseBatch(batches[0], CONN_SUCCESS);
  transport->ReleaseBatch(batches[1], CONN_SUCCESS);
  EXPECT_EQ(transport->batchCount, 2);
  EXPECT_EQ(transport->inFlight, 0);
  ASSERT_EQ(send("more"), CONN_SUCCESS);
  IOSendBatch* reused = transport->BuildPairBatch(pairs, IOPORT_BATCH_MAX, &used, 0);
  EXPECT_TRUE(reused == batches[0] || reused == batches[1]) << "taken from the cache";
  transport->ReleaseBatch(reused, CONN_SUCCESS);
}

TEST_F(IOPortTest, BatchBuildersAndCompletion) {
  int cookies[70];
  // Buffers with cookies are not merged, so 70 sends give 70 buffers of one byte, and each is
  // reported by itself.
  for (int& c : cookies) ASSERT_EQ(send("z", &c), CONN_SUCCESS);
  // There is room for 74 entries, so the limit of 64 comes from the builder and not from the
  // array.
  IOBatchEntry entries[IOPORT_BATCH_MAX + 10];
  int used = 0;
  IOSendBatch* batch = transport->BuildEntryBatch(entries, IOPORT_BATCH_MAX + 10, &used, 0);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(used, IOPORT_BATCH_MAX) << "at most 64 buffers a write";
  EXPECT_EQ(batch->total, IOPORT_BATCH_MAX);
  EXPECT_EQ(entries[0].length, 1u);
  EXPECT_EQ(entries[0].data[0], 'z');
  EXPECT_EQ(transport->GetQueuedBytes(), 70 - IOPORT_BATCH_MAX);

  // The status of the write goes to each of its cookies as the event length. The newest is
  // reported first, so event 0 belongs to buffer 63.
  transport->ReleaseBatch(batch, CONN_ERR_SEND);
  ASSERT_EQ(conn->events.size(), static_cast<size_t>(IOPORT_BATCH_MAX));
  EXPECT_EQ(conn->events[0].kind, PORT_EVENT_BUFFER_DONE);
  EXPECT_EQ(conn->events[0].length, CONN_ERR_SEND);
  EXPECT_EQ(conn->events[0].data, &cookies[IOPORT_BATCH_MAX - 1]) << "most recent first";

  IOBatchPair single;
  IOSendBatch* one = transport->BuildSingleBatch(&single, 0);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->total, 1);
  // Six buffers were left after the first batch; the single one takes one of them and five stay.
  EXPECT_EQ(transport->GetQueuedBytes(), 70 - IOPORT_BATCH_MAX - 1);
  transport->ReleaseBatch(one, CONN_SUCCESS);
  EXPECT_EQ(conn->events.back().length, 0) << "written";
}

TEST_F(IOPortTest, TrySendOfTheBaseIsAnError) {
  struct BareTransport : TestTransport {
    // The test transport has its own TrySend, so the base one is called by name.
    int TrySend(int flags, void* argument) override { return IOPort::TrySend(flags, argument); }
  };
  BareTransport bare;
  EXPECT_EQ(bare.TrySend(0, nullptr), CONN_ERR_SEND);
  EXPECT_TRUE(glob(log(), "error: IOPort:* Internal error - method TrySend is not implemented\n")) << log();
}

TEST_F(IOPortTest, ExpirationCheck) {
  // Time moves only when the test advances it, so the age of a buffer is exact.
  plat::fake_clock_set(1700000000000, 5000);
  using connlib_test::counter;

  ASSERT_EQ(send("old"), CONN_SUCCESS);
  plat::fake_clock_advance(60000);
  EXPECT_EQ(conn->Control(PORT_CHECK_EXPIRATION, nullptr, 0), CONN_SUCCESS);
  EXPECT_TRUE(conn->events.empty()) << "60 s is not older than the send timeout";
  uint32_t first = transport->expirationTimer;
  EXPECT_NE(first, 0u);
  plat::fake_clock_advance(1000);
  // The buffer is now 61 s old and past the send timeout.
  EXPECT_EQ(conn->Control(PORT_CHECK_EXPIRATION, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(conn->kinds(), std::vector<int>{PORT_EVENT_EXPIRED});

  // Each of the two checks set a timer, and the second cancelled the one from the first.
  EXPECT_EQ(counter(2), 2u) << "timers created";
  EXPECT_EQ(counter(3), 1u) << "the running timer is replaced";
  EXPECT_NE(transport->expirationTimer, 0u);
  int next = 0;
  EXPECT_EQ(ConnLibInstance()->NextTimeout(&next, nullptr), CONN_SUCCESS);
  EXPECT_EQ(next, 63000) << "the send timeout past the oldest buffer";

  transport->state = PORT_STATE_CLOSING;
  conn->events.clear();
  EXPECT_EQ(conn->Control(PORT_CHECK_EXPIRATION, nullptr, 0), CONN_SUCCESS);
  EXPECT_TRUE(conn->events.empty()) << "ignored while closing";

  transport->mode = PORT_MODE_SYNC;
  EXPECT_EQ(conn->Control(PORT_CHECK_EXPIRATION, nullptr, 0), CONN_SUCCESS);
  // The check while closing raised no event but did set a timer, the third; the synchronous one
  // added none.
  EXPECT_EQ(counter(2), 3u) << "nothing happens in synchronous mode";

  conn->Destroy();  // the destruction deletes the running timer
  // TearDown destroys conn, so a new one must be in place. The transport pointer is stale from
  // here on and must not be used.
  conn = new TestConnection();
  // Two timers were replaced by later checks and the third was deleted with the port, so none is
  // left running.
  EXPECT_EQ(counter(3), 3u);
  EXPECT_EQ(counter(4), 0u) << "no invalid timer";
  // Without this the fake time would carry over into later tests.
  plat::fake_clock_clear();
}

TEST_F(IOPortTest, ExpirationTimerWithoutAnInstance) {
  connlib_test::Unbound unbound;
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  // With no instance the timer cannot be added. The check still succeeds, the failure is only
  // traced, and the timer id stays 0.
  EXPECT_EQ(conn->Control(PORT_CHECK_EXPIRATION, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(transport->expirationTimer, 0u);
  EXPECT_EQ(log(), "ConnAddTimer(&info,proc,timeout,&id)= 1000\n");
}

TEST_F(IOPortTest, DestroyedWithQueuedOutput) {
  // Sent without a cookie, so the bytes are copied into buffer records that the port owns.
  ASSERT_EQ(send_bytes(20000), CONN_SUCCESS);
  int before = conn_buffer_count();
  EXPECT_GT(before, 0);
  conn->Destroy();
  conn = new TestConnection();
  // The test asks only that the count falls, not that it reaches zero.
  EXPECT_LT(conn_buffer_count(), before) << "the records went with the port";
}

}  // namespace
