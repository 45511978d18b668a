// The statistics of one media leg, as the calls fill them and the API shows them.
#pragma once
#include <stdint.h>

struct RTPstatistics {
  uint8_t fraction_lost;
  uint32_t cumulative_lost;
  uint32_t jitter;
  uint32_t packets_sent;
  uint32_t packets_expected;
  // The remote sender report.
  uint8_t remote_sr_present;
  uint32_t remote_sr_packets;
  uint32_t remote_sr_octets;
  // The remote receiver report.
  uint8_t remote_rr_present;
  uint8_t remote_rr_fraction_lost;
  uint32_t remote_rr_lost;
  uint32_t remote_rr_jitter;
  int32_t rtt_ms;
  float mos_call;
  uint32_t packets_received;
  float r_listening;
  float mos_listening;
  float r_conversational;
  float mos_conversational;
};
