/*
 * Checks the readers and writers of RTP headers, VP8 payload descriptors, RED and RTCP against
 * hand-written bytes. The first test runs tables of malformed and valid input through each parser
 * and then looks at the fields of chosen valid rows. The second writes a compound RTCP packet,
 * appends a raw REMB and expects one parse to return the values put in.
 */
#include "vie_rtp.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Every parser takes exactly the bytes it is given: each case is copied into a buffer of
// its own length, so that reading past it shows under the sanitizer.
TEST(VieRtp, ParsersRefuseWhatRunsPastTheEnd) {
  struct Case {
    const char* what;
    Bytes in;
    bool ok;
  };
  // Valid rows are picked by position further down (rtp[6], vp8[6], red[5]), so a new row inserted
  // before them shifts those indexes. In the failing rows a count exceeds the data: 0x83 announces
  // three CSRCs, 12 bytes, where 4 follow.
  const Case rtp[] = {
      {"short", {0x80, 100, 0, 1}, false},
      {"version 1", Bytes{0x40, 100, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9}, false},
      {"CSRCs past the end", Bytes{0x83, 100, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}, false},
      {"extension past the end", Bytes{0x90, 100, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe, 0xde, 0, 2, 1, 2, 3, 4}, false},
      {"padding larger than the payload", Bytes{0xa0, 100, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 9}, false},
      {"padding of zero", Bytes{0xa0, 100, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}, false},
      {"plain", Bytes{0x80, 0xe4, 0, 1, 0, 0, 0, 9, 0, 0, 0, 1, 7, 7}, true},
  };
  for (const Case& c : rtp) {
    Bytes b = c.in;
    vie::RtpHeader h;
    EXPECT_EQ(vie::parse_rtp(b.data(), b.size(), h), c.ok) << c.what;
  }
  vie::RtpHeader h;
  Bytes plain = rtp[6].in;
  ASSERT_TRUE(vie::parse_rtp(plain.data(), plain.size(), h));
  // The second byte 0xe4 is the marker bit 0x80 plus payload type 100. Of the 14 bytes, 12 are
  // header and 2 payload.
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.payload_type, 100);
  EXPECT_EQ(h.timestamp, 9u);
  EXPECT_EQ(h.header_size, 12u);
  EXPECT_EQ(h.payload_size, 2u);

  // In the first byte 0x80 is X and 0x10 the start bit. The extension byte then announces I
  // (0x80), L (0x40) or T (0x20), and a set top bit in the picture id makes it two bytes long.
  const Case vp8[] = {
      {"empty", {}, false},
      {"X without its byte", {0x90}, false},
      {"I with a 15-bit id cut short", {0x90, 0x80, 0x80}, false},
      {"L without TL0PICIDX", {0x90, 0x40}, false},
      {"T without its byte", {0x90, 0x20}, false},
      {"descriptor without data", {0x90, 0x80, 0x80, 0x01}, false},
      {"short id and data", {0x90, 0x80, 0x05, 0xaa}, true},
      {"no extension", {0x10, 0xaa}, true},
  };
  for (const Case& c : vp8) {
    Bytes b = c.in;
    vie::Vp8Descriptor d;
    EXPECT_EQ(vie::parse_vp8_descriptor(b.data(), b.size(), d), c.ok) << c.what;
  }
  Bytes shortid = vp8[6].in;
  vie::Vp8Descriptor d;
  ASSERT_TRUE(vie::parse_vp8_descriptor(shortid.data(), shortid.size(), d));
  EXPECT_TRUE(d.start);
  EXPECT_EQ(d.picture_id, 5);
  EXPECT_EQ(d.size, 3u);
  Bytes ours;
  // 0x1234 doesn't fit in 7 bits, so it takes the two-byte id: 1 + 1 + 2 = 4 bytes of descriptor.
  // The byte pushed after it is needed because a descriptor without data is refused.
  vie::write_vp8_descriptor(ours, true, 0x1234);
  ours.push_back(0);
  ASSERT_TRUE(vie::parse_vp8_descriptor(ours.data(), ours.size(), d));
  EXPECT_EQ(d.picture_id, 0x1234);
  EXPECT_EQ(d.size, 4u);

  const Case red[] = {
      {"empty", {}, false},
      {"redundant header cut", {0x80 | 100, 0, 0}, false},
      {"block longer than the payload", {0x80 | 100, 0, 0, 9, 100, 1, 2}, false},
      {"no last header", {0x80 | 100, 0, 0, 0}, false},
      {"primary only", {100, 1, 2}, true},
      {"one redundant block", {0x80 | 100, 0, 0, 2, 100, 1, 2, 3}, true},
  };
  for (const Case& c : red) {
    Bytes b = c.in;
    int pt = 0;
    size_t off = 0;
    EXPECT_EQ(vie::red_primary(b.data(), b.size(), pt, off), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(pt, 100) << c.what;
      EXPECT_LE(off, b.size()) << c.what;
    }
  }
  Bytes one = red[5].in;
  int pt = 0;
  size_t off = 0;
  ASSERT_TRUE(vie::red_primary(one.data(), one.size(), pt, off));
  // A redundant block has a 4-byte header and the primary a 1-byte one. With 2 redundant bytes,
  // the primary data starts at 4 + 1 + 2 = 7.
  EXPECT_EQ(off, 7u);

  // The length field counts 32-bit words less one, so 7 claims 32 bytes where 8 are given. A
  // report count above the blocks present is still accepted.
  const Case rtcp[] = {
      {"short", {0x81, 201}, false},
      {"length past the end", {0x81, 201, 0, 7, 0, 0, 0, 1}, false},
      {"version 1", {0x41, 201, 0, 1, 0, 0, 0, 1}, false},
      {"report count larger than the blocks", {0x85, 201, 0, 1, 0, 0, 0, 1}, true},
      {"PLI", {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}, true},
  };
  for (const Case& c : rtcp) {
    Bytes b = c.in;
    vie::RtcpInfo info;
    EXPECT_EQ(vie::parse_rtcp(b.data(), b.size(), info), c.ok) << c.what;
  }
}

