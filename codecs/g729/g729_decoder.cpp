// The decoder: interface functions, parameter decoding with erasure concealment,
// synthesis and the post-filter.
#include <string.h>

#include "g729_basic_op.h"
#include "g729_internal.h"
#include "g729_tables.h"

using namespace g729_op;
namespace T = g729_tab;

// Turns one G.729 frame into 80 samples in three stages: g729_decode unpacks the payload into
// parameters, g729_frame_decode builds the excitation and synthesis as speech or comfort noise,
// and g729_post_filter shapes the result before the final g729_post_process. The state record
// carries filter memories, predictors and gains from frame to frame, so frames must be passed in
// order, lost ones included. g729_frame_decode slides the excitation history but leaves the
// synthesis history to g729_post_filter, so each must run once per frame, in that order.
static const int16_t kLspSidStart[G729_ORDER] = {31441, 27566, 21458, 13612, 4663, -4663, -13612, -21458, -27566, -31441};

uint32_t g729_decoder_size(void) { return (uint32_t)sizeof(G729DecoderState); }

// The caller supplies at least g729_decoder_size() bytes. Everything is zeroed first, which also
// sets status to G729_OK; the lines after that set the fields whose start value is not zero.
int32_t g729_decoder_init(G729DecoderState* st) {
  if (!st) return G729_ERR_ARGUMENT;
  memset(st, 0, sizeof *st);
  memcpy(st->lspPrev, g729_lsp_start, sizeof g729_lsp_start);
  st->sharp = T::SHARPMIN;
  st->prevLag = 60;
  st->erasureSeed = 21845;
  st->pastFrameKind = G729_KIND_SPEECH;
  st->cngSeed = T::INIT_SEED;
  st->sidEnergyShift = 1;
  st->sidGain = T::tab_Sidgain[0];
  // Unity gain: agc() applies this value with a shift of 12, so 4096 stands for 1.0.
  st->agcGain = 4096;
  for (int i = 0; i < 4; i++) {
    st->pastQuantEnergy[i] = -14336;
    memcpy(st->lsfPredictorMemory[i], T::freq_prev_reset, sizeof st->lsfPredictorMemory[i]);
  }
  memcpy(st->lspSid, kLspSidStart, sizeof kLspSidStart);
  memcpy(st->lsfLastGood, T::freq_prev_reset, sizeof st->lsfLastGood);
  return st->status;
}

// A linear congruential generator modulo 65536. From the start value 21845 the first result is
// 3242 and the second 23867.
static int16_t random16(int16_t* seed) {
  *seed = lo16((int32_t)*seed * 31821 + 13849);
  return *seed;
}

// An unusable lag repeats the last one and lets it grow by one, up to the maximum.
static void repeat_lag(G729DecoderState* st, int16_t* t0, int16_t* frac) {
  *t0 = st->prevLag;
  *frac = 0;
  // The caller has already received the old value, so the growth shows at the next repeat: if the
  // first frame after init is lost, its subframes use lags 60 and 61.
  if (st->prevLag < G729_PITCH_MAX) st->prevLag++;
}

