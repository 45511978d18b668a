/*
 * Tests the SIP listener's address handling: which local address, sent-by text and Contact it
 * offers for a destination, and where those addresses come from. A fake protocol object does the
 * socket work, so Open yields a fixed descriptor and writes are only recorded. Addresses come from
 * an explicit setting, a constructor argument or the interface list, which the tests replace.
 * Opening builds the texts, and for UDP it also registers the listener itself as a transport with
 * the manager, so received datagrams reach the message handler through it.
 */
#include "cl2/CKCL2SIPListener.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "message/CKSIPBufferManager.h"
#include "message/CKSIPWMessageFactory.h"
#include "transport/KSIPTransportManager.h"
#include "cl2_fake_protocol.h"
#include "cl2_test_doubles.h"
#include "common2/src/conn/options/ConnOptions.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"
#include "platform/net/plat_ifaddr.h"

namespace {

// A SIP listener whose socket work is done by a fake protocol object.
class FakeListener : public CKCL2SIPListener {
 public:
  using CKCL2SIPListener::CKCL2SIPListener;
  // The second argument tells the fake whether it is a datagram protocol, which is true for kind 1
  // only. Tests may use the stored pointer once Open has succeeded.
  CKCL2ConnProtocol* CreateProtocol(int kind) override {
    fake = new cl2_test::FakeProtocol(fakeSocket, kind == 1);
    return fake;
  }
  cl2_test::FakeProtocol* fake = nullptr;
  int fakeSocket = 77;
};

plat::IfAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  plat::IfAddress x = {true, false, plat::kAddrFamilyV4, {a, b, c, d}};
  return x;
}

// Fills the address from the front and leaves bytes that are not given at zero. The callers here
// pass all 16 bytes, first byte first.
plat::IfAddress v6(std::initializer_list<uint8_t> bytes) {
  plat::IfAddress x = {true, false, plat::kAddrFamilyV6, {}};
  int i = 0;
  for (uint8_t b : bytes) x.bytes[i++] = b;
  return x;
}

// The order of the members matters: messages takes the buffers, and manager takes messages,
// factory and buffers, so each must be built before its user and destroyed after it.
class SIPListenerTest : public ::testing::Test {
 protected:
  SIPListenerTest() : messages(&buffers), manager(&messages, &factory, &buffers) {
    ksip_set_trace_level(1, 3);
  }
  ~SIPListenerTest() override {
    // Clears the interface list set by a test, which would otherwise stay in effect for the next
    // one.
    plat::ifaddrs_set_list(nullptr, 0);
    ksip_set_trace_level(0, 0);
  }
  KsipTestSink sink;
  CKSIPBufferManager buffers;
  CKSIPWMessageFactory messages;
  cl2_test::Factory factory;
  KSIPTransportManager manager;
};

