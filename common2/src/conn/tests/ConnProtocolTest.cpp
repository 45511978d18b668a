/*
 * Tests the protocol layer between a connection and a transport. It answers two control commands
 * itself and lets others continue down, and it hands finished packets to its owner through a table
 * of functions installed with `SetConnectionLink`. That table is shared by all protocols, so
 * `TearDown` removes it before the next test. `FakeLink` stands at the connection's end and
 * records what arrives.
 */
#include "framing/ConnProtocol.h"

#include <stdlib.h>

#include "port_test_support.h"

namespace {

using conn_support::glob;
using port_test::stack;
using port_test::TestConnection;
using port_test::TestProtocol;
using port_test::TestTransport;

// A connection end of the protocol link that keeps what it is handed.
struct FakeLink {
  // The link table holds plain function pointers, so these functions have no object to write to
  // and keep their results in statics. The values survive from test to test, and a test must reset
  // the ones it counts.
  static ConnPort* above;
  static std::string packets;
  static int dispatches;
  static connection* record;
  static connection* get_record(ConnPort* port) {
    above = port;
    return record;
  }
  // The receiver owns the packet from here on: its bytes are copied and the buffer is freed.
  static int add_request(ConnPort* port, char* packet, int length, CONN_ADDRESS*, int) {
    above = port;
    packets.append(packet, static_cast<size_t>(length));
    free(packet);
    return CONN_SUCCESS;
  }
  static int dispatch(ConnPort* port, void*) {
    above = port;
    ++dispatches;
    return CONN_SUCCESS;
  }
};
ConnPort* FakeLink::above = nullptr;
std::string FakeLink::packets;
int FakeLink::dispatches = 0;
connection* FakeLink::record = nullptr;
const ConnProtocolLink kLink = {&FakeLink::get_record, &FakeLink::add_request, &FakeLink::dispatch, nullptr};

// Makes a heap copy without a terminating zero, so the length has to be passed separately: 4 for
// "lost", 8 for "lost too". It uses `malloc` because the receiver releases it with `free`.
char* packet(const char* text) {
  size_t n = strlen(text);
  char* p = static_cast<char*>(malloc(n));
  memcpy(p, text, n);
  return p;
}

class ConnProtocolTest : public port_test::PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    conn = new TestConnection();
    proto = new TestProtocol(conn);
    transport = new TestTransport(4);
    stack({conn, proto, transport});
  }
  // The stack is destroyed while the base fixture is still set up; the base teardown runs last.
  void TearDown() override {
    ConnProtocol::SetConnectionLink(nullptr);
    if (conn) conn->Destroy();
    PortTest::TearDown();
  }
  TestConnection* conn = nullptr;
  TestProtocol* proto = nullptr;
  TestTransport* transport = nullptr;
};

TEST_F(ConnProtocolTest, ConfigureControl) {
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  // This address points at nothing valid. It works because the pointer is passed along and
  // compared, and must not be followed.
  XKVList* params = reinterpret_cast<XKVList*>(0x1234);
  EXPECT_EQ(conn->Control(PROTOCOL_CONFIGURE, &params, 2), CONN_ERR_ARG);
  EXPECT_EQ(conn->Control(PROTOCOL_CONFIGURE, nullptr, sizeof(params)), CONN_ERR_ARG);
  EXPECT_EQ(proto->configured, 0) << "Configure is not called";
  EXPECT_EQ(log(), "_CHECK_IOCTL(XKVList*,arg,size)= 1014\n_CHECK_IOCTL(XKVList*,arg,size)= 1014\n");
  EXPECT_EQ(conn->Control(PROTOCOL_CONFIGURE, &params, sizeof(params)), CONN_SUCCESS);
  EXPECT_EQ(proto->configured, 1);
  EXPECT_EQ(proto->lastParams, params);
}

