// Discontinuous transmission: the autocorrelation history, the SID decision and its
// parameters, and the comfort-noise excitation shared by encoder and decoder.
#include <string.h>

#include "g729_basic_op.h"
#include "g729_internal.h"
#include "g729_tables.h"

using namespace g729_op;
namespace T = g729_tab;

// Sum of n autocorrelation rows of 11 high words with their shifts.
static void sum_acf(const int16_t (*rows)[G729_ORDER + 1], const int16_t* shifts, int n, int16_t* sum,
                    int16_t* shift) {
  // The common scale follows the row with the smallest shift. That row moves up by 14 and the
  // others by no more, so even three values of 32767 add up to about 1.61e9 and stay inside 32
  // bits.
  int16_t s0 = shifts[0];
  for (int i = 1; i < n; i++)
    if (shifts[i] < s0) s0 = shifts[i];
  s0 = (int16_t)(s0 + 14);
  int32_t tab[G729_ORDER + 1] = {0};
  for (int i = 0; i < n; i++) {
    int t = s0 - shifts[i];
    for (int j = 0; j <= G729_ORDER; j++) tab[j] = L_add(tab[j], L_shl((int32_t)rows[i][j], t));
  }
  // Lag 0 has the largest magnitude in an autocorrelation, so its headroom suits every lag. Two
  // rows holding 16384 at shift 40 give s0 = 54, tab[0] = 2^29 and nrm = 1, hence sum[0] = 16384
  // at shift 39: the same total in a new scale.
  int nrm = norm_l(tab[0]);
  for (int j = 0; j <= G729_ORDER; j++) sum[j] = extract_h(L_shl(tab[j], nrm));
  *shift = (int16_t)(s0 + nrm - 16);
}

// Slot 0 is the newest frame and slot 1 the one before. Push before g729_acf_history_vad, whose
// sums read both slots. One row is copied, so lags of rh beyond G729_ORDER are left out.
void g729_acf_history_push(G729EncoderState* st, const int16_t* rh, int16_t expR) {
  memcpy(st->acf[1], st->acf[0], sizeof st->acf[0]);
  st->acfShift[1] = st->acfShift[0];
  memcpy(st->acf[0], rh, sizeof st->acf[0]);
  st->acfShift[0] = (int16_t)-(16 + expR);
}

// Each sum covers two consecutive frames and three sums are kept, newest first. The copies run
// from the oldest slot down, otherwise slot 0 would overwrite slot 1 before it had been saved.
static void update_sums(G729EncoderState* st) {
  memcpy(st->sumAcf[2], st->sumAcf[1], sizeof st->sumAcf[0]);
  memcpy(st->sumAcf[1], st->sumAcf[0], sizeof st->sumAcf[0]);
  st->sumAcfShift[2] = st->sumAcfShift[1];
  st->sumAcfShift[1] = st->sumAcfShift[0];
  sum_acf(st->acf, st->acfShift, 2, st->sumAcf[0], &st->sumAcfShift[0]);
}

// Sums are refreshed once per pair of frames. For an active frame that happens here; for a silent
// one g729_dtx does it at its end, recognising the completed pair by acfFrameCount == 0, so that a
// SID is first built from the older sums.
void g729_acf_history_vad(G729EncoderState* st, int16_t vad) {
  st->acfFrameCount++;
  if (st->acfFrameCount == 2) {
    st->acfFrameCount = 0;
    if (vad) update_sums(st);
  }
}

