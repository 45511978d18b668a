/*
 * Tests the functions that build a connection's stack of ports: making a protocol by id, binding a
 * protocol, secure channel, proxy or transport below a given port, and inserting a secure channel
 * into a finished stack. Makers registered per port class produce simple test layers, and some
 * note their arguments in globals that the fixture resets before each test. Transports come from
 * the queue's factory instead. The tests compare the order of the layers, the links between them,
 * and what remains after a failed call.
 */
#include "ports/PortFactory.h"

#include "framing/ConnProtocol.h"
#include "port_test_support.h"

namespace {

using conn_support::glob;
using port_test::destroyed;
using port_test::names_top_down;
using port_test::TestConnection;
using port_test::TestFactory;
using port_test::TestLayer;
using port_test::TestProtocol;
using port_test::TestQueue;

// Makers of the test layer classes.
ConnPort* g_last_owner = nullptr;
// Holds the argument given to the latest maker that records it; not every maker does, so a value
// can stay from an earlier call.
const void* g_last_argument = nullptr;
// Any value but CONN_SUCCESS makes the simple and secure channel makers fail before they create a
// layer; the other makers ignore it.
int g_maker_answer = CONN_SUCCESS;

// The owner and argument are noted before the failure check, so they are recorded even when the
// maker answers an error and leaves result untouched.
int make_simple(ConnPort* owner, const void* argument, ConnPort** result) {
  g_last_owner = owner;
  g_last_argument = argument;
  if (g_maker_answer != CONN_SUCCESS) return g_maker_answer;
  *result = new TestProtocol(owner, "simple");
  return CONN_SUCCESS;
}
int make_addp(ConnPort* owner, const void*, ConnPort** result) {
  *result = new TestProtocol(owner, "addp");
  return CONN_SUCCESS;
}
// Records only the argument, which lets a test see that the caller's protocol table arrives as the
// same pointer.
int make_ext(ConnPort* owner, const void* argument, ConnPort** result) {
  g_last_argument = argument;
  *result = new TestProtocol(owner, "ext");
  return CONN_SUCCESS;
}
int make_setup(ConnPort* owner, const void*, ConnPort** result) {
  *result = new TestProtocol(owner, "setup");
  return CONN_SUCCESS;
}
// Answers success with a layer that is not a ConnProtocol, to test that protocol creation checks
// the type of what a maker returns.
int make_not_a_protocol(ConnPort*, const void*, ConnPort** result) {
  *result = new TestLayer("layer");
  return CONN_SUCCESS;
}
int make_channel(ConnPort* owner, const void*, ConnPort** result) {
  g_last_owner = owner;
  if (g_maker_answer != CONN_SUCCESS) return g_maker_answer;
  *result = new TestLayer("schannel");
  return CONN_SUCCESS;
}
int make_proxy(ConnPort* owner, const void* argument, ConnPort** result) {
  g_last_owner = owner;
  g_last_argument = argument;
  *result = new TestLayer("SockProxy");
  return CONN_SUCCESS;
}

ConnPort* g_recorded_connection = nullptr;
ConnProtocol* g_recorded_protocol = nullptr;
// Receives the connection and its protocol when a protocol is attached, so that tests can compare
// both pointers.
void record_protocol(ConnPort* connection, ConnProtocol* protocol) {
  g_recorded_connection = connection;
  g_recorded_protocol = protocol;
}
// Only the last slot is filled; the tests need no more than the recording of the protocol.
const ConnProtocolLink kLink = {nullptr, nullptr, nullptr, &record_protocol};

class PortFactoryTest : public port_test::PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    conn = new TestConnection();
    queue = new TestQueue();
    // The globals keep their values between tests, so each test starts from cleared records and
    // makers that succeed.
    g_last_owner = nullptr;
    g_last_argument = nullptr;
    g_maker_answer = CONN_SUCCESS;
    g_recorded_connection = nullptr;
    g_recorded_protocol = nullptr;
    RegisterPortClass(PORT_CLASS_SIMPLE_PROTOCOL, &make_simple);
    RegisterPortClass(PORT_CLASS_ADDP_PROTOCOL, &make_addp);
    RegisterPortClass(PORT_CLASS_EXTERNAL_PROTOCOL, &make_ext);
    RegisterPortClass(PORT_CLASS_SETUP_PROTOCOL, &make_setup);
    RegisterPortClass(PORT_CLASS_SECURE_CHANNEL, &make_channel);
    RegisterPortClass(PORT_CLASS_SOCKS_PROXY, &make_proxy);
    ConnProtocol::SetConnectionLink(&kLink);
    queue->Init(nullptr);
  }
  void TearDown() override {
    // The table of makers is shared by the whole process. Setting each slot to null keeps these
    // makers from serving later tests.
    for (int c = 0; c < PORT_CLASS_COUNT; ++c) RegisterPortClass(c, nullptr);
    ConnProtocol::SetConnectionLink(nullptr);
    // The connection goes before the queue because a transport made for its stack still points at
    // that queue.
    conn->Destroy();
    queue->Destroy();
    PortTest::TearDown();
  }
  TestConnection* conn = nullptr;
  TestQueue* queue = nullptr;
};

