/*
 * Checks the protocol objects that do the socket work for connectors and listeners: type of
 * service, pass-through framing, UDP argument checks, connecting through a borrowed socket and
 * queue draining. Received buffers wait in a conn_queue until DrainQueue hands them to the owner's
 * OnReceive, or just frees them when there is no owner. The type of service is one value for the
 * whole process, so the test that changes it puts it back to 0.
 */
#include "cl2/CKCL2ConnProtocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

#include "cl2/CKCL2ConnProtoTCP.h"
#include "cl2/CKCL2ConnProtoUDP.h"
#include "cl2/CKCL2ConnProtocolHandler.h"
#include "util/CKSIPConfiguration.h"
#include "common2/src/conn/ports/conn_queue.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"
#include "common2/src/base/xkvlist.h"

namespace {

class Owner : public CKCL2ConnProtocolHandler {
 public:
  Owner() : CKCL2ConnProtocolHandler(1) {}
  int OnReceive(int socket, const char* data, int length, const char* host, int port) override {
    got += std::to_string(socket) + " " + std::string(data, static_cast<size_t>(length)) + " " + host + ":" +
           std::to_string(port) + ";";
    return 0;
  }
  int OnProtocolError(int) override { return 0; }
  std::string got;
};

TEST(CL2ConnProtocol, TypeOfServiceKeepsTheLowByte) {
  KsipTestSink sink;
  ksip_set_trace_level(1, 3);
  CKCL2ConnProtoTCP tcp;
  // 440 is 0x1B8 and its low byte 0xB8 is 184, the value GetTOS gives back; the trace line shows
  // the number before the cut.
  tcp.SetTOS(440);
  EXPECT_EQ(tcp.GetTOS(), 184);
  CKCL2ConnProtoUDP udp;
  EXPECT_EQ(udp.GetTOS(), 184) << "one value for the process";
  EXPECT_EQ(sink.Text(), "IP_TOS(0x1B8) \n");
  EXPECT_EQ(tcp.ApplyTOS(-1), -1);
  // Tests that run later in this process would otherwise inherit the value.
  tcp.SetTOS(0);
  EXPECT_EQ(udp.GetTOS(), 0);
  ksip_set_trace_level(0, 0);
}

TEST(CL2ConnProtocol, PassThroughDescriptor) {
  CKCL2ConnProtoTCP p;
  char data[] = "abcdef";
  EXPECT_EQ(p.initialise(nullptr), 0);
  EXPECT_EQ(p.scan(nullptr, data, 6), 6);
  char* out = nullptr;
  int outLength = 0;
  EXPECT_EQ(p.extract(nullptr, data, 6, &out, &outLength), 0);
  EXPECT_EQ(out, data);
  EXPECT_EQ(outLength, 6);
  EXPECT_EQ(p.encode, nullptr);
  EXPECT_EQ(p.configure, nullptr);
  EXPECT_EQ(p.encoded_size(nullptr, data, 6), 6);
  char buffer[8] = "-------";
  // Copies 3 bytes from offset 2 of "abcdef", so "cde" lands at the start of the buffer and the
  // dashes after it stay. The zero-length call that follows changes nothing.
  p.encode_into(nullptr, data, 6, buffer, 2, 3);
  EXPECT_STREQ(buffer, "cde----");
  p.encode_into(nullptr, data, 6, buffer, 0, 0);
  EXPECT_STREQ(buffer, "cde----");
}

TEST(CL2ConnProtocol, UdpWriteRefusesMissingArguments) {
  CKCL2ConnProtoUDP udp;
  EXPECT_EQ(udp.Write(5, nullptr, 3, "127.0.0.1", 5060), -1);
  EXPECT_EQ(udp.Write(5, "abc", 0, "127.0.0.1", 5060), -1);
  EXPECT_EQ(udp.Write(5, "abc", 3, nullptr, 5060), -1);
  EXPECT_EQ(udp.Write(5, "abc", 3, "127.0.0.1", 0), -1);
  EXPECT_EQ(udp.IsDatagram(), 1);
  EXPECT_EQ(udp.AttachAccepted(12, nullptr, nullptr, nullptr, nullptr, nullptr), 12);
}

TEST(CL2ConnProtocol, UdpConnectWithABorrowedSocketOpensNothing) {
  CKCL2ConnProtoUDP udp;
  XKVList* params = xkvlist_new();
  xkvlist_add_int(params, "reuse-udp-listening-socket", 4321);
  // The descriptor from the params comes straight back as the result, and only the peer address
  // and port are recorded.
  EXPECT_EQ(udp.ConnectWithParams("127.0.0.1", 5070, params, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            4321);
  EXPECT_EQ(udp.m_peerAddress, CKSString("127.0.0.1"));
  EXPECT_EQ(udp.m_peerPort, 5070);
  xkvlist_free(params);
  // The .invalid domain is reserved and does not resolve, so the failure does not depend on a real
  // host.
  EXPECT_EQ(udp.ConnectWithParams("no-such-host.invalid", 5070, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr),
            -1);
  EXPECT_EQ(udp.m_peerAddress, CKSString("127.0.0.1")) << "a failed resolve keeps the last peer";
}

TEST(CL2ConnProtocol, DrainingWithAndWithoutOwner) {
  conn_queue queue = {nullptr, nullptr};
  CKCL2ConnProtoTCP tcp;
  for (int i = 0; i < 3; ++i) conn_queue_put(&queue, const_cast<char*>("xyz"), 3, 9, 1);
  EXPECT_EQ(tcp.DrainQueue(&queue), 0);
  EXPECT_TRUE(conn_queue_is_empty(&queue)) << "every buffer freed without owner";
  EXPECT_EQ(tcp.DrainQueue(nullptr), 0);

  Owner owner;
  owner.EnsureProtocol();
  ASSERT_NE(owner.GetProtocol(), nullptr);
  EXPECT_EQ(owner.GetProtocol()->m_owner, &owner);
  sockaddr_in from = {};
  from.sin_family = AF_INET;
  from.sin_port = htons(5099);
  inet_pton(AF_INET, "192.0.2.33", &from.sin_addr);
  conn_queue_node* node = conn_queue_put(&queue, const_cast<char*>("one"), 3, 7, 1);
  // OnReceive gets its host and port from this address in the node, so without the copy the sender
  // in the expected text would be missing.
  memcpy(node->peer, &from, sizeof(from));
  node->peer_length = sizeof(from);
  node = conn_queue_put(&queue, const_cast<char*>("two"), 3, 7, 1);
  memcpy(node->peer, &from, sizeof(from));
  node->peer_length = sizeof(from);
  owner.GetProtocol()->DrainQueue(&queue);
  EXPECT_EQ(owner.got, "7 one 192.0.2.33:5099;7 two 192.0.2.33:5099;");
  EXPECT_TRUE(conn_queue_is_empty(&queue));
  conn_queue_clear(&queue);
}

TEST(CL2ConnProtocol, KeepAliveSwitchStaysOff) {
  CKSIPConfiguration* c = CKSIPConfiguration::Instance();
  EXPECT_EQ(c, CKSIPConfiguration::Instance());
  EXPECT_EQ(c->GetTcpKeepAlive(), 0);
  c->Reset();
  EXPECT_EQ(c->GetTcpKeepAlive(), 0);
}

}  // namespace
