// Wire formats of the video channels.
#include "vie_rtp.h"

namespace vie {
namespace {

// RTP headers, VP8 descriptors, RED payloads and RTCP packets are read from and written to plain
// bytes in network order. The parsers step an offset through the input and compare it with the
// length before they read on. The writers append to the caller's vector, so a header, a descriptor
// and a payload, or several RTCP packets, can be built up in one buffer. No state is kept between
// calls.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
  put16(o, static_cast<uint16_t>(v >> 16));
  put16(o, static_cast<uint16_t>(v));
}
// Overwrites two bytes that must already exist; it fills in length fields once a packet's size is
// known.
void set16(std::vector<uint8_t>& o, size_t at, uint16_t v) {
  o[at] = static_cast<uint8_t>(v >> 8);
  o[at + 1] = static_cast<uint8_t>(v);
}

}  // namespace

// h is written only after every check has passed, so a rejected packet leaves it unchanged.
bool parse_rtp(const uint8_t* p, size_t n, RtpHeader& h) {
  if (!p || n < 12 || (p[0] >> 6) != 2) return false;
  const size_t csrc = p[0] & 0x0f;
  // The count is 0 to 15, so the header with its CSRCs spans 12 to 72 bytes.
  size_t off = 12 + 4 * csrc;
  if (off > n) return false;
  if (p[0] & 0x10) {
    if (off + 4 > n) return false;
    // The extension's length counts 32-bit words after its own 4-byte header: a value of 1 moves
    // the offset from 12 to 20.
    const size_t words = be16(p + off + 2);
    off += 4 + 4 * words;
    if (off > n) return false;
  }
  size_t pad = 0;
  if (p[0] & 0x20) {
    // The last byte counts the padding including itself, so 0 is invalid. Padding may fill all the
    // rest, which leaves an empty payload.
    pad = p[n - 1];
    if (pad == 0 || pad > n - off) return false;
  }
  h.marker = (p[1] & 0x80) != 0;
  h.payload_type = p[1] & 0x7f;
  h.seq = be16(p + 2);
  h.timestamp = be32(p + 4);
  h.ssrc = be32(p + 8);
  h.header_size = off;
  h.payload_size = n - off - pad;
  return true;
}

void write_rtp(std::vector<uint8_t>& out, bool marker, int pt, uint16_t seq, uint32_t ts, uint32_t ssrc) {
  // Version 2 with no padding, extension or CSRCs, so the header is 12 bytes long.
  out.push_back(0x80);
  // The mask keeps a payload type from spilling into the marker bit: type 96 with the marker gives
  // 0xE0.
  out.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7f)));
  put16(out, seq);
  put32(out, ts);
  put32(out, ssrc);
}

bool parse_vp8_descriptor(const uint8_t* p, size_t n, Vp8Descriptor& d) {
  if (!p || n < 1) return false;
  // Clears what an earlier packet left. When parsing fails later, d may hold part of the new
  // values, so it counts only after true.
  d = Vp8Descriptor();
  size_t off = 1;
  d.non_reference = (p[0] & 0x20) != 0;
  d.start = (p[0] & 0x10) != 0;
  d.partition = p[0] & 0x07;
  // The X bit announces one more byte, whose flags tell which optional fields follow, in this
  // fixed order.
  if (p[0] & 0x80) {
    if (off >= n) return false;
    const uint8_t x = p[off++];
    if (x & 0x80) {  // I: picture id
      if (off >= n) return false;
      // The top bit selects the two-byte form: 81 02 gives 0x8102 & 0x7fff = 258. Without it the
      // id is a single byte, 0 to 127.
      if (p[off] & 0x80) {
        if (off + 2 > n) return false;
        d.picture_id = be16(p + off) & 0x7fff;
        off += 2;
      } else {
        d.picture_id = p[off++] & 0x7f;
      }
    }
    if (x & 0x40) {  // L: TL0PICIDX
      if (off >= n) return false;
      ++off;
    }
    // Both flags refer to the same byte, so it is skipped once even when both are set.
    if (x & 0x30) {  // T or K: TID/Y/KEYIDX
      if (off >= n) return false;
      ++off;
    }
  }
  // A descriptor alone carries no VP8 data.
  if (off >= n) return false;
  d.size = off;
  return true;
}

