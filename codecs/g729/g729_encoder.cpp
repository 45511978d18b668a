// The encoder: interface functions, frame sequence, and the per-subframe excitation search.
#include <string.h>

#include "g729_basic_op.h"
#include "g729_internal.h"
#include "g729_tables.h"

using namespace g729_op;
namespace T = g729_tab;


// Offsets into the 240-sample window: the frame coded and the newest block.
enum { kFrameStart = 120, kNewest = 160 };

uint32_t g729_encoder_size(void) { return (uint32_t)sizeof(G729EncoderState); }

// Must run before the first g729_encode, which relies on these starting values; zeroed memory
// alone is not enough.
int32_t g729_encoder_init(G729EncoderState* st) {
  if (!st) return G729_ERR_ARGUMENT;
  memset(st, 0, sizeof *st);
  memcpy(st->lspPrev, g729_lsp_start, sizeof g729_lsp_start);
  memcpy(st->lspPrevQ, g729_lsp_start, sizeof g729_lsp_start);
  st->sharp = T::SHARPMIN;
  // Pretending that speech came before makes g729_dtx send a SID if the very first frame is
  // silent.
  st->pastVad = 1;
  st->ppastVad = 1;
  st->cngSeed = T::INIT_SEED;
  // The histories start as zeros with a large shift, so that an empty row does not set the common
  // scale when sum_acf looks for the smallest shift.
  st->acfShift[0] = st->acfShift[1] = 40;
  for (int i = 0; i < 3; i++) st->sumAcfShift[i] = 40;
  st->energyShift[0] = st->energyShift[1] = 40;
  st->minEnergy = 32767;
  st->extendFlag = 1;
  st->voiceFlag = 1;
  for (int i = 0; i < 4; i++) {
    st->pastQuantEnergy[i] = -14336;
    st->excitationError[i] = 0x00004000;
    memcpy(st->lsfPredictorMemory[i], T::freq_prev_reset, sizeof st->lsfPredictorMemory[i]);
  }
  return st->status;
}

// Excitation search of one subframe (open-loop range in t0Min/t0Max); writes its
// parameters at prm.
static void encode_subframe(G729EncoderState* st, const int16_t* aq, int sf, int16_t* t0Min, int16_t* t0Max,
                            int16_t* prm) {
  // On entry exc holds the subframe's residual, written by weighted_speech; on return it holds the
  // quantised excitation that later subframes predict from.
  int16_t* exc = st->excitation + G729_EXC_HISTORY + sf * G729_SUBFRAME;
  int16_t ap[G729_ORDER + 1], h[G729_SUBFRAME], xn2[G729_SUBFRAME], code[G729_SUBFRAME], y2[G729_SUBFRAME];
  int16_t* xn = st->target;
  int16_t* y1 = st->adaptiveFiltered;
  g729_weight_az(aq, T::gamma1_pow, ap);

  // 4096 is 1.0 here, so h becomes the impulse response of the weighting filter, started from zero
  // memory.
  int16_t impulse[G729_SUBFRAME] = {4096};
  g729_syn_filt(ap, impulse, h, G729_SUBFRAME, st->zeroMemory);
  // The target is the residual filtered from the error left by the previous subframe. It has to be
  // formed while exc is still the residual.
  g729_syn_filt(ap, exc, xn, G729_SUBFRAME, st->weightMemory);

  int16_t frac;
  int16_t t0 = g729_pitch_fr3(exc, xn, h, *t0Min, *t0Max, sf, &frac);
  // Also narrows t0Min and t0Max around the chosen lag for the second subframe, which is why the
  // subframes must be coded in order.
  int16_t index = g729_enc_lag3(t0, frac, t0Min, t0Max, sf);
  int n = 0;
  prm[n++] = index;
  if (sf == 0) prm[n++] = g729_parity(index);

  g729_syn_filt(ap, exc, y1, G729_SUBFRAME, st->zeroMemory);
  int16_t g[4];
  int16_t gainPit = g729_pitch_gain(xn, y1, g);
  int tamed = g729_taming_test(st->excitationError, t0, frac);
  // Limits the long-term gain where accumulated excitation error could build up. The tamed flag
  // goes on to the gain quantiser, which chooses the final gain.
  if (tamed && gainPit > T::GPCLIP) gainPit = T::GPCLIP;

  // Removes the adaptive contribution, leaving the target for the pulse search. The gain has 16384
  // as 1.0: y1 = 1000 with gain 8192 subtracts 500.
  for (int i = 0; i < G729_SUBFRAME; i++) xn2[i] = sub(xn[i], extract_h(L_shl(L_mult(y1[i], gainPit), 1)));
  int16_t sign;
  // Uses st->sharp from the previous subframe, since this one's gain is not known yet; it is
  // replaced after quantisation.
  prm[n++] = g729_acelp_search(xn2, h, t0, st->sharp, code, y2, &sign);
  prm[n++] = sign;

  int16_t gc[5], ec[5];
  gc[0] = g[0];
  ec[0] = negate(g[1]);
  gc[1] = negate(g[2]);
  ec[1] = negate(add(g[3], 1));
  g729_corr_xy2(xn, y1, y2, gc, ec);
  int16_t gainCode;
  prm[n++] = g729_gain_quantise(code, gc, ec, st->pastQuantEnergy, &gainPit, &gainCode, tamed);

  st->sharp = gainPit;
  if (st->sharp > T::SHARPMAX) st->sharp = T::SHARPMAX;
  if (st->sharp < T::SHARPMIN) st->sharp = T::SHARPMIN;

  for (int i = 0; i < G729_SUBFRAME; i++)
    exc[i] = sat16((int32_t)(((int64_t)exc[i] * gainPit + (int64_t)code[i] * gainCode + 8192) >> 14));
  g729_taming_update(st->excitationError, gainPit, t0);

  // Keeps the last G729_ORDER samples of the weighted error, target minus both scaled
  // contributions, as the filter memory for the next subframe's target.
  for (int j = 0; j < G729_ORDER; j++) {
    int i = G729_SUBFRAME - G729_ORDER + j;
    int16_t a = extract_h(L_shl(L_mult(y1[i], gainPit), 1));
    int16_t b = extract_h(L_shl(L_mult(y2[i], gainCode), 2));
    st->weightMemory[j] = sub(xn[i], add(a, b));
  }
}