// Fills az with two coefficient sets, one per subframe, and lags with the two integer lags. On a
// bad frame the spectrum and lag are repeated and the pulses are drawn at random, but the
// predictor and gain histories still advance.
static void decode_speech(G729DecoderState* st, const G729DecodeParameters* prm, int16_t* az, int16_t* lags) {
  const int16_t* p = prm->prm;
  int bad = prm->badFrame != 0;
  // Restarting the seed on every speech frame makes each following silence begin with the same
  // noise sequence.
  st->cngSeed = T::INIT_SEED;

  int16_t lsf[G729_ORDER], lsp[G729_ORDER];
  if (bad) {
    memcpy(lsf, st->lsfLastGood, sizeof lsf);
    g729_lsp_residual_push(lsf, st->prevMaMode, st->lsfPredictorMemory, &st->lsfPredictorHead);
  } else {
    // The first field holds the mode bit above a 7-bit index and the second two 5-bit indices:
    // 0x85 gives mode 1 and index 5, and 675 gives 21 and 3.
    int16_t mode = (int16_t)((p[0] >> 7) & 1);
    g729_lsp_compose(mode, (int16_t)(p[0] & 127), (int16_t)((p[1] >> 5) & 31), (int16_t)(p[1] & 31),
                     st->lsfPredictorMemory, &st->lsfPredictorHead, lsf);
    memcpy(st->lsfLastGood, lsf, sizeof lsf);
    st->prevMaMode = mode;
  }
  g729_lsf_lsp(lsf, lsp);
  g729_lsp_interpolate(st->lspPrev, lsp, az);
  memcpy(st->lspPrev, lsp, sizeof lsp);

  int16_t t0 = 0, frac = 0;
  for (int s = 0; s < 2; s++) {
    // The first subframe has five fields (lag, parity flag, pulse positions, signs, gains); the
    // second has no parity flag, hence the different steps of sp below.
    const int16_t* sp = s == 0 ? p + 2 : p + 7;
    int16_t* exc = st->excitation + G729_EXC_HISTORY + s * G729_SUBFRAME;
    const int16_t* a = az + s * (G729_ORDER + 1);
    if (s == 0) {
      // A parity mismatch discards only this lag; the frame's other parameters are still used.
      if (!bad && sp[1] == 0) {
        g729_dec_lag3(sp[0], 0, &t0, &frac);
        st->prevLag = t0;
      } else {
        repeat_lag(st, &t0, &frac);
      }
      sp += 2;
    } else {
      if (!bad) {
        // The second lag is coded relative to the first, so t0 must still hold the first
        // subframe's value on entry.
        g729_dec_lag3(sp[0], 1, &t0, &frac);
        st->prevLag = t0;
      } else {
        repeat_lag(st, &t0, &frac);
      }
      sp += 1;
    }
    lags[s] = t0;
    g729_pred_lt3(exc, t0, frac);

    int16_t index = sp[0], sign = sp[1];
    if (bad) {
      // 13 position bits and 4 sign bits, as in a real frame. The two draws must keep this order
      // to give a repeatable sequence: a fresh decoder gets index 3242, then sign 23867 & 15 = 11.
      index = (int16_t)(random16(&st->erasureSeed) & 0x1fff);
      sign = (int16_t)(random16(&st->erasureSeed) & 0xf);
    }
    int16_t code[G729_SUBFRAME];
    g729_acelp_decode(index, sign, code);
    // For lags shorter than the subframe, the pulses are repeated at the lag distance, scaled by
    // sharp in Q14. This works in place, so echoes can echo again, and it uses the gain of the
    // previous subframe because sharp is updated only further down.
    if (t0 < G729_SUBFRAME)
      for (int i = t0; i < G729_SUBFRAME; i++)
        code[i] = add(code[i], (int16_t)(((int32_t)code[i - t0] * st->sharp) >> 14));

    g729_gain_decode(sp[2], code, bad, st->pastQuantEnergy, &st->gainPitch, &st->gainCode);
    st->sharp = st->gainPitch;
    if (st->sharp > T::SHARPMAX) st->sharp = T::SHARPMAX;
    if (st->sharp < T::SHARPMIN) st->sharp = T::SHARPMIN;

    // The pitch gain is Q14. A pulse of 8191 with gainCode 200 adds (8191 * 200 + 8192) >> 14 =
    // 100. The sum is formed in 64 bits because two full-scale products can exceed 32.
    for (int i = 0; i < G729_SUBFRAME; i++)
      exc[i] = sat16((int32_t)(((int64_t)exc[i] * st->gainPitch + (int64_t)code[i] * st->gainCode + 8192) >> 14));

    // The filter memory is the G729_ORDER samples just before syn: the previous frame's tail for
    // the first subframe, the first subframe's output for the second.
    int16_t* syn = st->synthesis + G729_ORDER + s * G729_SUBFRAME;
    if (g729_syn_filt(a, exc, syn, G729_SUBFRAME, syn - G729_ORDER)) {
      // Overflow: scale the whole excitation history down and synthesise again.
      for (int i = 0; i < G729_EXC_HISTORY + G729_FRAME; i++) st->excitation[i] = (int16_t)(st->excitation[i] >> 2);
      st->overflowRescales++;
      g729_syn_filt(a, exc, syn, G729_SUBFRAME, syn - G729_ORDER);
    }
  }
}