// Four bytes for partition 0: with start set and picture id 5 they are 90 80 80 05. Ids wrap at
// 32768.
void write_vp8_descriptor(std::vector<uint8_t>& out, bool start, uint16_t picture_id) {
  out.push_back(static_cast<uint8_t>(0x80 | (start ? 0x10 : 0)));
  out.push_back(0x80);
  put16(out, static_cast<uint16_t>(0x8000 | (picture_id & 0x7fff)));
}

bool vp8_frame_info(const uint8_t* p, size_t n, bool& key, int& width, int& height) {
  if (!p || n < 3) return false;
  // The bit is 0 for a key frame. p must be the beginning of a frame, as later packets carry no
  // frame tag. Other frames give true with size 0x0.
  key = (p[0] & 0x01) == 0;
  width = height = 0;
  if (!key) return true;
  // Key frames: 3 bytes of frame tag, the start code 9d 01 2a, then 14-bit sizes.
  if (n < 10 || p[3] != 0x9d || p[4] != 0x01 || p[5] != 0x2a) return false;
  // The top two bits of each field hold a scaling hint and are masked off: bytes 80 42 read as
  // 0x4280 and give 640.
  width = (p[6] | p[7] << 8) & 0x3fff;
  height = (p[8] | p[9] << 8) & 0x3fff;
  return true;
}

bool red_primary(const uint8_t* p, size_t n, int& pt, size_t& offset) {
  // Redundant blocks precede the primary one, so their lengths are summed while the headers are
  // walked. One 4-byte header with length 10 and the final 1-byte header give offset 5 + 10 = 15.
  size_t off = 0, skipped = 0;
  while (true) {
    if (off >= n) return false;
    if (!(p[off] & 0x80)) {  // the last header: the primary block follows the others
      pt = p[off] & 0x7f;
      off += 1;
      break;
    }
    if (off + 4 > n) return false;
    // The block length is the low 10 bits of the header, at most 1023.
    skipped += static_cast<size_t>((p[off + 2] & 0x03) << 8 | p[off + 3]);
    off += 4;
  }
  // Equality is allowed: the primary block is then empty and offset equals n.
  if (skipped > n - off) return false;
  offset = off + skipped;
  return true;
}

// Results are added to info, which is not cleared, so callers pass a fresh one for each compound
// packet.
bool parse_rtcp(const uint8_t* p, size_t n, RtcpInfo& info) {
  if (!p || n < 4) return false;
  size_t off = 0;
  bool any = false;
  while (off + 4 <= n) {
    const uint8_t* h = p + off;
    if ((h[0] >> 6) != 2) return any;
    const int count = h[0] & 0x1f;
    const int type = h[1];
    // The field holds the length in words minus one: 6 means 28 bytes. The result is at least 4,
    // so the loop moves forward on each pass.
    const size_t len = (static_cast<size_t>(be16(h + 2)) + 1) * 4;
    if (len > n - off) return false;
    const uint8_t* body = h + 4;
    const size_t blen = len - 4;
    size_t blocks_at = 0;
    if (type == 200 && blen >= 24) {  // SR
      info.sender_ssrc = be32(body);
      info.has_sr = true;
      // The low half of the seconds joins the high half of the fraction, the form in which a
      // report block returns it: 0x12345678 and 0x9ABCDEF0 give 0x56789ABC.
      info.sr_ntp_mid = static_cast<uint32_t>(be32(body + 4) << 16 | be32(body + 8) >> 16);
      info.sr_packets = be32(body + 16);
      info.sr_octets = be32(body + 20);
      blocks_at = 24;
    } else if (type == 201 && blen >= 4) {  // RR
      info.sender_ssrc = be32(body);
      blocks_at = 4;
    }
    if (blocks_at) {
      // The announced count is also limited by the bytes present, so a wrong count cannot read
      // past the packet.
      for (int i = 0; i < count && blocks_at + 24 <= blen; ++i, blocks_at += 24) {
        const uint8_t* b = body + blocks_at;
        ReportBlock r;
        r.ssrc = be32(b);
        r.fraction_lost = b[4];
        r.cumulative_lost = static_cast<uint32_t>(b[5]) << 16 | static_cast<uint32_t>(b[6]) << 8 | b[7];
        r.extended_max = be32(b + 8);
        r.jitter = be32(b + 12);
        r.lsr = be32(b + 16);
        r.dlsr = be32(b + 20);
        info.blocks.push_back(r);
      }
    }
    if (type == 206 && blen >= 8) {  // payload-specific feedback
      // In a compound packet the SSRC of a preceding report is kept; only a lone feedback packet
      // supplies its own.
      if (!info.sender_ssrc) info.sender_ssrc = be32(body);
      if (count == 1) {
        info.pli_media.push_back(be32(body + 4));
      } else if (count == 4) {
        // Each FIR entry is 8 bytes beginning with the target SSRC. The sequence number after it
        // is not kept.
        for (size_t at = 8; at + 8 <= blen; at += 8) info.fir_media.push_back(be32(body + at));
      } else if (count == 15 && blen >= 12 && body[8] == 'R' && body[9] == 'E' && body[10] == 'M' &&
                 body[11] == 'B') {
        ++info.remb;
      }
    }
    any = true;
    off += len;
  }
  return any;
}

