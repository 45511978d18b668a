/*
 * Splits a received compound RTCP packet into typed items and answers questions about them. The
 * RTCPpacket constructor walks the packet by the items' length fields, and make_item picks the
 * class whose constructor decodes the bytes. Numbers are copied out in host order, while SDES
 * texts, feedback data, extended report contents and unknown bodies stay pointers into the
 * packet's buffer and are of use only while it lives. Print and the lookups go through the items
 * in packet order; the lookups return pointers into them.
 */
#include "RTCPpacket.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/tbuf.h"
#include "common2/src/base/timestr.h"
#include "core/SBpacket.h"

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// NTP counts from 1900, Unix from 1970.
constexpr int64_t kNtpUnixOffset = 2208988800LL;
constexpr int kReportBlockSize = 24;
constexpr int kVoipMetricsType = 7;
constexpr int kVoipMetricsWords = 8;

// The count of byte 0, cut to what fits after the fixed part.
int fitting_count(const uint8_t* item, int length, int fixed, int each) {
  // Five bits hold at most 31, the size of the arrays the callers fill, so the count cannot
  // overrun them.
  int count = item[0] & 0x1F;
  // A count that promises too much is lowered and the item kept: an RR of 32 bytes claiming 3
  // blocks would need 80, so (32 - 8) / 24 leaves 1. An item shorter than its fixed part gets 0.
  if (length < count * each + fixed) count = length > fixed ? (length - fixed) / each : 0;
  return count;
}

void read_report_block(const uint8_t* p, RTCPreportBlock* block) {
  block->ssrc = be32(p);
  block->fraction_lost = p[4];
  int32_t lost = static_cast<int32_t>((uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7]);
  // Bit 23 is the sign: 0xFFFFFE is 16777214 and becomes -2, as when duplicates make more packets
  // arrive than expected.
  if (lost & 0x800000) lost -= 0x1000000;
  block->cumulative_lost = lost;
  block->extended_seq = be32(p + 8);
  block->jitter = be32(p + 12);
  block->lsr = be32(p + 16);
  block->dlsr = be32(p + 20);
}

void print_report_block(tbuf_t* out, const RTCPreportBlock& b) {
  tbuf_printf(out, "\n    ssrc[%x]", b.ssrc);
  // The byte counts 256ths: 64 prints as 0.25 and 255 as 0.99.
  tbuf_printf(out, " frac=%d(0.%02d)", b.fraction_lost, b.fraction_lost * 100 / 256);
  tbuf_printf(out, " lost=%d xseq=%d:%d", b.cumulative_lost, static_cast<int>(b.extended_seq >> 16),
              static_cast<int>(b.extended_seq & 0xFFFF));
  tbuf_printf(out, " jitter=%d", static_cast<int>(b.jitter));
  // LSR is the middle 32 bits of an SR's NTP time, so it can be matched with what print_ntp shows:
  // ntp=e1b2c3d4:5678 comes back as LSR=c3d4:5678. Zero means no SR has been received yet.
  if (b.lsr)
    tbuf_printf(out, " LSR=%x:%04x", b.lsr >> 16, b.lsr & 0xFFFF);
  else
    tbuf_printf(out, " LSR=0");
  // The low half goes to hundredths: 32768 / 656 gives 49 and 65535 / 656 gives 99, so the two
  // digits never reach 100.
  if (b.dlsr)
    tbuf_printf(out, " DLSR=%u.%02u", b.dlsr >> 16, (b.dlsr & 0xFFFF) / 656);
  else
    tbuf_printf(out, " DLSR=0");
}

