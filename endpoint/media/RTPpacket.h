// A parsed RTP packet (RFC 3550) with its telephone-event (RFC 4733) and comfort-noise
// (RFC 3389) variants. The media legs parse received and engine-produced buffers to filter,
// convert and trace them; nothing here builds packets for sending. A packet belongs to
// the thread that parsed it.
#pragma once
#include <stdint.h>

#include "core/SBpacket.h"

struct tbuf_s;

class RTPpacket : public SBpacket {
 public:
  // Takes over the node and reads the header; rtp_packet_parse checks it first.
  explicit RTPpacket(conn_queue_node* node);
  ~RTPpacket() override = default;
  // The bytes already belong to the packet (a received node).
  void MakeOwnCopy() override {}
  // Appends the trace text to out and returns out's text. A null codec name prints the
  // static payload-type name; a previous payload type of -1 prints no change.
  virtual const char* Print(struct tbuf_s* out, bool verbose, int previous_pt, const char* codec_name);

  void SetMarker(bool flag);
  // Replaces the payload with length bytes from source, which may lie inside this packet.
  void SetPayload(int length, const uint8_t* source);

  const uint8_t* Payload() const { return m_data + payload_offset; }
  // Where the codec data starts: the payload start, or past the header extension when
  // the X bit is set; -1 when the extension does not fit in the packet.
  int CodecDataOffset() const;

  uint8_t extension;
  int32_t csrc_count;  // CC of the header
  uint8_t marker;
  int32_t payload_type;
  int32_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  uint32_t csrc[15];
  int32_t payload_offset;  // 12 + 4 x CSRCs read
  int32_t payload_length;
  uint8_t trace_always;  // set for H.264 key frames and parameter sets

 protected:
  int CsrcsRead() const { return (payload_offset - 12) / 4; }
  // The common head of every print, up to the CSRCs.
  void PrintHead(struct tbuf_s* out, int previous_pt, const char* name);
  uint8_t* WritableData() { return const_cast<uint8_t*>(m_data); }
};

class RTPpacketNTE : public RTPpacket {
 public:
  explicit RTPpacketNTE(conn_queue_node* node);
  const char* Print(struct tbuf_s* out, bool verbose, int previous_pt, const char* codec_name) override;

  uint8_t event;
  uint8_t end;
  int32_t volume;
  int16_t duration;  // printed unsigned
};

class RTPpacketCN : public RTPpacket {
 public:
  explicit RTPpacketCN(conn_queue_node* node);
  const char* Print(struct tbuf_s* out, bool verbose, int previous_pt, const char* codec_name) override;

  int32_t level;
};

// The packet of a node, or null (the node stays the caller's) when it holds fewer than
// 12 bytes or is not RTP version 2. The packet owns the node; delete it when done.
RTPpacket* rtp_packet_parse(conn_queue_node* node, int nte_payload_type);