void write_rtcp_report(std::vector<uint8_t>& out, const RtcpReport& r) {
  // out may already hold other packets, so lengths are measured from here.
  const size_t start = out.size();
  const int blocks = r.has_block ? 1 : 0;
  out.push_back(static_cast<uint8_t>(0x80 | blocks));
  out.push_back(r.sender ? 200 : 201);
  put16(out, 0);
  put32(out, r.ssrc);
  if (r.sender) {
    put32(out, static_cast<uint32_t>(r.ntp >> 32));
    put32(out, static_cast<uint32_t>(r.ntp));
    put32(out, r.rtp_ts);
    put32(out, r.packets);
    put32(out, r.octets);
  }
  if (r.has_block) {
    const ReportBlock& b = r.block;
    put32(out, b.ssrc);
    out.push_back(b.fraction_lost);
    out.push_back(static_cast<uint8_t>(b.cumulative_lost >> 16));
    out.push_back(static_cast<uint8_t>(b.cumulative_lost >> 8));
    out.push_back(static_cast<uint8_t>(b.cumulative_lost));
    put32(out, b.extended_max);
    put32(out, b.jitter);
    put32(out, b.lsr);
    put32(out, b.dlsr);
  }
  // The length is known only now. A sender report with a block is 52 bytes and gets 52 / 4 - 1 =
  // 12; an empty receiver report is 8 bytes and gets 1.
  set16(out, start + 2, static_cast<uint16_t>((out.size() - start) / 4 - 1));
  // SDES with one chunk: the CNAME item, then the end items up to a word boundary.
  const size_t sdes = out.size();
  out.push_back(0x81);
  out.push_back(202);
  put16(out, 0);
  put32(out, r.ssrc);
  // The item's length is a single byte, so longer names are cut to 255.
  const size_t cn = r.cname.size() > 255 ? 255 : r.cname.size();
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(cn));
  out.insert(out.end(), r.cname.begin(), r.cname.begin() + static_cast<long>(cn));
  // At least one zero must end the items, even on a word boundary. A 5-byte name reaches 16 bytes
  // with it and needs no more; a 6-byte name reaches 17 and is padded to 20.
  out.push_back(0);
  while ((out.size() - sdes) % 4) out.push_back(0);
  set16(out, sdes + 2, static_cast<uint16_t>((out.size() - sdes) / 4 - 1));
}

void write_pli(std::vector<uint8_t>& out, uint32_t sender, uint32_t media) {
  out.push_back(0x81);
  out.push_back(206);
  put16(out, 2);
  put32(out, sender);
  put32(out, media);
}

void write_fir(std::vector<uint8_t>& out, uint32_t sender, uint32_t media, uint8_t seq) {
  out.push_back(0x84);
  out.push_back(206);
  put16(out, 4);
  put32(out, sender);
  // FIR leaves the header's media SSRC at zero and names its target in the entry that follows. The
  // packet is 20 bytes, hence the length of 4 words.
  put32(out, 0);
  put32(out, media);
  out.push_back(seq);
  out.push_back(0);
  put16(out, 0);
}

uint64_t ntp_of_ms(int64_t wall_ms) {
  const uint64_t secs = static_cast<uint64_t>(wall_ms / 1000) + 2208988800ULL;
  // The milliseconds become a 32-bit binary fraction: 1500 ms leaves 500, which gives 0x80000000.
  // wall_ms must not be negative, as its remainder would be too.
  const uint64_t frac = (static_cast<uint64_t>(wall_ms % 1000) << 32) / 1000;
  return secs << 32 | frac;
}

}  // namespace vie
