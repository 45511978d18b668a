/*
 * Drives connection ports from both sides: a transport below supplies the handle and state, while
 * a recording procedure or the older handlers above note what they are told. A test usually builds
 * a port with Make, pushes input, events, closes or control commands into it, then compares the
 * recorded events, the legacy record, the statistics line or the captured log. Time is faked, so
 * run_timers has to move the clock and poll before a timer is expected to fire. The recordings are
 * static and are emptied in the first fixture's SetUp. The second fixture uses real sockets on a
 * select queue.
 */
#include "ports/ConnectionPort.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "api/ConnLibEntry.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "instance/ConnTimerEntry.h"
#include "ports/conn_socket.h"
#include "api/conn_trace.h"
#include "fd_test_support.h"
#include "port_test_support.h"
#include "connlib_test_support.h"
#include "platform/os/plat_clock.h"

namespace {

using port_test::TestTransport;

// Runs the instance's due timers after moving the (fake) clock on.
void run_timers(int64_t advanceMs) {
  // The clock moves first so that the poll finds the timers due; polling before the advance would
  // leave them pending until the next call.
  plat::fake_clock_advance(advanceMs);
  int count = 0;
  ConnPollQueue(0x80, 0, &count);
}

// The command fills a block of 12 counters, so index must stay below 12. The block is zeroed first
// because the call's status is not looked at. The values are running totals, so tests read one
// before a step and compare it with the value afterwards.
uint64_t counter(int index) {
  uint64_t c[12] = {};
  ConnIoCtl(-1, CONNLIB_STATISTICS, c, sizeof c);
  return c[index];
}
const int kTimersCreated = 2;
const int kTimersDeleted = 3;

// What the application's procedure saw.
struct Seen {
  int kind;
  int handle;
  std::string data;
  int status;  // kind 8
  int value;
};
// The procedure is a plain function with no object to write into, so the record lives in a static.
// It outlasts a single test, and the checks that count entries rely on SetUp having emptied it.
std::vector<Seen>& seen() {
  static std::vector<Seen> s;
  return s;
}
// How data is read depends on the kind: input bytes are copied by size, so they stay readable
// after the event's buffer is gone, and an exception's data is taken as an error record. Without
// data, the text stays empty and the status 0.
int record_event(CONN_EVENT* e) {
  Seen s = {e->event, e->handle, "", 0, e->value};
  if (e->event == PORT_EVENT_INPUT && e->data) s.data.assign(static_cast<char*>(e->data), static_cast<size_t>(e->size));
  if (e->event == PORT_EVENT_EXCEPTION && e->data) s.status = static_cast<PORT_ERROR_INFO*>(e->data)->status;
  seen().push_back(s);
  return CONN_SUCCESS;
}
std::vector<int> seen_kinds() {
  std::vector<int> k;
  for (const Seen& s : seen()) k.push_back(s.kind);
  return k;
}

// Handlers of the older interface.
struct Handlers {
  static int inputs, requests, news, exceptions;
  static std::vector<std::string> taken;
  // The comma operator counts the call and still returns 0.
  static int input(int) { return ++inputs, 0; }
  static int fresh(int) { return ++news, 0; }
  static int exception(int) { return ++exceptions, 0; }
  // Empties the whole queue in one call, oldest request first. The data is copied before its node
  // is freed, and the node must not be touched after that.
  static int request(int, conn_queue* q) {
    ++requests;
    while (conn_queue_node* n = conn_queue_get(q)) {
      taken.emplace_back(n->data, static_cast<size_t>(n->length));
      conn_queue_free_node(n);
    }
    return 0;
  }
  static void reset() {
    inputs = requests = news = exceptions = 0;
    taken.clear();
  }
};
int Handlers::inputs = 0, Handlers::requests = 0, Handlers::news = 0, Handlers::exceptions = 0;
std::vector<std::string> Handlers::taken;

class ConnectionPortTest : public conn_support::OptionsTest {
 protected:
  // The library is already running at this point: started is a member, built with the fixture
  // before SetUp, so only its status is checked here.
  void SetUp() override {
    conn_support::OptionsTest::SetUp();
    plat::fake_clock_set(1700000000000, 1000000);
    seen().clear();
    Handlers::reset();
    ASSERT_EQ(started.status, CONN_SUCCESS);
  }
  void TearDown() override {
    // Gives back the reference taken under the same name in Make or in the test itself. A port put
    // into made without a Retain would be released once too often.
    for (ConnectionPort* c : made) c->Release("test");
    made.clear();
    conn_support::OptionsTest::TearDown();
  }
  // Runs after TearDown, so the releases there still happen under the fake clock.
  ~ConnectionPortTest() override { plat::fake_clock_clear(); }
  std::string log() { return capture.text(); }
  bool logged(const std::string& text) { return capture.text().find(text) != std::string::npos; }
  // A connection over an in-memory transport, registered under the transport's handle.
  ConnectionPort* Make(conn_event_proc_t proc, int fd = 7, TestTransport** transport = nullptr,
                       CONN_HANDLERS* handlers = nullptr) {
    // The order matters: the port is registered under its transport's handle, so Bind has to come
    // before event 0. With a recording procedure that event is recorded too, which is why tests
    // expect one kind 0 entry at the start or clear the list first.
    ConnectionPort* c = new ConnectionPort(started.lib);
    c->Retain("test");
    CONN_INFO info = {};
    info.flags = 1;
    info.handlers = handlers;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and don't
    // compile in a function that returns a pointer.
    EXPECT_EQ(c->Init(&info, proc), CONN_SUCCESS);
    TestTransport* t = new TestTransport(fd);
    c->Bind(t);
    t->state = PORT_STATE_CONNECTED;
    c->RaiseEvent(PORT_EVENT_NEW, nullptr, 0, nullptr);
    if (transport) *transport = t;
    made.push_back(c);
    return c;
  }
  std::string StatisticsLine(ConnectionPort* c) {
    // Cleared first so that the returned text holds just the statistics output. Earlier log text
    // is lost, so it has to be checked before this is called.
    capture.clear();
    c->PrintStatistics(1);
    return log();
  }

