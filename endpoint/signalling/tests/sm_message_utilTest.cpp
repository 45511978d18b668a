/*
 * Pins down the helpers that classify failure codes, pull header values and the body out of a
 * parsed SIP message, and make random identifiers. The header case runs raw text through the
 * stack's own parser first, so it depends on that parser as well. The cases share no state and
 * start no connection library.
 */
#include "signalling/sm_message_util.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sip/stack/message/CKSIPWMessage.h"

namespace {

TEST(SmMessageUtil, RetryableFailures) {
  // Failures are negated SIP status codes: -503 is retryable, while plain 503 and 0 are not. -1 is
  // no SIP status but counts as retryable too.
  struct {
    int code;
    bool retry;
  } cases[] = {{-503, true}, {-1, true},   {-408, true},  {-480, true}, {-486, true}, {-500, true},
               {-504, true}, {-403, false}, {-404, false}, {503, false}, {0, false},   {-401, false}};
  for (const auto& c : cases) EXPECT_EQ(sm_is_retryable_failure(c.code), c.retry) << c.code;
}

TEST(SmMessageUtil, HeaderValuesAndBody) {
  std::string text =
      "MESSAGE sip:a@127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
      "Route: <sip:p1.example.com;lr>\r\n"
      "From: <sip:b@127.0.0.1>;tag=1\r\n"
      "To: <sip:a@127.0.0.1>\r\n"
      "Call-ID: c1@127.0.0.1\r\n"
      "CSeq: 1 MESSAGE\r\n"
      "Route: <sip:p2.example.com;lr>\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 5\r\n\r\nhello";
  std::vector<char> buffer(text.begin(), text.end());
  // The terminator is not part of the message: Parse is given text.size(), which leaves it out.
  buffer.push_back('\0');
  CKSIPWMessage message;
  message.Parse(buffer.data(), static_cast<int>(text.size()));
  ASSERT_TRUE(message.IsParsed());
  CKSString out;
  sm_header_values_by_name(out, &message, "Route");
  EXPECT_STREQ(out.GetString(), "<sip:p1.example.com;lr>,<sip:p2.example.com;lr>");
  // out still holds the Route values here, so an empty result shows that a missing header clears
  // it.
  sm_header_values_by_name(out, &message, "X-None");
  EXPECT_STREQ(out.GetString(), "");
  CKSString type;
  sm_message_body(out, &message, &type);
  EXPECT_STREQ(out.GetString(), "hello");
  EXPECT_STREQ(type.GetString(), "text/plain");
}

TEST(SmMessageUtil, RandomTokensAreDistinctAndUnpadded) {
  std::set<std::string> seen;
  CKSString token;
  for (int i = 0; i < 100000; ++i) {
    sm_random_token(token);
    ASSERT_EQ(token.GetLength(), 24);
    ASSERT_EQ(std::string(token.GetString()).find('='), std::string::npos);
    seen.insert(token.GetString());
  }
  // The set drops duplicates, so a single repeated token would leave it short of 100000.
  EXPECT_EQ(seen.size(), 100000u);
  CKSString guid;
  sm_guid_text(guid);
  ASSERT_EQ(guid.GetLength(), 36);
  EXPECT_EQ(guid[8], '-');
  EXPECT_EQ(std::string(guid.GetString()).find_first_not_of("0123456789ABCDEF-"), std::string::npos);
}

}  // namespace
