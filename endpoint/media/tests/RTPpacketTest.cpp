// RTP parsing, the telephone-event and comfort-noise variants, payload changes and prints.
#include "media/RTPpacket.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common2/src/base/tbuf.h"
#include "common2/src/base/tmalloc.h"
#include "core/KSeptBase.h"

namespace {

// Builds a queue node by hand, filled from the bytes, as the parser expects one. The node belongs
// to the caller until a parse succeeds.
conn_queue_node* Node(const std::vector<uint8_t>& bytes) {
  conn_queue_node* node = static_cast<conn_queue_node*>(tmalloc(sizeof(conn_queue_node)));
  SBpacket::Assign(node, bytes.data(), static_cast<int>(bytes.size()));
  return node;
}

// A version-2 header: pt, seq 0x0102, time 0x03040506, ssrc 0xA1B2C3D4, then the rest.
std::vector<uint8_t> Rtp(int pt, std::vector<uint8_t> rest, uint8_t first = 0x80, bool marker = false) {
  // The first byte holds the version, extension bit and CSRC count: 0x90 sets the extension and
  // 0x82 announces two CSRCs. The marker is the top bit of the second byte, so type 8 with marker
  // is 0x88.
  std::vector<uint8_t> b = {first, static_cast<uint8_t>(pt | (marker ? 0x80 : 0)), 0x01, 0x02, 0x03, 0x04,
                            0x05, 0x06, 0xA1, 0xB2, 0xC3, 0xD4};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// On success the packet takes over the node. On a null result the node still belongs to the
// caller, so it is freed here.
std::unique_ptr<RTPpacket> Parse(const std::vector<uint8_t>& bytes, int nte_pt = 101) {
  conn_queue_node* node = Node(bytes);
  RTPpacket* p = rtp_packet_parse(node, nte_pt);
  if (!p) conn_queue_free_node(node);
  return std::unique_ptr<RTPpacket>(p);
}

std::string Printed(RTPpacket* p, bool verbose = false, int previous = -1, const char* name = nullptr) {
  char memory[64];  // small on purpose: the text must grow
  tbuf_t out;
  tbuf_init(&out, memory, sizeof memory, 1);
  // The text is copied into a string before tbuf_free releases the buffer it may live in.
  std::string text = p->Print(&out, verbose, previous, name);
  tbuf_free(&out);
  return text;
}

TEST(RTPpacket, RefusesShortOrWrongVersion) {
  std::vector<uint8_t> eleven = Rtp(0, {});
  eleven.pop_back();
  EXPECT_EQ(nullptr, Parse(eleven));
  // The top two bits hold the version: 0x40 is version 1 and 0xC0 is version 3, and only 2 is
  // accepted.
  EXPECT_EQ(nullptr, Parse(Rtp(0, {1, 2}, 0x40)));
  EXPECT_EQ(nullptr, Parse(Rtp(0, {1, 2}, 0xC0)));
  EXPECT_EQ(nullptr, rtp_packet_parse(nullptr, 101));
  // A bare 12-byte header is a valid packet with an empty payload.
  EXPECT_NE(nullptr, Parse(Rtp(0, {})));
}

TEST(RTPpacket, HeaderFields) {
  auto p = Parse(Rtp(8, {0xAA, 0xBB, 0xCC}, 0x90, true));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1, p->extension);
  EXPECT_EQ(0, p->csrc_count);
  EXPECT_EQ(1, p->marker);
  EXPECT_EQ(8, p->payload_type);
  EXPECT_EQ(0x0102, p->sequence);
  EXPECT_EQ(0x03040506u, p->timestamp);
  EXPECT_EQ(0xA1B2C3D4u, p->ssrc);
  // The extension bit is set, yet the payload still starts right after the header. Parsing does
  // not skip the extension; CodecDataOffset does that separately.
  EXPECT_EQ(12, p->payload_offset);
  EXPECT_EQ(3, p->payload_length);
  EXPECT_EQ(0, p->trace_always);
}

TEST(RTPpacket, CsrcsOnlyWhileInsideTheBuffer) {
  // CC 2 with 14 bytes: no CSRC fits, the 2 bytes are payload.
  auto p = Parse(Rtp(0, {0x11, 0x22}, 0x82));
  ASSERT_NE(nullptr, p);
  // The count stays as the header states it, even when fewer CSRCs were read.
  EXPECT_EQ(2, p->csrc_count);
  EXPECT_EQ(12, p->payload_offset);
  EXPECT_EQ(2, p->payload_length);
  EXPECT_EQ(0x11, p->Payload()[0]);
  // CC 2 with one CSRC and two bytes of the second.
  auto q = Parse(Rtp(0, {0, 0, 0, 7, 9, 9}, 0x82));
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(7u, q->csrc[0]);
  EXPECT_EQ(16, q->payload_offset);
  EXPECT_EQ(2, q->payload_length);
  // The text shows the header's count, (2), but lists only the one CSRC that fitted. 258 is 0x0102
  // and 50595078 is 0x03040506.
  EXPECT_EQ("\n  -(2)- pt=0(PCMU) seq=258 time=50595078 ssrc[a1b2c3d4] csrc[7] ** [2] 09 09", Printed(q.get()));
}

TEST(RTPpacket, VariantsByPayloadType) {
  // 0x0B is event 11, 0x8A is the end bit plus volume 10, and 0x0320 is duration 800.
  auto nte = Parse(Rtp(101, {0x0B, 0x8A, 0x03, 0x20}), 101);
  ASSERT_NE(nullptr, dynamic_cast<RTPpacketNTE*>(nte.get()));
  auto* e = static_cast<RTPpacketNTE*>(nte.get());
  EXPECT_EQ(11, e->event);
  EXPECT_EQ(1, e->end);
  EXPECT_EQ(10, e->volume);
  EXPECT_EQ(800, e->duration);
  EXPECT_EQ("\n  -(0)- pt=101(NTE) seq=258 time=50595078 ssrc[a1b2c3d4] ev=11(#)E  vol=10 dur=800", Printed(e));
  // The filter hides both the event number and its key. It is a global, so it must be switched off
  // again before other prints.
  ks_dtmf_log_filter = true;
  EXPECT_EQ("\n  -(0)- pt=101(NTE) seq=258 time=50595078 ssrc[a1b2c3d4] ev=(x)E  vol=10 dur=800", Printed(e));
  ks_dtmf_log_filter = false;

  // Another telephone-event type leaves 101 a plain packet; 13 is always comfort noise.
  auto plain = Parse(Rtp(101, {1}), 96);
  EXPECT_EQ(nullptr, dynamic_cast<RTPpacketNTE*>(plain.get()));
  EXPECT_EQ(nullptr, dynamic_cast<RTPpacketCN*>(plain.get()));
  auto cn = Parse(Rtp(13, {0xC5, 0x01, 0x02}), -1);
  ASSERT_NE(nullptr, dynamic_cast<RTPpacketCN*>(cn.get()));
  // The top bit is not part of the level: 0xC5 becomes 0x45, which prints as 69. The verbose form
  // dumps the payload from its first byte, so C5 appears there unmasked.
  EXPECT_EQ(0x45, static_cast<RTPpacketCN*>(cn.get())->level);
  EXPECT_EQ("\n  -(0)- pt=13(ComfortNoise) seq=258 time=50595078 ssrc[a1b2c3d4] level=69", Printed(cn.get()));
  EXPECT_EQ("\n  -(0)- pt=13(ComfortNoise) seq=258 time=50595078 ssrc[a1b2c3d4] level=69 spectral_info: C5 01 02",
            Printed(cn.get(), true));
}

TEST(RTPpacket, VariantFieldsBeyondThePayloadReadZero) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    int event, end, volume, duration;
  };
  // Each field is read only when all its bytes are there. In "no duration" the single byte 0x01 is
  // half of a duration and counts as none, while 0xBF still gives the end bit and volume 63.
  const Case cases[] = {
      {"empty", {}, 0, 0, 0, 0},
      {"event only", {5}, 5, 0, 0, 0},
      {"no duration", {16, 0xBF, 0x01}, 16, 1, 63, 0},
      {"long duration", {17, 0x00, 0xFF, 0xFE}, 17, 0, 0, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Parse(Rtp(101, c.payload));
    auto* e = dynamic_cast<RTPpacketNTE*>(p.get());
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(c.event, e->event);
    EXPECT_EQ(c.end, e->end);
    EXPECT_EQ(c.volume, e->volume);
    EXPECT_EQ(c.duration, static_cast<uint16_t>(e->duration));
  }
  auto big = Parse(Rtp(101, {17, 0x00, 0xFF, 0xFE}));
  // Event 17 has no key name and prints question marks. The backslash keeps the source from
  // containing a trigraph.
  EXPECT_NE(std::string::npos, Printed(big.get()).find(" ev=17(?\?) vol=0 dur=65534"));
  auto cn = Parse(Rtp(13, {}));
  EXPECT_EQ(0, static_cast<RTPpacketCN*>(cn.get())->level);
}

