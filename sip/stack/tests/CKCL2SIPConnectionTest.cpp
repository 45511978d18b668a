/*
 * Runs listeners, connectors and the transport manager over real loopback sockets, against sipp,
 * socat, openssl and tshark as outside peers. Nothing moves by itself: the stack works only while
 * a test pumps it, so results are awaited with Pump and a condition, often with a time limit in
 * milliseconds. Incoming messages end up in the stack's handler, which records them and can
 * answer, while the factory tracks the transports it made. Transports can vanish during a pump, so
 * tests keep the id and look it up again. The type of service is process-wide and must be reset
 * after use.
 */
#include "cl2/CKCL2SIPConnection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "cl2/CKCL2ConnProtoUDP.h"
#include "cl2/CKCL2SIPListener.h"
#include "cl2/cl2_callbacks.h"
#include "cl2_net_support.h"
#include "common2/src/conn/api/conn_connection.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"
#include "common2/src/base/xkvlist.h"

namespace {

using cl2_test::NetStack;

// Reads the option back from the kernel, so it shows what the socket really has rather than what
// the library believes. -1 means the option could not be read.
int ip_tos_of(int socket) {
  int value = -1;
  socklen_t length = sizeof(value);
  if (getsockopt(socket, IPPROTO_IP, IP_TOS, &value, &length) != 0) return -1;
  return value;
}

// Sends one datagram from a plain socket; answers the socket (the caller closes it).
int send_datagram(int port, const std::string& bytes) {
  // The socket is not bound, so the kernel picks the source port at the first sendto.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = fd_test::loopback(port);
  sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  return s;
}

// The sink is declared before the stack and therefore outlives it, and tracing is already off when
// the stack is torn down.
class CL2NetTest : public ::testing::Test {
 protected:
  CL2NetTest() { ksip_set_trace_level(1, 1); }
  ~CL2NetTest() override { ksip_set_trace_level(0, 0); }
  KsipTestSink sink;
  NetStack stack;
};

TEST_F(CL2NetTest, ListenersOnPortZeroKnowTheirPort) {
  // Kind 1 is UDP and kind 0 is TCP. Port 0 lets the system choose, so GetPort must return the
  // chosen port after Open and not the 0 passed in.
  for (int kind : {1, 0}) {
    SCOPED_TRACE(kind);
    sink.ClearText();
    CKCL2SIPListener l(&stack.manager, "127.0.0.1", 0, kind, 0);
    l.SetAddress("127.0.0.1");
    int s = l.Open();
    ASSERT_GT(s, 0);
    ASSERT_GT(l.GetPort(), 0);
    EXPECT_TRUE(fd_test::wait_listening(l.GetPort(), 5000, kind == 1));
    char line[128];
    snprintf(line, sizeof(line), "CKCL2Listener[%d]: Port %d opened for listening, protocol %s\n", s, l.GetPort(),
             kind == 1 ? "UDP" : "TCP");
    EXPECT_NE(sink.Text().find(line), std::string::npos) << sink.Text();
    EXPECT_EQ(l.Close(), 0);
  }
}

// A UDP object that opens a real socket but leaves it open when asked to close it,
// so that the socket outlives its connector.
class KeepingUDP : public CKCL2ConnProtoUDP {
 public:
  // Reports success without closing, which leaves the test responsible for the conn_close on the
  // descriptor.
  int Close(int) override { return 0; }
};
class KeepingConnector : public CKCL2Connector {
 public:
  KeepingConnector() : CKCL2Connector(1) {}
  CKCL2ConnProtocol* CreateProtocol(int) override { return new KeepingUDP(); }
};

// The connection record points at a queue inside the connector. Once the connector is gone, a late
// callback for the socket must find no queue instead of following a pointer to freed memory.
TEST_F(CL2NetTest, CallbackForADestroyedConnectorReachesNothing) {
  int socket = -1;
  {
    KeepingConnector c;
    c.SetHost("127.0.0.1");
    c.SetPort(fd_test::free_port(SOCK_DGRAM));
    ASSERT_EQ(c.Connect(), 0);
    socket = c.GetSocket();
    ASSERT_GE(socket, 0);
    connection* record = conn_get_connection(socket);
    ASSERT_NE(record, nullptr);
    // Proves that the record did point at this connector's queue, so the missing queue after the
    // scope is a result of the destruction.
    EXPECT_EQ(record->queue, c.GetQueue());
  }
  sink.ClearText();
  EXPECT_EQ(CL2_CONNECTOR_ConnInputHandler(socket), 0);
  EXPECT_EQ(CL2_CONNECTOR_ConnExceptionHandler(socket), 0);
  char expected[160];
  snprintf(expected, sizeof(expected),
           "CL2_CONNECTOR_ConnInputHandler: unable to get queue for socket %d\n"
           "CL2_CONNECTOR_ConnExceptionHandler: unable to get queue for socket %d\n",
           socket, socket);
  EXPECT_EQ(sink.Text(), expected);
  conn_close(socket);
  // Gives the library time to finish the close; after that the output handler finds no connection
  // at all, a different message from the missing queue above.
  stack.PumpFor(50);
  sink.ClearText();
  EXPECT_EQ(CL2_CONNECTOR_ConnOutputHandler(socket), 0);
  snprintf(expected, sizeof(expected), "CL2_CONNECTOR_ConnOutputHandler: unable to find connection for socket %d\n",
           socket);
  EXPECT_EQ(sink.Text(), expected);
  EXPECT_EQ(CL2_LISTENER_ConnRequestHandler(socket, nullptr), 0) << "a null queue reaches nothing";
}

TEST_F(CL2NetTest, UdpAgainstSipp) {
  CKCL2SIPListener l(&stack.manager, "127.0.0.1", 0, 1, 0);
  l.SetAddress("127.0.0.1");
  ASSERT_GT(l.Open(), 0);
  int sippPort = fd_test::free_port(SOCK_DGRAM);
  // sipp makes 50 calls and exits with 0 only if they succeed. The limits are nested, 20 seconds
  // in sipp, 40 in the shell and 45 for the pump, so an inner one ends a stuck run first.
  sp_test::PeerProcess sipp(sp_test::shell("timeout 40 sipp -sf '" + std::string(TEST_SOURCE_DIR) +
                                           "/options.xml' 127.0.0.1:" + std::to_string(l.GetPort()) +
                                           " -t u1 -i 127.0.0.1 -p " + std::to_string(sippPort) +
                                           " -m 50 -timeout 20 -nostdin >/dev/null 2>&1"));
  ASSERT_TRUE(stack.Pump([&] { return sipp.Ended(); }, 45000)) << "sipp did not end";
  EXPECT_EQ(sipp.Status(), 0);
  // At least 50 and not exactly 50, because SIP over UDP may retransmit a request.
  ASSERT_GE(stack.handler.got.size(), 50u);
  for (const auto& g : stack.handler.got) {
    EXPECT_EQ(g.method, "OPTIONS");
    EXPECT_EQ(g.source, "127.0.0.1");
    EXPECT_EQ(g.localPort, l.GetPort());
    EXPECT_EQ(g.type, 1);
  }
  EXPECT_GE(stack.handler.answered, 50);
}

TEST_F(CL2NetTest, TcpAgainstSipp) {
  CKCL2SIPListener l(&stack.manager, "127.0.0.1", 0, 0, 0);
  l.SetAddress("127.0.0.1");
  ASSERT_GT(l.Open(), 0);
  int sippPort = fd_test::free_port();
  // The t1 mode sends all calls over one TCP connection, which is why every request must carry the
  // same transport id.
  sp_test::PeerProcess sipp(sp_test::shell("timeout 40 sipp -sf '" + std::string(TEST_SOURCE_DIR) +
                                           "/options.xml' 127.0.0.1:" + std::to_string(l.GetPort()) +
                                           " -t t1 -i 127.0.0.1 -p " + std::to_string(sippPort) +
                                           " -m 50 -timeout 20 -nostdin >/dev/null 2>&1"));
  ASSERT_TRUE(stack.Pump([&] { return sipp.Ended(); }, 45000)) << "sipp did not end";
  EXPECT_EQ(sipp.Status(), 0);
  ASSERT_GE(stack.handler.got.size(), 50u);
  // Read only after the size check above, which stops the test if nothing arrived.
  uint32_t id = stack.handler.got[0].transport;
  for (const auto& g : stack.handler.got) {
    EXPECT_EQ(g.transport, id) << "one accepted socket, one transport";
    EXPECT_EQ(g.type, 2);
    EXPECT_EQ(g.localPort, l.GetPort());
  }
  EXPECT_TRUE(stack.Pump([&] { return stack.manager.TransportCount() == 0; }))
      << "the disconnect removes the transport";
  EXPECT_EQ(stack.factory.destroyed.size(), 1u);
  EXPECT_EQ(stack.manager.FindTransport(id), nullptr);
}

// Outgoing UDP transports send through the listener's socket, so the peer sees the listening port
// as the source. Closing such a transport must leave that shared socket open.
TEST_F(CL2NetTest, UdpTargetsShareTheListeningSocket) {
  CKCL2SIPListener l(&stack.manager, "127.0.0.1", 0, 1, 0);
  l.SetAddress("127.0.0.1");
  ASSERT_GT(l.Open(), 0);
  // Has to come before GetTransport, since the factory needs the listening socket when it builds
  // the UDP target.
  stack.factory.SetUdpListener(l.GetListenSocket());
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self = fd_test::loopback(0);
  // Binding to port 0 gives the peer a port now, so that it can be named as the target before it
  // has sent anything.
  bind(peer, reinterpret_cast<sockaddr*>(&self), sizeof(self));
  int peerPort = fd_test::local_port(peer);
  CKSIPTransport* t = stack.manager.GetTransport(1, "127.0.0.1", peerPort);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->IsConnected()) << "a datagram target is usable at once";
  EXPECT_EQ(t->m_socket, l.GetListenSocket());
  std::string request = cl2_test::options_request("UDP", l.GetPort(), 3);
  EXPECT_EQ(t->Send(request.data(), static_cast<int>(request.size())), 0);
  char buffer[2048];
  sockaddr_in from = {};
  socklen_t fromLength = sizeof(from);
  ssize_t n = -1;
  // The library writes from its polling.
  ASSERT_TRUE(stack.Pump([&] {
    // MSG_DONTWAIT matters: a blocking read would stop the pump, and with it the write being
    // waited for.
    n = recvfrom(peer, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    return n >= 0;
  }));
  EXPECT_EQ(n, static_cast<ssize_t>(request.size()));
  EXPECT_EQ(ntohs(from.sin_port), l.GetPort()) << "sent from the listening socket";
  uint32_t id = t->m_id;
  EXPECT_EQ(t->Close(), 0);
  EXPECT_TRUE(stack.Pump([&] { return stack.manager.FindTransport(id) == nullptr; }));
  // The listening socket is still open and receiving.
  sockaddr_in to = fd_test::loopback(l.GetPort());
  // A fresh datagram to the listener proves that its socket survived the close of the transport.
  sendto(peer, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  EXPECT_TRUE(stack.Pump([&] { return stack.handler.got.size() == 1; }));
  close(peer);
}

TEST_F(CL2NetTest, TransportsFollowTheirPeer) {
  int port = fd_test::free_port();
  // Accepts once and closes at once.
  sp_test::PeerProcess socat(sp_test::shell("timeout 20 socat TCP-LISTEN:" + std::to_string(port) +
                                            ",bind=127.0.0.1,reuseaddr SYSTEM:'sleep 1'"));
  ASSERT_TRUE(fd_test::wait_listening(port));
  CKSIPTransport* a = stack.manager.GetTransport(2, "127.0.0.1", port);
  ASSERT_NE(a, nullptr);
  // Saved because the transport may be destroyed once the peer closes; from then on only the id
  // may be used, not the pointer.
  uint32_t first = a->m_id;
  EXPECT_EQ(stack.manager.GetTransport(2, "127.0.0.1", port), a) << "the stored transport is found";
  ASSERT_TRUE(stack.Pump([&] { return a->IsConnected(); }));
  EXPECT_STREQ(a->m_peerHost, "127.0.0.1");
  ASSERT_TRUE(stack.Pump([&] { return stack.manager.FindTransport(first) == nullptr; }))
      << "the peer's close removes the transport";
  CKSIPTransport* b = stack.manager.GetTransport(2, "127.0.0.1", port);
  ASSERT_NE(b, nullptr);
  // Ids are compared instead of pointers, as a new object could be placed at the address of the
  // old one.
  EXPECT_GT(b->m_id, first);
}

TEST_F(CL2NetTest, TypeOfServiceOnEverySocket) {
  // Any protocol object can set the value, since it is shared. Here it is set before the listeners
  // open, so that they pick it up.
  CKCL2ConnProtoUDP setter;
  ksip_set_trace_level(1, 3);
  setter.SetTOS(440);
  EXPECT_NE(sink.Text().find("IP_TOS(0x1B8) \n"), std::string::npos);
  {
    CKCL2SIPListener udp(&stack.manager, "127.0.0.1", 0, 1, 0);
    udp.SetAddress("127.0.0.1");
    CKCL2SIPListener tcp(&stack.manager, "127.0.0.1", 0, 0, 0);
    tcp.SetAddress("127.0.0.1");
    ASSERT_GT(udp.Open(), 0);
    ASSERT_GT(tcp.Open(), 0);
    EXPECT_EQ(ip_tos_of(udp.GetListenSocket()), 184);
    EXPECT_EQ(ip_tos_of(tcp.GetListenSocket()), 184);
    CKSIPTransport* out = stack.manager.GetTransport(2, "127.0.0.1", tcp.GetPort());
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(stack.Pump([&] { return out->IsConnected() && stack.manager.TransportCount() == 2; }));
    EXPECT_EQ(ip_tos_of(out->m_socket), 184) << "outgoing connection";
    // Walks the factory's live transports to find the accepted side of the connection, which no
    // call returned to the test.
    for (CKSIPTransport* t : stack.factory.live)
      if (t != out) {
        EXPECT_EQ(ip_tos_of(t->m_socket), 184) << "accepted connection";
      }
  }
  setter.SetTOS(0);
}

// Looks at the IP header of the reply as captured on the loopback device, which goes further than
// reading back the socket option.
TEST_F(CL2NetTest, TypeOfServiceOnTheWire) {
  CKCL2ConnProtoUDP setter;
  setter.SetTOS(440);
  CKCL2SIPListener udp(&stack.manager, "127.0.0.1", 0, 1, 0);
  udp.SetAddress("127.0.0.1");
  ASSERT_GT(udp.Open(), 0);
  std::string fields = cl2_test::scratch("dsfield.txt");
  std::string messages = cl2_test::scratch("tshark.txt");
  // The filter takes only datagrams whose source port is the listener's, so the one captured
  // packet is the reply and not the request.
  sp_test::PeerProcess tshark(sp_test::shell("timeout 20 tshark -i lo -a duration:10 -c 1 -f 'udp src port " +
                                             std::to_string(udp.GetPort()) + "' -T fields -e ip.dsfield > '" + fields +
                                             "' 2> '" + messages + "'"));
  // Sending before the capture runs could lose the only reply, so the test first waits for
  // tshark's start message.
  ASSERT_TRUE(stack.Pump([&] { return cl2_test::read_file(messages).find("Capture started") != std::string::npos; },
                         15000))
      << cl2_test::read_file(messages);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self = fd_test::loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&self), sizeof(self));
  // The request names the real port of s, so the answer has a socket to arrive at.
  std::string request = cl2_test::options_request("UDP", fd_test::local_port(s), 9);
  sockaddr_in to = fd_test::loopback(udp.GetPort());
  sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  EXPECT_TRUE(stack.Pump([&] { return tshark.Ended(); }, 15000));
  close(s);
  setter.SetTOS(0);
  EXPECT_EQ(stack.handler.answered, 1);
  std::string value = cl2_test::read_file(fields);
  // Base 16 lets strtol accept the field with or without a 0x prefix; 0xb8 is the low byte of 440.
  EXPECT_EQ(strtol(value.c_str(), nullptr, 16), 0xb8) << value << cl2_test::read_file(messages);
  unlink(fields.c_str());
  unlink(messages.c_str());
}