void print_ntp(tbuf_t* out, uint32_t seconds, uint32_t fraction) {
  tbuf_printf(out, "%x:%04x", seconds, fraction >> 16);
  // Signed 64 bits, so a sender clock that counts from zero gives a negative Unix time instead of
  // wrapping round.
  const int64_t unix_seconds = static_cast<int64_t>(seconds) - kNtpUnixOffset;
  // The window runs from three hours back to two hours ahead. Dividing the fraction by 4295 turns
  // units of 2^-32 s into microseconds, at most 999992, so it never carries into the seconds.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // Only a time near now is worth a readable stamp; others are garbage or another clock.
  if (unix_seconds >= now - 10800 && unix_seconds <= now + 7200)
    tbuf_printf(out, "(%s)", timestr_stamp_of(static_cast<int32_t>(unix_seconds),
                                              static_cast<int32_t>(fraction / 4295)));
}

void print_sender_info(tbuf_t* out, const RTCPsenderInfo& s) {
  tbuf_printf(out, " sender[%x] ntp=", s.ssrc);
  print_ntp(out, s.ntp_seconds, s.ntp_fraction);
  tbuf_printf(out, " rtp_time=%u count=%d/%d", s.rtp_timestamp, static_cast<int>(s.packet_count),
              static_cast<int>(s.octet_count));
}

// Needs at least the 4-byte header; the caller owns the result. The lookups cast an item by its
// packet_type alone, so the pairing of type and class here must agree with their casts.
RTCPsingle* make_item(uint8_t* item, int length) {
  switch (item[1]) {
    case RTCP_SR: return new RTCPpktSR(item, length);
    case RTCP_RR: return new RTCPpktRR(item, length);
    case RTCP_SDES: return new RTCPpktSDES(item, length);
    case RTCP_BYE: return new RTCPpktBYE(item, length);
    case RTCP_APP: return new RTCPpktAPP(item, length);
    case RTCP_RTPFB:
    case RTCP_PSFB: return new RTCPpktFB(item, length);
    case RTCP_XR: return new RTCPpktXR(item, length);
    default: return new RTCPpktANY(item, length);
  }
}

}  // namespace

// Byte 0 is split by bits: 0x81 gives version 2, no padding, and a 1 in the low five bits, which a
// derived class reads as its count or format.
RTCPsingle::RTCPsingle(const uint8_t* item, int)
    : packet_type(item[1]), version(item[0] >> 6), padding((item[0] >> 5) & 1), length_field(be16(item + 2)) {}

void RTCPsingle::PrintStart(tbuf_t* out) {
  tbuf_printf(out, "\n  ");
  if (version != 2) tbuf_printf(out, "(ver=%d) ", version);
}

// The header and sender part take 28 bytes, then the report blocks follow. A shorter SR keeps
// has_sender false, a zeroed sender and no blocks.
RTCPpktSR::RTCPpktSR(const uint8_t* item, int length) : RTCPsingle(item, length), has_sender(false), sender{} {
  count = fitting_count(item, length, 28, kReportBlockSize);
  if (length >= 28) {
    has_sender = true;
    sender.ssrc = be32(item + 4);
    sender.ntp_seconds = be32(item + 8);
    sender.ntp_fraction = be32(item + 12);
    sender.rtp_timestamp = be32(item + 16);
    sender.packet_count = be32(item + 20);
    sender.octet_count = be32(item + 24);
  }
  for (int i = 0; i < count; ++i) read_report_block(item + 28 + i * kReportBlockSize, &blocks[i]);
}

void RTCPpktSR::Print(tbuf_t* out) {
  PrintStart(out);
  tbuf_printf(out, "SR");
  if (has_sender) print_sender_info(out, sender);
  for (int i = 0; i < count; ++i) print_report_block(out, blocks[i]);
}

RTCPpktRR::RTCPpktRR(const uint8_t* item, int length) : RTCPsingle(item, length), sender_ssrc(0) {
  count = fitting_count(item, length, 8, kReportBlockSize);
  if (length >= 8) sender_ssrc = be32(item + 4);
  for (int i = 0; i < count; ++i) read_report_block(item + 8 + i * kReportBlockSize, &blocks[i]);
}

