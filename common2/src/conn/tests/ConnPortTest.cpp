/*
 * Checks a chain of ports joined by `next` and `prev`: requests such as `GetPortHandle` or
 * `Control` travel down to the transport, while input, events and accepts climb towards the
 * connection. The tests cover a port with no neighbours, the state rules, cloning on accept,
 * exception delivery and the functions that edit links. `stack` joins ports from top to bottom.
 * Stacks built with `new` are released through `Destroy` on the top port, which deletes the whole
 * chain, so ports declared as locals are not destroyed that way. Expected messages are read from
 * the fixture's log capture, which is cleared between steps so that a check sees the latest
 * output.
 */
#include "ports/ConnPort.h"

#include <functional>

#include "port_test_support.h"

namespace {

using conn_support::glob;
using port_test::destroyed;
using port_test::names_top_down;
using port_test::stack;
using port_test::TestConnection;
using port_test::TestLayer;
using port_test::TestProtocol;
using port_test::TestTransport;

// An empty subclass gives these tests their own suite name while keeping the shared fixture's
// `capture`, `log()` and `instance`.
class ConnPortTest : public port_test::PortTest {};

// A lone port answers every forward with its default; the broken stack is named.
TEST_F(ConnPortTest, LonePortDefaults) {
  TestLayer lone("lone");
  // A value other than the null state lets the `GetState` row show that a lone port answers from
  // its own `state` field and not from a fixed default.
  lone.state = PORT_STATE_CONNECTED;
  char byte = 0;
  int length = 0;
  CONN_ADDRESS address = {};
  CONN_ADDRINFO_EX info = {};
  conn_iobuf_t buf = {"x", 1};
  struct Row {
    const char* operation;  // named in the message, null when none is written
    std::function<int()> call;
    int expected;
  };
  // The lambdas hold references to the locals above, so the table must not outlive them. The two
  // lock calls are wrapped to return 0 because their rows are judged by the message alone; their
  // answer carries no information.
  const Row rows[] = {
      {"CreateSocket", [&] { return lone.CreateSocket(1, &byte, 1); }, CONN_ERR_INIT},
      {"BindSocket", [&] { return lone.BindSocket(&byte, 1); }, CONN_ERR_INIT},
      {"Listen", [&] { return lone.Listen(&address, 5, 0); }, CONN_ERR_INIT},
      {"Connect", [&] { return lone.Connect(&address, nullptr, 0); }, CONN_ERR_INIT},
      {"Connect2", [&] { return lone.Connect2(&info, 0); }, CONN_ERR_INIT},
      {"Create", [&] { return lone.Create(3, 0); }, CONN_ERR_INIT},
      {"Close", [&] { return lone.Close(1, 0); }, CONN_ERR_CLOSE},
      {"Send", [&] { return lone.Send(&buf, 1, nullptr, nullptr); }, CONN_ERR_SEND},
      {"Recv", [&] { return lone.Recv(&byte, 1, &length); }, CONN_ERR_RECV},
      {"HandleInput", [&] { return lone.HandleInput(&byte, 1, nullptr, 0); }, CONN_ERR_RECV},
      {"LockPortList", [&] { lone.LockPortList(); return 0; }, 0},
      {"UnLockPortList", [&] { lone.UnLockPortList(); return 0; }, 0},
      {nullptr, [&] { return lone.CancelIO(); }, CONN_ERR_CLOSE},
      {nullptr, [&] { return lone.WaitEvents(nullptr); }, CONN_ERR_INIT},
      {nullptr, [&] { return lone.RaiseEvent(3, &byte, 1, nullptr); }, CONN_SUCCESS},
      {nullptr, [&] { return lone.GetPortHandle(); }, -1},
      {nullptr, [&] { return lone.GetState(); }, PORT_STATE_CONNECTED},
      {nullptr, [&] { return lone.GetPortType(); }, PORT_TYPE_NONE},
      {nullptr, [&] { return lone.GetTopHandle(); }, -1},
  };
  for (const Row& row : rows) {
    capture.clear();
    // The error counter keeps growing across rows, so each row compares the difference and not the
    // total.
    int before = instance.errors();
    EXPECT_EQ(row.call(), row.expected) << (row.operation ? row.operation : "");
    if (row.operation) {
      // The `*` lets the text between the class prefix and the operation name vary, so the check
      // does not depend on it.
      std::string want = std::string("error: ConnPort:*") + row.operation +
                         ": Protocol stack built inproperly, break in 'lone' port\n";
      EXPECT_TRUE(glob(log(), want)) << log();
      EXPECT_EQ(instance.errors() - before, 1) << row.operation;
    } else {
      // Rows without a name have a usable default, so a missing neighbour is no error for them and
      // nothing may be logged.
      EXPECT_EQ(log(), "");
    }
  }
}

// A port with nothing below it is the bottom of its stack and answers `Control` itself. It checks
// the pointer and the size before writing through the pointer, so a refused call leaves the
// caller's variable as it was.
TEST_F(ConnPortTest, BottomControl) {
  TestLayer lone("lone");
  lone.state = PORT_STATE_CLOSING;
  // The -5 is a marker that differs from the state expected later, so a write, or the lack of one,
  // can be seen.
  int value = -5;
  EXPECT_EQ(lone.Control(PORT_GET_STATE, &value, 4), CONN_SUCCESS);
  EXPECT_EQ(value, PORT_STATE_CLOSING);

  value = -5;
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  // The state is an `int`, so a buffer of 3 bytes is too small and is refused, where 4 was
  // accepted above.
  EXPECT_EQ(lone.Control(PORT_GET_STATE, &value, 3), CONN_ERR_ARG);
  EXPECT_EQ(value, -5) << "nothing written";
  EXPECT_EQ(lone.Control(PORT_GET_STATE, nullptr, 4), CONN_ERR_ARG);
  EXPECT_EQ(log(), "_CHECK_IOCTL(int,arg,size)= 1014\n_CHECK_IOCTL(int,arg,size)= 1014\n");

  // Starting from a non-null pointer separates the two outcomes: the refused call leaves `&value`
  // in place, and the accepted one overwrites it with null because a plain port has no protocol to
  // report.
  void* proto = &value;
  EXPECT_EQ(lone.Control(PORT_GET_PROTOCOL, &proto, 4), CONN_ERR_ARG) << "a pointer does not fit in 4 bytes";
  EXPECT_EQ(proto, &value);
  EXPECT_EQ(lone.Control(PORT_GET_PROTOCOL, &proto, sizeof(proto)), CONN_SUCCESS);
  EXPECT_EQ(proto, nullptr);

  // The two argument traces above are dropped so that the pattern below is matched against the
  // unknown command's message alone.
  capture.clear();
  EXPECT_EQ(lone.Control(9999, &value, 4), CONN_ERR_IOCTL);
  EXPECT_TRUE(glob(log(), "error: ConnPort:* Control: wrong control command '9999' port\n")) << log();
}

// Operations on the connection reach the bottom; events and input reach the top.
TEST_F(ConnPortTest, ForwardingThroughAStack) {
  // These ports come from `new` because `top->Destroy()` at the end deletes all three.
  TestConnection* top = new TestConnection();
  TestLayer* middle = new TestLayer("middle");
  TestTransport* bottom = new TestTransport(42);
  stack({top, middle, bottom});
  bottom->state = PORT_STATE_CONNECTED;

  // The top holds no handle of its own; 42 was given to the transport and is found by following
  // `next` down through the middle layer.
  EXPECT_EQ(top->GetPortHandle(), 42);
  EXPECT_EQ(middle->GetTopHandle(), 42) << "up to the top, then down again";
  EXPECT_EQ(top->GetState(), PORT_STATE_CONNECTED);
  EXPECT_EQ(top->GetPortType(), PORT_TYPE_TCP);
  int value = 0;
  EXPECT_EQ(top->Control(PORT_GET_STATE, &value, 4), CONN_SUCCESS);
  EXPECT_EQ(value, PORT_STATE_CONNECTED);

  // Input enters at the transport, and the middle layer passes it on unchanged to the connection,
  // which stores it.
  char data[] = "abc";
  EXPECT_EQ(bottom->HandleInput(data, 3, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(top->input, "abc");
  bottom->RaiseEvent(PORT_EVENT_WRITTEN, nullptr, 0, nullptr);
  EXPECT_EQ(top->kinds(), std::vector<int>{PORT_EVENT_WRITTEN});

  // The flags are set on the top port and read from the bottom, so `GetTopFlags` has to climb the
  // whole stack first.
  top->flags = 0x30000;
  EXPECT_EQ(bottom->GetTopFlags(), 0x30000u);
  EXPECT_EQ(bottom->GetTop(), top);
  EXPECT_EQ(top->GetBottom(), bottom);
  top->Destroy();
}

// `SetState` ignores a move to an earlier state and keeps the current one, so a late notification
// cannot bring a closed port back. In the order listed in `StateNames`, connected is 5 and
// connecting is 3, so 5 to 3 is refused and traced. Setting the same state again, 5 to 5, is
// accepted without a trace.
TEST_F(ConnPortTest, StateOnlyMovesForward) {
  struct Row {
    int from;
    int to;
    int expected;
    bool traced;
  } rows[] = {
      {PORT_STATE_CONNECTED, PORT_STATE_CONNECTING, PORT_STATE_CONNECTED, true},
      {PORT_STATE_CONNECTED, PORT_STATE_CONNECTED, PORT_STATE_CONNECTED, false},
      {PORT_STATE_NULL, PORT_STATE_CONNECTED, PORT_STATE_CONNECTED, false},
      {PORT_STATE_CLOSING, PORT_STATE_CLOSED, PORT_STATE_CLOSED, false},
      {PORT_STATE_CLOSED, PORT_STATE_NULL, PORT_STATE_CLOSED, true},
  };
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_DEBUG);
  for (const Row& row : rows) {
    TestTransport port(9);
    // The starting state is written straight to the field, because going through `SetState` would
    // apply the very rule being tested.
    port.state = row.from;
    capture.clear();
    port.SetState(row.to);
    EXPECT_EQ(port.state, row.expected) << row.from << "->" << row.to;
    // The expected text contains the port's address, so it must be built inside the loop from this
    // row's own object.
    char want[128];
    snprintf(want, sizeof(want), "Port::SetState(9,state=%d,newState=%d,%p) - internal error\n", row.from, row.to,
             static_cast<void*>(&port));
    EXPECT_EQ(logged(want), row.traced) << log();
  }
  // With the debug flag off, the same kind of refused move must leave no trace, although the move
  // itself is still ignored.
  conn_set_trace_flags(CONN_TF_ERROR);
  TestTransport quiet(9);
  quiet.state = PORT_STATE_CONNECTED;
  capture.clear();
  quiet.SetState(PORT_STATE_NULL);
  EXPECT_EQ(log(), "") << "traced only with the debug flag";
}

// `VerifyRequest` answers 0 when a request fits the current state and 1015 when it does not. For
// example, state 0 permits listen, connect, control and close, while state 5, named connected,
// permits send, control and close. Accept is refused in each row, and states 4, 9 and 10 refuse
// all six kinds.
TEST_F(ConnPortTest, VerifyRequestByState) {
  // One row per state: the answer for listen, connect, send, accept, control, close.
  struct Row {
    int state;
    int answers[6];
  } rows[] = {
      {0, {0, 0, 1015, 1015, 0, 0}},
      {1, {0, 1015, 1015, 1015, 0, 0}},
      {2, {1015, 1015, 1015, 1015, 0, 0}},
      {3, {1015, 1015, 1015, 1015, 0, 0}},
      {4, {1015, 1015, 1015, 1015, 1015, 1015}},
      {5, {1015, 1015, 0, 1015, 0, 0}},
      {6, {1015, 1015, 1015, 1015, 0, 0}},
      {7, {1015, 1015, 1015, 1015, 0, 1015}},
      {8, {1015, 1015, 1015, 1015, 0, 1015}},
      {9, {1015, 1015, 1015, 1015, 1015, 1015}},
      {10, {1015, 1015, 1015, 1015, 1015, 1015}},
  };
  TestLayer port("p");
  for (const Row& row : rows) {
    port.state = row.state;
    // The request kind doubles as the column index, so the `PORT_LISTEN` to `PORT_CLOSE` constants
    // must run from 0 to 5 in the order of the table. Reordering them would compare the wrong
    // columns.
    for (int kind = PORT_LISTEN; kind <= PORT_CLOSE; ++kind)
      EXPECT_EQ(port.VerifyRequest(kind), row.answers[kind]) << "state " << row.state << " kind " << kind;
  }
  // The null state permits several kinds, so the two refusals below come from the kind being out
  // of range: -1 lies just before the first one and 6 just after the last.
  port.state = PORT_STATE_NULL;
  EXPECT_EQ(port.VerifyRequest(-1), CONN_ERR_STATE);
  EXPECT_EQ(port.VerifyRequest(6), CONN_ERR_STATE);
}

TEST_F(ConnPortTest, StateNames) {
  const char* names[] = {"null", "listen", "accepting", "connecting", "handshake",
                         "connected", "error", "closing", "pending", "closed"};
  // The array index is the numeric state, so adding or moving a state value means changing this
  // list as well. Numbers on either side of the range give "unknown" and not a read outside a
  // table.
  for (int s = 0; s < 10; ++s) EXPECT_STREQ(conn_port_state_name(s), names[s]);
  EXPECT_STREQ(conn_port_state_name(10), "unknown");
  EXPECT_STREQ(conn_port_state_name(-1), "unknown");
}

TEST_F(ConnPortTest, DestroyingTheTopDeletesTheStackBottomFirst) {
  // The live count covers the whole process, so it is compared with a starting value and not with
  // zero.
  int before = ConnPort::GetLiveCount();
  TestConnection* top = new TestConnection();
  stack({top, new TestLayer("a"), new TestLayer("b"), new TestTransport()});
  EXPECT_EQ(ConnPort::GetLiveCount(), before + 4);
  EXPECT_EQ(top->Destroy(), CONN_SUCCESS);
  // The transport goes first and the connection last, so while a layer is being deleted the layers
  // above it still exist.
  EXPECT_EQ(destroyed(), (std::vector<std::string>{"transport", "b", "a", "conn"}));
  EXPECT_EQ(ConnPort::GetLiveCount(), before);
}

TEST_F(ConnPortTest, ConstructionTraces) {
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_DEBUG);
  TestLayer* port = new TestLayer("p");
  // The address is saved before the delete because the expected text needs it for both the
  // constructor and the destructor line.
  void* address = port;
  delete port;
  char want[128];
  snprintf(want, sizeof(want), "ConnPort(%p)\n~ConnPort(%p)\n", address, address);
  EXPECT_EQ(log(), want);
}

// The listening stack: connection, protocol, transport.
struct Listener {
  // Members are initialised in the order they are declared, so `conn` must stay ahead of `proto`,
  // which takes it as its owner.
  TestConnection* conn = new TestConnection();
  TestProtocol* proto = new TestProtocol(conn);
  TestTransport* transport = new TestTransport(3);
  Listener() {
    stack({conn, proto, transport});
    // The two flag values differ, so the accept test can tell that each clone received the flags
    // of its own layer.
    conn->flags = 0x10000;
    proto->flags = 0x4;
    transport->state = PORT_STATE_LISTEN;
  }
  // Destroying the connection deletes the protocol and the transport too, so the three raw
  // pointers need no delete of their own. A copy of this struct would destroy the same stack
  // twice.
  ~Listener() { conn->Destroy(); }
};

// `PassAccept` is called on the listening transport with a newly accepted one. The layers above
// the listener are cloned and linked over the new transport, giving a second stack of the same
// shape, while the listener stays ready for the next connection.
TEST_F(ConnPortTest, AcceptClonesEveryLayer) {
  Listener l;
  TestTransport* accepted = new TestTransport(11);
  accepted->state = PORT_STATE_ACCEPTING;
  EXPECT_EQ(l.transport->PassAccept(accepted), CONN_SUCCESS);

  // The clones are not returned, so the test reaches them by walking up from the accepted
  // transport through `prev`.
  ConnPort* protoClone = accepted->prev;
  ASSERT_NE(protoClone, nullptr);
  ASSERT_NE(protoClone, l.proto);
  ConnPort* connClone = protoClone->prev;
  ASSERT_NE(connClone, nullptr);
  ASSERT_NE(connClone, l.conn);
  EXPECT_EQ(connClone->prev, nullptr);
  EXPECT_EQ(connClone->next, protoClone);
  EXPECT_EQ(protoClone->next, accepted);
  EXPECT_EQ(names_top_down(connClone), names_top_down(l.conn));
  EXPECT_EQ(connClone->flags, 0x10000u) << "configuration copied";
  EXPECT_EQ(protoClone->flags, 0x4u);
  EXPECT_EQ(static_cast<TestProtocol*>(protoClone)->owner, nullptr) << "a clone has no owner";
  EXPECT_EQ(l.transport->prev, l.proto) << "the listening stack is unchanged";
  // The new stack is separate from the listener's, so it is destroyed through its own top, which
  // also deletes `accepted`. The `Listener` destructor handles the other one.
  connClone->Destroy();
}

// A layer that cannot be cloned makes the whole accept fail. Clones already made must be deleted,
// and the new transport goes back to the caller unlinked. The failure switches are static and so
// shared by all objects of the class, which is why each row turns its switch off again at the end.
TEST_F(ConnPortTest, AcceptRefusedWhenACloneFails) {
  struct Row {
    const char* layer;
    bool* fail;
  } rows[] = {
      {"connection", &TestConnection::failClone},
      {"protocol", &TestProtocol::failClone},
  };
  for (const Row& row : rows) {
    Listener l;
    *row.fail = true;
    conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
    capture.clear();
    // The count is taken after the listener is built and before the new transport exists, so
    // `before + 1` means the transport alone. One forgotten clone would give `before + 2`.
    int before = ConnPort::GetLiveCount();
    TestTransport* accepted = new TestTransport(11);
    EXPECT_EQ(l.transport->PassAccept(accepted), CONN_ERR_ACCEPT) << row.layer;
    EXPECT_EQ(accepted->prev, nullptr) << row.layer;
    EXPECT_EQ(accepted->next, nullptr) << row.layer;
    EXPECT_EQ(ConnPort::GetLiveCount(), before + 1) << row.layer << ": only the new transport is left";
    EXPECT_TRUE(logged("Clone(port)= 1001\n")) << log();
    // After a refusal the caller still owns the transport. It has no neighbours, so a plain delete
    // is enough.
    delete accepted;
    *row.fail = false;
  }
}

// With no port above, there is nothing left to clone: the climb ends here with success, and the
// port passed in is left unlinked.
TEST_F(ConnPortTest, PassAcceptAtTheTopAnswersZero) {
  TestConnection conn;
  TestLayer other("x");
  EXPECT_EQ(conn.PassAccept(&other), CONN_SUCCESS);
  EXPECT_EQ(other.prev, nullptr);
}

// What happens to an exception depends on the transport's state, even though it is raised on the
// connection. A port that has already failed or closed swallows it and still answers success. A
// datagram port reports it and stays usable, since one failed packet does not end the socket. A
// stream reports it, moves to the error state and stops its events once.
TEST_F(ConnPortTest, RaiseException) {
  struct Row {
    const char* name;
    int state;
    bool datagram;
    bool delivered;
    int stateAfter;
    int stopEvents;
  } rows[] = {
      {"already failed", PORT_STATE_ERROR, false, false, PORT_STATE_ERROR, 0},
      {"closed", PORT_STATE_CLOSED, false, false, PORT_STATE_CLOSED, 0},
      {"datagram", PORT_STATE_CONNECTED, true, true, PORT_STATE_CONNECTED, 0},
      {"connected stream", PORT_STATE_CONNECTED, false, true, PORT_STATE_ERROR, 1},
      {"connecting stream", PORT_STATE_CONNECTING, false, true, PORT_STATE_ERROR, 1},
      {"accepting stream", PORT_STATE_ACCEPTING, false, true, PORT_STATE_ERROR, 1},
  };
  for (const Row& row : rows) {
    TestConnection* conn = new TestConnection();
    TestLayer* middle = new TestLayer("m");
    TestTransport* transport = new TestTransport(5);
    stack({conn, middle, transport});
    transport->state = row.state;
    if (row.datagram) transport->flags |= PORT_FLAG_DATAGRAM;
    // The address must outlive the checks below, because the event carries this same pointer on to
    // the receiver.
    CONN_ADDRESS peer = {};
    EXPECT_EQ(conn->raise_exception(CONN_ERR_SEND, 10054, &peer), CONN_SUCCESS) << row.name;
    EXPECT_EQ(transport->state, row.stateAfter) << row.name;
    EXPECT_EQ(transport->stopEvents, row.stopEvents) << row.name;
    if (row.delivered) {
      // This has to be an assertion that ends the test, since the next line reads element 0.
      ASSERT_EQ(conn->events.size(), 1u) << row.name;
      const port_test::Raised& e = conn->events[0];
      EXPECT_EQ(e.kind, PORT_EVENT_EXCEPTION);
      EXPECT_EQ(e.length, static_cast<int>(sizeof(PORT_ERROR_INFO)));
      EXPECT_EQ(e.error.status, CONN_ERR_SEND);
      EXPECT_EQ(e.error.os_error, 10054);
      EXPECT_EQ(e.error.address, &peer);
    } else {
      EXPECT_TRUE(conn->events.empty()) << row.name;
    }
    conn->Destroy();
  }
}

TEST_F(ConnPortTest, RaiseExceptionTrace) {
  TestTransport transport(5);
  transport.state = PORT_STATE_CONNECTED;
  EXPECT_EQ(transport.raise_exception(CONN_ERR_SEND, 10054, nullptr), CONN_SUCCESS);
  EXPECT_EQ(log(), "") << "not traced by default";

  // A second transport is needed because raising the exception moved the first one to the error
  // state, and a port in that state no longer reports exceptions.
  TestTransport traced(5);
  traced.state = PORT_STATE_CONNECTED;
  traced.flags = 0x100;  // a per-port trace bit
  // The trace bit is set both in the port's own flags and in the global mask. The line gives
  // status and system error as number and name: 1008 is shown as send and 10054 as econnreset.
  conn_set_trace_flags(CONN_TF_ERROR | 0x100);
  traced.raise_exception(CONN_ERR_SEND, 10054, nullptr);
  EXPECT_EQ(log(), "raise_exception(test 5,1008,send,10054,econnreset)\n");
}

// `Bind` sets both directions of a link, `next` on the upper port and `prev` on the lower one.
TEST_F(ConnPortTest, BindAndUnbind) {
  TestLayer a("a"), b("b"), c("c");
  a.Bind(&b);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(b.prev, &a);
  a.Bind(&c);  // the port below before is not touched
  EXPECT_EQ(a.next, &c);
  EXPECT_EQ(c.prev, &a);
  EXPECT_EQ(b.prev, &a);
  // Binding null is the way to detach: it clears `a.next` and also the lower port's `prev`, which
  // binding to another port does not do for the old neighbour.
  EXPECT_EQ(a.Bind(nullptr), CONN_SUCCESS);
  EXPECT_EQ(a.next, nullptr);
  EXPECT_EQ(c.prev, nullptr);
  EXPECT_EQ(a.Bind(nullptr), CONN_SUCCESS) << "nothing below";
}

TEST_F(ConnPortTest, ReplacePortInTheMiddle) {
  TestLayer top("top"), middle("middle"), bottom("bottom"), fresh("fresh");
  stack({&top, &middle, &bottom});
  EXPECT_EQ(ReplacePort(&middle, &fresh), CONN_SUCCESS);
  // The replaced port loses both links, so it can be destroyed or reused without touching its old
  // neighbours. `RemovePort` behaves differently and leaves them set.
  EXPECT_EQ(middle.prev, nullptr);
  EXPECT_EQ(middle.next, nullptr);
  EXPECT_EQ(fresh.prev, &top);
  EXPECT_EQ(fresh.next, &bottom);
  EXPECT_EQ(top.next, &fresh);
  EXPECT_EQ(bottom.prev, &fresh);
}

// Inserting rewrites four links: both of the new port's own, `next` of the port above and `prev`
// of the port below. Removing joins the two neighbours directly again.
TEST_F(ConnPortTest, InsertAndRemove) {
  TestLayer top("top"), bottom("bottom"), fresh("fresh");
  stack({&top, &bottom});
  EXPECT_EQ(InsertPortAfter(&top, &fresh), CONN_SUCCESS);
  EXPECT_EQ(names_top_down(&top), (std::vector<std::string>{"top", "fresh", "bottom"}));
  EXPECT_EQ(bottom.prev, &fresh);
  EXPECT_EQ(fresh.prev, &top);

  EXPECT_EQ(RemovePort(&fresh), CONN_SUCCESS);
  EXPECT_EQ(top.next, &bottom);
  EXPECT_EQ(bottom.prev, &top);
  EXPECT_EQ(fresh.prev, &top) << "the removed port keeps its links";
  EXPECT_EQ(fresh.next, &bottom);
}

// The stack has just two ports, so each lacks a neighbour. `InsertPortAfter` needs a port below
// the given one, and `RemovePort` needs one on both sides, so neither end of a stack can be
// removed.
TEST_F(ConnPortTest, LinkEditingRefusals) {
  TestLayer top("top"), lone("lone"), fresh("fresh");
  top.Bind(&lone);
  struct Row {
    std::function<int()> call;
    const char* named;  // null: refused without a message
  } rows[] = {
      {[&] { return ReplacePort(nullptr, &fresh); }, "port"},
      {[&] { return ReplacePort(&lone, nullptr); }, "newPort"},
      {[&] { return InsertPortAfter(nullptr, &fresh); }, "after"},
      {[&] { return InsertPortAfter(&top, nullptr); }, "newPort"},
      {[&] { return InsertPortAfter(&lone, &fresh); }, "next"},
      {[&] { return RemovePort(nullptr); }, "port"},
      {[&] { return RemovePort(&lone); }, nullptr},
      {[&] { return RemovePort(&top); }, nullptr},
  };
  for (const Row& row : rows) {
    capture.clear();
    EXPECT_EQ(row.call(), CONN_ERR_ARG);
    if (row.named)
      EXPECT_TRUE(glob(log(), std::string("error: ConnPort:* Invalid argument '") + row.named + "' == null\n")) << log();
    else
      EXPECT_EQ(log(), "");
  }
  // All eight calls ran against the same ports, so these checks would also reveal a refusal that
  // came after a link had already been changed.
  EXPECT_EQ(top.next, &lone) << "nothing changed";
  EXPECT_EQ(lone.prev, &top);
  EXPECT_EQ(fresh.prev, nullptr);
  EXPECT_EQ(fresh.next, nullptr);
}

TEST_F(ConnPortTest, PlainPortCannotBeCloned) {
  TestTransport transport;
  // The result starts as a valid pointer to show that a failed `Clone` sets it to null, leaving
  // the caller no stale port to use.
  ConnPort* result = &transport;
  EXPECT_EQ(transport.Clone(&result), CONN_ERR_INIT);
  EXPECT_EQ(result, nullptr);
}

}  // namespace