// Counts what the protocol is asked to set.
class CountingUDP : public CKCL2ConnProtoUDP {
 public:
  // Passes the call on after counting, so the option is really set and can be read back from the
  // socket.
  int ApplyTOS(int socket) override {
    ++applied;
    return CKCL2ConnProtoUDP::ApplyTOS(socket);
  }
  // Static because the listener creates the protocol object and the count is read after the
  // listener is gone.
  static int applied;
};
int CountingUDP::applied = 0;
class CountingListener : public CKCL2Listener {
 public:
  CountingListener() : CKCL2Listener(0, 1) { SetAddress("127.0.0.1"); }
  CKCL2ConnProtocol* CreateProtocol(int) override { return new CountingUDP(); }
};

// With a value of 0 the listener must not call ApplyTOS at all. With 0x28 it calls it once, which
// makes the total count 1.
TEST_F(CL2NetTest, NoTypeOfServiceMeansNoSocketOption) {
  CountingUDP::applied = 0;
  // The temporary object dies at the end of the statement, but the value it set stays for the
  // process.
  CKCL2ConnProtoUDP().SetTOS(0);
  {
    CountingListener l;
    ASSERT_GT(l.Open(), 0);
  }
  EXPECT_EQ(CountingUDP::applied, 0);
  CKCL2ConnProtoUDP().SetTOS(0x28);
  {
    CountingListener l;
    ASSERT_GT(l.Open(), 0);
    EXPECT_EQ(ip_tos_of(l.GetListenSocket()), 0x28);
  }
  EXPECT_EQ(CountingUDP::applied, 1);
  CKCL2ConnProtoUDP().SetTOS(0);
}