TEST_F(SIPListenerTest, SentByAndContactTextsByKind) {
  struct {
    const char* name;
    int kind;
    int port;
    const char* sentBy;
    const char* contact;
  } cases[] = {
      {"udp", 1, 5060, "SIP/2.0/UDP 10.0.0.1:5060", "<sip:10.0.0.1:5060>"},
      {"tcp", 0, 5060, "SIP/2.0/TCP 10.0.0.1:5060", "<sip:10.0.0.1:5060;transport=tcp>"},
      {"tls", 2, 5061, "SIP/2.0/TLS 10.0.0.1:5061", "<sip:10.0.0.1:5061;transport=tls>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeListener l(&manager, c.port, c.kind);
    l.SetIPv4Address("10.0.0.1");
    l.SetIPv6Address("[2001:db8::1]");
    EXPECT_STREQ(l.GetIPv4SentBy(), "") << "texts are made when the listener opens";
    ASSERT_EQ(l.Open(), 77);
    EXPECT_STREQ(l.GetIPv4SentBy(), c.sentBy);
    EXPECT_STREQ(l.GetIPv4Contact(), c.contact);
    EXPECT_EQ(std::string(l.GetIPv6SentBy()), std::string(c.sentBy).replace(12, 8, "[2001:db8::1]"));
    EXPECT_EQ(l.m_localPort, c.port);
    // Only a UDP listener carries messages itself, so only it gets an id, a type and a handler;
    // for TCP and TLS the id stays 0.
    if (c.kind == 1) {
      EXPECT_EQ(l.m_type, 1);
      EXPECT_EQ(l.m_socket, 77);
      EXPECT_NE(l.m_id, 0u) << "an open UDP listener is a registered transport";
      EXPECT_EQ(l.m_handler, &manager);
    } else {
      EXPECT_EQ(l.m_id, 0u);
    }
    EXPECT_EQ(l.Close(), 0);
    EXPECT_STREQ(l.GetIPv4SentBy(), "");
    EXPECT_STREQ(l.GetIPv6SentBy(), "");
    EXPECT_STREQ(l.GetIPv4Contact(), c.contact) << "the Contact texts stay";
    if (c.kind == 1) {
      EXPECT_EQ(l.m_handler, nullptr) << "closed: unregistered";
    }
    // A second Close finds nothing open and says so.
    EXPECT_EQ(l.Close(), -1);
  }
  EXPECT_NE(sink.Text().find("CKCL2Listener[77]: Port 5061 opened for listening, protocol TLS\n"), std::string::npos);
}

// A numeric destination decides the family by itself, even with flag 2 set. For a host name the
// default is IPv4, and flag 2 selects IPv6. IPv4 is also used when no IPv6 address is set or no
// destination is given.
TEST_F(SIPListenerTest, LocalAddressForDestinations) {
  struct {
    const char* destination;
    bool withIPv6;
    uint32_t flags;
    const char* expected;
  } cases[] = {
      {"192.0.2.5", true, 0, "SIP/2.0/UDP 10.0.0.1:5060"},
      {"192.0.2.5:5070", true, 2, "SIP/2.0/UDP 10.0.0.1:5060"},
      {"[2001:db8::5]", true, 0, "SIP/2.0/UDP [2001:db8::1]:5060"},
      {"2001:db8::5", true, 0, "SIP/2.0/UDP [2001:db8::1]:5060"},
      {"[2001:db8::5]", false, 0, "SIP/2.0/UDP 10.0.0.1:5060"},
      {"proxy.example.com", true, 0, "SIP/2.0/UDP 10.0.0.1:5060"},
      {"proxy.example.com", true, 2, "SIP/2.0/UDP [2001:db8::1]:5060"},
      {nullptr, true, 0, "SIP/2.0/UDP 10.0.0.1:5060"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.destination ? c.destination : "(none)") + " flags " + std::to_string(c.flags));
    FakeListener l(&manager, "10.0.0.1", 5060, 1, c.flags);
    if (c.withIPv6) l.SetIPv6Address("[2001:db8::1]");
    ASSERT_GT(l.Open(), 0);
    EXPECT_STREQ(l.GetLocalAddress(c.destination), c.expected);
    // Only IPv6 texts contain a bracket, so the family expected from the other two getters follows
    // from the sent-by text.
    bool six = strchr(c.expected, '[') != nullptr;
    EXPECT_STREQ(l.SelectLocalAddress(c.destination), six ? "[2001:db8::1]" : "10.0.0.1");
    EXPECT_STREQ(l.GetContact(c.destination), six ? "<sip:[2001:db8::1]:5060>" : "<sip:10.0.0.1:5060>");
  }
}

