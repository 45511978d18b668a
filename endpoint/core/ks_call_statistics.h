// The statistics record of one media leg of a call, as the endpoint API hands it out: the
// leg's own figures, the far end's last reports, for audio the reception and decoding
// counters, and the codec. The call fills it (KSeptSIPconn::statistics) on the main-loop
// thread; the core caches a copy per call (under mxCall) that outlives the call.
//
// The fields are 32-bit words in a fixed order (the front ends read some by position);
// the 64-bit receive time and the codec name pointer sit on their natural boundaries.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct ks_call_statistics {
  int32_t local_valid;  // 1: the leg's own figures (fraction lost .. MOS) are filled
  float fraction_lost;  // 0..1
  int32_t cumulative_lost;
  int32_t jitter;  // RTP timestamp units
  int32_t packets_sent;
  int32_t octets_sent;
  int32_t remote_sr_present;  // 1: the far end's last sender report
  int32_t remote_packets_sent;
  int32_t remote_octets_sent;
  int32_t remote_rr_present;  // 1: the far end's last report block about our stream
  float remote_fraction_lost;
  int32_t remote_cumulative_lost;
  int32_t remote_jitter;
  int32_t rtt_ms;  // -1 when not known
  float mos_total;  // over the whole call
  float mos_interval;  // of the last interval (the leg's current estimate)
  int32_t receive_present;  // 1: the reception figures below (audio only)
  int32_t packets_received;
  int64_t last_receive;  // ks_time_ms64 stamp of the last packet, 0 when none came
  int32_t decoded_normal;  // 10-ms frames: decoded, concealed, comfort noise, silence
  int32_t decoded_plc;
  int32_t decoded_cng;
  int32_t decoded_silence;
  int32_t codec_present;  // 1: the codec fields below
  int32_t payload_type;
  const char* codec_name;  // SDP name from the codec table (static text)
};

static_assert(offsetof(ks_call_statistics, rtt_ms) == 13 * 4, "word 13");
static_assert(offsetof(ks_call_statistics, mos_total) == 14 * 4, "word 14");
static_assert(offsetof(ks_call_statistics, mos_interval) == 15 * 4, "word 15");
static_assert(offsetof(ks_call_statistics, last_receive) == 18 * 4, "words 18 and 19");
static_assert(offsetof(ks_call_statistics, decoded_silence) == 23 * 4, "word 23");
static_assert(offsetof(ks_call_statistics, payload_type) == 25 * 4, "word 25");
static_assert(offsetof(ks_call_statistics, codec_name) == 26 * 4, "word 26");
