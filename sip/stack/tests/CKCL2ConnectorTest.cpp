/*
 * Drives a connector through connect, receive, write and close, with a protocol object supplied by
 * an overridden CreateProtocol in place of real network traffic. Connect checks host and port
 * first, then obtains the protocol, and incoming data comes back through OnData. The tests read
 * the outcome from the recorded calls and from the exact trace text, which is why the fixture
 * raises the trace level. One group covers a borrowed listening socket, which the connector may
 * use but must not close.
 */
#include "cl2/CKCL2Connector.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cl2/CKCL2ConnProtoUDP.h"
#include "cl2_fake_protocol.h"
#include "common2/src/conn/ports/conn_queue.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"
#include "common2/src/base/xkvlist.h"

namespace {

class FakeConnector : public CKCL2Connector {
 public:
  explicit FakeConnector(int kind, int socket = 41) : CKCL2Connector(kind), fakeSocket(socket) {}
  // Keeps a second pointer to the new object so that a test can inspect it. It is null until
  // Connect has asked for a protocol, so tests read it only after a successful Connect.
  CKCL2ConnProtocol* CreateProtocol(int kind) override {
    fake = new cl2_test::FakeProtocol(fakeSocket, kind == 1);
    return fake;
  }
  int OnData(const char* data, int size, const char* host, int port) override {
    received += std::string(data, static_cast<size_t>(size)) + " from " + host + ":" + std::to_string(port) + ";";
    return 0;
  }
  cl2_test::FakeProtocol* fake = nullptr;
  int fakeSocket;
  std::string received;
};

// The real UDP object, with closes and the request callback of the connect noted.
class NotingUDP : public CKCL2ConnProtoUDP {
 public:
  // Does not pass the call on to the base class, since the test's socket 55 is just a number and
  // not a descriptor it opened.
  int Close(int socket) override {
    closes.push_back(socket);
    return 0;
  }
  int OnConnected(int socket, cl2_request_cb requestCb) override {
    connectedWithCallback = requestCb != nullptr;
    return CKCL2ConnProtoUDP::OnConnected(socket, requestCb);
  }
  // Static because the connector creates the object itself and the closes are also checked after
  // the connector has been destroyed.
  static std::vector<int> closes;
  static bool connectedWithCallback;
};
std::vector<int> NotingUDP::closes;
// Starts as true, so the later check for false also proves that OnConnected ran.
bool NotingUDP::connectedWithCallback = true;

class BorrowingConnector : public CKCL2Connector {
 public:
  BorrowingConnector() : CKCL2Connector(1) {}
  CKCL2ConnProtocol* CreateProtocol(int) override { return new NotingUDP(); }
};

// The sink is a member, so it exists before the constructor body turns tracing on and is still
// there when the destructor body turns it off.
class CL2ConnectorTest : public ::testing::Test {
 protected:
  CL2ConnectorTest() { ksip_set_trace_level(1, 3); }
  ~CL2ConnectorTest() override { ksip_set_trace_level(0, 0); }
  KsipTestSink sink;
};

TEST_F(CL2ConnectorTest, WrongHostOrPortMakesNoProtocol) {
  struct {
    const char* host;
    int port;
  } cases[] = {{"", 5060}, {"192.0.2.1", 0}, {"192.0.2.1", -5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    sink.ClearText();
    CKCL2Connector connector(0);
    connector.SetHost(c.host);
    connector.SetPort(c.port);
    // Each row spoils one thing: an empty host, a zero port or a negative port. GetProtocol
    // staying null shows that the check comes before any protocol is made.
    EXPECT_EQ(connector.Connect(), -1);
    EXPECT_EQ(sink.Text(), "CKCL2Connector: Wrong host and port\n");
    EXPECT_EQ(connector.GetProtocol(), nullptr);
    EXPECT_FALSE(connector.IsConnected());
  }
}

TEST_F(CL2ConnectorTest, DatagramConnectorIsConnectedAtOnceAndOnlyOnce) {
  FakeConnector connector(1);
  connector.SetHost("192.0.2.1");
  connector.SetPort(5060);
  connector.SetLocalAddress("127.0.0.1");
  ASSERT_EQ(connector.Connect(), 0);
  EXPECT_TRUE(connector.IsConnected());
  EXPECT_EQ(connector.GetSocket(), 41);
  EXPECT_EQ(connector.fake->m_localAddress, CKSString("127.0.0.1")) << "the bind address goes to the protocol";
  // The peer address is the one reported by the fake protocol, not the host text set above; the
  // trace line shows both.
  EXPECT_EQ(connector.GetPeerAddress(), CKSString("192.0.2.9"));
  EXPECT_NE(sink.Text().find("CKCL2Connector[41]: Connection with 192.0.2.1(192.0.2.9) established\n"),
            std::string::npos);
  sink.ClearText();
  EXPECT_EQ(connector.Connect(), -1);
  EXPECT_EQ(sink.Text(), "CKCL2Connector: Already connected\n");

  // 70000 does not fit in 16 bits: 70000 - 65536 = 4464, the port that OnData sees.
  connector.fake->Receive(41, "hello", "192.0.2.9", 70000);
  EXPECT_EQ(connector.received, "hello from 192.0.2.9:4464;") << "the port reaches OnData as 16 bits";
  EXPECT_EQ(connector.Write("abc", 3), 0);
  EXPECT_EQ(connector.fake->calls.back(), "write 41 abc to 192.0.2.9:5060");

  EXPECT_EQ(connector.Close(), 0);
  EXPECT_EQ(connector.GetSocket(), -1);
  EXPECT_FALSE(connector.IsConnected());
  EXPECT_EQ(connector.Write("abc", 3), -1);
  EXPECT_NE(sink.Text().find("CKCL2Connector[-1]: Connection closed \n"), std::string::npos);
}

TEST_F(CL2ConnectorTest, FailedConnectLeavesNoSocket) {
  // The fake returns -3 as its connect result. The connector reports that code in the trace but
  // returns a plain -1 to its caller.
  FakeConnector connector(0, -3);
  connector.SetHost("192.0.2.1");
  connector.SetPort(5060);
  EXPECT_EQ(connector.Connect(), -1);
  EXPECT_EQ(sink.Text(), "CKCL2Connector: connect to 192.0.2.1:5060 failed, error code -3\n");
  EXPECT_EQ(connector.GetSocket(), -1);
  EXPECT_FALSE(connector.IsConnected());
}

// Uses the connector's own CreateProtocol, which has nothing for kind 7, so Connect must cope with
// a missing protocol object.
TEST_F(CL2ConnectorTest, UnknownKindHasNoProtocol) {
  CKCL2Connector connector(7);
  connector.SetHost("192.0.2.1");
  connector.SetPort(5060);
  EXPECT_EQ(connector.Connect(), -1);
  EXPECT_EQ(sink.Text(), "CKCL2Connector: protocol implementation missing\n");
}

TEST_F(CL2ConnectorTest, BorrowedListeningSocketIsNeverClosed) {
  NotingUDP::closes.clear();
  {
    BorrowingConnector connector;
    XKVList* params = xkvlist_new();
    xkvlist_add_int(params, "reuse-udp-listening-socket", 55);
    connector.SetParams(params);
    // The list is released before Connect runs, yet Connect still finds the entry, so the
    // connector must not depend on the caller keeping its list.
    xkvlist_free(params);
    connector.SetHost("127.0.0.1");
    connector.SetPort(5070);
    ASSERT_EQ(connector.Connect(), 0);
    EXPECT_EQ(connector.GetSocket(), 55) << "the listening socket is the connection's";
    EXPECT_FALSE(NotingUDP::connectedWithCallback) << "no request callback on the listening socket";
    EXPECT_EQ(connector.GetPeerAddress(), CKSString("127.0.0.1"));
    EXPECT_EQ(connector.Close(), 0);
    EXPECT_TRUE(NotingUDP::closes.empty());
    // Only the host is set again; the port and the params carry over from the first connect.
    // Leaving this second connection open makes the end of the scope exercise the destructor.
    connector.SetHost("127.0.0.1");
    ASSERT_EQ(connector.Connect(), 0);
  }
  EXPECT_TRUE(NotingUDP::closes.empty()) << "nor by the destructor";
}

TEST_F(CL2ConnectorTest, CloseWhenNotConnectedFreesTheQueue) {
  CKCL2Connector connector(0);
  // Buffers are queued although Connect was never called. Close reports -1 but must still free
  // them, or they would leak.
  for (int i = 0; i < 3; ++i) conn_queue_put(connector.GetQueue(), const_cast<char*>("xyz"), 3, 9, 1);
  EXPECT_EQ(connector.Close(), -1);
  EXPECT_TRUE(conn_queue_is_empty(connector.GetQueue()));
  EXPECT_EQ(sink.Text().find("Connection closed"), std::string::npos) << "no OnDisconnect";
}

TEST_F(CL2ConnectorTest, LocalAddressIsResolvedOrAny) {
  struct {
    const char* text;
    const char* bind;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"no-such-host.invalid", "0.0.0.0"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CKCL2Connector connector(0);
    connector.SetLocalAddress(c.text);
    EXPECT_EQ(connector.GetBindAddress(), CKSString(c.bind));
  }
}

}  // namespace