// At trace level 2 whole messages are dumped. The digest response and the SDP crypto key must not
// appear in them, whether the message parses or not.
TEST_F(CL2NetTest, DumpsAtLevelTwoMaskSecrets) {
  ksip_set_trace_level(1, 2);
  CKCL2SIPListener udp(&stack.manager, "127.0.0.1", 0, 1, 0);
  udp.SetAddress("127.0.0.1");
  ASSERT_GT(udp.Open(), 0);
  stack.handler.answerOptions = false;
  std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     "m=audio 4000 RTP/SAVP 0\r\n"
                     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
  // Content-Length is computed from the body, so changing the SDP text cannot make the message
  // inconsistent.
  std::string invite =
      "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKmask\r\nMax-Forwards: 70\r\n"
      "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: mask@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
      "Proxy-Authorization: Digest username=\"alice\", realm=\"x\", nonce=\"n\", uri=\"sip:bob@127.0.0.1\", "
      "response=\"0123456789abcdef0123456789abcdef\"\r\n"
      "Content-Type: application/sdp\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  int s = send_datagram(udp.GetPort(), invite);
  ASSERT_TRUE(stack.Pump([&] { return stack.handler.got.size() == 1; }));
  close(s);
  // Garbage after the response value of the secret: the parse-error dump masks too.
  s = send_datagram(udp.GetPort(), "garbage\r\nProxy-Authorization: Digest response=\"feedfacefeedface\"\r\n\r\n");
  // This text is no SIP message, so the wait is on the parse error in the trace and not on the
  // handler.
  ASSERT_TRUE(stack.Pump([&] { return sink.Text().find("Unable to parse SIP message") != std::string::npos; }));
  close(s);
  const std::string& log = sink.Text();
  EXPECT_NE(log.find("ksip:CL2LIST["), std::string::npos);
  EXPECT_NE(log.find("****"), std::string::npos);
  // Checked against the complete log, which covers both the parsed INVITE and the garbage dump.
  EXPECT_EQ(log.find("0123456789abcdef0123456789abcdef"), std::string::npos) << log;
  EXPECT_EQ(log.find("WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"), std::string::npos) << log;
  EXPECT_EQ(log.find("feedfacefeedface"), std::string::npos) << log;
}