// A SID or untransmitted frame: comfort noise from the last SID's spectrum and gain.
static void decode_noise(G729DecoderState* st, const G729DecodeParameters* prm, int16_t* az, int16_t* lags) {
  const bool afterSpeech = st->pastFrameKind == G729_KIND_SPEECH;
  if (prm->kind == G729_KIND_SID) {
    st->sidGain = T::tab_Sidgain[prm->prm[3] & 31];
    g729_sid_lsp_decode((int16_t)(prm->prm[0] & 1), (int16_t)(prm->prm[1] & 31), (int16_t)(prm->prm[2] & 15),
                        st->lsfPredictorMemory, &st->lsfPredictorHead, st->lspSid);
  } else if (afterSpeech) {
    int16_t energyQ, index;
    // Silence began without a SID, so the gain is derived from the excitation energy that
    // g729_frame_decode kept from the last good frame.
    g729_energy_quantise(&st->sidEnergy, &st->sidEnergyShift, 0, &energyQ, &index);
    st->sidGain = T::tab_Sidgain[index];
  }
  // The first noise frame after speech takes the target gain at once; later ones derive theirs
  // from the previous gain and the target.
  st->curGain = afterSpeech ? st->sidGain : g729_noise_gain(st->curGain, st->sidGain);
  int16_t* exc = st->excitation + G729_EXC_HISTORY;
  if (st->curGain == 0) {
    memset(exc, 0, G729_FRAME * sizeof(int16_t));
  } else {
    g729_cng_excitation(exc, st->curGain, &st->cngSeed, nullptr);
  }
  g729_lsp_interpolate(st->lspPrev, st->lspSid, az);
  memcpy(st->lspPrev, st->lspSid, sizeof st->lspPrev);
  for (int s = 0; s < 2; s++) {
    int16_t* syn = st->synthesis + G729_ORDER + s * G729_SUBFRAME;
    g729_syn_filt(az + s * (G729_ORDER + 1), exc + s * G729_SUBFRAME, syn, G729_SUBFRAME, syn - G729_ORDER);
    lags[s] = st->prevLag;
  }
  // Speech after the noise starts again from the minimum sharpening, not from a gain of the speech
  // before it.
  st->sharp = T::SHARPMIN;
}

void g729_frame_decode(G729DecoderState* st, const G729DecodeParameters* prm, int16_t* az, int16_t* lags,
                       int16_t* kind) {
  int16_t k = prm->kind;
  G729DecodeParameters local;
  // A lost frame takes its kind from the previous frame, whatever its type byte said: speech is
  // concealed as speech, and noise continues with the last SID's data. The change is made in a
  // copy because prm is const.
  if (prm->badFrame) {
    local = *prm;
    if (st->pastFrameKind == G729_KIND_SPEECH) {
      local.kind = G729_KIND_SPEECH;
      local.prm[3] = 1;
    } else {
      local.kind = G729_KIND_UNTRANSMITTED;
    }
    prm = &local;
    k = local.kind;
  }
  *kind = k;
  if (k == G729_KIND_SPEECH) {
    decode_speech(st, prm, az, lags);
  } else {
    decode_noise(st, prm, az, lags);
  }
  if (!prm->badFrame) {
    // Energy of the frame's excitation, kept for the noise gain of a following silence.
    int64_t e = 0;
    const int16_t* exc = st->excitation + G729_EXC_HISTORY;
    for (int i = 0; i < G729_FRAME; i++) e += (int32_t)exc[i] * exc[i];
    int32_t v = sat32(2 * e);
    int n = norm_l(v);
    // The energy is kept as a mantissa and a shift. If all 80 samples are 100, v is 1600000 and n
    // is 10, which gives 25000 and shift 6, and 25000 * 2^6 = 1600000.
    st->sidEnergy = round16(L_shl(v, n));
    st->sidEnergyShift = (int16_t)(16 - n);
  }
  memmove(st->excitation, st->excitation + G729_FRAME, G729_EXC_HISTORY * sizeof(int16_t));
  st->pastFrameKind = k;
}

// Pitch post-filter over one subframe of the residual (scaled copy for the correlations).
static void pitch_post_filter(const int16_t* res, const int16_t* scal, int t0Min, int t0Max, int16_t* out) {
  // Picks the lag with the largest correlation in the given range; on a tie the smaller lag stays.
  int32_t corMax = MIN32;
  int t0 = t0Min;
  for (int i = t0Min; i <= t0Max; i++) {
    int64_t c = 0;
    for (int j = 0; j < G729_SUBFRAME; j++) c += (int32_t)scal[j] * scal[j - i];
    int32_t cs = sat32(2 * c);
    if (cs > corMax) {
      corMax = cs;
      t0 = i;
    }
  }
  int64_t e = 0, e0 = 0;
  for (int i = 0; i < G729_SUBFRAME; i++) {
    e += (int32_t)scal[i - t0] * scal[i - t0];
    e0 += (int32_t)scal[i] * scal[i];
  }
  int32_t ener = sat32(2 * e + 1), ener0 = sat32(2 * e0 + 1);
  if (corMax < 0) corMax = 0;
  int32_t tmp = corMax;
  if (ener > tmp) tmp = ener;
  if (ener0 > tmp) tmp = ener0;
  // One common shift, taken from the largest of the three values, keeps their ratios intact when
  // they are cut to 16 bits.
  int j = norm_l(tmp);
  int16_t cmax = round16(L_shl(corMax, j));
  int16_t en = round16(L_shl(ener, j));
  int16_t en0 = round16(L_shl(ener0, j));
  // Negative when cmax squared is below half of en * en0, a correlation too weak to filter on.
  // With en 12000 and en0 20000, cmax 10000 leaves the residual unchanged and 12000 filters it.
  int32_t t = L_sub(L_mult(cmax, cmax), L_shr(L_mult(en, en0), 1));
  if (t < 0) {
    memcpy(out, res, G729_SUBFRAME * sizeof(int16_t));
    return;
  }
  int16_t g0, gain;
  if (cmax > en) {
    g0 = T::INV_GAMMAP;
    gain = T::GAMMAP_2;
  } else {
    // Both terms are halved so that their sum fits 16 bits. The gain is cmax / (cmax + en), and g0
    // is its complement to 32767.
    cmax = shr(mult(cmax, T::GAMMAP), 1);
    en = shr(en, 1);
    int16_t i = add(cmax, en);
    if (i > 0) {
      gain = div_s(cmax, i);
      g0 = sub(32767, gain);
    } else {
      g0 = 32767;
      gain = 0;
    }
  }
  for (int i = 0; i < G729_SUBFRAME; i++) out[i] = add(mult(g0, res[i]), mult(gain, res[i - t0]));
}

