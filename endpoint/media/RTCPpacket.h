// A parsed compound RTCP packet (RFC 3550, RFC 4585 feedback, RFC 3611 extended reports)
// made of up to 31 items. The media legs read SSRCs, reports, BYE and feedback from it and
// trace it; nothing here builds packets for sending. Every decoder reads only inside its
// item, which lies inside the packet. A packet belongs to the thread that parsed it.
#pragma once
#include <stdint.h>

#include "core/SBpacket.h"

struct tbuf_s;

enum {
  RTCP_SR = 200,
  RTCP_RR = 201,
  RTCP_SDES = 202,
  RTCP_BYE = 203,
  RTCP_APP = 204,
  RTCP_RTPFB = 205,
  RTCP_PSFB = 206,
  RTCP_XR = 207,
};

constexpr int RTCP_MAX_ITEMS = 31;

struct RTCPsenderInfo {
  uint32_t ssrc;
  uint32_t ntp_seconds;
  uint32_t ntp_fraction;
  uint32_t rtp_timestamp;
  uint32_t packet_count;
  uint32_t octet_count;
};

struct RTCPreportBlock {
  uint32_t ssrc;
  uint8_t fraction_lost;
  int32_t cumulative_lost;  // 24 bits with sign
  uint32_t extended_seq;    // cycles in the upper 16 bits
  uint32_t jitter;
  uint32_t lsr;
  uint32_t dlsr;  // 1/65536 s
};

// The VoIP metrics block of an extended report; single bytes held unsigned.
struct RTCPvoipMetrics {
  uint32_t ssrc;
  uint8_t loss_rate, discard_rate, burst_density, gap_density;
  uint16_t burst_duration, gap_duration, round_trip_delay, end_system_delay;
  uint8_t signal_level, noise_level, rerl, gmin, r_factor, ext_r_factor, mos_lq, mos_cq, rx_config, reserved;
  uint16_t jb_nominal, jb_maximum, jb_abs_maximum;
};

class RTCPsingle {
 public:
  // item: the item's bytes, length: its length (at least the 4-byte header).
  RTCPsingle(const uint8_t* item, int length);
  virtual ~RTCPsingle() = default;
  RTCPsingle(const RTCPsingle&) = delete;
  RTCPsingle& operator=(const RTCPsingle&) = delete;
  virtual void Print(struct tbuf_s* out) = 0;

  int32_t packet_type;
  int32_t version;
  uint8_t padding;
  int32_t length_field;  // item length / 4 - 1

 protected:
  void PrintStart(struct tbuf_s* out);
};

class RTCPpktSR : public RTCPsingle {
 public:
  RTCPpktSR(const uint8_t* item, int length);
  void Print(struct tbuf_s* out) override;
  int32_t count;
  bool has_sender;
  RTCPsenderInfo sender;
  RTCPreportBlock blocks[RTCP_MAX_ITEMS];
};

class RTCPpktRR : public RTCPsingle {
 public:
  RTCPpktRR(const uint8_t* item, int length);
  void Print(struct tbuf_s* out) override;
  int32_t count;
  uint32_t sender_ssrc;
  RTCPreportBlock blocks[RTCP_MAX_ITEMS];
};

class RTCPpktSDES : public RTCPsingle {
 public:
  // item is written to: an item text that passes the end is cut there.
  RTCPpktSDES(uint8_t* item, int length);
  void Print(struct tbuf_s* out) override;
  struct Chunk {
    uint32_t ssrc;
    const uint8_t* items;  // type, length, text ...
    int32_t items_length;
  };
  int32_t count;
  Chunk chunks[RTCP_MAX_ITEMS];
};

class RTCPpktBYE : public RTCPsingle {
 public:
  RTCPpktBYE(const uint8_t* item, int length);
  ~RTCPpktBYE() override;
  void Print(struct tbuf_s* out) override;
  int32_t count;
  uint32_t ssrcs[RTCP_MAX_ITEMS];
  char* reason;  // owned; null when absent
};

class RTCPpktANY : public RTCPsingle {
 public:
  RTCPpktANY(const uint8_t* item, int length);
  void Print(struct tbuf_s* out) override;
  const uint8_t* bytes;  // after the header; null when none
  int32_t byte_count;
};

class RTCPpktAPP : public RTCPpktANY {
 public:
  using RTCPpktANY::RTCPpktANY;
};

class RTCPpktFB : public RTCPsingle {
 public:
  RTCPpktFB(const uint8_t* item, int length);
  void Print(struct tbuf_s* out) override;
  int32_t format;
  uint32_t sender_ssrc;
  uint32_t media_ssrc;
  const uint8_t* fci;  // null when none
  int32_t fci_length;
};

class RTCPpktXR : public RTCPsingle {
 public:
  RTCPpktXR(const uint8_t* item, int length);
  void Print(struct tbuf_s* out) override;
  static constexpr int kMaxBlocks = 8;
  struct Block {
    uint8_t type;
    uint16_t length_words;
    const uint8_t* contents;
    int32_t contents_length;  // bounded by the item
    bool is_voip;
    RTCPvoipMetrics voip;
  };
  uint32_t ssrc;
  int32_t count;
  Block blocks[kMaxBlocks];
};

class RTCPpacket : public SBpacket {
 public:
  // Takes over the node and parses its items.
  explicit RTCPpacket(conn_queue_node* node);
  ~RTCPpacket() override;
  void MakeOwnCopy() override {}
  // Appends the trace text to out and returns out's text.
  virtual const char* Print(struct tbuf_s* out);

  // Of the first SR item, or null.
  const RTCPsenderInfo* SenderInfo() const;
  // The first SR/RR block for the SSRC; with 0, the first block there is.
  const RTCPreportBlock* FindReportBlock(uint32_t ssrc) const;
  // A BYE for the SSRC; with 0, any BYE.
  bool HasBye(uint32_t ssrc) const;
  // The first RTPFB/PSFB item from the sender (0: any) whose format f has bit (1 << f) in the mask.
  const RTCPpktFB* FindFeedback(uint32_t sender_ssrc, uint32_t format_mask) const;
  bool HasFeedback(uint32_t sender_ssrc, uint32_t format_mask) const {
    return FindFeedback(sender_ssrc, format_mask) != nullptr;
  }

  int32_t item_count;
  RTCPsingle* items[RTCP_MAX_ITEMS];  // owned
};
