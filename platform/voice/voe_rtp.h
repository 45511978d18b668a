// RTP and RTCP on the wire (RFC 3550), RFC 4733 events and the receive statistics.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace webrtc {
namespace voe {

struct RtpHeader {
  bool marker;
  int pt;
  uint16_t seq;
  uint32_t ts;
  uint32_t ssrc;
  const uint8_t* payload;
  size_t payload_len;
};

// False for anything that is not a whole version-2 packet (CSRCs, extension and padding
// inside the length).
bool rtp_parse(const uint8_t* data, size_t len, RtpHeader& out);
// Writes the 12-byte header; answers 12.
size_t rtp_write_header(uint8_t* out, bool marker, int pt, uint16_t seq, uint32_t ts, uint32_t ssrc);

// RFC 3550 A.1 and A.8: highest sequence, loss and interarrival jitter of one source.
class RtpReceiveStats {
 public:
  // arrival in RTP clock units.
  void OnPacket(uint16_t seq, uint32_t ts, uint32_t arrival, size_t bytes);
  uint32_t ExtendedMax() const { return m_cycles + m_max_seq; }
  uint32_t Expected() const { return m_started ? ExtendedMax() - m_base_seq + 1 : 0; }
  uint32_t Received() const { return m_received; }
  // Never below 0: duplicates do not make loss negative.
  uint32_t CumulativeLost() const;
  uint32_t Jitter() const { return m_jitter >> 4; }
  size_t Bytes() const { return m_bytes; }
  // Fraction lost (0..255) since the last call, as a report block carries it.
  uint8_t TakeFractionLost();
  uint8_t LastFractionLost() const { return m_last_fraction; }
  bool Started() const { return m_started; }

 private:
  bool m_started = false;
  uint16_t m_max_seq = 0;
  uint32_t m_cycles = 0;
  uint32_t m_base_seq = 0;
  uint32_t m_received = 0;
  uint32_t m_expected_prior = 0;
  uint32_t m_received_prior = 0;
  uint32_t m_jitter = 0;  // times 16
  int64_t m_last_transit = 0;
  bool m_have_transit = false;
  size_t m_bytes = 0;
  uint8_t m_last_fraction = 0;
};

// One report block of an SR or RR.
struct ReportBlock {
  uint32_t ssrc;
  uint8_t fraction_lost;
  uint32_t cumulative_lost;  // 24 bits
  uint32_t extended_max;
  uint32_t jitter;
  uint32_t lsr;
  uint32_t dlsr;
};

// What a compound RTCP packet told us.
struct RtcpInfo {
  bool has_sr = false;
  uint32_t sender_ssrc = 0;
  uint32_t sr_ntp_mid = 0;  // the middle 32 bits of the SR's NTP time
  bool has_block = false;
  ReportBlock block{};  // the first block about us (ssrc given to rtcp_parse)
};

// False when the compound packet is malformed (bad version, lengths past the end).
bool rtcp_parse(const uint8_t* data, size_t len, uint32_t our_ssrc, RtcpInfo& out);

// Builds SR (sender) or RR, with at most one report block, and SDES CNAME; answers the
// length or 0 when cap is too small.
struct RtcpSenderInfo {
  uint64_t ntp;
  uint32_t rtp_ts;
  uint32_t packets;
  uint32_t octets;
};
size_t rtcp_build(uint8_t* out, size_t cap, uint32_t ssrc, const RtcpSenderInfo* sender, const ReportBlock* block,
                  const char* cname);

}  // namespace voe
}  // namespace webrtc