// Scales the post-filtered subframe towards the energy of the unfiltered synthesis. The gain is
// smoothed sample by sample and carried over to the next subframe; an all-zero output resets it to
// 0.
static void agc(int16_t* agcGain, const int16_t* in, int16_t* out) {
  int64_t s = 0;
  for (int i = 0; i < G729_SUBFRAME; i++) {
    int16_t v = (int16_t)(out[i] >> 2);
    s += (int32_t)v * v;
  }
  int32_t so = sat32(2 * s);
  if (so == 0) {
    *agcGain = 0;
    return;
  }
  // One bit less than full normalisation keeps gainOut below gainIn, as div_s needs for a true
  // quotient. The count can be -1, which L_shl treats as a right shift.
  int e = norm_l(so) - 1;
  int16_t gainOut = round16(L_shl(so, e));
  s = 0;
  for (int i = 0; i < G729_SUBFRAME; i++) {
    int16_t v = (int16_t)(in[i] >> 2);
    s += (int32_t)v * v;
  }
  int32_t si = sat32(2 * s);
  int16_t g0 = 0;
  if (si != 0) {
    int i = norm_l(si);
    int16_t gainIn = round16(L_shl(si, i));
    e -= i;
    int32_t q = div_s(gainOut, gainIn);
    q = L_shl(q, 7);
    q = L_shr(q, e);
    // The quotient is output over input energy, so its inverse square root is the amplitude factor
    // wanted.
    q = g729_inv_sqrt(q);
    int16_t r = round16(L_shl(q, 9));
    g0 = mult(r, T::AGC_FAC1);
  }
  int16_t g = *agcGain;
  for (int i = 0; i < G729_SUBFRAME; i++) {
    g = lo16(((int32_t)g * T::AGC_FAC >> 15) + g0);
    out[i] = lo16((int32_t)out[i] * g >> 12);
  }
  *agcGain = g;
}