// Turns k energies with their own shifts into a 5-bit index and a level in dB. With k == 0 a
// single energy is taken at its shift and scaled by fact[0]; otherwise the k values are aligned to
// a common scale, added and scaled by fact[k].
void g729_energy_quantise(const int16_t* energy, const int16_t* shift, int k, int16_t* energyQ, int16_t* index) {
  int32_t L;
  int s;
  if (k == 0) {
    L = L_shl((int32_t)energy[0], shift[0]);
    int16_t hi, lo;
    L_Extract(L, &hi, &lo);
    L = Mpy_32_16(hi, lo, T::fact[0]);
    s = 0;
  } else {
    int16_t sh = shift[0];
    for (int i = 1; i < k; i++)
      if (shift[i] < sh) sh = shift[i];
    s = sh + 16 - T::marg[k];
    L = 0;
    for (int i = 0; i < k; i++) L = L_add(L, L_shl((int32_t)energy[i], s - shift[i]));
    int16_t hi, lo;
    L_Extract(L, &hi, &lo);
    L = Mpy_32_16(hi, lo, T::fact[k]);
  }
  int16_t ex, fr;
  g729_log2(L, &ex, &fr);
  // Log2 of the energy with 1024 steps per doubling, so 1024 is about 3 dB. Subtracting s undoes
  // the alignment shift.
  int32_t e = ((int32_t)ex - s) * 1024 + (((int32_t)fr + 16) >> 5);
  if (e <= -2721) {
    *index = 0;
    *energyQ = -12;
  } else if (e > 22111) {
    *index = 31;
    *energyQ = 66;
  } else if (e <= 4762) {
    // Coarse range: indices 1 to 5 stand for -4 to 12 dB in steps of 4. For e = 0, 3401 * 24 >> 15
    // gives index 2, which is 0 dB. The floor of 1 keeps values just above -2721 off the index
    // reserved for the lowest level.
    int32_t i = ((e + 3401) * 24) >> 15;
    *index = (int16_t)(i < 1 ? 1 : i);
    *energyQ = (int16_t)(4 * *index - 8);
  } else {
    // Fine range: indices 6 to 31 stand for 16 to 66 dB in steps of 2. For e = 10000, 9660 * 193
    // >> 17 is 14, so the index is 13 and the level 30 dB. Just above 4762 the formula yields 5,
    // hence the floor of 6.
    int32_t i = (((e - 340) * 193) >> 17) - 1;
    *index = (int16_t)(i < 6 ? 6 : i);
    *energyQ = (int16_t)(2 * *index + 4);
  }
}

// The autocorrelation of a filter, normalised, for the filter comparison.
static void filter_acf(const int16_t* a, int16_t* R, int16_t* shift) {
  int64_t s = 0;
  for (int j = 0; j <= G729_ORDER; j++) s += (int32_t)a[j] * a[j];
  int32_t acc = sat32(2 * s);
  // The other lags cannot exceed lag 0, so they share its shift. The flat filter {4096, 0, ...}
  // gives acc = 2^25, n = 5 and R[0] = 16384.
  int n = norm_l(acc);
  R[0] = round16(L_shl(acc, n));
  for (int i = 1; i <= G729_ORDER; i++) {
    s = 0;
    for (int j = 0; j <= G729_ORDER - i; j++) s += (int32_t)a[j] * a[j + i];
    R[i] = round16(L_shl(sat32(2 * s), n));
  }
  *shift = (int16_t)n;
}

// 1 when the filter whose autocorrelation is R differs from the one of r (energy alpha) by
// more than the threshold; the operands are halved in turn until the sum fits 32 bits.
static int filters_differ(const int16_t* R, int16_t rShift, const int16_t* r, int16_t alpha, int16_t thresh) {
  int sh[2] = {0, 0}, ind = 1;
  int64_t L;
  for (;;) {
    L = ((int64_t)(R[0] >> sh[0]) * (r[0] >> sh[1]));
    bool ovf = false;
    for (int i = 1; i <= G729_ORDER; i++) {
      // Lags i and -i contribute equally, hence the factor 2. The whole sum is the energy left
      // when the signal behind r passes through the filter behind R.
      L += 2 * (int64_t)(R[i] >> sh[0]) * (r[i] >> sh[1]);
      if (L > MAX32 || L < MIN32) ovf = true;
    }
    if (!ovf || sh[0] + sh[1] > 30) break;
    // The operands take turns, r first: the shifts go 0/0, 0/1, 1/1, 1/2. A partial sum outside 32
    // bits is enough to cause another pass.
    sh[ind]++;
    ind = 1 - ind;
  }
  // alpha is what the signal's own best filter leaves. The threshold is a fraction of 32768, so
  // 6500 tolerates about 20 percent more energy than that.
  int32_t t = (int32_t)alpha + mult_r(alpha, thresh);
  // Brings the limit to the scale of L: the squared 4096-based coefficients, doubled and cut to
  // their high word, leave 9 bits, to which rShift is added and the halvings subtracted. Capping
  // the shift count at 40 keeps it valid for 64 bits.
  int e = rShift + 9 - sh[0] - sh[1];
  int64_t limit = e >= 0 ? (int64_t)t << (e > 40 ? 40 : e) : (int64_t)t >> (-e > 40 ? 40 : -e);
  return L > limit ? 1 : 0;
}

