/*
 * Turns a loss ratio and a round-trip time into a voice quality estimate. RFactor takes a base R
 * for the codec's bandwidth and subtracts the loss impairment and, for its second result, the
 * delay impairment; MOSFromR and RValue then convert R for display. ComputeMOS stores the results
 * for the record's own loss, while MOSFromLoss stores nothing.
 */
#include "RTPstatistics.h"

#include <math.h>

#include "sm_codec.h"

namespace {

constexpr double kLog10Of2 = 0.30102999566398;
constexpr double kSixthRoot = 0.16666666666667;

double sixth_power(double x) {
  const double square = x * x;
  return square * square * square;
}

}  // namespace

double RTPstatistics::DelayImpairment() const {
  const double one_way = rtt_ms / 2.0;
  // An unknown round trip (-1) counts as no delay, as does one up to 200 ms.
  if (rtt_ms < 0 || one_way <= 100) return 0;
  const double x = log10(one_way / 100) / kLog10Of2;
  // A 400 ms round trip gives x = 1 and an impairment of about 3.04.
  return 25 * (pow(1 + sixth_power(x), kSixthRoot) - 3 * pow(1 + sixth_power(x / 3), kSixthRoot) + 2);
}

double RTPstatistics::EffectiveIe(double loss, int codec_id) {
  int32_t ie = 0;
  float bpl = 1;
  sm_codec_emodel_params(codec_id, &ie, &bpl);
  const double ppl = 100 * loss;
  // A codec without robustness figure and no loss would divide 0 by 0.
  if (ppl + bpl <= 0) return ie;
  // With ie 0 and bpl 4, a loss of 0.01 gives 95 * 1 / 5 = 19.
  return ie + (95 - ie) * ppl / (ppl + bpl);
}

void RTPstatistics::RFactor(int codec_id, double loss, double* without_delay, double* with_delay) const {
  const double r0 = sm_codec_is_wideband(codec_id) ? 120 : 93.25;
  const double r = r0 - EffectiveIe(loss, codec_id);
  if (without_delay) *without_delay = r;
  if (with_delay) *with_delay = r - (DelayImpairment() + 0.15);
}

float RTPstatistics::MOSFromR(double r, int codec_id) {
  // Brings the wideband scale down to the one the formula expects: 120 becomes about 93.
  if (sm_codec_is_wideband(codec_id)) r /= 1.29;
  double mos;
  if (r < 0)
    mos = 1;
  else if (r < 100)
    mos = 1 + 0.035 * r + 0.000007 * r * (r - 60) * (100 - r);
  else
    mos = 4.5;
  // The cubic dips just below 1 for small R, for example about 0.992 at R = 5.
  if (mos < 1) mos = 1;
  return static_cast<float>(mos);
}

int32_t RTPstatistics::RValue(double r) { return r >= 0 && r <= 100 ? static_cast<int32_t>(r) : 127; }

void RTPstatistics::ComputeMOS(int codec_id) {
  double without_delay = 0, with_delay = 0;
  RFactor(codec_id, loss_ratio, &without_delay, &with_delay);
  mos_delay = MOSFromR(with_delay, codec_id);
  r_delay = RValue(with_delay);
  mos_no_delay = MOSFromR(without_delay, codec_id);
  r_no_delay = RValue(without_delay);
}

float RTPstatistics::MOSFromLoss(double loss, int codec_id) const {
  double with_delay = 0;
  RFactor(codec_id, loss, nullptr, &with_delay);
  return MOSFromR(with_delay, codec_id);
}