void g729_post_filter(G729DecoderState* st, const int16_t* az, const int16_t* lags, int16_t kind) {
  int16_t* syn = st->synthesis + G729_ORDER;
  int16_t* res = st->residual + G729_PITCH_MAX;
  int16_t* scal = st->scaledResidual + G729_PITCH_MAX;
  int16_t post[G729_FRAME];
  for (int s = 0; s < 2; s++) {
    const int16_t* a = az + s * (G729_ORDER + 1);
    int16_t t0Min, t0Max;
    g729_lag_range(lags[s], 0, &t0Min, &t0Max);
    int16_t ap3[G729_ORDER + 1], ap4[G729_ORDER + 1];
    g729_weight_az(a, T::gamma2_pst_pow, ap3);
    g729_weight_az(a, T::gamma1_pst_pow, ap4);
    g729_residu(ap3, syn + s * G729_SUBFRAME, res, G729_SUBFRAME);
    for (int j = 0; j < G729_SUBFRAME; j++) scal[j] = (int16_t)(res[j] >> 2);

    int16_t filtered[G729_SUBFRAME];
    if (kind == G729_KIND_SPEECH) {
      pitch_post_filter(res, scal, t0Min, t0Max, filtered);
    } else {
      memcpy(filtered, res, sizeof filtered);
    }

    // Tilt compensation from the impulse response of A(z/0.55)/A(z/0.7).
    int16_t h[T::L_H], hin[T::L_H];
    // Feeding the numerator coefficients, padded with zeros, through the all-pole filter with zero
    // memory yields the impulse response of the whole filter.
    memset(hin, 0, sizeof hin);
    memcpy(hin, ap3, sizeof ap3);
    static const int16_t kZero[G729_ORDER] = {0};
    g729_syn_filt(ap4, hin, h, T::L_H, kZero);
    int64_t r0 = 0, r1 = 0;
    for (int i = 0; i < T::L_H; i++) r0 += (int32_t)h[i] * h[i];
    for (int i = 0; i < T::L_H - 1; i++) r1 += (int32_t)h[i] * h[i + 1];
    int16_t t1 = extract_h(sat32(2 * r0));
    int16_t t2 = extract_h(sat32(2 * r1));
    // Only a positive first correlation is compensated; otherwise the factor is 0 and the subframe
    // passes unchanged.
    if (t2 <= 0) {
      t2 = 0;
    } else {
      t2 = mult(t2, T::MU);
      t2 = div_s(t2, t1);
    }
    // The last sample is saved before the in-place filter changes it. The loop runs backwards so
    // that each step reads its neighbour unfiltered.
    int16_t last = filtered[G729_SUBFRAME - 1];
    for (int i = G729_SUBFRAME - 1; i > 0; i--) filtered[i] = sub(filtered[i], mult(t2, filtered[i - 1]));
    filtered[0] = sub(filtered[0], mult(t2, st->preemphasisMemory));
    st->preemphasisMemory = last;

    int16_t* out = post + s * G729_SUBFRAME;
    g729_syn_filt(ap4, filtered, out, G729_SUBFRAME, st->postSynthMemory);
    memcpy(st->postSynthMemory, out + G729_SUBFRAME - G729_ORDER, sizeof st->postSynthMemory);

    memmove(st->residual, st->residual + G729_SUBFRAME, G729_PITCH_MAX * sizeof(int16_t));
    memmove(st->scaledResidual, st->scaledResidual + G729_SUBFRAME, G729_PITCH_MAX * sizeof(int16_t));
  }
  // Gain control waits until both subframes are filtered, so the filter memory saved above holds
  // samples without the gain.
  for (int s = 0; s < 2; s++) agc(&st->agcGain, syn + s * G729_SUBFRAME, post + s * G729_SUBFRAME);
  memcpy(st->synthesis, st->synthesis + G729_FRAME, G729_ORDER * sizeof(int16_t));
  memcpy(st->postSynth, post, sizeof post);
}

int32_t g729_decode(G729DecoderState* st, const uint8_t* frame, int16_t* pcm, int32_t badFrame) {
  if (!st) return G729_ERR_ARGUMENT;
  st->status = G729_OK;
  if (!frame || !pcm) {
    st->status = G729_ERR_ARGUMENT;
    return st->status;
  }
  G729DecodeParameters prm;
  memset(&prm, 0, sizeof prm);
  prm.badFrame = badFrame != 0;
  const uint8_t* payload = frame + 1;
  if (frame[0] == G729_FRAME_SID) {
    // An all-zero payload is handled as a lost frame, here and for speech below.
    if (payload[0] == 0 && payload[1] == 0) prm.badFrame = 1;
    prm.kind = G729_KIND_SID;
    st->readerBits = 0;
    st->readerCount = 0;
    // Reads 15 of the 16 bits; the fifth width is a filler bit.
    g729_unpack(payload, g729_sid_widths, 4, prm.prm);
  } else if (frame[0] == G729_FRAME_SPEECH) {
    int zero = 1;
    for (int i = 0; i < 10; i++) zero &= payload[i] == 0;
    if (zero) prm.badFrame = 1;
    prm.kind = G729_KIND_SPEECH;
    g729_unpack(payload, g729_speech_widths, 11, prm.prm);
    // Replaces the received parity bit with an error flag: 0 when it matches the first lag, 1 when
    // it does not.
    prm.prm[3] = (int16_t)(g729_parity(prm.prm[2]) != prm.prm[3]);
  } else {
    // Any other type byte lands here too, and its payload is not read.
    prm.kind = G729_KIND_UNTRANSMITTED;
  }

  int16_t az[2 * (G729_ORDER + 1)], lags[2], kind;
  g729_frame_decode(st, &prm, az, lags, &kind);
  g729_post_filter(st, az, lags, kind);
  memcpy(pcm, st->postSynth, G729_FRAME * sizeof(int16_t));
  g729_post_process(&st->postFilterMemory, pcm, G729_FRAME);
  return st->status;
}
