// Compound RTCP parsing, the item decoders, the queries and every print form.
#include "media/RTCPpacket.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/tbuf.h"
#include "common2/src/base/timestr.h"
#include "common2/src/base/tmalloc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes big-endian, the byte order of RTCP on the wire: shifts of 24, 16, 8 and 0 turn 0x00010005
// into 00 01 00 05.
void Put32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// An item: first byte 0x80 | count, the type, the length field from the body's size.
Bytes Item(int type, int count, const Bytes& body, int version = 2) {
  // RTCP counts length in 32-bit words after the 4-byte header, so the body size is rounded up: a
  // 9-byte body gives (9 + 3) / 4 = 3 words.
  const int words = static_cast<int>(body.size() + 3) / 4;
  // The version sits in the top two bits, 2 giving 0x80 and 1 giving 0x40. count must stay within
  // 0 to 31, or it would run into the padding and version bits.
  Bytes b = {static_cast<uint8_t>((version << 6) | count), static_cast<uint8_t>(type),
             static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)};
  b.insert(b.end(), body.begin(), body.end());
  // Fills the body with zeros up to the size that the length field claims. The parser sees these
  // bytes as part of the item, so expected lengths below are multiples of four, such as len=12 for
  // a 9-byte APP body.
  b.resize(4 + 4 * static_cast<size_t>(words), 0);
  return b;
}

// Builds one 24-byte report block. Just the low 24 bits of lost24 are written, as a signed 24-bit
// number in which 0xFFFFFF stands for -1.
Bytes Block(uint32_t ssrc, uint8_t frac, uint32_t lost24, uint32_t xseq, uint32_t jitter, uint32_t lsr, uint32_t dlsr) {
  Bytes b;
  Put32(b, ssrc);
  b.push_back(frac);
  b.push_back(static_cast<uint8_t>(lost24 >> 16));
  b.push_back(static_cast<uint8_t>(lost24 >> 8));
  b.push_back(static_cast<uint8_t>(lost24));
  Put32(b, xseq);
  Put32(b, jitter);
  Put32(b, lsr);
  Put32(b, dlsr);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Wraps the bytes in a tmalloc'd node, the form in which RTCPpacket takes its data. The tests
// don't free the node themselves. Items and blocks are reached through the packet, so a result of
// Parse must outlive every pointer taken from it.
std::unique_ptr<RTCPpacket> Parse(const Bytes& bytes) {
  conn_queue_node* node = static_cast<conn_queue_node*>(tmalloc(sizeof(conn_queue_node)));
  SBpacket::Assign(node, bytes.data(), static_cast<int>(bytes.size()));
  return std::make_unique<RTCPpacket>(node);
}

// Starts with 32 bytes of stack memory, which most of the expected texts exceed, so Print is also
// exercised on a buffer it outgrows. The text is copied into a string before tbuf_free, because
// Print's result may point into the buffer.
std::string Printed(RTCPpacket* p) {
  char memory[32];
  tbuf_t out;
  tbuf_init(&out, memory, sizeof memory, 1);
  std::string text = p->Print(&out);
  tbuf_free(&out);
  return text;
}

// The log callback is a lambda without captures, so it reaches the current test's lines through
// this pointer. One LogCapture at a time can therefore be active.
std::vector<std::string>* g_lines;

struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    g_lines = &lines;
    // Stores each message as "level:text", so one comparison checks both. Text beyond 2047
    // characters is cut by vsnprintf.
    cmn_set_log_callback(nullptr, [](void*, int level, const char* format, va_list args) {
      char text[2048];
      vsnprintf(text, sizeof text, format, args);
      g_lines->push_back(std::to_string(level) + ":" + text);
      return 0;
    });
  }
  // The destructor body runs before the members are destroyed, so the log is reset while the lines
  // vector still exists.
  ~LogCapture() { cmn_test::log_reset(); }
};