// The noise residual vector of the indices: first stage by pointer, both halves of the
// second stage, spread to gaps of 10.
static void noise_vector(int16_t l1, int16_t l2, int16_t* buf) {
  const int16_t* c1 = T::lspcb1[T::PtrTab_1[l1]];
  const int16_t* lo = T::lspcb2[T::PtrTab_2[0][l2]];
  const int16_t* hi = T::lspcb2[T::PtrTab_2[1][l2]];
  for (int j = 0; j < 5; j++) buf[j] = add(c1[j], lo[j]);
  for (int j = 5; j < G729_ORDER; j++) buf[j] = add(c1[j], hi[j]);
  g729_lsp_expand(buf, T::GAP1);
}

// Rebuilds the SID spectrum from its three indices and the predictor memory. The encoder also runs
// this on the indices it has just chosen, so it goes on with the quantised spectrum and not with
// its own input.
void g729_sid_lsp_decode(int16_t l0, int16_t l1, int16_t l2, int16_t (*memory)[G729_ORDER], int16_t* head,
                         int16_t* lspSid) {
  int16_t buf[G729_ORDER], lsf[G729_ORDER];
  noise_vector(l1, l2, buf);
  g729_lsp_compose_with(buf, T::noise_fg[l0], T::noise_fg_sum[l0], memory, head, lsf);
  g729_lsf_lsp(lsf, lspSid);
}

static void sid_lsf_quantise(G729EncoderState* st, const int16_t* lsp, int16_t* prm) {
  int16_t lsf[G729_ORDER], w[G729_ORDER], err[2][G729_ORDER];
  g729_lsp_lsf(lsp, lsf);
  // The order matters: the spacing pass can push the last value past M_LIMIT, and clamping that
  // can drop it below its neighbour, which is then moved down by GAP3.
  if (lsf[0] < T::L_LIMIT) lsf[0] = T::L_LIMIT;
  for (int i = 0; i < G729_ORDER - 1; i++)
    if ((int32_t)lsf[i + 1] - lsf[i] < 2 * T::GAP3) lsf[i + 1] = add(lsf[i], 2 * T::GAP3);
  if (lsf[G729_ORDER - 1] > T::M_LIMIT) lsf[G729_ORDER - 1] = T::M_LIMIT;
  if (lsf[G729_ORDER - 1] < lsf[G729_ORDER - 2]) lsf[G729_ORDER - 2] = sub(lsf[G729_ORDER - 1], T::GAP3);
  g729_lsf_weights(lsf, w);
  for (int p = 0; p < 2; p++)
    g729_lsp_residual(lsf, T::noise_fg[p], T::noise_fg_sum_inv[p], st->lsfPredictorMemory, st->lsfPredictorHead,
                      err[p]);

  // First stage: the 4 nearest of the 2 x 32 pointed vectors, scaled per predictor.
  int16_t dist[2][32];
  for (int p = 0; p < 2; p++) {
    for (int m = 0; m < 32; m++) {
      int32_t acc = 0;
      for (int l = 0; l < G729_ORDER; l++) {
        int16_t t = sub(err[p][l], T::lspcb1[T::PtrTab_1[m]][l]);
        acc = L_mac(acc, t, t);
      }
      // The two predictors leave residuals of different size, so each distance is scaled by its
      // predictor's factor before they compete in one list.
      dist[p][m] = mult(extract_h(acc), T::Mp[p]);
    }
  }
  int candP[4], candM[4];
  for (int q = 0; q < 4; q++) {
    int16_t best = 32767;
    candP[q] = 0;
    candM[q] = 0;
    for (int p = 0; p < 2; p++)
      for (int m = 0; m < 32; m++)
        if (dist[p][m] < best) {
          best = dist[p][m];
          candP[q] = p;
          candM[q] = m;
        }
    // Marking the winner with the maximum removes it from the next round. The strict comparison
    // settles ties in favour of the lower predictor, then the lower index, and an entry of 32767
    // cannot be picked.
    dist[candP[q]][candM[q]] = 32767;
  }
  // Second stage: the weighted nearest over the survivors.
  int64_t bestD = INT64_MAX;
  int bq = 0, bm = 0;
  for (int q = 0; q < 4; q++) {
    const int16_t* c1 = T::lspcb1[T::PtrTab_1[candM[q]]];
    const int16_t* fs = T::noise_fg_sum[candP[q]];
    // Both halves use the same index m, as noise_vector does. The survivors need 4 x 16 trials
    // where a full search would take 2 x 32 x 16 = 1024.
    for (int m = 0; m < 16; m++) {
      int64_t d = 0;
      for (int l = 0; l < G729_ORDER; l++) {
        const int16_t* c2 = T::lspcb2[T::PtrTab_2[l < 5 ? 0 : 1][m]];
        // Multiplying by the predictor's remaining weight turns the residual error into an LSF
        // error, so candidates from both predictors can be compared.
        int16_t t = mult(sub(sub(err[candP[q]][l], c1[l]), c2[l]), fs[l]);
        int16_t t2 = extract_h(L_shl(L_mult(w[l], t), 4));
        d += 2 * (int32_t)t2 * t;
      }
      if (d < bestD) {
        bestD = d;
        bq = q;
        bm = m;
      }
    }
  }
  prm[0] = (int16_t)candP[bq];
  prm[1] = (int16_t)candM[bq];
  prm[2] = (int16_t)bm;
  g729_sid_lsp_decode(prm[0], prm[1], prm[2], st->lsfPredictorMemory, &st->lsfPredictorHead, st->lspSid);
}

