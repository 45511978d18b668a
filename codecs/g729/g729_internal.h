// Building blocks shared by the encoder and the decoder.
#pragma once

#include <stdint.h>

#include "g729_state.h"

// Mathematical functions in fixed point (tables of the standard).
int32_t g729_inv_sqrt(int32_t x);
void g729_log2(int32_t x, int16_t* exponent, int16_t* fraction);
int32_t g729_pow2(int16_t exponent, int16_t fraction);

// Second-order high-pass filters: the input pre-processing and the output post-processing.
void g729_pre_process(G729HighPassMemory* mem, const int16_t* in, int16_t* out, int n);
void g729_post_process(G729HighPassMemory* mem, int16_t* sig, int n);

// LPC analysis.
void g729_autocorr(const int16_t* x, int16_t* rHigh, int16_t* rLow, int16_t* exponent);
void g729_lag_window(int16_t* rHigh, int16_t* rLow);
void g729_levinson(const int16_t* rHigh, const int16_t* rLow, int16_t* a, int16_t* rc, int16_t* err);
void g729_az_lsp(const int16_t* a, int16_t* lsp, const int16_t* oldLsp);
void g729_lsp_lsf_vad(const int16_t* lsp, int16_t* lsf);
void g729_lsp_lsf(const int16_t* lsp, int16_t* lsf);
void g729_lsf_lsp(const int16_t* lsf, int16_t* lsp);
void g729_lsf_weights(const int16_t* lsf, int16_t* weights);
void g729_lsp_quantise(const int16_t* lsp, int16_t (*memory)[G729_ORDER], int16_t* head, int16_t* lspQ,
                       int16_t* ana);
void g729_lsp_compose(int16_t mode, int16_t l1, int16_t l2, int16_t l3, int16_t (*memory)[G729_ORDER],
                      int16_t* head, int16_t* lsfQ);
// Pushes apart neighbours closer than the gap (Q13).
void g729_lsp_expand(int16_t* buf, int16_t gap);
// The MA residual that the LSFs imply under a predictor, and the inverse: LSFs from a residual
// vector (the memory ring turns, stability applied).
void g729_lsp_residual(const int16_t* lsf, const int16_t (*fg)[G729_ORDER], const int16_t* fgSumInv,
                       int16_t (*memory)[G729_ORDER], int16_t head, int16_t* res);
void g729_lsp_compose_with(const int16_t* res, const int16_t (*fg)[G729_ORDER], const int16_t* fgSum,
                           int16_t (*memory)[G729_ORDER], int16_t* head, int16_t* lsfQ);
void g729_lsp_residual_push(const int16_t* lsf, int16_t mode, int16_t (*memory)[G729_ORDER], int16_t* head);
void g729_lsp_interpolate(const int16_t* lspOld, const int16_t* lspNew, int16_t* az);
void g729_lsp_az(const int16_t* lsp, int16_t* a);

// Filters of order 10 over n samples. The synthesis filter's memory is the ten outputs
// before the block (mem[9] the latest); it returns 1 when an output left the 16-bit range
// (outputs are saturated either way).
int g729_syn_filt(const int16_t* a, const int16_t* x, int16_t* y, int n, const int16_t* mem);
void g729_residu(const int16_t* a, const int16_t* x, int16_t* y, int n);
void g729_weight_az(const int16_t* a, const int16_t* powers, int16_t* ap);

// Pitch.
int16_t g729_pitch_ol(const int16_t* wsp);
void g729_cor_h_x(const int16_t* h, const int16_t* x, int16_t* d);
int16_t g729_pitch_fr3(int16_t* exc, const int16_t* xn, const int16_t* h, int16_t t0Min, int16_t t0Max,
                       int subframe, int16_t* frac);