// Adds nothing after the items: the caller supplies the ending zero and the padding, and a chunk
// followed by another must come to a multiple of four bytes.
Bytes Sdes(uint32_t ssrc, const Bytes& items) {
  Bytes b;
  Put32(b, ssrc);
  b.insert(b.end(), items.begin(), items.end());
  return b;
}

TEST(RTCPpacket, CorruptedItemKeepsTheItemsBefore) {
  LogCapture log;
  Bytes rr = Item(RTCP_RR, 0, {0, 0, 0, 1});
  // A length field of 9 means (9 + 1) * 4 = 40 bytes, while 20 are left from this header on. The
  // message compares with those 20 bytes, not with the 28 of the whole compound.
  Bytes second = {0x80, RTCP_SR, 0, 9};  // claims 40 bytes
  second.resize(20, 0);
  auto p = Parse(Cat({rr, second}));
  EXPECT_EQ(1, p->item_count);
  EXPECT_EQ(RTCP_RR, p->items[0]->packet_type);
  ASSERT_EQ(2u, log.lines.size());
  EXPECT_EQ("0:Corrupted RTCP packet[1]: len(40) > pktLen(20)\n", log.lines[0]);
  // The dump starts at the first byte of the compound packet, not at the bad item. It holds 16
  // bytes per row, so the 28 bytes leave 12 for the second row.
  EXPECT_EQ(0u, log.lines[1].find("0:\n  80 C9 00 01 00 00 00 01 80 C8 00 09 00 00 00 00 "));
  EXPECT_NE(std::string::npos, log.lines[1].find("\n  00 00 00 00 00 00 00 00 00 00 00 00"));
}

TEST(RTCPpacket, ItemLimitAndShortTail) {
  Bytes many;
  for (int i = 0; i < 32; ++i) {
    Bytes one = Item(210, 0, {});
    many.insert(many.end(), one.begin(), one.end());
  }
  // All 32 items are well formed, but a packet keeps at most 31, so the last one is dropped.
  EXPECT_EQ(31, Parse(many)->item_count);
  // Three bytes left are no item.
  auto tail = Parse(Cat({Item(RTCP_BYE, 0, {}), Bytes{0x80, 0xCB, 0}}));
  EXPECT_EQ(1, tail->item_count);
  auto none = Parse(Bytes{0x80, 0xC8, 0x00});
  EXPECT_EQ(0, none->item_count);
  // With no item decoded, Print falls back to the raw bytes.
  EXPECT_EQ("\n  80 C8 00", Printed(none.get()));
  Bytes long_garbage(26, 0xEE);
  // The length field becomes 0x10EE = 4334 words, or 17340 bytes, far beyond the 26 present. No
  // item results, and the raw print shows 25 bytes followed by dots.
  long_garbage[2] = 0x10;  // claims more than is there
  LogCapture log;
  EXPECT_EQ("\n " + [] {
    std::string s;
    for (int i = 0; i < 25; ++i) s += i == 2 ? " 10" : " EE";
    return s;
  }() + "...",
            Printed(Parse(long_garbage).get()));
}