// The residual of subframe s through its A(z) into res, and that residual through the
// weighting filter into the weighted speech.
static void weighted_speech(G729EncoderState* st, const int16_t* aq, int s, int16_t* res) {
  const int16_t* az = aq + s * (G729_ORDER + 1);
  int16_t ap[G729_ORDER + 1], ap1[G729_ORDER + 1];
  g729_weight_az(az, T::gamma1_pow, ap);
  g729_residu(az, st->speech + kFrameStart + s * G729_SUBFRAME, res, G729_SUBFRAME);
  ap1[0] = 4096;
  // Multiplies the weighted filter by 1 - 0.7 z^-1, 22938 / 32768 being 0.7, which tilts the
  // weighted speech used by the open-loop search.
  for (int i = 1; i <= G729_ORDER; i++) ap1[i] = sub(ap[i], mult(ap[i - 1], 22938));
  int16_t* w = st->weightedSpeech + G729_PITCH_MAX + s * G729_SUBFRAME;
  // The samples just before w serve as filter memory, so subframe 0 must come before subframe 1
  // and shift_histories must keep the tail of the previous frame.
  g729_syn_filt(ap1, res, w, G729_SUBFRAME, w - G729_ORDER);
}

// Moves the window on by one frame once coding is done. The speech kept ends at kNewest, where the
// next call writes its block; memmove is needed because the ranges overlap.
static void shift_histories(G729EncoderState* st) {
  memmove(st->speech, st->speech + G729_FRAME, 2 * G729_FRAME * sizeof(int16_t));
  memmove(st->weightedSpeech, st->weightedSpeech + G729_FRAME, G729_PITCH_MAX * sizeof(int16_t));
  memmove(st->excitation, st->excitation + G729_FRAME, G729_EXC_HISTORY * sizeof(int16_t));
}

// A frame the detector found silent: a SID or nothing, with the filter memories kept in
// step through the comfort-noise excitation.
static void silent_frame(G729EncoderState* st, G729Parameters* prm, uint32_t mode) {
  int16_t aq[2 * (G729_ORDER + 1)];
  g729_dtx(st, prm, mode, aq);
  // Shifted after g729_dtx, which still needs the earlier decision to recognise the start of
  // silence.
  st->ppastVad = st->pastVad;
  st->pastVad = 0;
  const int16_t* exc = st->excitation + G729_EXC_HISTORY;
  for (int s = 0; s < 2; s++) {
    int16_t res[G729_SUBFRAME], err[G729_SUBFRAME], out[G729_SUBFRAME], ap[G729_ORDER + 1];
    // The weighted speech is kept up to date in silence too, so the pitch search has a valid past
    // when speech resumes.
    weighted_speech(st, aq, s, res);
    // The error between the residual and the noise, passed through the weighting filter, leaves
    // the memory the next speech frame starts from.
    for (int i = 0; i < G729_SUBFRAME; i++) err[i] = sub(res[i], exc[s * G729_SUBFRAME + i]);
    g729_weight_az(aq + s * (G729_ORDER + 1), T::gamma1_pow, ap);
    g729_syn_filt(ap, err, out, G729_SUBFRAME, st->weightMemory);
    memcpy(st->weightMemory, out + G729_SUBFRAME - G729_ORDER, sizeof st->weightMemory);
  }
  st->sharp = T::SHARPMIN;
  shift_histories(st);
}

