#include "message/CKSIPTextWriter.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

TEST(CKSIPTextWriter, ViaWithReceived) {
  struct {
    const char* line;
    bool quoted;
    const char* result;
  } cases[] = {
      {"Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\n", false, "Via: SIP/2.0/UDP h;branch=z9hG4bK1;received=192.0.2.1\r\n"},
      {"Via: SIP/2.0/UDP h;branch=z9hG4bK1 \t\r\n", false,
       "Via: SIP/2.0/UDP h;branch=z9hG4bK1;received=192.0.2.1 \t\r\n"},
      {"Via: SIP/2.0/UDP a , SIP/2.0/UDP b\r\n", false, "Via: SIP/2.0/UDP a;received=192.0.2.1 , SIP/2.0/UDP b\r\n"},
      {"Via: SIP/2.0/UDP a,SIP/2.0/UDP b\n", true, "Via: SIP/2.0/UDP a;received=\"192.0.2.1\",SIP/2.0/UDP b\n"},
  };
  for (const auto& c : cases) {
    char buffer[128];
    CKSIPTextWriter w(buffer, sizeof buffer);
    w.PutViaWithReceived(c.line, static_cast<int>(strlen(c.line)), "192.0.2.1", c.quoted);
    w.Terminate();
    ASSERT_FALSE(w.Overflowed());
    EXPECT_STREQ(buffer, c.result);
    EXPECT_EQ(w.Length(), static_cast<int64_t>(strlen(c.line)) + CKSIPTextWriter::ReceivedLength(9, c.quoted));
  }
}

TEST(CKSIPTextWriter, NeverWritesPastItsCapacity) {
  char buffer[8];
  memset(buffer, 'x', sizeof buffer);
  CKSIPTextWriter w(buffer, 6);
  w.Put("abcd", 4);
  w.PutUnsigned(123);  // does not fit: nothing of it is written
  EXPECT_TRUE(w.Overflowed());
  w.Put("z", 1);  // nothing more after an overflow
  EXPECT_EQ(std::string(buffer, 8), "abcdxxxx");
  EXPECT_EQ(w.Room(), 0);

  CKSIPTextWriter exact(buffer, 5);
  exact.PutHeader("To", 2, "", 0);  // "To: \r\n" is 6
  EXPECT_TRUE(exact.Overflowed());
  CKSIPTextWriter full(buffer, 4);
  full.Put("abcd", 4);
  full.Terminate();  // no room for the NUL
  EXPECT_TRUE(full.Overflowed());
  CKSIPTextWriter advance(buffer, 4);
  advance.Advance(5);
  EXPECT_TRUE(advance.Overflowed());

  CKSIPTextWriter counting;
  counting.PutHeader("Call-ID", 7, "abc", 3);
  counting.PutViaWithReceived("Via: x\r\n", 8, "a", true);
  counting.Terminate();
  EXPECT_FALSE(counting.Overflowed());
  EXPECT_EQ(counting.Length(), 14 + 8 + 13);
  EXPECT_EQ(counting.Cursor(), nullptr);
}