TEST(RTCPpacket, SenderReportBlocksFitTheItem) {
  Bytes body;
  Put32(body, 0x11111111);
  Put32(body, 0xE0000000);
  Put32(body, 0x80000000);
  Put32(body, 1000);
  Put32(body, 50);
  Put32(body, 8000);
  Bytes b1 = Block(0x22, 64, 0xFFFFFF, 0x00010005, 7, 0x12345678, 0x00018000);
  body.insert(body.end(), b1.begin(), b1.end());
  // The count field claims three blocks, but the 48-byte body holds 24 bytes of SSRC and sender
  // information and then one 24-byte block. The decoder must lower the count to 1 instead of
  // reading past the item.
  Bytes sr = Item(RTCP_SR, 3, body);
  ASSERT_EQ(52u, sr.size());
  auto p = Parse(sr);
  ASSERT_EQ(1, p->item_count);
  auto* item = static_cast<RTCPpktSR*>(p->items[0]);
  EXPECT_EQ(1, item->count);
  // The 24-bit 0xFFFFFF must be sign-extended; read as unsigned it would be 16777215.
  EXPECT_EQ(-1, item->blocks[0].cumulative_lost);
  ASSERT_NE(nullptr, p->SenderInfo());
  EXPECT_EQ(0x11111111u, p->SenderInfo()->ssrc);
  EXPECT_EQ(8000u, p->SenderInfo()->octet_count);
  // 0xE0000000 lies far from now: no local stamp.
  EXPECT_EQ(
      "\n  SR sender[11111111] ntp=e0000000:8000 rtp_time=1000 count=50/8000"
      "\n    ssrc[22] frac=64(0.25) lost=-1 xseq=1:5 jitter=7 LSR=1234:5678 DLSR=1.49",
      Printed(p.get()));
  // A header-only SR has no sender information.
  auto bare = Parse(Item(RTCP_SR, 2, {}));
  EXPECT_EQ(nullptr, bare->SenderInfo());
  // The claimed count of 2 also drops to 0 when the body is empty, so code that loops over the
  // blocks stays inside the item.
  EXPECT_EQ(0, static_cast<RTCPpktSR*>(bare->items[0])->count);
  EXPECT_EQ("\n  SR", Printed(bare.get()));
}

