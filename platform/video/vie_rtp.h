// Wire formats of the video channels: the RTP fixed header, the VP8 payload descriptor
// (RFC 7741), the one-byte header of external-codec payloads, RED's primary block
// (RFC 2198) and the RTCP packets a channel sends and reads (SR, RR, SDES CNAME, PLI,
// FIR; REMB and other feedback are recognised and passed over). Every parser is bounded
// by the length it is given and answers false for anything it cannot take whole.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vie {

struct RtpHeader {
  bool marker = false;
  int payload_type = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t header_size = 0;   // fixed header, CSRCs and extension
  size_t payload_size = 0;  // without padding
};
bool parse_rtp(const uint8_t* p, size_t n, RtpHeader& h);
// Appends a 12-byte header.
void write_rtp(std::vector<uint8_t>& out, bool marker, int pt, uint16_t seq, uint32_t ts, uint32_t ssrc);

// The VP8 payload descriptor of one packet.
struct Vp8Descriptor {
  bool start = false;      // S: first packet of a partition
  int partition = 0;       // PID
  bool non_reference = false;
  int picture_id = -1;     // -1 when absent
  size_t size = 0;         // descriptor bytes before the VP8 data
};
bool parse_vp8_descriptor(const uint8_t* p, size_t n, Vp8Descriptor& d);
// Appends a descriptor with a 15-bit picture id.
void write_vp8_descriptor(std::vector<uint8_t>& out, bool start, uint16_t picture_id);
// From the first bytes of a VP8 frame: key frame or not, and a key frame's size.
bool vp8_frame_info(const uint8_t* p, size_t n, bool& key, int& width, int& height);

// The header byte of external-codec payloads.
const uint8_t kGenericKeyBit = 0x01;
const uint8_t kGenericFirstBit = 0x02;

// The primary block of a RED payload: its payload type and where its data lie.
bool red_primary(const uint8_t* p, size_t n, int& pt, size_t& offset);

// RTCP a channel reads.
struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  uint32_t cumulative_lost = 0;  // 24 bits
  uint32_t extended_max = 0;
  uint32_t jitter = 0;
  uint32_t lsr = 0;
  uint32_t dlsr = 0;
};
struct RtcpInfo {
  uint32_t sender_ssrc = 0;
  bool has_sr = false;
  uint32_t sr_ntp_mid = 0;  // middle 32 bits of the SR's NTP time
  uint32_t sr_packets = 0, sr_octets = 0;
  std::vector<ReportBlock> blocks;
  std::vector<uint32_t> pli_media;  // media SSRCs of PLIs
  std::vector<uint32_t> fir_media;  // SSRCs named in FIR entries
  int remb = 0;                     // REMB packets seen
};
// A compound packet (or a lone feedback packet). false when it is not RTCP at all or a
// packet's length runs past the end (what came before stays in info).
bool parse_rtcp(const uint8_t* p, size_t n, RtcpInfo& info);

// RTCP a channel sends: SR (sender) or RR, with at most one report block, then SDES.
struct RtcpReport {
  uint32_t ssrc = 0;
  bool sender = false;
  uint64_t ntp = 0;  // 32.32
  uint32_t rtp_ts = 0;
  uint32_t packets = 0, octets = 0;
  bool has_block = false;
  ReportBlock block;
  std::string cname;
};
void write_rtcp_report(std::vector<uint8_t>& out, const RtcpReport& r);
void write_pli(std::vector<uint8_t>& out, uint32_t sender, uint32_t media);
void write_fir(std::vector<uint8_t>& out, uint32_t sender, uint32_t media, uint8_t seq);

// The NTP time (32.32) of a wall-clock time in ms, and its middle 32 bits.
uint64_t ntp_of_ms(int64_t wall_ms);
inline uint32_t ntp_mid(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

}  // namespace vie
