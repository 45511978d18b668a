/*
 * Checks ksip_dump_text, which copies a SIP message into a CKSString and puts four asterisks in
 * place of credentials and SDP keys. One test compares the full output for a table of messages;
 * the other shows that the length argument, not a terminator, bounds the input.
 */
#include "util/ksip_dump.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// Line ends, the space before a colon and the tab of a folded line all survive. A key after
// inline: is masked only up to the next '|', space or ';'.
TEST(KsipDump, MasksSecretsAndKeepsTheRest) {
  static const struct {
    const char* name;
    std::string in;
    std::string out;
  } kCases[] = {
      {"digest", "Authorization: Digest username=\"a\", response=\"x\"\r\nTo: b\r\n", "Authorization: ****\r\nTo: b\r\n"},
      {"proxy, folded", "proxy-authorization:Digest a=1\r\n\tb=2\r\nX: 1\r\n", "proxy-authorization:****\r\n\t****\r\nX: 1\r\n"},
      {"bearer", "Authorization : Bearer abc.def\n", "Authorization : ****\n"},
      {"empty value", "Authorization:\r\n", "Authorization:\r\n"},
      {"other headers", "WWW-Authenticate: Digest nonce=\"n\"\r\nX-Authorization: v\r\n",
       "WWW-Authenticate: Digest nonce=\"n\"\r\nX-Authorization: v\r\n"},
      {"sdp keys", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY1|2^20|1:32\r\na=crypto:2 X inline:KEY2 FEC\r\n",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:****|2^20|1:32\r\na=crypto:2 X inline:**** FEC\r\n"},
      {"two keys on a line", "inline:A;inline:B", "inline:****;inline:****"},
      {"no terminator", "Authorization: x", "Authorization: ****"},
      {"nul bytes", std::string("a\0b", 3), "a.b"},
  };
  for (const auto& c : kCases) {
    CKSString out;
    ksip_dump_text(c.in.data(), static_cast<int>(c.in.size()), out);
    // Built from pointer and length, so a zero byte left in the output would show as a difference
    // instead of ending the comparison.
    EXPECT_EQ(std::string(out.GetString(), static_cast<size_t>(out.GetLength())), c.out) << c.name;
  }
}

TEST(KsipDump, ReadsExactlyTheLength) {
  // No terminator after the bytes: ASan would see a read past them.
  char* bytes = new char[5];
  memcpy(bytes, "ABCDE", 5);
  CKSString out;
  ksip_dump_text(bytes, 3, out);
  EXPECT_STREQ(out, "ABC");
  // out still holds "ABC" here, so an empty result proves that old text is replaced.
  ksip_dump_text(bytes, 0, out);
  EXPECT_STREQ(out, "");
  ksip_dump_text(nullptr, 4, out);
  EXPECT_STREQ(out, "");
  delete[] bytes;
}

}  // namespace