TEST(RTCPpacket, NtpTimeNearNowPrintsTheLocalStamp) {
  const int64_t now = time(nullptr);
  struct Case {
    int64_t offset;
    bool stamped;
  };
  // The local stamp appears from about three hours back to about two hours ahead of now. The
  // offsets keep a distance from both limits, so a second that passes between time() and Print
  // doesn't change a case.
  const Case cases[] = {{0, true}, {-10700, true}, {7100, true}, {-11000, false}, {7300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // NTP counts seconds from 1900 and time() from 1970; 2208988800 is the difference between the
    // two.
    const uint32_t ntp = static_cast<uint32_t>(now + c.offset + 2208988800LL);
    Bytes body;
    Put32(body, 1);
    Put32(body, ntp);
    Put32(body, 0x80000000);
    // Twelve bytes are written so far; the zeros up to 24 are the RTP time, the packet count and
    // the octet count, hence "rtp_time=0 count=0/0".
    body.resize(24, 0);
    auto p = Parse(Item(RTCP_SR, 0, body));
    char head[64];
    snprintf(head, sizeof head, "\n  SR sender[1] ntp=%x:8000", ntp);
    const std::string text = Printed(p.get());
    EXPECT_EQ(0u, text.find(head));
    if (c.stamped) {
      // The stamp text leaves out the date while the minute stays the same: compare the time.
      const std::string stamp = timestr_stamp_of(static_cast<int32_t>(now + c.offset), 0x80000000u / 4295);
      // The last 13 characters are the time of day with four decimals, "HH:MM:SS.ffff".
      const std::string clock = stamp.substr(stamp.size() - 13);
      EXPECT_NE(std::string::npos, text.find(clock + ") rtp_time=0 count=0/0")) << text;
      // The NTP fraction 0x80000000 is half a second. Divided by 4295 it gives 499996
      // microseconds, whose first four digits are 4999.
      EXPECT_EQ("4999", clock.substr(9));
    } else {
      EXPECT_EQ(std::string(head) + " rtp_time=0 count=0/0", text);
    }
  }
}

TEST(RTCPpacket, ReceiverReportPrints) {
  struct Case {
    const char* what;
    Bytes block;
    const char* text;
  };
  // Fractions are cut, not rounded: 255/256 = 0.996 prints 0.99, and 1/256 prints 0.00. The lost
  // counts cover both ends of the signed 24-bit range. An LSR or DLSR of zero prints a plain 0,
  // while an LSR of 0x0000FFFF prints both halves.
  const Case cases[] = {
      {"zero LSR and DLSR", Block(0xABC, 255, 5, 0x00000010, 0, 0, 0),
       "\n    ssrc[abc] frac=255(0.99) lost=5 xseq=0:16 jitter=0 LSR=0 DLSR=0"},
      {"most negative lost", Block(1, 0, 0x800000, 0xFFFFFFFF, 100, 0x0000FFFF, 0x0000FFFF),
       "\n    ssrc[1] frac=0(0.00) lost=-8388608 xseq=65535:65535 jitter=100 LSR=0:ffff DLSR=0.99"},
      {"largest positive lost", Block(1, 1, 0x7FFFFF, 0, 0, 0, 0x00020000),
       "\n    ssrc[1] frac=1(0.00) lost=8388607 xseq=0:0 jitter=0 LSR=0 DLSR=2.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes body;
    Put32(body, 0xDEADBEEF);
    body.insert(body.end(), c.block.begin(), c.block.end());
    auto p = Parse(Item(RTCP_RR, 1, body));
    EXPECT_EQ(std::string("\n  RR sender[deadbeef]") + c.text, Printed(p.get()));
  }
  // A version other than 2 doesn't make the parser reject the item; Print just marks it.
  auto v1 = Parse(Item(RTCP_RR, 0, {0, 0, 0, 2}, 1));
  EXPECT_EQ("\n  (ver=1) RR sender[2]", Printed(v1.get()));
  // An RR claiming two blocks with room for one, and one with no sender SSRC at all.
  Bytes one;
  Put32(one, 9);
  Bytes b = Block(3, 0, 0, 0, 0, 0, 0);
  one.insert(one.end(), b.begin(), b.end());
  // The temporary packet lives until the end of the whole expression, so count is read before its
  // items go away.
  EXPECT_EQ(1, static_cast<RTCPpktRR*>(Parse(Item(RTCP_RR, 2, one))->items[0])->count);
  auto bare = Parse(Item(RTCP_RR, 31, {}));
  EXPECT_EQ(0, static_cast<RTCPpktRR*>(bare->items[0])->count);
  EXPECT_EQ("\n  RR sender[0]", Printed(bare.get()));
}

TEST(RTCPpacket, SdesChunksAndItems) {
  // The one item takes 8 bytes and ends on a word boundary. A chunk still needs an ending zero, so
  // a full word of zeros follows.
  Bytes chunk1 = Sdes(0xA, {1, 6, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0, 0, 0});
  ASSERT_EQ(16u, chunk1.size());
  // The PRIV item has length 5: one byte holding the prefix length 3, the prefix "pre" and the
  // value "v". The two final zeros end the list and bring the chunk to 20 bytes.
  Bytes chunk2 = Sdes(0xB, {2, 2, 'x', 'y', 8, 5, 3, 'p', 'r', 'e', 'v', 6, 1, 'T', 0, 0});
  auto p = Parse(Item(RTCP_SDES, 2, Cat({chunk1, chunk2})));
  auto* sdes = static_cast<RTCPpktSDES*>(p->items[0]);
  ASSERT_EQ(2, sdes->count);
  // Counts the 8 bytes of the CNAME item without the ending zeros.
  EXPECT_EQ(8, sdes->chunks[0].items_length);
  EXPECT_EQ(0xBu, sdes->chunks[1].ssrc);
  EXPECT_EQ("\n  SDES report\n    ssrc[a] CNAME='abcdef'\n    ssrc[b] NAME='xy' PRIV=(pre)'v' TOOL='T'",
            Printed(p.get()));

  // An item text that runs past the item is cut there, its length byte too; an unknown type prints its number.
  Bytes cut = Item(RTCP_SDES, 1, Sdes(0xC, {99, 1, 'z', 1, 40, 'h', 'o', 's', 't'}));
  auto q = Parse(cut);
  EXPECT_EQ("\n  SDES report\n    ssrc[c] #99='z' CNAME='host'", Printed(q.get()));
  // The index skips the header (4), the SSRC (4), the item of type 99 (3) and the CNAME type byte
  // (1), and so lands on the length byte that was 40. The text starts at offset 13 of a 20-byte
  // item, which leaves 7 bytes: "host" and three zeros. The parser corrects the length in the
  // packet's own data.
  EXPECT_EQ(7, q->Data()[4 + 4 + 3 + 1]);  // the rest of the item, padding included
  // The count is what was read: a claim of 3 with one chunk; 4 bytes left are no chunk.
  Bytes six = Item(RTCP_SDES, 3, Cat({chunk1, Bytes{0, 0, 0, 1}}));
  EXPECT_EQ(1, static_cast<RTCPpktSDES*>(Parse(six)->items[0])->count);
}

TEST(RTCPpacket, ByeAppAndOthers) {
  Bytes body;
  Put32(body, 0x10);
  Put32(body, 0x20);
  body.insert(body.end(), {4, 'g', 'o', 'n', 'e'});
  auto bye = Parse(Item(RTCP_BYE, 2, body));
  EXPECT_EQ("\n  BYE reason=\"gone\" ssrc[10] ssrc[20]", Printed(bye.get()));
  // A reason longer than the item is cut at its end; a count beyond the item shrinks.
  auto cut = Parse(Item(RTCP_BYE, 1, {0, 0, 0, 5, 200, 'a', 'b'}));
  // After the SSRC and the length byte 200, three bytes remain: "ab" and one byte of padding,
  // which the print leaves out.
  EXPECT_EQ("\n  BYE reason=\"ab\" ssrc[5]", Printed(cut.get()));
  EXPECT_EQ(1, static_cast<RTCPpktBYE*>(Parse(Item(RTCP_BYE, 9, {0, 0, 0, 5}))->items[0])->count);

  struct Case {
    int type;
    Bytes body;
    const char* text;
  };
  // The printed length includes the padding: one byte shows as len=4. An APP body of 8 bytes
  // prints in full, but one of 12 stops after six bytes. A type without a name shows its number in
  // double brackets.
  const Case cases[] = {
      {192, {}, "\n  FIR "},
      {193, {1, 2, 3, 4}, "\n  NACK  (len=4) 01 02 03 04"},
      {RTCP_APP, {1, 2, 3, 4, 5, 6, 7, 8}, "\n  APP  (len=8) 01 02 03 04 05 06 07 08"},
      {RTCP_APP, {1, 2, 3, 4, 5, 6, 7, 8, 9}, "\n  APP  (len=12) 01 02 03 04 05 06..."},
      {150, {0xAB}, "\n  [[150]]  (len=4) AB 00 00 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, Printed(Parse(Item(c.type, 0, c.body)).get())) << c.type;
}

TEST(RTCPpacket, FeedbackPrints) {
  struct Case {
    int type, format;
    uint32_t source;
    Bytes fci;
    const char* text;
  };
  // The format's name depends on the item type: 1 is NACK under RTPFB but PLI under PSFB, and 15
  // has a name just under PSFB. A source SSRC of zero is left out of the text.
  const Case cases[] = {
      {RTCP_PSFB, 15, 0, {}, "\n  PSFB fmt=15(AFB) sender[1]"},
      {RTCP_RTPFB, 15, 0, {}, "\n  RTPFB fmt=15 sender[1]"},
      {RTCP_RTPFB, 1, 2, {0, 5, 0, 0}, "\n  RTPFB fmt=1(NACK) sender[1] source[2] len=4(3)\n  00 05 00 00 "},
      {RTCP_PSFB, 1, 2, {}, "\n  PSFB fmt=1(PLI) sender[1] source[2]"},
      {RTCP_PSFB, 4, 0, {}, "\n  PSFB fmt=4(FIR) sender[1]"},
      {RTCP_PSFB, 31, 0, {}, "\n  PSFB fmt=31 sender[1]"},
      {RTCP_RTPFB, 4, 0, {}, "\n  RTPFB fmt=4(TMMBN) sender[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes body;
    Put32(body, 1);
    Put32(body, c.source);
    body.insert(body.end(), c.fci.begin(), c.fci.end());
    std::string text = Printed(Parse(Item(c.type, c.format, body)).get());
    // Compares the start of the text, so whatever follows the expected part isn't checked.
    EXPECT_EQ(0u, text.find(c.text));
  }
  // A header-only feedback item reads no SSRCs.
  auto bare = Parse(Item(RTCP_PSFB, 1, {}));
  EXPECT_EQ("\n  PSFB fmt=1(PLI) sender[0]", Printed(bare.get()));
}

// Length 8 in the block header means 32 bytes after it: the SSRC and 28 bytes of metrics. 16-bit
// fields are big-endian, so 0x01 0x2C is a burst duration of 300.
Bytes VoipBlock(uint8_t signal, uint8_t rerl) {
  Bytes b = {7, 0, 0, 8};
  Put32(b, 0x5555);
  b.insert(b.end(), {12, 3, 40, 2, 0x01, 0x2C, 0x07, 0xD0, 0x00, 0x64, 0x00, 0x28, signal, 0xB0, rerl, 16, 93, 127,
                     41, 38, 0x29, 0, 0x00, 0x3C, 0x00, 0x78, 0x00, 0xC8});
  return b;
}

TEST(RTCPpacket, ExtendedReports) {
  Bytes body;
  Put32(body, 0x77);
  // The value 127 means "not available" for the signal level and the echo return loss, so the
  // first block prints neither sig/noise nor REPL, although its noise byte is set.
  Bytes v1 = VoipBlock(127, 127);
  Bytes v2 = VoipBlock(0xD0, 25);
  Bytes other = {4, 0, 0, 5};
  // With 20 bytes of content, this block shows that an unknown type is printed as 16 bytes and
  // then dots.
  for (int i = 0; i < 20; ++i) other.push_back(static_cast<uint8_t>(i));
  body = Cat({body, v1, v2, other});
  auto p = Parse(Item(RTCP_XR, 0, body));
  auto* xr = static_cast<RTCPpktXR*>(p->items[0]);
  ASSERT_EQ(3, xr->count);
  EXPECT_TRUE(xr->blocks[0].is_voip);
  EXPECT_EQ(300, xr->blocks[0].voip.burst_duration);
  EXPECT_EQ(
      "\n  XR ssrc[77]"
      "\n    BT=7(VoIPmetrics) ssrc[5555] lost=12 disc=3 burst=40:300 gap=2:2000\n"
      "      RTD=100ms ESD=40ms Rfact=93:127 MOS-LQ/CQ=4.1:3.8\n"
      "      Gmin=16 RXconf=29 Jbuf=60:120:200"
      "\n    BT=7(VoIPmetrics) ssrc[5555] lost=12 disc=3 burst=40:300 gap=2:2000\n"
      "      RTD=100ms ESD=40ms sig/noise=208/176 REPL=25 Rfact=93:127 MOS-LQ/CQ=4.1:3.8\n"
      "      Gmin=16 RXconf=29 Jbuf=60:120:200"
      "\n    BT=4 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F...",
      Printed(p.get()));

  // Blocks stop at eight and at the item's end; a VoIP block cut short is printed as bytes.
  Bytes nine;
  Put32(nine, 1);
  for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {9, 0, 0, 0});
  EXPECT_EQ(8, static_cast<RTCPpktXR*>(Parse(Item(RTCP_XR, 0, nine))->items[0])->count);
  Bytes cut;
  Put32(cut, 1);
  // Keeps the 4-byte block header, which still claims 32 bytes, and 8 bytes of content. Without
  // the full metrics the block must not be taken as VoIP, or the reader would go past the item.
  cut.insert(cut.end(), v1.begin(), v1.begin() + 12);
  auto c = Parse(Item(RTCP_XR, 0, cut));
  auto* cx = static_cast<RTCPpktXR*>(c->items[0]);
  ASSERT_EQ(1, cx->count);
  EXPECT_FALSE(cx->blocks[0].is_voip);
  EXPECT_EQ("\n  XR ssrc[1]\n    BT=7 00 00 55 55 0C 03 28 02", Printed(c.get()));
  EXPECT_EQ(0, static_cast<RTCPpktXR*>(Parse(Item(RTCP_XR, 0, {}))->items[0])->count);
}

TEST(RTCPpacket, Queries) {
  Bytes sr_body;
  Put32(sr_body, 0x51);
  sr_body.resize(24, 0);
  Bytes sr_block = Block(0xB1, 0, 0, 0, 0, 0, 0);
  Bytes sr = Item(RTCP_SR, 1, Cat({sr_body, sr_block}));
  Bytes rr_body;
  Put32(rr_body, 0x52);
  Bytes rr = Item(RTCP_RR, 2, Cat({rr_body, Block(0xB2, 0, 0, 0, 0, 0, 0), Block(0xB3, 0, 0, 0, 0, 0, 0)}));
  Bytes empty_rr = Item(RTCP_RR, 0, {0, 0, 0, 0x50});
  Bytes bye = Item(RTCP_BYE, 1, {0, 0, 0, 0x61});
  Bytes pli = Item(RTCP_PSFB, 1, {0, 0, 0, 0x71, 0, 0, 0, 0x72});
  Bytes nack = Item(RTCP_RTPFB, 1, {0, 0, 0, 0x73, 0, 0, 0, 0x72});
  // The order matters for the queries with SSRC 0, which return the first match. The RR without
  // blocks comes first to show that the search goes on to the next item.
  auto p = Parse(Cat({empty_rr, rr, sr, bye, pli, nack}));
  ASSERT_EQ(6, p->item_count);

  ASSERT_NE(nullptr, p->SenderInfo());
  EXPECT_EQ(0x51u, p->SenderInfo()->ssrc);
  // Pairs of the SSRC asked for and the SSRC expected. 0 matches the first block, 0xB2; 0xB1 sits
  // in the SR, so the search covers both report types; 0x99 is absent and gives null.
  const std::pair<uint32_t, uint32_t> blocks[] = {{0, 0xB2}, {0xB3, 0xB3}, {0xB1, 0xB1}, {0x99, 0}};
  for (const auto& c : blocks) {
    const RTCPreportBlock* b = p->FindReportBlock(c.first);
    EXPECT_EQ(c.second, b ? b->ssrc : 0u) << c.first;
  }
  EXPECT_TRUE(p->HasBye(0));
  EXPECT_TRUE(p->HasBye(0x61));
  EXPECT_FALSE(p->HasBye(0x62));
  struct Fb {
    uint32_t sender, mask;
    int type;  // 0: none
  };
  // The mask has one bit per feedback format, so 1u << 1 accepts format 1 in both item types.
  // Sender and mask must both match: 0x71 exists but with format 1, so a mask for format 4 finds
  // nothing.
  const Fb fbs[] = {{0, 1u << 1, RTCP_PSFB}, {0x73, 1u << 1, RTCP_RTPFB}, {0x71, 1u << 4, 0},
                    {0, 1u << 4, 0},         {0x74, 0xFFFFFFFF, 0},     {0, 0xFFFFFFFF, RTCP_PSFB}};
  for (const Fb& c : fbs) {
    const RTCPpktFB* fb = p->FindFeedback(c.sender, c.mask);
    EXPECT_EQ(c.type, fb ? fb->packet_type : 0) << c.sender << "/" << c.mask;
    EXPECT_EQ(c.type != 0, p->HasFeedback(c.sender, c.mask));
  }
  auto quiet = Parse(Cat({empty_rr, pli}));
  EXPECT_EQ(nullptr, quiet->SenderInfo());
  EXPECT_EQ(nullptr, quiet->FindReportBlock(0));
  EXPECT_FALSE(quiet->HasBye(0));
}

}  // namespace