// Linear congruential generator on 16 bits. The multiplier is 1 modulo 4 and the increment is odd,
// so all 65536 states occur before it repeats.
static inline int16_t draw(int16_t* seed) {
  *seed = lo16((int32_t)*seed * 31821 + 13849);
  return *seed;
}

// Integer square root of a non-negative 32-bit value.
static int32_t isqrt(int32_t v) {
  // Tries bits from 2^15 down and keeps each one whose square still fits, which rounds the root
  // down: 10 gives 3. The square is formed in 64 bits because t can reach 65535.
  int32_t r = 0;
  for (int32_t bit = 1 << 15; bit > 0; bit >>= 1) {
    int32_t t = r + bit;
    if ((int64_t)t * t <= v) r = t;
  }
  return r;
}

// Fills one frame of noise from the gain and the seed. Two generators stay in step only while they
// make the same draws in the same order, so moving or adding a draw changes all later noise. exc
// must have past excitation in front of it, because the adaptive part is predicted from there.
void g729_cng_excitation(int16_t* exc, int16_t gain, int16_t* seed, int32_t* excErr) {
  for (int sf = 0; sf < 2; sf++) {
    int16_t* x = exc + sf * G729_SUBFRAME;
    uint16_t r = (uint16_t)draw(seed);
    // The low two bits 0, 1, 2, 3 become fractions -1, 0, 1, 0. The next six bits give a lag of 40
    // to 103.
    int16_t frac = (int16_t)((r & 3) - 1);
    if (frac == 2) frac = 0;
    int16_t lag = (int16_t)(((r >> 2) & 63) + 40);
    int pos[4], sgn[4];
    pos[0] = 5 * ((r >> 8) & 7);
    sgn[0] = (r >> 11) & 1;
    pos[1] = 5 * ((r >> 12) & 7) + 1;
    sgn[1] = (r >> 15) & 1;
    r = (uint16_t)draw(seed);
    pos[2] = 5 * (r & 7) + 2;
    sgn[2] = (r >> 3) & 1;
    // The last pulse has two interleaved tracks; bit 4 chooses between positions 3, 8, ... 38 and
    // 4, 9, ... 39.
    pos[3] = 5 * ((r >> 5) & 7) + 3 + ((r >> 4) & 1);
    sgn[3] = (r >> 8) & 1;
    int16_t gp = (int16_t)(draw(seed) & 0x1fff);

    // Gaussian vector scaled to the gain.
    int16_t gauss[G729_SUBFRAME];
    int64_t e = 0;
    for (int i = 0; i < G729_SUBFRAME; i++) {
      int32_t s = 0;
      // Twelve uniform draws added together approximate a normal distribution. After the shift a
      // sample lies within -3072 to 3071.
      for (int k = 0; k < 12; k++) s += draw(seed);
      gauss[i] = (int16_t)(s >> 7);
      e += (int32_t)gauss[i] * gauss[i];
    }
    // Dividing by the root of the vector's own energy makes its level follow the gain and not the
    // luck of the draws.
    int32_t inv = g729_inv_sqrt(sat32(2 * e));
    int16_t gs = add(gain, mult_r(gain, T::FRAC1));
    int16_t ih, il;
    L_Extract(inv, &ih, &il);
    int32_t f = Mpy_32_16(ih, il, gs);
    int n = norm_l(f);
    int16_t fh = extract_h(L_shl(f, n));
    for (int i = 0; i < G729_SUBFRAME; i++) {
      int16_t v = mult_r(gauss[i], fh);
      gauss[i] = n >= 14 ? (int16_t)L_shr_r(v, n - 14) : shl(v, 14 - n);
    }

    // Adaptive part plus the Gaussian vector.
    g729_pred_lt3(x, lag, frac);
    int16_t mx = 0;
    for (int i = 0; i < G729_SUBFRAME; i++) {
      x[i] = add(mult_r(x[i], shl(gp, 1)), gauss[i]);
      int16_t a = abs_s(x[i]);
      if (a > mx) mx = a;
    }
    // Leaves samples below 4096 in magnitude: a peak of 32767 has no headroom and is shifted by 3.
    int s = 3 - norm_s(mx);
    if (s < 0) s = 0;

    // Pulse gain: the root of the quadratic that keeps the subframe's energy at the gain.
    int64_t E = 0, b = 0;
    for (int i = 0; i < G729_SUBFRAME; i++) {
      int16_t v = (int16_t)(x[i] >> s);
      E += (int32_t)v * v;
    }
    E *= 2;
    for (int k = 0; k < 4; k++) {
      int16_t v = (int16_t)(x[pos[k]] >> s);
      b += sgn[k] ? v : -v;
    }
    b >>= 1;
    int64_t K = (int64_t)((gain * 80) >> 6) * gain;
    int64_t D = (K >> (2 * s)) + 2 * b * b - E;
    if (D < 0) {
      // No real solution exists with the adaptive part present, so it is dropped and the subframe
      // restarts from the Gaussian vector alone. Clearing gp lets the error tracking below see no
      // long-term contribution.
      memcpy(x, gauss, sizeof gauss);
      gp = 0;
      s = 1;
      for (int k = 0; k < 4; k++)
        if (abs_s(gauss[pos[k]]) & 0x4000) s = 2;
      b = 0;
      for (int k = 0; k < 4; k++) {
        int16_t v = (int16_t)(gauss[pos[k]] >> s);
        b += sgn[k] ? v : -v;
      }
      b >>= 1;
      D = (((K * 24576) >> 15) >> (2 * s - 1)) + 2 * b * b;
    } else {
      s++;
    }
    int32_t root = isqrt((int32_t)(D > MAX32 ? MAX32 : D));
    int64_t x1 = root - b, x2 = -(b + root);
    int64_t g = (x2 < 0 ? -x2 : x2) < (x1 < 0 ? -x1 : x1) ? x2 : x1;
    int32_t pg = 2 - s >= 0 ? (int32_t)L_shr_r(sat32(g), 2 - s) : L_shl(sat32(g), s - 2);
    if (pg > 5000) pg = 5000;
    if (pg < -5000) pg = -5000;
    for (int k = 0; k < 4; k++) x[pos[k]] = sgn[k] ? add(x[pos[k]], (int16_t)pg) : sub(x[pos[k]], (int16_t)pg);

    // A null excErr skips the tracking.
    if (excErr) g729_taming_update(excErr, gp, lag);
  }
}