TEST_F(ConnProtocolTest, GetProtocolControl) {
  ConnProtocol* found = nullptr;
  EXPECT_EQ(conn->Control(PORT_GET_PROTOCOL, &found, sizeof(found)), CONN_SUCCESS);
  EXPECT_EQ(found, proto);
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  EXPECT_EQ(conn->Control(PORT_GET_PROTOCOL, &found, 2), CONN_ERR_ARG);
  EXPECT_EQ(log(), "_CHECK_IOCTL(ConnProtocol*,arg,size)= 1014\n");

  // Without a protocol the transport at the bottom answers null.
  TestConnection* plain = new TestConnection();
  stack({plain, new TestTransport(5)});
  // A non-null starting value proves that the null below was written by the call.
  found = proto;
  EXPECT_EQ(plain->Control(PORT_GET_PROTOCOL, &found, sizeof(found)), CONN_SUCCESS);
  EXPECT_EQ(found, nullptr);
  plain->Destroy();
}

TEST_F(ConnProtocolTest, OtherControlsGoDown) {
  transport->state = PORT_STATE_CONNECTED;
  int state = 0;
  EXPECT_EQ(conn->Control(PORT_GET_STATE, &state, 4), CONN_SUCCESS);
  EXPECT_EQ(state, PORT_STATE_CONNECTED);
  EXPECT_EQ(proto->Detach(), CONN_SUCCESS);
  EXPECT_EQ(proto->Attach(), CONN_SUCCESS);
  EXPECT_EQ(proto->GetPrev(), conn);
}

TEST_F(ConnProtocolTest, NoLinkToTheConnection) {
  // This protocol has no owner, while the link table is installed, so the errors below come from
  // the missing owner.
  TestProtocol* loose = new TestProtocol(nullptr);
  ConnProtocol::SetConnectionLink(&kLink);
  EXPECT_EQ(loose->AddRequest(packet("lost"), 4, nullptr, 0), CONN_ERR_INTERNAL);  // ASan: freed
  EXPECT_TRUE(glob(log(), "error: ConnProtocol:* Protocol: AddRequest - no link to connection\n")) << log();
  capture.clear();
  EXPECT_EQ(loose->DispatchRequests(nullptr), CONN_ERR_INTERNAL);
  EXPECT_TRUE(glob(log(), "error: ConnProtocol:* Protocol: DispatchRequests - no link to connection\n")) << log();
  EXPECT_EQ(loose->GetConnectionRecord(), nullptr);
  EXPECT_EQ(instance.errors(), 2);
  loose->Destroy();

  ConnProtocol::SetConnectionLink(nullptr);  // a program without the connection class
  // Here the opposite half is missing: `proto` has an owner but no table is installed. The packet
  // must be freed in this case too.
  EXPECT_EQ(proto->AddRequest(packet("lost too"), 8, nullptr, 0), CONN_ERR_INTERNAL);
}

TEST_F(ConnProtocolTest, PacketsReachTheConnection) {
  ConnProtocol::SetConnectionLink(&kLink);
  FakeLink::packets.clear();
  FakeLink::dispatches = 0;
  FakeLink::record = reinterpret_cast<connection*>(0x40);
  EXPECT_EQ(proto->AddRequest(packet("one"), 3, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(proto->AddRequest(packet("two"), 3, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(proto->DispatchRequests(nullptr), CONN_SUCCESS);
  EXPECT_EQ(FakeLink::packets, "onetwo");
  EXPECT_EQ(FakeLink::dispatches, 1);
  // The link functions are given the protocol's owner, not the protocol itself.
  EXPECT_EQ(FakeLink::above, conn);
  EXPECT_EQ(proto->GetConnectionRecord(), FakeLink::record);
}

TEST_F(ConnProtocolTest, CloneHasNoOwner) {
  EXPECT_EQ(proto->owner, conn);
  proto->flags = 0x8000;
  ConnPort* copy = nullptr;
  ASSERT_EQ(proto->Clone(&copy), CONN_SUCCESS);
  // The flags are copied but the owner is not, since a clone will serve a different connection
  // that has yet to be attached.
  EXPECT_EQ(static_cast<ConnProtocol*>(copy)->owner, nullptr);
  EXPECT_EQ(copy->flags, 0x8000u);
  EXPECT_EQ(copy->prev, nullptr);
  EXPECT_EQ(copy->next, nullptr);
  // The clone belongs to no stack, so it has to be destroyed on its own.
  copy->Destroy();
}

}  // namespace