TEST_F(PortFactoryTest, CreateProtoById) {
  protocol table = {};
  // Ids 0 and 3 lead to the same maker. Id 6 needs the caller's table: with it the answer is 0,
  // without it 1014 and a logged error. Id 5 has its own code, 1002, and the remaining ids answer
  // 1014 silently.
  struct Row {
    int id;
    bool ext;
    int answer;
    const char* name;     // of the protocol made
    const char* message;  // the error message, null when none
  } rows[] = {
      {0, false, 0, "simple", nullptr},
      {3, false, 0, "simple", nullptr},
      {4, false, 0, "addp", nullptr},
      {6, true, 0, "ext", nullptr},
      {9, false, 0, "setup", nullptr},
      {5, false, 1002, nullptr, nullptr},
      {6, false, 1014, nullptr, "Invalid argument 'ext' == null\n"},
      {1, false, 1014, nullptr, nullptr},
      {2, false, 1014, nullptr, nullptr},
      {7, false, 1014, nullptr, nullptr},
      {-1, false, 1014, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    capture.clear();
    int before = ConnPort::GetLiveCount();
    // Starting from a non-null dummy pointer proves that a failing call sets the result to null
    // itself. The dummy must not be dereferenced.
    ConnProtocol* proto = reinterpret_cast<ConnProtocol*>(1);
    EXPECT_EQ(CreateProtoById(conn, row.id, &proto, row.ext ? &table : nullptr), row.answer) << row.id;
    if (row.name) {
      ASSERT_NE(proto, nullptr) << row.id;
      EXPECT_STREQ(proto->GetName(), row.name);
      EXPECT_EQ(proto->owner, conn) << "the connection is the owner";
      EXPECT_EQ(proto->prev, nullptr) << "created, not bound";
      // The protocol was created but not bound into a stack, so the test has to destroy it itself.
      proto->Destroy();
    } else {
      EXPECT_EQ(proto, nullptr) << row.id;
      EXPECT_EQ(ConnPort::GetLiveCount(), before) << row.id << ": nothing created";
    }
    if (row.message)
      EXPECT_TRUE(glob(log(), std::string("error: PortFactory:* ") + row.message)) << log();
    else
      EXPECT_EQ(log(), "") << row.id;
  }
  // The setup maker also ran after the external one, but it records no argument, so the table's
  // address is still there.
  EXPECT_EQ(g_last_argument, &table) << "the external protocol gets the caller's table";
  EXPECT_EQ(CreateProtoById(conn, 3, nullptr, nullptr), CONN_ERR_ARG);
  EXPECT_TRUE(glob(log(), "error: PortFactory:* Invalid argument 'result' == null\n")) << log();
}

TEST_F(PortFactoryTest, MissingClassesAnswerInternal) {
  // With each slot emptied, every function that depends on a maker must answer an internal error
  // and bind nothing below the connection.
  for (int c = 0; c < PORT_CLASS_COUNT; ++c) RegisterPortClass(c, nullptr);
  ConnProtocol* proto = nullptr;
  ConnPort* port = nullptr;
  CONN_PROXY_CONFIG proxy = {};
  EXPECT_EQ(CreateProtoById(conn, 3, &proto, nullptr), CONN_ERR_INTERNAL);
  EXPECT_EQ(AttachProtocol(conn, 4, &proto, nullptr), CONN_ERR_INTERNAL);
  EXPECT_EQ(AttachSecureChannel(conn, &port), CONN_ERR_INTERNAL);
  EXPECT_EQ(AttachProxy(conn, &proxy, &port), CONN_ERR_INTERNAL);
  EXPECT_EQ(UpgradeSecurity(conn, &port), CONN_ERR_INTERNAL);
  EXPECT_EQ(conn->next, nullptr);
  // Valid classes run from 0 to PORT_CLASS_COUNT - 1, so the values just outside at both ends are
  // refused.
  EXPECT_EQ(RegisterPortClass(PORT_CLASS_COUNT, &make_simple), CONN_ERR_ARG);
  EXPECT_EQ(RegisterPortClass(-1, &make_simple), CONN_ERR_ARG);

  RegisterPortClass(PORT_CLASS_SIMPLE_PROTOCOL, &make_not_a_protocol);
  // The maker reports success, yet the wrong kind of layer must turn into an internal error and a
  // null result.
  EXPECT_EQ(CreateProtoById(conn, 3, &proto, nullptr), CONN_ERR_INTERNAL);
  EXPECT_EQ(proto, nullptr);
}

// "simple" with TLS and SOCKS over "tcp", the way the instance assembles it.
TEST_F(PortFactoryTest, FullStackTopToBottom) {
  ConnProtocol* proto = nullptr;
  ConnPort* channel = nullptr;
  ConnPort* proxy = nullptr;
  ConnPort* transport = nullptr;
  CONN_PROXY_CONFIG config = {};
  config.enabled = 1;
  // Each attach binds the new port directly below the one passed in, so the calls must run from
  // top to bottom, each taking the result of the one before.
  ASSERT_EQ(AttachProtocol(conn, 3, &proto, nullptr), CONN_SUCCESS);
  EXPECT_EQ(g_recorded_connection, conn);
  EXPECT_EQ(g_recorded_protocol, proto) << "recorded as the connection's protocol";
  ASSERT_EQ(AttachSecureChannel(proto, &channel), CONN_SUCCESS);
  EXPECT_EQ(g_last_owner, proto);
  ASSERT_EQ(AttachProxy(channel, &config, &proxy), CONN_SUCCESS);
  EXPECT_EQ(g_last_argument, &config);
  ASSERT_EQ(AttachTransport(proxy, "tcp", queue, &transport), CONN_SUCCESS);
  EXPECT_EQ(names_top_down(conn), (std::vector<std::string>{"conn", "simple", "schannel", "SockProxy", "test"}));
  // Walks down the next links and checks that each prev link leads back to the port above.
  for (ConnPort* p = conn; p->next; p = p->next) EXPECT_EQ(p->next->prev, p);
  EXPECT_EQ(static_cast<port_test::TestTransport*>(transport)->queue, queue) << "made by the queue's factory";
}

TEST_F(PortFactoryTest, OutArgumentsMayBeNull) {
  // Without an out argument the new port can still be reached through conn->next, which the
  // following call uses as the place for the transport.
  ASSERT_EQ(AttachProtocol(conn, 4, nullptr, nullptr), CONN_SUCCESS);
  ASSERT_EQ(AttachTransport(conn->next, "tcp", queue, nullptr), CONN_SUCCESS);
  EXPECT_EQ(names_top_down(conn), (std::vector<std::string>{"conn", "addp", "test"}));
}

TEST_F(PortFactoryTest, AttachFailuresBindNothing) {
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  ConnProtocol* proto = reinterpret_cast<ConnProtocol*>(1);
  g_maker_answer = CONN_ERR_NOMEM;
  EXPECT_EQ(AttachProtocol(conn, 3, &proto, nullptr), CONN_ERR_NOMEM);
  EXPECT_EQ(proto, nullptr);
  // The line names the failed call and its code, 1001 for CONN_ERR_NOMEM. Nothing else may be
  // logged, since the comparison is exact.
  EXPECT_EQ(log(), "CreateProtoById(conn,protoid,&proto,ext)= 1001\n");
  ConnPort* channel = reinterpret_cast<ConnPort*>(1);
  EXPECT_EQ(AttachSecureChannel(conn, &channel), CONN_ERR_NOMEM);
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(conn->next, nullptr);
  // The maker setting is put back, as the rows below fail through the transport factory instead.
  g_maker_answer = CONN_SUCCESS;

  // The three rows fail at different points: no factory has the name, the factory answers an
  // error, or it answers success but hands over no port. The last one must become error 1014, as
  // there is nothing to bind.
  struct Row {
    const char* name;
    const char* transport;
    int factoryAnswer;
    bool noPort;
    int answer;
    const char* log;
  } rows[] = {
      {"unknown transport", "sctp", 0, false, 1000, "queue.CreatePort(args,args,port)= 1000\n"},
      {"factory fails", "tcp", 1010, false, 1010, "queue.CreatePort(args,args,port)= 1010\n"},
      {"factory makes nothing", "tcp", 0, true, 1014, "error: PortFactory:* Invalid argument 'port' == null\n"},
  };
  TestFactory* tcp = nullptr;
  queue->factories.Find("tcp", reinterpret_cast<PortFactory**>(&tcp));
  ASSERT_NE(tcp, nullptr);
  for (const Row& row : rows) {
    capture.clear();
    // Both settings are written for each row, so the failure chosen for one row does not carry
    // over to the next.
    tcp->answer = row.factoryAnswer;
    tcp->noPort = row.noPort;
    ConnPort* transport = reinterpret_cast<ConnPort*>(1);
    EXPECT_EQ(AttachTransport(conn, row.transport, queue, &transport), row.answer) << row.name;
    EXPECT_EQ(transport, nullptr) << row.name;
    // The same connection serves all rows, so a port left bound by one of them would also disturb
    // those after it.
    EXPECT_EQ(conn->next, nullptr) << row.name;
    EXPECT_TRUE(glob(log(), row.log)) << row.name << ": " << log();
  }
  capture.clear();
  EXPECT_EQ(AttachTransport(nullptr, "tcp", queue, nullptr), CONN_ERR_ARG);
  EXPECT_TRUE(glob(log(), "error: PortFactory:* Invalid argument 'prev' == null\n")) << log();
  EXPECT_EQ(AttachTransport(conn, "tcp", nullptr, nullptr), CONN_ERR_ARG);
  EXPECT_EQ(AttachProtocol(nullptr, 3, nullptr, nullptr), CONN_ERR_ARG);
}

TEST_F(PortFactoryTest, UpgradeSecurityInsertsBelowThePort) {
  ASSERT_EQ(AttachProtocol(conn, 3, nullptr, nullptr), CONN_SUCCESS);
  ASSERT_EQ(AttachTransport(conn->next, "tcp", queue, nullptr), CONN_SUCCESS);
  ConnPort* channel = nullptr;
  // The stack conn, simple, test becomes conn, simple, schannel, test: the channel goes between
  // the given port and the transport already below it.
  ASSERT_EQ(UpgradeSecurity(conn->next, &channel), CONN_SUCCESS);
  EXPECT_EQ(names_top_down(conn), (std::vector<std::string>{"conn", "simple", "schannel", "test"}));
  // An insertion has to mend links on both sides, the new port's link upwards and the transport's
  // link back to the new port.
  EXPECT_EQ(channel->prev, conn->next);
  EXPECT_EQ(channel->next->prev, channel);

  // Nothing below the port: the insertion fails and the channel goes.
  TestConnection lone;
  // Counted after lone exists, so an unchanged number means that the channel made during the call
  // is gone again.
  int before = ConnPort::GetLiveCount();
  // Clearing the list leaves only what the failed upgrade destroys, which must be the one channel
  // it had created.
  destroyed().clear();
  ConnPort* none = reinterpret_cast<ConnPort*>(1);
  EXPECT_EQ(UpgradeSecurity(&lone, &none), CONN_ERR_ARG);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ConnPort::GetLiveCount(), before);
  EXPECT_EQ(destroyed(), std::vector<std::string>{"schannel"});
  EXPECT_EQ(lone.next, nullptr);
}

}  // namespace
