/*
 * Decodes a received RTP buffer into header fields and payload bounds, then prints it or edits it
 * in place. rtp_packet_parse screens the buffer and picks the class by payload type. The base
 * constructor wraps the node and reads the header, and the derived constructors then decode from
 * the payload bounds it left. SetMarker and SetPayload change the bytes and the cached fields
 * together, because the print methods mix both.
 */
#include "RTPpacket.h"

#include <stdlib.h>
#include <string.h>

#include "common2/src/base/tbuf.h"
#include "common2/src/base/tmalloc.h"
#include "core/KSeptBase.h"
#include "sm_codec.h"

namespace {

// Reads byte by byte, so p needs no alignment. Each byte is widened before its shift, so a top
// byte of 0x80 or more cannot run into a sign bit.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The comfort-noise payload type is static.
constexpr int kComfortNoisePt = 13;

}  // namespace

RTPpacket::RTPpacket(conn_queue_node* node)
    : SBpacket(nullptr, 0),
      extension(0),
      csrc_count(0),
      marker(0),
      payload_type(0),
      sequence(0),
      timestamp(0),
      ssrc(0),
      csrc{},
      payload_offset(0),
      payload_length(0),
      trace_always(0) {
  // The base starts with null and 0, so the node must be wrapped before m_data and m_length are
  // read.
  WrapNode(node);
  const uint8_t* p = m_data;
  // A short buffer keeps zeroed fields and an empty payload at its end. CsrcsRead() is then zero
  // or negative, so PrintHead lists no CSRC.
  if (m_length < 12) {
    payload_offset = m_length;
    return;
  }
  extension = (p[0] >> 4) & 1;
  csrc_count = p[0] & 0x0F;
  marker = p[1] >> 7;
  payload_type = p[1] & 0x7F;
  sequence = (p[2] << 8) | p[3];
  timestamp = be32(p + 4);
  ssrc = be32(p + 8);
  int offset = 12;
  // The count is the header's claim, so the buffer length bounds the loop too. With a count of 3
  // in a 20-byte packet, two CSRCs are read and the payload starts at 20 with length 0.
  for (int i = 0; i < csrc_count && offset + 4 <= m_length; ++i, offset += 4) csrc[i] = be32(p + offset);
  payload_offset = offset;
  // The payload runs to the end of the buffer, so a header extension is still inside it;
  // CodecDataOffset steps past that.
  payload_length = m_length - offset;
}

int RTPpacket::CodecDataOffset() const {
  if (!extension) return payload_offset;
  // The extension: a 16-bit profile word, a 16-bit length in words, then the words.
  if (payload_length < 4) return -1;
  const uint8_t* ext = m_data + payload_offset;
  // With the payload at 12 and a length word of 2, the codec data starts at 12 + 4 + 8 = 24.
  const int end = payload_offset + 4 + 4 * ((ext[2] << 8) | ext[3]);
  return end <= m_length ? end : -1;
}

void RTPpacket::SetMarker(bool flag) {
  marker = flag ? 1 : 0;
  if (m_length < 2) return;
  uint8_t* p = WritableData();
  // The low seven bits are the payload type and must survive the change.
  p[1] = static_cast<uint8_t>((p[1] & 0x7F) | (flag ? 0x80 : 0));
}

void RTPpacket::SetPayload(int length, const uint8_t* source) {
  // Bad arguments leave the packet as it was; length 0 with a null source is valid and empties the
  // payload.
  if (length < 0 || (length > 0 && !source)) return;
  // The limit is the current payload length, so growing again after a shrink allocates a new
  // buffer.
  if (length <= payload_length) {
    // The source may overlap the payload.
    if (length) memmove(WritableData() + payload_offset, source, static_cast<size_t>(length));
  } else {
    uint8_t* fresh = static_cast<uint8_t*>(tmalloc(static_cast<size_t>(payload_offset + length)));
    memcpy(fresh, m_data, static_cast<size_t>(payload_offset));
    memcpy(fresh + payload_offset, source, static_cast<size_t>(length));
    // The source may lie in the old copy: it goes only now.
    free(m_copy);
    // m_copy owns the buffer and m_data points at it, so both must move together. Pointers into
    // the old copy are dead from here.
    m_copy = fresh;
    m_data = fresh;
  }
  payload_length = length;
  m_length = payload_offset + length;
}