void RTCPpktRR::Print(tbuf_t* out) {
  PrintStart(out);
  tbuf_printf(out, "RR sender[%x]", sender_ssrc);
  for (int i = 0; i < count; ++i) print_report_block(out, blocks[i]);
}

RTCPpktSDES::RTCPpktSDES(uint8_t* item, int length) : RTCPsingle(item, length), count(0) {
  const int claimed = item[0] & 0x1F;
  int offset = 4;
  // claimed is at most 31, which bounds chunks. A chunk takes at least 8 bytes with its SSRC,
  // terminator and padding, so a shorter rest holds none.
  while (count < claimed && length - offset > 6) {
    Chunk& chunk = chunks[count++];
    chunk.ssrc = be32(item + offset);
    const int start = offset + 4;
    int pos = start;
    bool terminated = false;
    while (pos < length) {
      if (item[pos] == 0) {
        terminated = true;
        break;
      }
      if (pos + 1 >= length) {
        // A type without its length byte: nothing of it is kept.
        break;
      }
      int text = item[pos + 1];
      // A text running past the item is cut and the shorter length stored in the packet, where
      // Print reads it again. With length 28 and pos 20, a text length of 10 becomes 6 and pos
      // ends at 28.
      if (pos + 2 + text > length) {
        text = length - pos - 2;
        item[pos + 1] = static_cast<uint8_t>(text);
      }
      pos += 2 + text;
    }
    // The list excludes the terminator. With the null at 17 the next chunk starts at (17 + 4) & ~3
    // = 20; without one, offset becomes length and the outer loop ends.
    chunk.items = item + start;
    chunk.items_length = pos - start;
    // The terminating null octet, then padding to the next 32-bit boundary.
    offset = terminated ? (pos + 1 + 3) & ~3 : length;
  }
}

void RTCPpktSDES::Print(tbuf_t* out) {
  static const char* const kPrefixes[9] = {nullptr,  " CNAME=", " NAME=", " EMAIL=", " PHONE=",
                                           " LOC=",  " TOOL=",  " NOTE=", " PRIV="};
  PrintStart(out);
  tbuf_printf(out, "SDES report");
  for (int c = 0; c < count; ++c) {
    const Chunk& chunk = chunks[c];
    tbuf_printf(out, "\n    ssrc[%x]", chunk.ssrc);
    int pos = 0;
    while (pos + 1 < chunk.items_length) {
      const int type = chunk.items[pos];
      int length = chunk.items[pos + 1];
      if (pos + 2 + length > chunk.items_length) length = chunk.items_length - pos - 2;
      const char* value = reinterpret_cast<const char*>(chunk.items + pos + 2);
      if (type >= 1 && type <= 8)
        tbuf_printf(out, "%s", kPrefixes[type]);
      else
        tbuf_printf(out, " #%d=", type);
      if (type == 8 && length > 0) {
        // PRIV: a prefix of its own, length byte and text, before the value.
        int prefix = static_cast<uint8_t>(value[0]);
        // With length 10 and a prefix length of 3, the prefix takes 4 bytes with its length byte
        // and 6 remain as value. A prefix length of 200 is cut to 9 and leaves an empty value.
        if (prefix > length - 1) prefix = length - 1;
        tbuf_printf(out, "(%.*s)", prefix, value + 1);
        value += 1 + prefix;
        length -= 1 + prefix;
      }
      tbuf_printf(out, "'%.*s'", length, value);
      // Steps by the stored length byte, since length has been reduced for PRIV by now.
      pos += 2 + chunk.items[pos + 1];
    }
  }
}

RTCPpktBYE::RTCPpktBYE(const uint8_t* item, int length) : RTCPsingle(item, length), reason(nullptr) {
  count = fitting_count(item, length, 4, 4);
  for (int i = 0; i < count; ++i) ssrcs[i] = be32(item + 4 + 4 * i);
  const int at = 4 + 4 * count;
  if (length > at) {
    int text = item[at];
    if (at + 1 + text > length) text = length - at - 1;
    // An empty reason stays absent.
    reason = ks_strndup(reinterpret_cast<const char*>(item + at + 1), text);
  }
}