TEST(RTPpacket, PrintForms) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int previous;
    const char* name;
    const char* text;
  };
  // A previous type of -1 means there was none. A differing one turns the dash into X and prints
  // both types, as in 0->111, and M marks the marker bit. Up to five payload bytes are shown
  // whole; six or more are cut to four and dots.
  const Case cases[] = {
      {"six bytes show four", Rtp(0, {1, 2, 3, 4, 5, 6}), -1, nullptr,
       "\n  -(0)- pt=0(PCMU) seq=258 time=50595078 ssrc[a1b2c3d4] ** [6] 01 02 03 04..."},
      {"five bytes show all", Rtp(0, {1, 2, 3, 4, 5}), -1, nullptr,
       "\n  -(0)- pt=0(PCMU) seq=258 time=50595078 ssrc[a1b2c3d4] ** [5] 01 02 03 04 05"},
      {"type change and codec name", Rtp(111, {0xFF}, 0x90, true), 0, "Opus",
       "\n  X(0)M pt=0->111(Opus) seq=258 time=50595078 ssrc[a1b2c3d4] ** [1] FF"},
      {"same type", Rtp(96, {}), 96, nullptr,
       "\n  -(0)- pt=96(dyn) seq=258 time=50595078 ssrc[a1b2c3d4] ** [0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Parse(c.bytes);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.text, Printed(p.get(), false, c.previous, c.name));
  }
  auto p = Parse(Rtp(0, {0x41, 0x42}));
  // The verbose dump has 16 columns of three characters, so two bytes leave 14 blank columns
  // before the readable text.
  EXPECT_EQ("\n  -(0)- pt=0(PCMU) seq=258 time=50595078 ssrc[a1b2c3d4] ** [2]\n  41 42 " + std::string(14 * 3, ' ') + "AB",
            Printed(p.get(), true));
}