TEST_F(SIPListenerTest, ConfiguredAddresses) {
  struct {
    const char* address;
    const char* ipv4;
    const char* ipv6;
    bool traced;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", "", false},
      {"[fe80::1]", "", "[fe80::1]", false},
      {"sip.example.com", "sip.example.com", "sip.example.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    sink.ClearText();
    CKCL2SIPListener l(&manager, c.address, 5060, 1, 0);
    // A host name fits neither family, so it is stored for both and a trace line is written; a
    // numeric address fills just its own field.
    EXPECT_STREQ(l.GetIPv4Address(), c.ipv4);
    EXPECT_STREQ(l.GetIPv6Address(), c.ipv6);
    // The constructor was given 0 here and GetFlags still answers 1, while the 2 passed further
    // down comes back unchanged.
    EXPECT_EQ(l.GetFlags(), 1u);
    EXPECT_EQ(sink.Text().find("sipAddress parameter is neither IPV4 nor IPV6: '") != std::string::npos, c.traced);
  }
  // A configured text longer than the address field is cut, never overrun.
  std::string longName(80, 'h');
  CKCL2SIPListener l(&manager, longName.c_str(), 5060, 0, 2);
  // The 80 characters are cut to 50, and strlen also shows that the cut text is terminated.
  EXPECT_EQ(strlen(l.GetIPv4Address()), 50u);
  EXPECT_EQ(l.GetFlags(), 2u);
}

TEST_F(SIPListenerTest, AddressesFromTheInterfaces) {
  plat::IfAddress linkLocalOnly[] = {v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
  // The list has to be in place before the listener is constructed, as this constructor takes its
  // addresses from it.
  plat::ifaddrs_set_list(linkLocalOnly, 1);
  {
    CKCL2SIPListener l(&manager, 5060, 1);
    // The result depends on whether IPv6 is enabled, so both outcomes are accepted, each with its
    // own expected text.
    if (conn_ipv6_enabled()) {
      EXPECT_STREQ(l.GetIPv4Address(), "");
      EXPECT_STREQ(l.GetIPv6Address(), "[fe80::1]") << "link-local is still an address";
    } else {
      EXPECT_STREQ(l.GetIPv6Address(), "") << "IPv6 off";
    }
  }
  plat::IfAddress both[] = {v4(192, 0, 2, 44), v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})};
  plat::ifaddrs_set_list(both, 2);
  {
    CKCL2SIPListener l(&manager, 5060, 1);
    EXPECT_STREQ(l.GetIPv4Address(), "192.0.2.44");
  }
  plat::ifaddrs_set_list(both, 0);
  sink.ClearText();
  CKCL2SIPListener none(&manager, 5060, 1);
  EXPECT_STREQ(none.GetIPv4Address(), "0.0.0.0");
  EXPECT_NE(sink.Text().find(std::string("cannot resolve local address: '") + none.GetHostName() + "'\n"),
            std::string::npos);
}

TEST_F(SIPListenerTest, SendToRefusesMissingArguments) {
  FakeListener l(&manager, "10.0.0.1", 5060, 1, 0);
  ASSERT_GT(l.Open(), 0);
  EXPECT_EQ(l.SendTo(nullptr, 3, "192.0.2.1", 5060), -1);
  EXPECT_EQ(l.SendTo("abc", 0, "192.0.2.1", 5060), -1);
  EXPECT_EQ(l.SendTo("abc", 3, nullptr, 5060), -1);
  EXPECT_EQ(l.SendTo("abc", 3, "192.0.2.1", 0), -1);
  // The one recorded call comes from Open; a refused SendTo would have raised the count if it had
  // got through.
  EXPECT_EQ(l.fake->calls.size(), 1u) << "nothing reached the protocol";
  EXPECT_EQ(l.SendTo("abc", 3, "192.0.2.1", 5070), 0);
  EXPECT_EQ(l.fake->calls.back(), "write 77 abc to 192.0.2.1:5070");
}

TEST_F(SIPListenerTest, DatagramSetsThePeerHostBeforeParsing) {
  cl2_test::Handler handler(&messages);
  handler.answerOptions = false;
  manager.SetMessageHandler(&handler);
  FakeListener l(&manager, "10.0.0.1", 5060, 1, 0);
  ASSERT_GT(l.Open(), 0);
  std::string request =
      "OPTIONS sip:bob@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5070;branch=z9hG4bK1\r\nMax-Forwards: 70\r\n"
      "From: <sip:a@192.0.2.8>;tag=1\r\nTo: <sip:bob@10.0.0.1>\r\nCall-ID: c1\r\nCSeq: 1 OPTIONS\r\n"
      "Content-Length: 0\r\n\r\n";
  // Plays a datagram arriving on the listener's socket. The source checked below is the sender's
  // host passed in here.
  l.fake->Receive(77, request.c_str(), "192.0.2.8", 5070);
  ASSERT_EQ(handler.got.size(), 1u);
  EXPECT_EQ(handler.got[0].source, "192.0.2.8");
  EXPECT_EQ(handler.got[0].localPort, 5060);
  EXPECT_STREQ(l.m_peerHost, "192.0.2.8");
  // The handler is local while the manager belongs to the fixture and lives longer, so the pointer
  // is removed before the handler goes away.
  manager.SetMessageHandler(nullptr);
}

}  // namespace