TEST(VieRtp, ReportsAndFeedbackReadBack) {
  vie::RtcpReport r;
  r.ssrc = 0x01020304;
  r.sender = true;
  r.ntp = vie::ntp_of_ms(1700000000123LL);
  r.packets = 10;
  r.octets = 1000;
  r.has_block = true;
  r.block.ssrc = 0x0a0b0c0d;
  r.block.fraction_lost = 13;
  // Above 65535, so a loss count cut to 16 bits would show.
  r.block.cumulative_lost = 70000;
  r.block.extended_max = 123456;
  r.block.lsr = 0x11112222;
  r.block.dlsr = 65536;
  r.cname = "vie-test";
  Bytes out;
  vie::write_rtcp_report(out, r);
  vie::write_pli(out, 1, 2);
  vie::write_fir(out, 1, 3, 9);
  // A length of 4 stands for (4 + 1) * 4 = 20 bytes, the size of this array.
  Bytes remb = {0x8f, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0, 0, 0};
  out.insert(out.end(), remb.begin(), remb.end());
  // RTCP lengths are in whole words. The 8-character CNAME item takes 2 + 8 = 10 bytes and so
  // needs padding.
  EXPECT_EQ(out.size() % 4, 0u);
  vie::RtcpInfo info;
  ASSERT_TRUE(vie::parse_rtcp(out.data(), out.size(), info));
  EXPECT_TRUE(info.has_sr);
  EXPECT_EQ(info.sender_ssrc, r.ssrc);
  EXPECT_EQ(info.sr_ntp_mid, vie::ntp_mid(r.ntp));
  EXPECT_EQ(info.sr_packets, 10u);
  ASSERT_EQ(info.blocks.size(), 1u);
  EXPECT_EQ(info.blocks[0].ssrc, 0x0a0b0c0du);
  EXPECT_EQ(info.blocks[0].fraction_lost, 13);
  EXPECT_EQ(info.blocks[0].cumulative_lost, 70000u);
  EXPECT_EQ(info.blocks[0].extended_max, 123456u);
  EXPECT_EQ(info.blocks[0].lsr, 0x11112222u);
  // PLI and FIR carry the sender's SSRC, here 1, before the media SSRC. The lists must hold the
  // media one.
  EXPECT_EQ(info.pli_media, std::vector<uint32_t>{2});
  EXPECT_EQ(info.fir_media, std::vector<uint32_t>{3});
  EXPECT_EQ(info.remb, 1);
}

}  // namespace