// reason is this object's own heap copy, and the base forbids copying, so it is freed once. free
// accepts the null of an absent reason.
RTCPpktBYE::~RTCPpktBYE() { free(reason); }

void RTCPpktBYE::Print(tbuf_t* out) {
  PrintStart(out);
  tbuf_printf(out, "BYE");
  if (reason) tbuf_printf(out, " reason=\"%s\"", reason);
  for (int i = 0; i < count; ++i) tbuf_printf(out, " ssrc[%x]", ssrcs[i]);
}

RTCPpktANY::RTCPpktANY(const uint8_t* item, int length)
    : RTCPsingle(item, length), bytes(length > 4 ? item + 4 : nullptr), byte_count(length > 4 ? length - 4 : 0) {}

void RTCPpktANY::Print(tbuf_t* out) {
  PrintStart(out);
  switch (packet_type) {
    case 192: tbuf_printf(out, "FIR "); break;
    case 193: tbuf_printf(out, "NACK "); break;
    case RTCP_APP: tbuf_printf(out, "APP "); break;
    default: tbuf_printf(out, "[[%d]] ", packet_type); break;
  }
  if (byte_count > 0) {
    tbuf_printf(out, " (len=%d)", byte_count);
    const int shown = byte_count <= 8 ? byte_count : 6;
    for (int i = 0; i < shown; ++i) tbuf_printf(out, " %02X", bytes[i]);
    if (shown < byte_count) tbuf_printf(out, "...");
  }
}

RTCPpktFB::RTCPpktFB(const uint8_t* item, int length)
    : RTCPsingle(item, length), format(item[0] & 0x1F), sender_ssrc(0), media_ssrc(0), fci(nullptr), fci_length(0) {
  if (length >= 8) sender_ssrc = be32(item + 4);
  if (length >= 12) media_ssrc = be32(item + 8);
  if (length >= 13) {
    fci = item + 12;
    fci_length = length - 12;
  }
}

void RTCPpktFB::Print(tbuf_t* out) {
  const char* name = "";
  if (packet_type == RTCP_RTPFB) {
    switch (format) {
      case 1: name = "(NACK)"; break;
      case 3: name = "(TMMBR)"; break;
      case 4: name = "(TMMBN)"; break;
    }
  } else {
    static const char* const kNames[16] = {"",       "(PLI)", "(SLI)", "(RPSI)", "(FIR)", "(TSTR)", "(TSTN)", "(VBCM)",
                                           "",       "",      "",      "",       "",      "",       "",       "(AFB)"};
    if (format < 16) name = kNames[format];
  }
  PrintStart(out);
  tbuf_printf(out, "%s fmt=%d%s", packet_type == RTCP_RTPFB ? "RTPFB" : "PSFB", format, name);
  tbuf_printf(out, " sender[%x]", sender_ssrc);
  if (media_ssrc) tbuf_printf(out, " source[%x]", media_ssrc);
  if (fci) {
    // length_field counts the words after the first, so this is the size beyond the 12-byte fixed
    // part: 5 means a 24-byte item and gives 12.
    tbuf_printf(out, " len=%d(%d)", length_field * 4 - 8, length_field);
    ks_hex_dump(out, fci, fci_length, 12);
  }
}