TEST(RTPpacket, SetMarkerRewritesTheHeader) {
  auto p = Parse(Rtp(8, {1}));
  p->SetMarker(true);
  EXPECT_EQ(1, p->marker);
  // The raw header byte must change with the field, and the payload type in its low seven bits
  // must survive.
  EXPECT_EQ(0x88, p->Data()[1]);
  p->SetMarker(false);
  EXPECT_EQ(0x08, p->Data()[1]);
}

TEST(RTPpacket, SetPayload) {
  auto p = Parse(Rtp(8, {1, 2, 3, 4}, 0x81));  // CC 1: the CSRC is 01020304, no payload
  ASSERT_EQ(16, p->payload_offset);
  const uint8_t longer[] = {9, 8, 7, 6, 5};
  p->SetPayload(5, longer);
  // 16 header bytes plus 5. The old packet had no room for them, so the packet moves to its own
  // copy, and the first byte and the CSRC must come along.
  EXPECT_EQ(21, p->Length());
  EXPECT_EQ(5, p->payload_length);
  EXPECT_EQ(0, memcmp(p->Data() + 16, longer, 5));
  EXPECT_EQ(0x81, p->Data()[0]);
  EXPECT_EQ(0x04, p->Data()[15]);
  EXPECT_TRUE(p->OwnsCopy());

  // Longer again, from inside the packet's own copy: the old copy goes only after copying.
  const uint8_t* inside = p->Data() + 12;  // CSRC and payload: 9 bytes
  p->SetPayload(9, inside);
  EXPECT_EQ(25, p->Length());
  const uint8_t expected[] = {1, 2, 3, 4, 9, 8, 7, 6, 5};
  EXPECT_EQ(0, memcmp(p->Data() + 16, expected, 9));

  // Shorter, in place and overlapping.
  p->SetPayload(3, p->Data() + 18);
  EXPECT_EQ(19, p->Length());
  EXPECT_EQ(3, p->payload_length);
  const uint8_t shorter[] = {3, 4, 9};
  EXPECT_EQ(0, memcmp(p->Data() + 16, shorter, 3));
  p->SetPayload(0, nullptr);
  EXPECT_EQ(16, p->Length());
}

TEST(RTPpacket, CodecDataPastTheExtension) {
  struct Case {
    const char* what;
    std::vector<uint8_t> rest;
    uint8_t first;
    int offset;
  };
  // The offset is 12 plus the 4-byte extension header plus four bytes a word: one word gives 20,
  // none gives 16. Two words would need 24 bytes where the packet has 20, so the answer is -1. The
  // first row has the same bytes without the extension bit, and they count as codec data.
  const Case cases[] = {
      {"no extension", {0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0x55}, 0x80, 12},
      {"one word", {0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0x55}, 0x90, 20},
      {"empty extension", {0xBE, 0xDE, 0, 0}, 0x90, 16},
      {"longer than the packet", {0xBE, 0xDE, 0, 2, 1, 2, 3, 4}, 0x90, -1},
      {"huge length", {0xBE, 0xDE, 0xFF, 0xFF}, 0x90, -1},
      {"header cut", {0xBE, 0xDE, 0}, 0x90, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Parse(Rtp(18, c.rest, c.first));
    // A broken extension does not make the parse fail; only the offset reports it.
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.offset, p->CodecDataOffset());
  }
}

}  // namespace
