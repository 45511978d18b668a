/*
 * Checks how SIPstackSM writes its own address into a Contact and how it learns that address from
 * the top Via of a REGISTER response. The fixture puts a fixed local address into the shared
 * sipconn globals, then passes it through BuildContact and CheckReceivedRport. The checks in a
 * test build on each other, because a learned address or port stays in the stack and shows up in
 * later Contacts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signalling/SIPstackSM.h"
#include "signalling/sipconn_glue.h"

namespace {

class Addressing : public ::testing::Test {
 protected:
  Addressing() : stack(5070, 5071, 0, 4) {
    // The globals outlive the fixture, so the text and the mode are saved here and put back by the
    // destructor.
    saved_text = sipconn_local[0].sip_text;
    saved_mode = sipconn_sip_address_mode;
    sipconn_local[0].sip_text = "192.0.2.10";
    sipconn_local[0].sip.Resolve(4, "192.0.2.10", false);
    sipconn_sip_address_mode = 0;
  }
  ~Addressing() override {
    sipconn_local[0].sip_text = saved_text;
    sipconn_sip_address_mode = saved_mode;
  }
  std::string Contact(const char* user, int type, const char* form) {
    CKSString out;
    return stack.BuildContact(out, user, type, form).GetString();
  }
  // A parsed 200 to a REGISTER whose top Via carries the parameters.
  int Check(const std::string& via_params, bool learn, int type) {
    // The parameters are appended right after the branch, so each caller's string has to begin
    // with a semicolon or be empty.
    text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10:5070;branch=z9hG4bKr1" + via_params +
           "\r\nFrom: <sip:1001@example.com>;tag=a\r\nTo: <sip:1001@example.com>;tag=b\r\n"
           "Call-ID: r1@192.0.2.10\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
    buffer.assign(text.begin(), text.end());
    // The terminator is in the buffer but not in the length given to Parse. As a member declared
    // before message, the buffer also outlives it.
    buffer.push_back('\0');
    message.Parse(buffer.data(), static_cast<int>(text.size()));
    EXPECT_TRUE(message.IsParsed());
    return stack.CheckReceivedRport(&message, learn, type);
  }
  SIPstackSM stack;
  CKSString saved_text;
  int saved_mode;
  std::string text;
  std::vector<char> buffer;
  CKSIPWMessage message;
};

TEST_F(Addressing, ContactForms) {
  struct {
    const char* user;
    int type;
    const char* form;
    const char* contact;
  } cases[] = {
      {nullptr, 1, "<vodo:[dn]@[addr]:[port]>", "<vodo:192.0.2.10:5070>"},
      {"1001", 3, "<vodo:[dn]@[addr]:[port]>", "<vodo:1001@192.0.2.10:5071>"},
      {"1001;x=y", 2, "", "<sip:1001@192.0.2.10:5070;transport=tcp>;x=y"},
      {"1001", 1, "", "<sip:1001@192.0.2.10:5070>"},
      {nullptr, 3, "", "<sip:192.0.2.10:5071;transport=tls>"},
      {"1001", 1, "<sip:[dn]@[addr]:[port];[transport]>", "<sip:1001@192.0.2.10:5070>"},
      {"1001", 2, "<sip:[dn]@[addr]:[port];[transport]>", "<sip:1001@192.0.2.10:5070;transport=tcp>"},
  };
  // Type 3 takes the TLS port 5071, the others 5070. User parameters move behind the closing
  // bracket, and for UDP an empty [transport] takes its semicolon with it.
  for (const auto& c : cases) EXPECT_EQ(Contact(c.user, c.type, c.form), c.contact) << c.form;
  std::string instance = Contact("1001", 1, "<sip:[dn]@[addr]:[port]>;[+sip.instance]");
  EXPECT_NE(instance.find(";+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-"), std::string::npos) << instance;
  EXPECT_EQ(instance.find("[+sip.instance]"), std::string::npos);
  // The stack's own template stands in for an empty one.
  stack.SetContactTemplate("<sip:[dn]@[addr]:[port]>;ob");
  EXPECT_EQ(Contact("7", 1, nullptr), "<sip:7@192.0.2.10:5070>;ob");
}

TEST_F(Addressing, ReceivedAndRportLearning) {
  EXPECT_EQ(Check("", true, 1), 0) << "no received: nothing to learn";
  EXPECT_EQ(Check(";received=192.0.2.10;rport=5999", true, 1), 0) << "received is the current address";
  EXPECT_EQ(stack.SIPPort(), 5070);
  // A received value that does not resolve gives -1, which differs from 0 for nothing to change.
  EXPECT_EQ(Check(";received=not-an-address.invalid", true, 1), -1);
  // Over TCP the address is learned, the port stays.
  EXPECT_EQ(Check(";received=198.51.100.7;rport=40000", true, 2), 2);
  EXPECT_EQ(stack.SIPPort(), 5070);
  EXPECT_EQ(stack.GetLocalAddress().ToString(false), CKSString("198.51.100.7"));
  // Over UDP rport becomes the SIP port, and later Contacts carry it.
  EXPECT_EQ(Check(";received=198.51.100.8;rport=40001", true, 1), 1);
  EXPECT_EQ(stack.SIPPort(), 40001);
  EXPECT_EQ(Contact("1001", 1, ""), "<sip:1001@192.0.2.10:40001>") << "the address text is kept only in automatic mode";
  // Without learning nothing changes.
  EXPECT_EQ(Check(";received=198.51.100.9;rport=40002", false, 1), 0);
  EXPECT_EQ(stack.SIPPort(), 40001);
}

TEST_F(Addressing, LearnedAddressTextInAutomaticMode) {
  sipconn_sip_address_mode = 2;
  EXPECT_EQ(Check(";received=198.51.100.8;rport=40001", true, 1), 1);
  EXPECT_EQ(Contact("1001", 1, ""), "<sip:1001@198.51.100.8:40001>");
  stack.ResetLearnedAddress();
  // The reset brings back the configured address text, but the learned port 40001 remains.
  EXPECT_EQ(Contact("1001", 1, ""), "<sip:1001@192.0.2.10:40001>");
}

}  // namespace