void RTPpacket::PrintHead(tbuf_t* out, int previous_pt, const char* name) {
  tbuf_printf(out, "\n  %c(%d)%c pt=", extension ? 'X' : '-', csrc_count, marker ? 'M' : '-');
  if (previous_pt != -1 && previous_pt != payload_type) tbuf_printf(out, "%d->", previous_pt);
  tbuf_printf(out, "%d(%s)", payload_type, name ? name : sm_static_pt_name(payload_type));
  tbuf_printf(out, " seq=%d time=%u ssrc[%x]", sequence, timestamp, ssrc);
  // The count printed above is the header's claim; only the CSRCs really read are listed.
  const int read = CsrcsRead();
  for (int i = 0; i < read; ++i) tbuf_printf(out, " csrc[%x]", csrc[i]);
}

const char* RTPpacket::Print(tbuf_t* out, bool verbose, int previous_pt, const char* codec_name) {
  if (!out) return nullptr;
  PrintHead(out, previous_pt, codec_name);
  tbuf_printf(out, " ** [%d]", payload_length);
  const uint8_t* payload = Payload();
  if (verbose) {
    ks_hex_dump(out, payload, payload_length, 12);
  } else {
    // Up to five bytes are shown whole; six or more are cut to four and dots.
    const int shown = payload_length <= 5 ? payload_length : 4;
    for (int i = 0; i < shown; ++i) tbuf_printf(out, " %02X", payload[i]);
    if (shown < payload_length) tbuf_printf(out, "...");
  }
  return out->data;
}

// A field whose bytes are absent keeps its zero, so a truncated event still gives a usable object.
RTPpacketNTE::RTPpacketNTE(conn_queue_node* node) : RTPpacket(node), event(0), end(0), volume(0), duration(0) {
  const uint8_t* p = Payload();
  if (payload_length > 0) event = p[0];
  if (payload_length > 1) {
    end = p[1] >> 7;
    volume = p[1] & 0x3F;
  }
  // Durations above 32767 are stored negative: 40000 becomes -25536, and Print casts it back to
  // 40000.
  if (payload_length > 3) duration = static_cast<int16_t>((p[2] << 8) | p[3]);
}

const char* RTPpacketNTE::Print(tbuf_t* out, bool, int previous_pt, const char*) {
  if (!out) return nullptr;
  static const char* const kLetters[17] = {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                           "9", "*", "#", "A", "B", "C", "D", "!"};
  PrintHead(out, previous_pt, "NTE");
  // The filter hides which key was pressed, while volume and duration are still printed.
  if (ks_dtmf_log_filter.load())
    tbuf_printf(out, " ev=(x)");
  else
    tbuf_printf(out, " ev=%d(%s)", event, event <= 16 ? kLetters[event] : "??");
  tbuf_printf(out, "%s vol=%d dur=%d", end ? "E " : "", volume, static_cast<uint16_t>(duration));
  return out->data;
}

RTPpacketCN::RTPpacketCN(conn_queue_node* node) : RTPpacket(node), level(0) {
  if (payload_length > 0) level = Payload()[0] & 0x7F;
}

const char* RTPpacketCN::Print(tbuf_t* out, bool verbose, int previous_pt, const char*) {
  if (!out) return nullptr;
  PrintHead(out, previous_pt, "ComfortNoise");
  tbuf_printf(out, " level=%d", level);
  if (verbose && payload_length > 1) {
    tbuf_printf(out, " spectral_info:");
    const uint8_t* p = Payload();
    for (int i = 0; i < payload_length; ++i) tbuf_printf(out, " %02X", p[i]);
  }
  return out->data;
}

RTPpacket* rtp_packet_parse(conn_queue_node* node, int nte_payload_type) {
  if (!node || !node->data || node->length < 12) return nullptr;
  // Going through uint8_t keeps the shift from extending a sign: 0x80 >> 6 gives 2, the accepted
  // version.
  const uint8_t first = static_cast<uint8_t>(node->data[0]);
  if ((first >> 6) != 2) return nullptr;
  const int pt = static_cast<uint8_t>(node->data[1]) & 0x7F;
  // The negotiated type is tested first, so it wins even if it equals 13; a value outside 0..127
  // matches nothing.
  if (pt == nte_payload_type) return new RTPpacketNTE(node);
  if (pt == kComfortNoisePt) return new RTPpacketCN(node);
  return new RTPpacket(node);
}
