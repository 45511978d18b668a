// RTP and RTCP on the wire.
#include "voe_rtp.h"

#include <string.h>

namespace webrtc {
namespace voe {
namespace {

// The wire order is big-endian whatever the host's: bytes 0x12 0x34 read as 0x1234.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void wr32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// h is filled after all checks have passed, so a refused packet leaves it untouched. The payload
// pointer refers into d and is valid as long as that buffer is.
bool rtp_parse(const uint8_t* d, size_t len, RtpHeader& h) {
  if (!d || len < 12 || (d[0] >> 6) != 2) return false;
  const size_t cc = d[0] & 0x0F;
  // Each CSRC takes 4 bytes after the fixed 12: with two of them the header ends at 20.
  size_t off = 12 + cc * 4;
  if (off > len) return false;
  if (d[0] & 0x10) {
    if (off + 4 > len) return false;
    // The extension's length field counts 32-bit words after its own 4-byte head, so a value of 1
    // moves off by 8.
    off += 4 + static_cast<size_t>(rd16(d + off + 2)) * 4;
    if (off > len) return false;
  }
  size_t end = len;
  if (d[0] & 0x20) {
    // The last byte gives the padding's length, itself included, so 0 is invalid. Padding may fill
    // all that follows the header, which leaves an empty payload, but may not reach into the
    // header.
    const size_t pad = d[len - 1];
    if (pad == 0 || pad > end - off) return false;
    end -= pad;
  }
  h.marker = (d[1] & 0x80) != 0;
  h.pt = d[1] & 0x7F;
  h.seq = rd16(d + 2);
  h.ts = rd32(d + 4);
  h.ssrc = rd32(d + 8);
  h.payload = d + off;
  h.payload_len = end - off;
  return true;
}

// The caller provides at least 12 bytes. 0x80 is version 2 with no padding, extension or CSRCs.
size_t rtp_write_header(uint8_t* out, bool marker, int pt, uint16_t seq, uint32_t ts, uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
  wr16(out + 2, seq);
  wr32(out + 4, ts);
  wr32(out + 8, ssrc);
  return 12;
}

void RtpReceiveStats::OnPacket(uint16_t seq, uint32_t ts, uint32_t arrival, size_t bytes) {
  m_bytes += bytes;
  if (!m_started) {
    m_started = true;
    m_base_seq = seq;
    m_max_seq = seq;
    m_received = 1;
  } else {
    // The distance modulo 65536 tells new from late. From 65534 to 2 it is 4, so the packet is
    // newer, and the smaller number means a wrap: ExtendedMax becomes 65538. A late 65534 after
    // that gives 65532 and leaves the maximum alone. Duplicates give 0 and still count as
    // received.
    const uint16_t delta = static_cast<uint16_t>(seq - m_max_seq);
    if (delta < 0x8000) {
      if (seq < m_max_seq) m_cycles += 0x10000;
      m_max_seq = seq;
    }
    ++m_received;
  }
  // Subtracting in 32 bits and then taking the sign keeps the result small when either clock has
  // wrapped.
  const int64_t transit = static_cast<int64_t>(static_cast<int32_t>(arrival - ts));
  if (m_have_transit) {
    int64_t d = transit - m_last_transit;
    // A running average with weight 1/16, kept times 16 to save the fraction; the 8 rounds. From
    // 0, a change of 160 gives 160, which Jitter() reports as 10; a following change of 0
    // subtracts 10 and leaves 150.
    if (d < 0) d = -d;
    m_jitter += static_cast<uint32_t>(d) - ((m_jitter + 8) >> 4);
  }
  m_have_transit = true;
  m_last_transit = transit;
}

uint32_t RtpReceiveStats::CumulativeLost() const {
  const uint32_t expected = Expected();
  return expected > m_received ? expected - m_received : 0;
}

// Each call starts a new interval, so it belongs once to each report; LastFractionLost reads
// without that effect. With 100 expected and 75 received the result is 25 * 256 / 100 = 64.
// Expected grows just when a packet is also counted, so the loss stays below the interval and the
// result fits a byte. Duplicates can make the loss negative, which becomes 0.
uint8_t RtpReceiveStats::TakeFractionLost() {
  const uint32_t expected = Expected();
  const uint32_t expected_interval = expected - m_expected_prior;
  const uint32_t received_interval = m_received - m_received_prior;
  m_expected_prior = expected;
  m_received_prior = m_received;
  const int64_t lost = static_cast<int64_t>(expected_interval) - received_interval;
  m_last_fraction = expected_interval == 0 || lost <= 0 ? 0 : static_cast<uint8_t>((lost << 8) / expected_interval);
  return m_last_fraction;
}

bool rtcp_parse(const uint8_t* d, size_t len, uint32_t our_ssrc, RtcpInfo& out) {
  // Cleared first, then filled packet by packet, so after a false answer it may hold values from
  // the packets before the bad one.
  out = RtcpInfo();
  if (!d || len < 4) return false;
  size_t off = 0;
  while (off + 4 <= len) {
    const uint8_t* p = d + off;
    if ((p[0] >> 6) != 2) return false;
    // The length field is in words minus one: 6 means 28 bytes, a sender report without blocks.
    const size_t plen = (static_cast<size_t>(rd16(p + 2)) + 1) * 4;
    if (plen > len - off) return false;
    const int count = p[0] & 0x1F;
    const int type = p[1];
    // 0 means no report blocks; other packet types are stepped over by their length alone.
    size_t blocks_at = 0;
    if (type == 200 && plen >= 28) {
      out.has_sr = true;
      out.sender_ssrc = rd32(p + 4);
      // The NTP time lies at offsets 8 to 15, so its middle 32 bits start at 10.
      out.sr_ntp_mid = rd32(p + 10);
      blocks_at = 28;
    } else if (type == 201 && plen >= 8) {
      out.sender_ssrc = rd32(p + 4);
      blocks_at = 8;
    }
    if (blocks_at) {
      for (int i = 0; i < count && blocks_at + 24 <= plen; ++i, blocks_at += 24) {
        const uint8_t* b = p + blocks_at;
        if (rd32(b) != our_ssrc || out.has_block) continue;
        out.has_block = true;
        out.block.ssrc = rd32(b);
        out.block.fraction_lost = b[4];
        // The fraction shares this word as its top byte, hence the mask.
        out.block.cumulative_lost = rd32(b + 4) & 0xFFFFFF;
        out.block.extended_max = rd32(b + 8);
        out.block.jitter = rd32(b + 12);
        out.block.lsr = rd32(b + 16);
        out.block.dlsr = rd32(b + 20);
      }
    }
    off += plen;
  }
  // One to three leftover bytes end the loop without matching len and make the packet malformed.
  return off == len;
}

size_t rtcp_build(uint8_t* out, size_t cap, uint32_t ssrc, const RtcpSenderInfo* sender, const ReportBlock* block,
                  const char* cname) {
  // Capped at 255 because the item's length field is one byte.
  const size_t cname_len = cname ? strnlen(cname, 255) : 0;
  const size_t report = (sender ? 28 : 8) + (block ? 24 : 0);
  // SDES: header, SSRC, CNAME item, end and padding to a word.
  const size_t sdes = (8 + 2 + cname_len + 1 + 3) / 4 * 4;
  if (report + sdes > cap) return 0;
  uint8_t* p = out;
  p[0] = static_cast<uint8_t>(0x80 | (block ? 1 : 0));
  p[1] = sender ? 200 : 201;
  wr16(p + 2, static_cast<uint16_t>(report / 4 - 1));
  wr32(p + 4, ssrc);
  size_t at = 8;
  if (sender) {
    wr32(p + 8, static_cast<uint32_t>(sender->ntp >> 32));
    wr32(p + 12, static_cast<uint32_t>(sender->ntp));
    wr32(p + 16, sender->rtp_ts);
    wr32(p + 20, sender->packets);
    wr32(p + 24, sender->octets);
    at = 28;
  }
  if (block) {
    uint8_t* b = p + at;
    wr32(b, block->ssrc);
    wr32(b + 4, block->cumulative_lost & 0xFFFFFF);
    // Must follow the write of the loss word, which puts 0 in this byte.
    b[4] = block->fraction_lost;
    wr32(b + 8, block->extended_max);
    wr32(b + 12, block->jitter);
    wr32(b + 16, block->lsr);
    wr32(b + 20, block->dlsr);
  }
  uint8_t* s = out + report;
  // The zeros serve as the end item and the padding after the name.
  memset(s, 0, sdes);
  s[0] = 0x81;
  s[1] = 202;
  wr16(s + 2, static_cast<uint16_t>(sdes / 4 - 1));
  wr32(s + 4, ssrc);
  s[8] = 1;  // CNAME
  s[9] = static_cast<uint8_t>(cname_len);
  if (cname_len) memcpy(s + 10, cname, cname_len);
  return report + sdes;
}

}  // namespace voe
}  // namespace webrtc