void g729_pred_lt3(int16_t* exc, int16_t t0, int16_t frac);
// The seven lags around t (not below lowest), or the last seven.
void g729_lag_range(int16_t t, int16_t lowest, int16_t* t0Min, int16_t* t0Max);
int16_t g729_enc_lag3(int16_t t0, int16_t frac, int16_t* t0Min, int16_t* t0Max, int subframe);
int16_t g729_parity(int16_t index);
void g729_dec_lag3(int16_t index, int subframe, int16_t* t0, int16_t* frac);
int16_t g729_pitch_gain(const int16_t* xn, const int16_t* y1, int16_t* gCoeff);
int g729_taming_test(const int32_t* excErr, int16_t t0, int16_t frac);
void g729_taming_update(int32_t* excErr, int16_t gainPitch, int16_t t0);

// Algebraic codebook.
int16_t g729_acelp_search(const int16_t* x, int16_t* h, int16_t t0, int16_t sharp, int16_t* code, int16_t* y,
                          int16_t* sign);
void g729_acelp_decode(int16_t index, int16_t sign, int16_t* code);

// Gains.
void g729_gain_predict(const int16_t* pastQuantEnergy, const int16_t* code, int16_t* gcode0, int16_t* expGcode0);
void g729_gain_update(int16_t* pastQuantEnergy, int32_t gbk12);
void g729_gain_update_erasure(int16_t* pastQuantEnergy);
void g729_corr_xy2(const int16_t* xn, const int16_t* y1, const int16_t* y2, int16_t* gCoeff, int16_t* expCoeff);
int16_t g729_gain_quantise(const int16_t* code, const int16_t* gCoeff, const int16_t* expCoeff,
                           int16_t* pastQuantEnergy, int16_t* gainPitch, int16_t* gainCode, int tamed);
void g729_gain_decode(int16_t index, const int16_t* code, int bad, int16_t* pastQuantEnergy, int16_t* gainPitch,
                      int16_t* gainCode);

// Voice activity decision of a frame (1 speech, 0 noise) in mode 1..3; 0 without side
// effects in any other mode. rh/rl: the 13 autocorrelations before lag windowing; x: the
// 240-sample analysis window.
int16_t g729_vad(G729EncoderState* st, uint32_t mode, int16_t rc, const int16_t* lsf, const int16_t* rh,
                 const int16_t* rl, int16_t expR, const int16_t* x);

// Discontinuous transmission and comfort noise.
void g729_acf_history_push(G729EncoderState* st, const int16_t* rh, int16_t expR);
void g729_acf_history_vad(G729EncoderState* st, int16_t vad);
// Quantised energy (dB) and its index over k energies (k = 0: the decoder's stored energy).
void g729_energy_quantise(const int16_t* energy, const int16_t* shift, int k, int16_t* energyQ, int16_t* index);
void g729_sid_lsp_decode(int16_t l0, int16_t l1, int16_t l2, int16_t (*memory)[G729_ORDER], int16_t* head,
                         int16_t* lspSid);
// Comfort-noise excitation of a frame at the gain; excErr (encoder only) gets the taming updates.
void g729_cng_excitation(int16_t* exc, int16_t gain, int16_t* seed, int32_t* excErr);
int16_t g729_noise_gain(int16_t curGain, int16_t sidGain);
// The DTX procedure of a silent frame: kind and SID parameters, the frame's excitation, the
// two subframes' A(z) in aq.
void g729_dtx(G729EncoderState* st, G729Parameters* prm, uint32_t mode, int16_t* aq);

// Frame encoder and decoder.
void g729_frame_encode(G729EncoderState* st, G729Parameters* prm, uint32_t mode);
void g729_frame_decode(G729DecoderState* st, const G729DecodeParameters* prm, int16_t* az, int16_t* lags,
                       int16_t* kind);
void g729_post_filter(G729DecoderState* st, const int16_t* az, const int16_t* lags, int16_t kind);

// Payload packing: the field widths of a speech and a SID frame (the last SID field is the
// zero bit).
extern const int16_t g729_speech_widths[11];
extern const int16_t g729_sid_widths[5];
// The LSPs both sides start from.
extern const int16_t g729_lsp_start[G729_ORDER];
void g729_pack(uint16_t* bits, uint16_t* count, const int16_t* values, const int16_t* widths, int n, uint8_t* out);
void g729_unpack(const uint8_t* in, const int16_t* widths, int n, int16_t* values);