// Handles one silent frame: decides whether a SID is due, fills its parameters, and produces the
// noise excitation and interpolated filters in aq. The caller must push the frame's
// autocorrelation first and update pastVad only afterwards, since pastVad == 1 marks the first
// silent frame after speech.
void g729_dtx(G729EncoderState* st, G729Parameters* prm, uint32_t mode, int16_t* aq) {
  st->energy[1] = st->energy[0];
  st->energyShift[1] = st->energyShift[0];
  int16_t cur[G729_ORDER + 1], curCoeff[G729_ORDER + 1] = {4096};
  sum_acf(st->acf, st->acfShift, 2, cur, &st->energyShift[0]);
  if (cur[0] == 0) {
    // Without signal energy curCoeff remains the flat filter it was initialised to.
    st->energy[0] = 0;
  } else {
    int16_t zero[G729_ORDER + 1] = {0}, rc[G729_ORDER];
    g729_levinson(cur, zero, curCoeff, rc, &st->energy[0]);
  }
  int16_t energyQ, index;
  // The first silent frame always sends a SID, and the energy average restarts with this frame
  // alone.
  if (st->pastVad == 1) {
    prm->kind = G729_KIND_SID;
    st->sidFrameCount = 0;
    st->energyCount = 1;
    g729_energy_quantise(st->energy, st->energyShift, 1, &energyQ, &index);
  } else {
    if (st->energyCount < 2) st->energyCount++;
    g729_energy_quantise(st->energy, st->energyShift, st->energyCount, &energyQ, &index);
    int16_t thresh = mode == 3 ? 6500 : T::FRAC_THRESH1;
    // filterChanged stays set until a SID goes out, so a change noticed during the minimum
    // interval is not lost.
    if (filters_differ(st->refCoeff, st->refCoeffShift, cur, st->energy[0], thresh)) st->filterChanged = 1;
    int16_t de = abs_s(sub(st->prevSidEnergy, energyQ));
    if (de > (mode == 3 ? 3 : 2)) st->filterChanged = 1;
    st->sidFrameCount++;
    prm->kind = G729_KIND_UNTRANSMITTED;
    if (mode == 3) {
      // At least 6 frames lie between SIDs in this mode, and the 60th forces one even without a
      // change.
      if (st->sidFrameCount >= 6 && (st->filterChanged || st->sidFrameCount == 60)) prm->kind = G729_KIND_SID;
    } else if (st->sidFrameCount >= T::FR_SID_MIN) {
      if (st->filterChanged) prm->kind = G729_KIND_SID;
      // Holding the counter at the minimum keeps it from growing through a long silence.
      st->sidFrameCount = T::FR_SID_MIN;
    }
  }
  if (prm->kind == G729_KIND_SID) {
    st->sidFrameCount = 0;
    st->filterChanged = 0;
    int16_t s3[G729_ORDER + 1], s3Shift;
    // Three sums of two frames each give a filter averaged over six frames, steadier than the
    // current one.
    sum_acf(st->sumAcf, st->sumAcfShift, 3, s3, &s3Shift);
    memset(st->pastCoeff, 0, sizeof st->pastCoeff);
    st->pastCoeff[0] = 4096;
    if (s3[0] != 0) {
      int16_t zero[G729_ORDER + 1] = {0}, rc[G729_ORDER], err;
      g729_levinson(s3, zero, st->pastCoeff, rc, &err);
    }
    filter_acf(st->pastCoeff, st->refCoeff, &st->refCoeffShift);
    const int16_t* sent = st->pastCoeff;
    // If the average no longer fits the present signal, the current filter is sent instead.
    // refCoeff must describe the filter actually sent, because later frames are compared with it.
    if (filters_differ(st->refCoeff, st->refCoeffShift, cur, st->energy[0], T::FRAC_THRESH2)) {
      sent = curCoeff;
      filter_acf(curCoeff, st->refCoeff, &st->refCoeffShift);
    }
    int16_t lsp[G729_ORDER];
    g729_az_lsp(sent, lsp, st->lspPrevQ);
    sid_lsf_quantise(st, lsp, prm->prm);
    st->prevSidEnergy = energyQ;
    prm->prm[3] = index;
    prm->prm[4] = 0;
    st->sidGain = T::tab_Sidgain[index];
  }
  // The first silent frame takes the new gain at once; later ones glide towards it, also when
  // nothing is transmitted.
  st->curGain = st->pastVad == 1 ? st->sidGain : g729_noise_gain(st->curGain, st->sidGain);
  int16_t* exc = st->excitation + G729_EXC_HISTORY;
  if (st->curGain == 0) {
    memset(exc, 0, G729_FRAME * sizeof(int16_t));
    // One update per subframe with zero gain, matching the two that g729_cng_excitation would
    // make.
    g729_taming_update(st->excitationError, 0, 41);
    g729_taming_update(st->excitationError, 0, 41);
  } else {
    g729_cng_excitation(exc, st->curGain, &st->cngSeed, st->excitationError);
  }
  // Interpolation needs the previous spectrum, so it precedes the copy. Without a new SID lspSid
  // is unchanged and both ends soon coincide.
  g729_lsp_interpolate(st->lspPrevQ, st->lspSid, aq);
  memcpy(st->lspPrevQ, st->lspSid, sizeof st->lspPrevQ);
  if (st->acfFrameCount == 0) update_sums(st);
}

int16_t g729_noise_gain(int16_t curGain, int16_t sidGain) {
  return add(mult_r(curGain, T::A_GAIN0), mult_r(sidGain, T::A_GAIN1));
}