// Builds a "transport" list inside an outer list and returns the outer one, which the caller
// frees. A null certificate or key is left out, and the trusted CA is added only for the client
// side.
XKVList* tls_params(bool server, const char* cert, const char* key) {
  XKVList* params = xkvlist_new();
  XKVList* t = xkvlist_new();
  xkvlist_add_string(t, "tls", "1");
  if (cert) xkvlist_add_string(t, "certificate", cl2_test::tls_file(cert).c_str());
  if (key) xkvlist_add_string(t, "certificate-key", cl2_test::tls_file(key).c_str());
  if (!server) xkvlist_add_string(t, "trusted-ca", cl2_test::tls_file("ca.pem").c_str());
  xkvlist_add_list_ref(params, "transport", t);
  return params;
}

TEST_F(CL2NetTest, TlsListenerAnswersOpenSslClient) {
  CKCL2SIPListener l(&stack.manager, "127.0.0.1", 0, 2, 0);
  l.SetAddress("127.0.0.1");
  XKVList* params = tls_params(true, "srv.pem", "srv.key");
  l.SetParams(params);
  xkvlist_free(params);
  ASSERT_GT(l.Open(), 0);
  std::string request = cl2_test::scratch("tls_request.txt");
  std::string reply = cl2_test::scratch("tls_reply.txt");
  {
    // The inner scope closes the stream, so the request is completely on disk before openssl reads
    // it.
    std::ofstream f(request, std::ios::binary);
    f << cl2_test::options_request("TLS", 5099, 1);
  }
  // With -quiet, s_client does not quit at the end of its input, so it stays to receive the reply
  // and has to be stopped further down.
  sp_test::PeerProcess client(
      sp_test::shell("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(l.GetPort()) + " -CAfile '" +
                     cl2_test::tls_file("ca.pem") + "' -quiet < '" + request + "' > '" + reply + "' 2>/dev/null"));
  EXPECT_TRUE(stack.Pump(
      [&] { return cl2_test::read_file(reply).find("SIP/2.0 200") != std::string::npos; }, 20000))
      << cl2_test::read_file(reply);
  ASSERT_EQ(stack.handler.got.size(), 1u);
  EXPECT_EQ(stack.handler.got[0].type, 3);
  CKSIPTransport* accepted = stack.manager.FindTransport(stack.handler.got[0].transport);
  ASSERT_NE(accepted, nullptr);
  // 5099 is the port written into the request, not the client's TCP port, so a lookup by that
  // address has to lead back to the accepted connection.
  EXPECT_EQ(stack.manager.FindTransportFor(3, "127.0.0.1", 5099), accepted) << "found by the request's sent-by";
  EXPECT_EQ(accepted->m_localPort, l.GetPort());
  client.Stop();
  unlink(request.c_str());
  unlink(reply.c_str());
}

