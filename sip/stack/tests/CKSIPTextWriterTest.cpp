/*
 * Checks the text a writer puts into a fixed buffer: how a Via line is copied with a received
 * parameter added, what becomes of an old received and of a bare rport, and what happens when the
 * room runs out. The checks write, terminate where the text is compared as a C string, and then
 * look at the exact bytes. A writer without a buffer takes the same calls and only counts, so its
 * length has to agree with that of a real one.
 */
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
    // The parameter goes to the end of the first Via value, ahead of a comma, of trailing blanks
    // and of the line end; a second value after the comma is copied unchanged.
    w.PutViaWithReceived(c.line, static_cast<int>(strlen(c.line)), "192.0.2.1", c.quoted);
    w.Terminate();
    ASSERT_FALSE(w.Overflowed());
    EXPECT_STREQ(buffer, c.result);
    // The growth is the parameter alone: ;received= has 10 characters and the address 9, which
    // makes 19, or 21 with the two quotes. The NUL from Terminate is not counted.
    EXPECT_EQ(w.Length(), static_cast<int64_t>(strlen(c.line)) + CKSIPTextWriter::ReceivedLength(9, c.quoted));
  }
}

// One received, the one given (an old one is left out wherever it stood), and an rport
// without a value filled with the source port (RFC 3581); an rport with a value and the
// other Via values stay as they came.
TEST(CKSIPTextWriter, ViaReceivedReplacedAndRportFilled) {
  struct {
    const char* what;
    const char* line;
    // Zero asks for no filling, so a bare rport is then copied without a value.
    int rport;
    const char* result;
  } cases[] = {
      {"old received replaced", "Via: SIP/2.0/UDP h;received=10.1.2.3;branch=z9hG4bK1\r\n", 0,
       "Via: SIP/2.0/UDP h;branch=z9hG4bK1;received=192.0.2.1\r\n"},
      {"old received last, in capitals, with blanks", "Via: SIP/2.0/UDP h;branch=z9hG4bK1 ; Received = 10.1.2.3\r\n", 0,
       "Via: SIP/2.0/UDP h;branch=z9hG4bK1 ;received=192.0.2.1\r\n"},
      {"two old received", "Via: SIP/2.0/UDP h;received=10.1.2.3;received=10.1.2.4\r\n", 0,
       "Via: SIP/2.0/UDP h;received=192.0.2.1\r\n"},
      {"rport filled", "Via: SIP/2.0/UDP h:5070;rport;branch=z9hG4bK1\r\n", 40123,
       "Via: SIP/2.0/UDP h:5070;rport=40123;branch=z9hG4bK1;received=192.0.2.1\r\n"},
      {"rport last, received replaced", "Via: SIP/2.0/UDP h;received=10.1.2.3;rport\r\n", 5,
       "Via: SIP/2.0/UDP h;rport=5;received=192.0.2.1\r\n"},
      {"rport not asked for stays bare", "Via: SIP/2.0/UDP h;rport\r\n", 0, "Via: SIP/2.0/UDP h;rport;received=192.0.2.1\r\n"},
      {"rport with a value stays", "Via: SIP/2.0/UDP h;rport=7\r\n", 9, "Via: SIP/2.0/UDP h;rport=7;received=192.0.2.1\r\n"},
      {"a name that only begins like received", "Via: SIP/2.0/UDP h;receivedx=1\r\n", 0,
       "Via: SIP/2.0/UDP h;receivedx=1;received=192.0.2.1\r\n"},
      {"semicolon inside a quoted value", "Via: SIP/2.0/UDP h;x=\"a;received=1\";rport\r\n", 8,
       "Via: SIP/2.0/UDP h;x=\"a;received=1\";rport=8;received=192.0.2.1\r\n"},
      {"only the first value", "Via: SIP/2.0/UDP a;rport;received=1.1.1.1, SIP/2.0/UDP b;received=2.2.2.2;rport\r\n", 6,
       "Via: SIP/2.0/UDP a;rport=6;received=192.0.2.1, SIP/2.0/UDP b;received=2.2.2.2;rport\r\n"},
  };
  for (const auto& c : cases) {
    char buffer[256];
    CKSIPTextWriter w(buffer, sizeof buffer);
    w.PutViaWithReceived(c.line, static_cast<int>(strlen(c.line)), "192.0.2.1", false, c.rport);
    w.Terminate();
    ASSERT_FALSE(w.Overflowed()) << c.what;
    EXPECT_STREQ(buffer, c.result) << c.what;
    CKSIPTextWriter counting;
    counting.PutViaWithReceived(c.line, static_cast<int>(strlen(c.line)), "192.0.2.1", false, c.rport);
    EXPECT_EQ(counting.Length(), w.Length()) << c.what << ": sizes come from the counting writer";
  }
}

TEST(CKSIPTextWriter, NeverWritesPastItsCapacity) {
  char buffer[8];
  memset(buffer, 'x', sizeof buffer);
  // The last two bytes of the buffer lie beyond the capacity given here, so an x missing there
  // would show a write too far.
  CKSIPTextWriter w(buffer, 6);
  w.Put("abcd", 4);
  w.PutUnsigned(123);  // does not fit: nothing of it is written
  EXPECT_TRUE(w.Overflowed());
  // One character would fit in the two bytes left, yet it is refused: an overflow lasts, so one
  // check after the last write is enough.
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