  // Declared before started, so it is built first and destroyed last, and exists while the library
  // starts and stops.
  conn_support::LogCapture capture;
  connlib_test::Started started;
  std::vector<ConnectionPort*> made;
};

TEST_F(ConnectionPortTest, WithoutProcedureInputBecomesQueuedRequests) {
  ConnectionPort* c = Make(nullptr);
  c->record.inputHandler = &Handlers::input;
  // No request handler is set yet, so both inputs stay queued: 5 and 3 bytes give an rx of 8 and
  // two nodes, both carrying the transport's handle 7.
  EXPECT_EQ(c->HandleInput(const_cast<char*>("hello"), 5, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(c->HandleInput(const_cast<char*>("abc"), 3, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(c->record.rx, 8u);
  EXPECT_EQ(Handlers::inputs, 2) << "kind 4 reaches the input handler each time";
  int n = 0;
  for (conn_queue_node* node = c->requests.first; node; node = node->next) {
    ++n;
    EXPECT_EQ(node->socket, 7);
  }
  EXPECT_EQ(n, 2);
  // The capital Q stands for a queue that holds requests and i for the input handler. Once a
  // request handler is set and has drained the queue, the letters change to q and r.
  EXPECT_NE(StatisticsLine(c).find("Qi----"), std::string::npos) << log();

  // A request handler takes the queue off on the next input.
  c->record.requestHandler = &Handlers::request;
  c->HandleInput(const_cast<char*>("z"), 1, nullptr, 0);
  EXPECT_EQ(Handlers::taken, (std::vector<std::string>{"hello", "abc", "z"}));
  EXPECT_NE(StatisticsLine(c).find("qi---r"), std::string::npos) << log();
}

TEST_F(ConnectionPortTest, DirectDeliveryGivesKindThreeAndQueuesNothing) {
  ConnectionPort* c = Make(&record_event);
  EXPECT_EQ(c->deliveryMode, CONN_DELIVER_DIRECT);
  // With a procedure, input bypasses the request queue and its byte count, so rx stays 0 where the
  // queued path would have reached 8.
  c->HandleInput(const_cast<char*>("hello"), 5, nullptr, 0);
  c->HandleInput(const_cast<char*>("abc"), 3, nullptr, 0);
  ASSERT_EQ(seen().size(), 3u);  // kind 0, then the two inputs
  EXPECT_EQ(seen()[1].kind, PORT_EVENT_INPUT);
  EXPECT_EQ(seen()[1].data, "hello");
  EXPECT_EQ(seen()[2].data, "abc");
  EXPECT_EQ(seen()[1].handle, 7);
  EXPECT_TRUE(conn_queue_is_empty(&c->requests));
  EXPECT_EQ(c->record.rx, 0u);
}

TEST_F(ConnectionPortTest, AcceptedCloneStatisticsLine) {
  ConnectionPort* listener = Make(nullptr, 9);
  listener->record.type = CONN_TYPE_SERVER;
  listener->record.inputHandler = &Handlers::input;
  listener->record.requestHandler = &Handlers::request;
  ConnPort* copy = nullptr;
  ASSERT_EQ(listener->Clone(&copy), CONN_SUCCESS);
  ConnectionPort* accepted = static_cast<ConnectionPort*>(copy);
  accepted->Retain("test");
  made.push_back(accepted);
  // Bound to handle 11 but never given event 0, so the accepted line still prints fd=0. The parent
  // is the listener's handle 9, and the handler letters show that the clone took over the
  // listener's handlers.
  accepted->Bind(new TestTransport(11));
  accepted->record.flags = 1;
  EXPECT_EQ(accepted->record.type, CONN_TYPE_ACCEPTED);
  EXPECT_EQ(accepted->record.parent, 9);
  EXPECT_EQ(accepted->record.queue, &accepted->requests) << "its own queue, as the listener had";
  EXPECT_EQ(accepted->serial, listener->serial + 1);
  std::string line = StatisticsLine(accepted);
  EXPECT_TRUE(conn_support::glob(line, "1) fd=0 A IN: l=*, r=*, RX=0, TX=0, * qi---r\n")) << line;

  // 0x401 prints as ~400: the lowest bit is left out of the number.
  listener->record.flags = 0x401;
  line = StatisticsLine(listener);
  EXPECT_TRUE(conn_support::glob(line, "1) fd=9 SERVER: * connected  ~400qi---r\n")) << line;
}

TEST_F(ConnectionPortTest, SerialNumbersFollowEachOther) {
  ConnectionPort* a = Make(nullptr, 7);
  ConnectionPort* b = Make(nullptr, 7);
  EXPECT_EQ(b->serial, a->serial + 1);
}

TEST_F(ConnectionPortTest, PlainCloseDeliversNothingMoreButAModeOneCloseReportsItsEnd) {
  TestTransport* t = nullptr;
  ConnectionPort* c = Make(&record_event, 7, &t);
  // With these 7 bytes outstanding, the mode 1 close can't finish at once. It answers pending and
  // the port stays in the closing state until the transport reports its end through FinishClose.
  conn_iobuf_t buffer = {const_cast<char*>("pending"), 7};
  ASSERT_EQ(c->Send(&buffer, 1, nullptr, nullptr), CONN_SUCCESS);
  EXPECT_EQ(c->Close(1, 0), CONN_PENDING);
  EXPECT_EQ(c->state, PORT_STATE_CLOSING);
  t->FinishClose(0);
  EXPECT_EQ(seen_kinds(), (std::vector<int>{PORT_EVENT_NEW, PORT_EVENT_CLOSED}));

  seen().clear();
  ConnectionPort* d = Make(&record_event, 8);
  // Drops the event 0 that Make recorded for the second port, so the final check for an empty list
  // covers only what follows its close.
  seen().clear();
  EXPECT_EQ(d->Close(0, 0), CONN_SUCCESS);
  EXPECT_EQ(d->state, PORT_STATE_CLOSED);
  IOCloseResult result = {0, 0};
  d->RaiseEvent(PORT_EVENT_CLOSED, &result, 0, nullptr);
  d->RaiseEvent(PORT_EVENT_INPUT, nullptr, 0, nullptr);
  EXPECT_TRUE(seen().empty()) << "after Close(0) the procedure hears nothing";
}

TEST_F(ConnectionPortTest, ConnectTimeoutRaises1023AndTheTimerIsGone) {
  TestTransport* t = nullptr;
  ConnectionPort* c = Make(&record_event, 7, &t);
  t->state = PORT_STATE_CONNECTING;
  uint64_t created = counter(kTimersCreated);
  // The argument packs the limit in milliseconds from bit 10 upwards, and bit 0 marks an
  // asynchronous connect: (2000 << 10) | 1 is 2048001. Near the end of the test, 1 carries a limit
  // of 0 and 2000 << 10 lacks bit 0, so neither call creates a timer.
  EXPECT_EQ(c->SetConnectTimeout((2000 << 10) | 1), CONN_SUCCESS);
  EXPECT_EQ(counter(kTimersCreated), created + 1);
  EXPECT_NE(c->timerId, 0u);
  // 1990 ms leaves the timer 10 ms short. The next 10 reach exactly 2000, so a timer fires at its
  // due time and not only after it.
  run_timers(1990);
  EXPECT_EQ(seen_kinds(), (std::vector<int>{PORT_EVENT_NEW})) << "not yet";
  run_timers(10);
  EXPECT_EQ(c->timerId, 0u);
  ASSERT_EQ(seen().back().kind, PORT_EVENT_EXCEPTION);
  EXPECT_EQ(seen().back().status, CONN_ERR_TIMEOUT);
  EXPECT_EQ(conn_get_thread_info()->reason, CONN_REASON_TIMEOUT);

  // No limit, or a synchronous connect: no timer.
  EXPECT_EQ(c->SetConnectTimeout(1), CONN_SUCCESS);
  EXPECT_EQ(c->SetConnectTimeout(2000 << 10), CONN_SUCCESS);
  EXPECT_EQ(counter(kTimersCreated), created + 1);
}

TEST_F(ConnectionPortTest, ConnectedBeforeTheLimitDeletesTheTimer) {
  TestTransport* t = nullptr;
  ConnectionPort* c = Make(&record_event, 7, &t);
  t->state = PORT_STATE_CONNECTING;
  c->SetConnectTimeout((2000 << 10) | 1);
  uint64_t deleted = counter(kTimersDeleted);
  CONN_ADDRESS pair[2];
  ConnInitHostPortAddress(&pair[0], "127.0.0.1", 1000);
  ConnInitHostPortAddress(&pair[1], "127.0.0.1", 2000);
  c->remote = pair[1];  // as Connect recorded it
  t->state = PORT_STATE_CONNECTED;
  // The event carries two addresses, the remote one second. Raising it deletes the timer: the id
  // returns to 0, one more deletion is counted, and moving on 3000 ms, well past the 2000 ms
  // limit, brings no timeout.
  c->RaiseEvent(PORT_EVENT_CONNECTED, nullptr, 0, pair);
  EXPECT_EQ(counter(kTimersDeleted), deleted + 1);
  EXPECT_EQ(c->timerId, 0u);
  EXPECT_EQ(c->remote.port, 2000);
  run_timers(3000);
  EXPECT_EQ(seen_kinds(), (std::vector<int>{PORT_EVENT_NEW, PORT_EVENT_CONNECTED})) << "no exception follows";
}

TEST_F(ConnectionPortTest, LocalTimerOfAClosedConnectionNeverReachesItsSuccessor) {
  ConnectionPort* first = Make(&record_event, 7);
  uint32_t id = 0;
  // The timers are due at 50 and 100 ms. The first step delivers 42. The handle is then closed and
  // reused while the timer with 43 has 50 ms left, so the next step lands on its due time when
  // handle 7 already belongs to another port.
  ASSERT_EQ(first->CreateTimer(50, 42, &id), CONN_SUCCESS);
  ASSERT_EQ(first->CreateTimer(100, 43, &id), CONN_SUCCESS);
  run_timers(50);
  ASSERT_EQ(seen().back().kind, 12);
  EXPECT_EQ(seen().back().value, 42);
  EXPECT_EQ(seen().back().handle, 7);

  CONN_HANDLE h = 7;
  ConnCloseHandle(&h, 0);
  ConnectionPort* successor = Make(&record_event, 7);  // the handle is reused
  ASSERT_EQ(started.lib->CheckHandle(7), CONN_SUCCESS);
  seen().clear();
  run_timers(50);
  EXPECT_TRUE(seen().empty()) << "the earlier connection's timer is not the successor's";
  uint32_t other = 0;
  // A timer of the successor's own does arrive, so the silence before it was not caused by a
  // handle that had stopped delivering.
  successor->CreateTimer(10, 0, &other);
  run_timers(10);
  EXPECT_EQ(seen_kinds(), (std::vector<int>{12}));
}

TEST_F(ConnectionPortTest, ControlCommands) {
  TestTransport* t = nullptr;
  ConnectionPort* c = Make(nullptr, 7, &t);
  // Preset to something other than the answer, so that reading -1 proves the command wrote it. A
  // port that was not accepted from a listener has -1 as its parent. A length of 3 is too short
  // for the int and is refused.
  int value = -5;
  EXPECT_EQ(c->Control(CONNLIB_GET_PARENT, &value, 4), CONN_SUCCESS);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(c->Control(CONNLIB_GET_PARENT, &value, 3), CONN_ERR_ARG);
  EXPECT_EQ(c->Control(CONNLIB_NOT_AVAILABLE, nullptr, 0), CONN_ERR_INTERNAL);
  EXPECT_EQ(c->Control(CONNLIB_IS_CONNECTION, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(c->Control(PORT_UNREGISTER, nullptr, 0), CONN_ERR_COMMAND) << "only wrapped handles";

  // Readable requests by state.
  EXPECT_EQ(c->Control(CONNLIB_GET_NREAD, &value, 4), CONN_SUCCESS);
  EXPECT_EQ(value, 0);
  // No request handler is set, so this input stays queued and becomes the 1 reported next. It is
  // also the request that later moves to the other queue.
  c->HandleInput(const_cast<char*>("x"), 1, nullptr, 0);
  EXPECT_EQ(c->Control(CONNLIB_GET_NREAD, &value, 4), CONN_SUCCESS);
  EXPECT_EQ(value, 1);
  // Only the transport's state changes here, yet the query now fails although a request is still
  // queued.
  t->state = PORT_STATE_ERROR;
  EXPECT_EQ(c->Control(CONNLIB_GET_NREAD, &value, 4), CONN_ERR_RECV);

  // The legacy record, with and without a reference.
  connection* record = nullptr;
  // The count is compared after both queries: a total rise of one shows that
  // CONNLIB_GET_CONNECTION adds no reference, while CONNLIB_FIND_AND_LOCK adds one that has to be
  // given back with CONNLIB_UNLOCK.
  int before = c->GetReferenceCount();
  EXPECT_EQ(c->Control(CONNLIB_GET_CONNECTION, &record, sizeof(record)), CONN_SUCCESS);
  EXPECT_EQ(record, &c->record);
  EXPECT_EQ(c->Control(CONNLIB_FIND_AND_LOCK, &record, sizeof(record)), CONN_SUCCESS);
  EXPECT_EQ(c->GetReferenceCount(), before + 1);
  EXPECT_EQ(c->Control(CONNLIB_UNLOCK, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(c->GetReferenceCount(), before);

  // Handlers and the input queue.
  EXPECT_EQ(c->Control(CONNLIB_SET_REQUEST_HANDLER, reinterpret_cast<void*>(&Handlers::request), 8), 0);
  EXPECT_EQ(c->Control(CONNLIB_SET_NEW_HANDLER, reinterpret_cast<void*>(&Handlers::fresh), 8), 0);
  EXPECT_EQ(c->Control(CONNLIB_SET_EXCEPTION_HANDLER, reinterpret_cast<void*>(&Handlers::exception), 8), 0);
  EXPECT_EQ(c->record.requestHandler, &Handlers::request);
  conn_queue other = {nullptr, nullptr};
  EXPECT_EQ(c->Control(CONNLIB_SET_INPUT_QUEUE, &other, sizeof(&other)), CONN_SUCCESS);
  EXPECT_FALSE(conn_queue_is_empty(&other)) << "queued requests move along";
  EXPECT_TRUE(conn_queue_is_empty(&c->requests));
  conn_queue_clear(&other);
  // Back to its own queue: the connection outlives this frame's queue, and its close
  // walks whatever queue it holds.
  EXPECT_EQ(c->Control(CONNLIB_SET_INPUT_QUEUE, &c->requests, sizeof(&other)), CONN_SUCCESS);
  // Anything else goes down the stack.
  EXPECT_EQ(c->Control(PORT_GET_QUEUED, &value, 4), CONN_SUCCESS);
}

TEST_F(ConnectionPortTest, DeliverEventControlsSetTheConnectionsIdentity) {
  ConnectionPort* c = Make(&record_event, 7);
  c->SetIdentity(-3, 99);
  CONN_EVENT e = {};
  e.event = 55;
  // Replaced by the connection's own handle 7 on delivery, while the kind 55 passes through
  // unchanged. A length one byte short of the event structure is refused.
  e.handle = 1234;
  EXPECT_EQ(c->Control(CONNLIB_SEND_EVENT, &e, sizeof(e)), CONN_SUCCESS);
  EXPECT_EQ(seen().back().kind, 55);
  EXPECT_EQ(seen().back().handle, 7);
  EXPECT_EQ(c->Control(CONNLIB_SEND_EVENT, &e, sizeof(e) - 1), CONN_ERR_ARG);
  EXPECT_EQ(c->GetConnectionId(), -3);
  EXPECT_EQ(c->GetCookie(), 99u);
}

TEST_F(ConnectionPortTest, HandlerDispatcher) {
  // Filled by position, with the first slot left empty. The functions go in as untyped pointers,
  // so the compiler doesn't notice a wrong signature.
  CONN_HANDLERS handlers = {nullptr, reinterpret_cast<void*>(&Handlers::fresh),
                            reinterpret_cast<void*>(&Handlers::exception)};
  ConnectionPort* c = Make(nullptr, 7, nullptr, &handlers);
  c->record.inputHandler = &Handlers::input;
  CONN_ADDRESS pair[2] = {};
  c->RaiseEvent(PORT_EVENT_CONNECTED, nullptr, 0, pair);
  // Make has already raised event 0 and the count is still 1, so it is the connected event that
  // calls this handler.
  EXPECT_EQ(Handlers::news, 1);
  PORT_ERROR_INFO error = {CONN_ERR_CONNECT, 111, nullptr};
  c->RaiseEvent(PORT_EVENT_EXCEPTION, &error, sizeof(error), nullptr);
  EXPECT_EQ(Handlers::exceptions, 1);
  // Besides calling the handler, the exception fills in the thread's error details: the reason
  // follows from CONN_ERR_CONNECT, 111 is passed on as given, and the handle is the port's.
  EXPECT_EQ(conn_get_thread_info()->reason, CONN_REASON_CONNECT);
  EXPECT_EQ(conn_get_thread_info()->os_error, 111);
  EXPECT_EQ(conn_get_thread_info()->handle, 7);
  // An expired event is treated as an exception too: it calls the handler a second time and
  // returns an error to whoever raised it.
  EXPECT_EQ(c->RaiseEvent(PORT_EVENT_EXPIRED, nullptr, 0, nullptr), CONN_ERR_TOO_SLOW);
  EXPECT_EQ(conn_get_thread_info()->reason, CONN_REASON_TOO_SLOW);
  EXPECT_EQ(Handlers::exceptions, 2);
  // Without an exception handler the input handler hears of the exception.
  c->record.exceptionHandler = nullptr;
  c->RaiseEvent(PORT_EVENT_EXCEPTION, &error, sizeof(error), nullptr);
  EXPECT_EQ(Handlers::inputs, 1);
  // TLS handshake starts are not delivered; events 104 to 399 are ignored.
  EXPECT_EQ(c->RaiseEvent(200, nullptr, 0, nullptr), CONN_SUCCESS);
}

TEST_F(ConnectionPortTest, ResolutionResults) {
  TestTransport* t = nullptr;
  ConnectionPort* c = Make(&record_event, 7, &t);
  t->state = PORT_STATE_CONNECTING;
  // The second argument, 5, is the request the port is waiting for. The same failure is therefore
  // ignored under request_id 4, but logged and raised as an exception under 5.
  c->SetPendingConnect(1, 5);
  CONN_ADDRINFO_EX info = {};
  info.request_id = 4;
  info.status = CONN_ERR_RESOLVE;
  EXPECT_EQ(c->Control(CONNLIB_RESOLVED, &info, sizeof(info)), CONN_SUCCESS);
  EXPECT_EQ(seen_kinds(), (std::vector<int>{PORT_EVENT_NEW})) << "a stale result is ignored";
  conn_set_trace_flags(conn_get_trace_flags() | PORT_TRACE_ALWAYS);
  info.request_id = 5;
  c->Control(CONNLIB_RESOLVED, &info, sizeof(info));
  EXPECT_TRUE(logged("cannot-resolve(7)\n")) << log();
  ASSERT_EQ(seen().back().kind, PORT_EVENT_EXCEPTION);
  EXPECT_EQ(seen().back().status, CONN_ERR_RESOLVE);
}

TEST_F(ConnectionPortTest, UpgradeSecurityNeedsAnOpenUnsecuredConnection) {
  TestTransport* t = nullptr;
  ConnectionPort* c = Make(&record_event, 7, &t);
  CONN_SC_CONFIG config = {};
  t->state = PORT_STATE_CONNECTING;
  // The two refusals have different codes: a connection that is still connecting gives a state
  // error, and an open one that is already secure gives an initialisation error.
  EXPECT_EQ(c->UpgradeSecurity(&config, 0, nullptr, 0), CONN_ERR_STATE);
  t->state = PORT_STATE_CONNECTED;
  c->flags |= PORT_FLAG_SECURE;
  EXPECT_EQ(c->UpgradeSecurity(&config, 0, nullptr, 0), CONN_ERR_INIT);
}

TEST_F(ConnectionPortTest, TypeOfServiceOnlyForSockets) {
  // Neither a library instance nor Init is needed, as the command is refused because of the bottom
  // layer, a pipe. The port still takes a reference and joins made, so TearDown releases it like
  // the others.
  ConnectionPort* c = new ConnectionPort(nullptr);
  c->Retain("test");
  made.push_back(c);
  c->Bind(new port_test::TestLayer("pipe"));
  int tos = 0x10;
  EXPECT_EQ(c->Control(CONNLIB_SET_TOS, &tos, 4), CONN_ERR_IOCTL);
}

TEST_F(ConnectionPortTest, RequestsWithASenderKeepItsSocketAddress) {
  ConnectionPort* c = Make(nullptr, 7);
  CONN_ADDRESS from;
  ConnInitHostPortAddress(&from, "127.0.0.1", 5060);
  c->HandleInput(const_cast<char*>("dgram"), 5, &from, 0);
  conn_queue_node* n = c->requests.first;
  ASSERT_NE(n, nullptr);
  // 16 is the size of an IPv4 socket address. The bytes are copied into a sockaddr_in instead of
  // being cast, which avoids alignment trouble, and the port number is in network order, hence
  // ntohs.
  EXPECT_EQ(n->peer_length, 16);
  sockaddr_in a;
  memcpy(&a, n->peer, sizeof(a));
  EXPECT_EQ(ntohs(a.sin_port), 5060);
  CONN_ADDRESS bad;
  ConnInitHostPortAddress(&bad, "no such host.invalid", 1);
  // Overwritten after the initialiser has filled it in, so that the conversion to a socket address
  // fails. The byte count then stays at the 5 of the first request instead of rising to 6.
  bad.kind = 99;
  EXPECT_NE(c->HandleInput(const_cast<char*>("x"), 1, &bad, 0), CONN_SUCCESS);
  EXPECT_EQ(c->record.rx, 5u) << "a request whose sender can't be converted is dropped";
}

// Over the select queue: the rebind of a listener and the type of service of sockets.
class ConnectionSelectTest : public fd_test::SelectTest {
 protected:
  void SetUp() override {
    fd_test::SelectTest::SetUp();
    plat::fake_clock_set(1700000000000, 1000000);
  }
  ~ConnectionSelectTest() override { plat::fake_clock_clear(); }
  void TearDown() override {
    // The transports belong to the fixture's queue: close them before it goes.
    for (ConnectionPort* c : made) {
      CONN_HANDLE h = c->handle;
      // The port may have no handle or one that is already closed, so it is checked before
      // closing. The reference from Make is given back either way.
      if (h >= 0 && ConnCheckHandle(h) == CONN_SUCCESS) ConnCloseHandle(&h, 0);
      c->Release("test");
    }
    made.clear();
    fd_test::SelectTest::TearDown();
  }
  // P is a transport class whose constructor takes the queue and a descriptor. Unlike the other
  // Make, this one raises no event 0 and starts with descriptor -1, so the test itself has to call
  // CreateSocket or Listen. The result is written through transport without a check, so it must
  // not be null.
  template <class P>
  ConnectionPort* Make(P** transport) {
    // The instance of the fixture, on this thread.
    ConnectionPort* c = new ConnectionPort(connlib_test::current());
    c->Retain("test");
    CONN_INFO info = {};
    c->Init(&info, &record_event);
    P* p = new P(&queue, -1);
    c->Bind(p);
    made.push_back(c);
    *transport = p;
    return c;
  }
  std::vector<ConnectionPort*> made;
};

TEST_F(ConnectionSelectTest, ListenOnAPortInUseRetriesEveryDelay) {
  // A real listener occupies the port. Binding to port 0 lets the system pick a free one, which is
  // read back below, so the test needs no fixed number.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = fd_test::loopback(0);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  int port = fd_test::local_port(busy);
  // This delay is in seconds, while run_timers takes milliseconds: the tries fall at 0, 5000 and
  // 10000 ms on the fake clock.
  conn_set_rebind_delay(5);

  FDTCPPort* t = nullptr;
  ConnectionPort* c = Make(&t);
  CONN_ADDRESS local = fd_test::host_port(port);
  CONN_ADDRESS saddr;
  ASSERT_EQ(ConnAddressGetSockAddr(&local, &saddr), CONN_SUCCESS);
  ASSERT_EQ(c->CreateSocket(AF_INET, saddr.data, saddr.length), CONN_SUCCESS);
  c->RaiseEvent(PORT_EVENT_NEW, nullptr, 0, nullptr);
  // Succeeds although the bind fails, because another try is scheduled. The failure shows only in
  // the warning and in the timer id.
  EXPECT_EQ(c->Listen(&local, 5, 0), CONN_SUCCESS);
  std::string warning = "WARNING: Unable to bind server to 127.0.0.1:" + std::to_string(port) +
                        ", rebind scheduled in 5 seconds\n";
  EXPECT_NE(capture.text().find(warning), std::string::npos) << capture.text();
  EXPECT_NE(c->timerId, 0u);

  // Still in use after 5 s: another warning and another try 5 s later.
  capture.clear();
  run_timers(4990);
  EXPECT_EQ(capture.text().find(warning), std::string::npos);
  run_timers(10);
  EXPECT_NE(capture.text().find(warning), std::string::npos);
  // Freed: the next try binds.
  close(busy);
  capture.clear();
  run_timers(5000);
  EXPECT_EQ(capture.text().find(warning), std::string::npos);
  EXPECT_EQ(c->timerId, 0u);
  EXPECT_EQ(c->GetState(), PORT_STATE_LISTEN);
  EXPECT_TRUE(fd_test::wait_listening(port));
}

TEST_F(ConnectionSelectTest, RebindDisabledAnswers1005) {
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = fd_test::loopback(0);
  bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(busy, 1);
  // A delay of 0 turns the retries off, so the same busy port makes Listen fail at once and the
  // count of created timers stays as it was.
  conn_set_rebind_delay(0);
  conn_set_trace_flags(conn_get_trace_flags() | PORT_TRACE_ALWAYS);
  FDTCPPort* t = nullptr;
  ConnectionPort* c = Make(&t);
  CONN_ADDRESS local = fd_test::host_port(fd_test::local_port(busy));
  CONN_ADDRESS saddr;
  ConnAddressGetSockAddr(&local, &saddr);
  c->CreateSocket(AF_INET, saddr.data, saddr.length);
  uint64_t created = counter(kTimersCreated);
  EXPECT_EQ(c->Listen(&local, 5, 0), CONN_ERR_BIND);
  EXPECT_NE(capture.text().find("[CONNLIB]: rebind of port is disabled, return error\n"), std::string::npos);
  EXPECT_EQ(counter(kTimersCreated), created);
  close(busy);
}

TEST_F(ConnectionSelectTest, TypeOfServiceOfTcpAndUdpSockets) {
  FDTCPPort* tcp = nullptr;
  ConnectionPort* c = Make(&tcp);
  // The option is applied to an open socket: the TCP port gets one from CreateSocket without a
  // local address, the UDP port from Listen. Both values are then read back from the descriptor
  // itself.
  ASSERT_EQ(c->CreateSocket(AF_INET, nullptr, 0), CONN_SUCCESS);
  int tos = 0x10;
  EXPECT_EQ(c->Control(CONNLIB_SET_TOS, &tos, 4), CONN_SUCCESS);
  EXPECT_EQ(conn_get_tos(c->GetPortHandle()), 0x10);

  FDUDPPort* udp = nullptr;
  ConnectionPort* d = Make(&udp);
  CONN_ADDRESS local = fd_test::host_port(0);
  ASSERT_EQ(d->Listen(&local, 0, 0), CONN_SUCCESS);
  uint8_t one = 0x20;  // fewer than 4 bytes are zero-filled
  EXPECT_EQ(d->Control(CONNLIB_SET_TOS, &one, 1), CONN_SUCCESS);
  EXPECT_EQ(conn_get_tos(d->GetPortHandle()), 0x20);
}

}  // namespace