RTCPpktXR::RTCPpktXR(const uint8_t* item, int length) : RTCPsingle(item, length), ssrc(0), count(0) {
  if (length < 8) return;
  ssrc = be32(item + 4);
  int offset = 8;
  // A block needs its 4-byte header inside the item.
  while (count < kMaxBlocks && offset + 4 <= length) {
    Block& b = blocks[count++];
    const uint8_t* p = item + offset;
    b.type = p[0];
    b.length_words = be16(p + 2);
    b.contents = p + 4;
    const int available = length - offset - 4;
    // A block that claims more than is left keeps what is there: 8 words with 20 bytes available
    // gives 20, which also rules out the VoIP decoding.
    b.contents_length = 4 * b.length_words < available ? 4 * b.length_words : available;
    // The fixed reads below go up to p[35], so the contents must be the full 32 bytes.
    b.is_voip = b.type == kVoipMetricsType && b.length_words == kVoipMetricsWords &&
                b.contents_length == 4 * kVoipMetricsWords;
    b.voip = RTCPvoipMetrics{};
    if (b.is_voip) {
      RTCPvoipMetrics& v = b.voip;
      v.ssrc = be32(p + 4);
      v.loss_rate = p[8];
      v.discard_rate = p[9];
      v.burst_density = p[10];
      v.gap_density = p[11];
      v.burst_duration = be16(p + 12);
      v.gap_duration = be16(p + 14);
      v.round_trip_delay = be16(p + 16);
      v.end_system_delay = be16(p + 18);
      v.signal_level = p[20];
      v.noise_level = p[21];
      v.rerl = p[22];
      v.gmin = p[23];
      v.r_factor = p[24];
      v.ext_r_factor = p[25];
      v.mos_lq = p[26];
      v.mos_cq = p[27];
      v.rx_config = p[28];
      v.reserved = p[29];
      v.jb_nominal = be16(p + 30);
      v.jb_maximum = be16(p + 32);
      v.jb_abs_maximum = be16(p + 34);
    }
    // Moves by the claimed length. An overlong block puts offset past the end and stops the loop;
    // an empty one still advances 4 bytes, so the loop cannot stall.
    offset += 4 + 4 * b.length_words;
  }
}

void RTCPpktXR::Print(tbuf_t* out) {
  PrintStart(out);
  tbuf_printf(out, "XR ssrc[%x]", ssrc);
  for (int i = 0; i < count; ++i) {
    const Block& b = blocks[i];
    tbuf_printf(out, "\n    BT=%d", b.type);
    if (b.is_voip) {
      const RTCPvoipMetrics& v = b.voip;
      tbuf_printf(out, "(VoIPmetrics) ssrc[%x] ", v.ssrc);
      tbuf_printf(out, "lost=%d disc=%d ", v.loss_rate, v.discard_rate);
      tbuf_printf(out, "burst=%d:%d ", v.burst_density, v.burst_duration);
      tbuf_printf(out, "gap=%d:%d\n", v.gap_density, v.gap_duration);
      tbuf_printf(out, "      RTD=%dms ESD=%dms ", v.round_trip_delay, v.end_system_delay);
      // 127 means "not available".
      if (v.signal_level != 127) tbuf_printf(out, "sig/noise=%d/%d ", v.signal_level, v.noise_level);
      if (v.rerl != 127) tbuf_printf(out, "REPL=%d ", v.rerl);
      tbuf_printf(out, "Rfact=%d:%d ", v.r_factor, v.ext_r_factor);
      tbuf_printf(out, "MOS-LQ/CQ=%.1f:%.1f\n", v.mos_lq / 10.0, v.mos_cq / 10.0);
      tbuf_printf(out, "      Gmin=%d RXconf=%x ", v.gmin, v.rx_config);
      tbuf_printf(out, "Jbuf=%d:%d:%d", v.jb_nominal, v.jb_maximum, v.jb_abs_maximum);
    } else {
      const int shown = b.contents_length < 16 ? b.contents_length : 16;
      for (int k = 0; k < shown; ++k) tbuf_printf(out, " %02X", b.contents[k]);
      if (b.contents_length > 16) tbuf_printf(out, "...");
    }
  }
}