void g729_frame_encode(G729EncoderState* st, G729Parameters* prm, uint32_t mode) {
  int16_t rh[13], rl[13], expR, a[G729_ORDER + 1], rc[G729_ORDER], err;
  g729_autocorr(st->speech, rh, rl, &expR);
  int16_t rhVad[13], rlVad[13];
  // The detector and the silence history work on the autocorrelation before lag windowing, which
  // changes rh and rl in place.
  memcpy(rhVad, rh, sizeof rhVad);
  memcpy(rlVad, rl, sizeof rlVad);
  g729_lag_window(rh, rl);
  g729_levinson(rh, rl, a, rc, &err);
  g729_az_lsp(a, st->lspCur, st->lspPrev);
  int16_t lsfVad[G729_ORDER];
  g729_lsp_lsf_vad(st->lspCur, lsfVad);

  // Pushed for every frame, speech included, so the first silent frame already has a past to
  // average.
  g729_acf_history_push(st, rhVad, expR);
  int16_t vad = g729_vad(st, mode, rc[1], lsfVad, rhVad, rlVad, expR, st->speech);
  g729_acf_history_vad(st, vad);
  // In mode 0 a frame is coded as speech whatever the detector says.
  if (vad == 0 && mode != 0) {
    silent_frame(st, prm, mode);
    return;
  }

  prm->kind = G729_KIND_SPEECH;
  // Each speech frame restarts the generator, so every silence begins its noise from the same
  // seed.
  st->cngSeed = T::INIT_SEED;
  st->ppastVad = st->pastVad;
  st->pastVad = vad;

  int16_t* p = prm->prm;
  g729_lsp_quantise(st->lspCur, st->lsfPredictorMemory, &st->lsfPredictorHead, st->lspCurQ, p);
  int16_t aq[2 * (G729_ORDER + 1)];
  // Interpolates from the previous frame's spectrum, so it must precede the update of lspPrevQ.
  g729_lsp_interpolate(st->lspPrevQ, st->lspCurQ, aq);
  memcpy(st->lspPrev, st->lspCur, sizeof st->lspPrev);
  memcpy(st->lspPrevQ, st->lspCurQ, sizeof st->lspPrevQ);

  // Residual and weighted speech of the frame for the open-loop search.
  int16_t* exc = st->excitation + G729_EXC_HISTORY;
  for (int s = 0; s < 2; s++) weighted_speech(st, aq, s, exc + s * G729_SUBFRAME);

  int16_t t0Min, t0Max;
  // The open-loop lag is searched over the whole frame, so both subframes of weighted speech must
  // be ready.
  g729_lag_range(g729_pitch_ol(st->weightedSpeech), 20, &t0Min, &t0Max);
  // Two spectrum words, then five for the first subframe and four for the second, which has no
  // parity, make the 11 parameters packed later.
  encode_subframe(st, aq, 0, &t0Min, &t0Max, p + 2);
  encode_subframe(st, aq + G729_ORDER + 1, 1, &t0Min, &t0Max, p + 7);

  shift_histories(st);
}

// Codes one frame into out, which needs room for 11 bytes: a type byte and the payload. A null pcm
// yields length 0 and leaves the signal history untouched.
int32_t g729_encode(G729EncoderState* st, const int16_t* pcm, uint8_t* out, uint32_t* outLength, uint32_t mode) {
  if (!st) return G729_ERR_ARGUMENT;
  st->status = G729_OK;
  if (mode > 3 || !out || !outLength) {
    st->status = G729_ERR_ARGUMENT;
    return st->status;
  }
  *outLength = 0;
  if (!pcm) return st->status;
  // After 32767 the counter resumes at 511, so a long run never looks like the first frames again.
  st->frameCount = st->frameCount == 32767 ? 511 : (uint16_t)(st->frameCount + 1);
  g729_pre_process(&st->preFilterMemory, pcm, st->speech + kNewest, G729_FRAME);

  G729Parameters prm;
  memset(&prm, 0, sizeof prm);
  g729_frame_encode(st, &prm, mode);
  switch (prm.kind) {
    case G729_KIND_SPEECH:
      out[0] = G729_FRAME_SPEECH;
      g729_pack(&st->packerBits, &st->packerCount, prm.prm, g729_speech_widths, 11, out + 1);
      *outLength = 11;
      break;
    case G729_KIND_SID:
      out[0] = G729_FRAME_SID;
      // The four SID indices need 1, 5, 4 and 5 bits, 15 in all; the zero field fills up the two
      // payload bytes.
      prm.prm[4] = 0;
      g729_pack(&st->packerBits, &st->packerCount, prm.prm, g729_sid_widths, 5, out + 1);
      *outLength = 3;
      break;
    default:
      out[0] = G729_FRAME_UNTRANSMITTED;
      *outLength = 1;
      break;
  }
  return st->status;
}
