// The statistics of one media leg, as the calls fill them and the API shows them, with
// the E-model (ITU-T G.107) estimate of the voice quality they imply.
#pragma once
#include <stdint.h>

class RTPstatistics {
 public:
  RTPstatistics() = default;
  RTPstatistics(const RTPstatistics&) = default;
  RTPstatistics& operator=(const RTPstatistics&) = default;
  virtual ~RTPstatistics() = default;

  // Of the received stream: fraction lost (0..1), packets lost, interarrival jitter in
  // RTP timestamp units.
  float fraction_lost = 0;
  int32_t cumulative_lost = 0;
  uint32_t jitter = 0;
  int32_t packets_sent = 0;
  int32_t bytes_sent = 0;
  int32_t packets_received = 0;
  int32_t bytes_received = 0;
  // cumulative lost / (received + cumulative lost); 0 while that sum is below 1.
  float loss_ratio = 0;
  // The last sender report of the remote side.
  uint8_t sender_report_present = 0;
  int32_t remote_packets_sent = 0;
  int32_t remote_octets_sent = 0;
  // The remote side's report block about our stream.
  uint8_t remote_report_present = 0;
  float remote_fraction_lost = 0;
  int32_t remote_cumulative_lost = 0;
  int32_t remote_jitter = 0;
  uint32_t remote_ssrc = 0;
  uint32_t local_ssrc = 0;
  // -1 when not known.
  int32_t rtt_ms = -1;
  // R as 0..100, 127 when outside; MOS with and without the delay impairment.
  int32_t r_delay = 127;
  float mos_delay = 0;
  int32_t r_no_delay = 127;
  float mos_no_delay = 0;

  // Both R and MOS pairs from the loss ratio and the round-trip time.
  void ComputeMOS(int codec_id);
  // The MOS with delay for a loss (0..1) at the record's round-trip time.
  float MOSFromLoss(double loss, int codec_id) const;
  // R without and with the delay impairment.
  void RFactor(int codec_id, double loss, double* without_delay, double* with_delay) const;
  // Id of the one-way delay (half the round-trip time).
  double DelayImpairment() const;
  static double EffectiveIe(double loss, int codec_id);
  static float MOSFromR(double r, int codec_id);
  static int32_t RValue(double r);
};