RTCPpacket::RTCPpacket(conn_queue_node* node) : SBpacket(nullptr, 0), item_count(0), items{} {
  WrapNode(node);
  // The const is cast away because the SDES decoder shortens text lengths in place.
  uint8_t* data = const_cast<uint8_t*>(m_data);
  int offset = 0;
  int remaining = m_length;
  while (remaining > 3 && item_count < RTCP_MAX_ITEMS) {
    // The field is the number of words minus one: 6 gives 28 bytes, an SR without blocks. The
    // least is 4, so each round moves forward.
    const int length = be16(data + offset + 2) * 4 + 4;
    // An item that overruns the packet ends the parsing, but the items before it are kept.
    if (length > remaining) {
      cmn_log(0, "Corrupted RTCP packet[%d]: len(%d) > pktLen(%d)\n", item_count, length, remaining);
      ks_log_hex(m_data, m_length, (m_length + 15) / 16);
      break;
    }
    items[item_count++] = make_item(data + offset, length);
    offset += length;
    remaining -= length;
  }
}

RTCPpacket::~RTCPpacket() {
  for (int i = 0; i < item_count; ++i) delete items[i];
}

const char* RTCPpacket::Print(tbuf_t* out) {
  if (!out) return nullptr;
  for (int i = 0; i < item_count; ++i) items[i]->Print(out);
  if (item_count == 0) {
    tbuf_printf(out, "\n ");
    const int shown = m_length < 25 ? m_length : 25;
    for (int i = 0; i < shown; ++i) tbuf_printf(out, " %02X", m_data[i]);
    if (m_length > 25) tbuf_printf(out, "...");
  }
  return out->data;
}

// The first SR decides: if it was too short for a sender part, a later SR is not tried. The result
// points into the item and dies with the packet.
const RTCPsenderInfo* RTCPpacket::SenderInfo() const {
  for (int i = 0; i < item_count; ++i) {
    if (items[i]->packet_type != RTCP_SR) continue;
    const RTCPpktSR* sr = static_cast<const RTCPpktSR*>(items[i]);
    return sr->has_sender ? &sr->sender : nullptr;
  }
  return nullptr;
}

const RTCPreportBlock* RTCPpacket::FindReportBlock(uint32_t ssrc) const {
  for (int i = 0; i < item_count; ++i) {
    const RTCPreportBlock* blocks = nullptr;
    int count = 0;
    if (items[i]->packet_type == RTCP_SR) {
      blocks = static_cast<const RTCPpktSR*>(items[i])->blocks;
      count = static_cast<const RTCPpktSR*>(items[i])->count;
    } else if (items[i]->packet_type == RTCP_RR) {
      blocks = static_cast<const RTCPpktRR*>(items[i])->blocks;
      count = static_cast<const RTCPpktRR*>(items[i])->count;
    }
    for (int k = 0; k < count; ++k) {
      if (ssrc == 0 || blocks[k].ssrc == ssrc) return &blocks[k];
    }
  }
  return nullptr;
}

bool RTCPpacket::HasBye(uint32_t ssrc) const {
  for (int i = 0; i < item_count; ++i) {
    if (items[i]->packet_type != RTCP_BYE) continue;
    // With 0 a BYE counts even when it lists no SSRC.
    if (ssrc == 0) return true;
    const RTCPpktBYE* bye = static_cast<const RTCPpktBYE*>(items[i]);
    for (int k = 0; k < bye->count; ++k)
      if (bye->ssrcs[k] == ssrc) return true;
  }
  return false;
}

const RTCPpktFB* RTCPpacket::FindFeedback(uint32_t sender_ssrc, uint32_t format_mask) const {
  for (int i = 0; i < item_count; ++i) {
    if (items[i]->packet_type != RTCP_RTPFB && items[i]->packet_type != RTCP_PSFB) continue;
    const RTCPpktFB* fb = static_cast<const RTCPpktFB*>(items[i]);
    if (sender_ssrc != 0 && fb->sender_ssrc != sender_ssrc) continue;
    // One mask covers both packet types: bit 1 finds an RTPFB NACK as well as a PSFB PLI, so a
    // caller that cares must look at the result's packet_type.
    if (fb->format < 32 && (format_mask & (1u << fb->format))) return fb;
  }
  return nullptr;
}
