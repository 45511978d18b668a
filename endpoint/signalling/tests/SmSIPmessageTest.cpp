/*
 * Builds SIP message objects from raw text and checks what they expose: header lookup, the body,
 * the request kind and the trace list, for a complete INVITE and for text with no usable first
 * line.
 */
#include "signalling/SmSIPmessage.h"

#include <gtest/gtest.h>

#include <string>

#include "common2/src/base/xkvlist.h"

namespace {

// Content-Length has to match the body: 3 bytes for v=0, 2 for its CRLF and 16 for the o= line
// make 21.
const char kInvite[] =
    "INVITE sip:1002@127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKm1\r\n"
    "From: <sip:1001@127.0.0.1>;tag=f1\r\n"
    "To: <sip:1002@127.0.0.1>\r\n"
    "Call-ID: m1@127.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 21\r\n\r\n"
    "v=0\r\no=- 1 1 IN IP4 x";

TEST(SmSIPmessage, TraceListHeadersAndBody) {
  SmSIPmessage m(">>INVITE", std::string(kInvite), true);
  ASSERT_TRUE(m.IsParsed());
  ASSERT_NE(m.GetHeader("call_id"), nullptr);
  EXPECT_STREQ(m.GetHeader("call_id"), "m1@127.0.0.1");
  EXPECT_STREQ(m.GetHeader("CSEQ"), "1 INVITE");
  EXPECT_EQ(m.GetHeader("Subject"), nullptr);
  EXPECT_STREQ(m.GetHeader("content"), "v=0|o=- 1 1 IN IP4 x");
  EXPECT_TRUE(m.BodyIsSDP());
  EXPECT_EQ(m.KindCode(), 6);
  CKSString kind;
  m.KindText(kind);
  EXPECT_STREQ(kind.GetString(), "INVITE");
}

TEST(SmSIPmessage, TextWithoutLineFeedHasAnEmptyFirstLine) {
  SmSIPmessage m("<<", std::string("garbage without line feed"), true);
  EXPECT_FALSE(m.IsParsed());
  EXPECT_EQ(m.GetHeader("via"), nullptr);
  ASSERT_NE(m.TraceList(), nullptr);
  EXPECT_STREQ(xkvlist_get_string(m.TraceList(), "<<", nullptr), "");
  // A leading CRLF gives an empty first line too, stored under the constructor's first argument as
  // key.
  SmSIPmessage lf("<<", std::string("\r\nVia: x"), true);
  EXPECT_STREQ(xkvlist_get_string(lf.TraceList(), "<<", nullptr), "");
}

}  // namespace