// The same CA is used against two servers: one with a certificate it signed, which must connect
// and carry data, and a stranger, whose transport must be removed.
TEST_F(CL2NetTest, TlsConnectionToOpenSslServer) {
  XKVList* params = tls_params(false, nullptr, nullptr);
  stack.factory.SetTlsParams(params);
  xkvlist_free(params);
  struct {
    const char* cert;
    const char* key;
    bool trusted;
  } cases[] = {{"srv.pem", "srv.key", true}, {"stranger.pem", "stranger.key", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    int port = fd_test::free_port();
    std::string seen = cl2_test::scratch("tls_server.txt");
    // s_server ends its connection when its input ends: the input stays open.
    sp_test::PeerProcess server(sp_test::shell(
        "sleep 30 | timeout 20 openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
        cl2_test::tls_file(c.cert) + "' -key '" + cl2_test::tls_file(c.key) + "' -quiet > '" + seen + "' 2>/dev/null"));
    ASSERT_TRUE(fd_test::wait_listening(port));
    CKSIPTransport* t = stack.manager.GetTransport(3, "127.0.0.1", port);
    ASSERT_NE(t, nullptr);
    // Taken before pumping, because in the refused case the transport is gone when the check is
    // made.
    uint32_t id = t->m_id;
    if (c.trusted) {
      ASSERT_TRUE(stack.Pump([&] { return t->IsConnected(); }, 15000));
      std::string request = cl2_test::options_request("TLS", 5099, 2);
      EXPECT_EQ(t->Send(request.data(), static_cast<int>(request.size())), 0);
      EXPECT_TRUE(stack.Pump(
          [&] { return cl2_test::read_file(seen).find("OPTIONS sip:cl2@127.0.0.1") != std::string::npos; }, 15000));
    } else {
      EXPECT_TRUE(stack.Pump([&] { return stack.manager.FindTransport(id) == nullptr; }, 15000))
          << "a server the CA did not sign is refused";
    }
    server.Stop();
    unlink(seen.c_str());
  }
}

}  // namespace
