// Open-loop and closed-loop pitch, lag coding, adaptive-codebook interpolation, pitch gain
// and the taming of unstable pitch gains.
#include <string.h>

#include "g729_basic_op.h"
#include "g729_internal.h"
#include "g729_tables.h"

using namespace g729_op;
namespace T = g729_tab;

// The correlations of the open-loop search: doubled sums of products over every second sample
// of the frame (40 terms) with the signal delayed by a lag, saturated as an accumulator of
// doubled products would be. When the energies of the even and of the odd samples of the
// buffer are each below 2^31, Cauchy-Schwarz bounds every partial sum of |products| by the
// larger one, so 32-bit sums are exact; the two parities are then kept apart so that each
// sum runs over contiguous samples.
namespace {
struct OpenLoopSignal {
  const int16_t* sig;  // sig[-143..79]
  bool narrow;
  int16_t parity[2][(G729_PITCH_MAX + G729_FRAME) / 2 + 1];  // [0]: sig[2k - 142], [1]: sig[2k - 143]

  // sig + j for an even j in 0..78 minus lag t, as a contiguous run of every second sample.
  const int16_t* run(int t) const {
    return (t & 1) ? &parity[1][(G729_PITCH_MAX - t) / 2] : &parity[0][(G729_PITCH_MAX - 1 - t) / 2];
  }
  int32_t dot(int t) const {
    if (narrow) {
      const int16_t* x = run(0);
      const int16_t* y = run(t);
      int32_t s = 0;
      for (int m = 0; m < G729_FRAME / 2; m++) s += (int32_t)x[m] * y[m];
      return sat32(2 * (int64_t)s);
    }
    int64_t s = 0;
    for (int j = 0; j < G729_FRAME; j += 2) s += (int32_t)sig[j] * sig[j - t];
    return sat32(2 * s);
  }
  int32_t energy(int t) const {
    if (narrow) {
      const int16_t* y = run(t);
      int32_t s = 0;
      for (int m = 0; m < G729_FRAME / 2; m++) s += (int32_t)y[m] * y[m];
      return sat32(2 * (int64_t)s + 1);
    }
    int64_t e = 0;
    for (int j = 0; j < G729_FRAME; j += 2) e += (int32_t)sig[j - t] * sig[j - t];
    return sat32(2 * e + 1);
  }
};
}  // namespace

static void open_loop_signal(const int16_t* sig, OpenLoopSignal* o) {
  o->sig = sig;
  int64_t e[2] = {0, 0};
  for (int i = -G729_PITCH_MAX; i < G729_FRAME; i++) e[i & 1] += (int32_t)sig[i] * sig[i];
  o->narrow = e[0] < ((int64_t)1 << 31) && e[1] < ((int64_t)1 << 31);
  if (!o->narrow) return;
  for (int k = 0; 2 * k - 142 < G729_FRAME; k++) o->parity[0][k] = sig[2 * k - 142];
  for (int k = 0; 2 * k - 143 < G729_FRAME; k++) o->parity[1][k] = sig[2 * k - 143];
}

// Normalised maximum of one section: max / sqrt(energy of the delayed signal).
static int16_t section_norm(const OpenLoopSignal& o, int t, int32_t max) {
  int32_t sum = g729_inv_sqrt(o.energy(t));
  int16_t mh, ml, eh, el;
  L_Extract(max, &mh, &ml);
  L_Extract(sum, &eh, &el);
  return extract_l(Mpy_32(mh, ml, eh, el));
}

// The first lag of the section with the largest correlation, and that correlation.
static int16_t section_max(const OpenLoopSignal& o, int from, int to, int step, int32_t* max) {
  *max = MIN32;
  int16_t best = (int16_t)from;
  for (int i = from; i < to; i += step) {
    int32_t c = o.dot(i);
    if (c > *max) {
      *max = c;
      best = (int16_t)i;
    }
  }
  return best;
}

int16_t g729_pitch_ol(const int16_t* wsp) {
  int16_t scaled[G729_PITCH_MAX + G729_FRAME];
  int16_t* sig = scaled + G729_PITCH_MAX;
  const int16_t* s = wsp + G729_PITCH_MAX;
  int64_t e = 0;
  for (int i = -G729_PITCH_MAX; i < G729_FRAME; i += 2) e += (int32_t)s[i] * s[i];
  if (2 * e >= ((int64_t)1 << 31)) {
    for (int i = -G729_PITCH_MAX; i < G729_FRAME; i++) sig[i] = (int16_t)(s[i] >> 3);
  } else if (2 * e < (1 << 20)) {
    for (int i = -G729_PITCH_MAX; i < G729_FRAME; i++) sig[i] = (int16_t)(s[i] * 8);
  } else {
    for (int i = -G729_PITCH_MAX; i < G729_FRAME; i++) sig[i] = s[i];
  }
  OpenLoopSignal o;
  open_loop_signal(sig, &o);

  int32_t max;
  int16_t T1 = section_max(o, 20, 40, 1, &max);
  int16_t max1 = section_norm(o, T1, max);
  int16_t T2 = section_max(o, 40, 80, 1, &max);
  int16_t max2 = section_norm(o, T2, max);
  int16_t T3 = section_max(o, 80, 143, 2, &max);
  int16_t t = T3;
  int32_t c = o.dot(t + 1);
  if (c > max) {
    max = c;
    T3 = (int16_t)(t + 1);
  }
  c = o.dot(t - 1);
  if (c > max) {
    max = c;
    T3 = (int16_t)(t - 1);
  }
  int16_t max3 = section_norm(o, T3, max);

  int16_t i = (int16_t)(2 * T2 - T3);
  if (abs_s(i) < 5) max2 = add(max2, shr(max3, 2));
  i = (int16_t)(i + T2);
  if (abs_s(i) < 7) max2 = add(max2, shr(max3, 2));
  i = (int16_t)(2 * T1 - T2);
  if (abs_s(i) < 5) max1 = add(max1, mult(max2, 6554));
  i = (int16_t)(i + T1);
  if (abs_s(i) < 7) max1 = add(max1, mult(max2, 6554));

  if (max1 < max2) {
    max1 = max2;
    T1 = T2;
  }
  if (max1 < max3) T1 = T3;
  return T1;
}

static inline int64_t energy64(const int16_t* v, int n) {
  int64_t e = 0;
  for (int i = 0; i < n; i++) e += (int32_t)v[i] * v[i];
  return e;
}

// The 32-bit sums run over a copy of x padded with zeros, so that every lag takes the same
// 40 terms (the padding adds nothing) and the loop runs in whole vectors.
static void cor_h_x_narrow(const int16_t* h, const int16_t* x, int32_t* y32) {
  int16_t xp[2 * G729_SUBFRAME];
  memcpy(xp, x, G729_SUBFRAME * sizeof(int16_t));
  memset(xp + G729_SUBFRAME, 0, G729_SUBFRAME * sizeof(int16_t));
  for (int i = 0; i < G729_SUBFRAME; i++) {
    int32_t s = 0;
    for (int k = 0; k < G729_SUBFRAME; k++) s += (int32_t)xp[i + k] * h[k];
    y32[i] = sat32(2 * (int64_t)s);
  }
}

static void cor_h_x_wide(const int16_t* h, const int16_t* x, int32_t* y32) {
  for (int i = 0; i < G729_SUBFRAME; i++) {
    int64_t s = 0;
    for (int j = i; j < G729_SUBFRAME; j++) s += (int32_t)x[j] * h[j - i];
    y32[i] = sat32(2 * s);
  }
}

void g729_cor_h_x(const int16_t* h, const int16_t* x, int16_t* d) {
  int32_t y32[G729_SUBFRAME];
  // By Cauchy-Schwarz every partial sum has |sum| <= sqrt(Ex * Eh) (the energies of x and h):
  // when Ex * Eh < 2^62 the 32-bit sums are exact.
  int64_t ex = energy64(x, G729_SUBFRAME), eh = energy64(h, G729_SUBFRAME);
  if (eh == 0 || ex < (((int64_t)1 << 62) / eh)) {
    cor_h_x_narrow(h, x, y32);
  } else {
    cor_h_x_wide(h, x, y32);
  }
  int32_t max = 0;
  for (int i = 0; i < G729_SUBFRAME; i++) {
    int32_t a = L_abs(y32[i]);
    if (a > max) max = a;
  }
  int j = norm_l(max);
  if (j > 16) j = 16;
  j = 18 - j;
  for (int i = 0; i < G729_SUBFRAME; i++) d[i] = extract_l(y32[i] >> j);
}

// Doubled sum of x[i] * y[i] over a subframe, saturated. xMax is max|x|: every partial sum has
// |sum| <= xMax * sum|y|, so below 2^31 the 32-bit sum is exact.
static inline int32_t dot40(const int16_t* x, const int16_t* y, int32_t xMax) {
  int32_t ya = 0;
  for (int i = 0; i < G729_SUBFRAME; i++) ya += y[i] < 0 ? -(int32_t)y[i] : y[i];
  if ((int64_t)xMax * ya < ((int64_t)1 << 31)) {
    int32_t s = 0;
    for (int i = 0; i < G729_SUBFRAME; i++) s += (int32_t)x[i] * y[i];
    return sat32(2 * (int64_t)s);
  }
  int64_t s = 0;
  for (int i = 0; i < G729_SUBFRAME; i++) s += (int32_t)x[i] * y[i];
  return sat32(2 * s);
}

void g729_pred_lt3(int16_t* exc, int16_t t0, int16_t frac) {
  const int16_t* x0 = exc - t0;
  frac = (int16_t)-frac;
  if (frac < 0) {
    frac = (int16_t)(frac + 3);
    x0--;
  }
  // The 20 taps in the order of the samples they weigh (x0[j - 9] .. x0[j + 10]), padded with
  // zeros to 24 so that the loop runs in whole vectors (lags are at least 20, so the padding
  // reads only samples before exc[j]). Exact in 32 bits: the taps' absolute sum is at most
  // 59398 for every fraction, so |sum| <= 32768 * 59398 < 2^31.
  int16_t c[24];
  for (int i = 0; i < 10; i++) {
    c[9 - i] = T::inter_3l[frac + 3 * i];
    c[10 + i] = T::inter_3l[3 - frac + 3 * i];
  }
  c[20] = c[21] = c[22] = c[23] = 0;
  for (int j = 0; j < G729_SUBFRAME; j++) {
    const int16_t* x = x0 + j - 9;
    int32_t s = 0;
    for (int m = 0; m < 24; m++) s += (int32_t)x[m] * c[m];
    exc[j] = round16(sat32(2 * (int64_t)s));
  }
}

int16_t g729_pitch_fr3(int16_t* exc, const int16_t* xn, const int16_t* h, int16_t t0Min, int16_t t0Max,
                       int subframe, int16_t* frac) {
  int16_t dn[G729_SUBFRAME], keep[G729_SUBFRAME];
  g729_cor_h_x(h, xn, dn);
  int32_t dnMax = 0;
  for (int i = 0; i < G729_SUBFRAME; i++) {
    int32_t a = dn[i] < 0 ? -(int32_t)dn[i] : dn[i];
    if (a > dnMax) dnMax = a;
  }
  int32_t max = MIN32;
  int16_t t0 = t0Min;
  for (int t = t0Min; t <= t0Max; t++) {
    int32_t c = dot40(dn, exc - t, dnMax);
    if (c > max) {
      max = c;
      t0 = (int16_t)t;
    }
  }
  g729_pred_lt3(exc, t0, 0);
  max = dot40(dn, exc, dnMax);
  *frac = 0;
  if (subframe == 0 && t0 > 84) return t0;
  memcpy(keep, exc, sizeof keep);
  g729_pred_lt3(exc, t0, -1);
  int32_t c = dot40(dn, exc, dnMax);
  if (c > max) {
    max = c;
    *frac = -1;
    memcpy(keep, exc, sizeof keep);
  }
  g729_pred_lt3(exc, t0, 1);
  c = dot40(dn, exc, dnMax);
  if (c > max) {
    *frac = 1;
  } else {
    memcpy(exc, keep, sizeof keep);
  }
  return t0;
}

void g729_lag_range(int16_t t, int16_t lowest, int16_t* t0Min, int16_t* t0Max) {
  *t0Min = (int16_t)(t - 3);
  if (*t0Min < lowest) *t0Min = lowest;
  *t0Max = (int16_t)(*t0Min + 6);
  if (*t0Max > G729_PITCH_MAX) {
    *t0Max = G729_PITCH_MAX;
    *t0Min = G729_PITCH_MAX - 6;
  }
}

int16_t g729_enc_lag3(int16_t t0, int16_t frac, int16_t* t0Min, int16_t* t0Max, int subframe) {
  if (subframe == 0) {
    int16_t index = (int16_t)(t0 <= 85 ? 3 * t0 - 58 + frac : t0 + 112);
    *t0Min = (int16_t)(t0 - 5);
    if (*t0Min < 20) *t0Min = 20;
    *t0Max = (int16_t)(*t0Min + 9);
    if (*t0Max > G729_PITCH_MAX) {
      *t0Max = G729_PITCH_MAX;
      *t0Min = G729_PITCH_MAX - 9;
    }
    return index;
  }
  return (int16_t)(3 * (t0 - *t0Min) + 2 + frac);
}

int16_t g729_parity(int16_t index) {
  int16_t sum = 1;
  for (int b = 2; b <= 7; b++) sum = (int16_t)(sum + ((index >> b) & 1));
  return (int16_t)(sum & 1);
}

void g729_dec_lag3(int16_t index, int subframe, int16_t* t0, int16_t* frac) {
  if (subframe == 0) {
    if (index < 197) {
      *t0 = (int16_t)((index + 2) / 3 + 19);
      *frac = (int16_t)(index - 3 * *t0 + 58);
    } else {
      *t0 = (int16_t)(index - 112);
      *frac = 0;
    }
    return;
  }
  int16_t tMin = (int16_t)(*t0 - 5);
  if (tMin < 20) tMin = 20;
  if (tMin + 9 > G729_PITCH_MAX) tMin = G729_PITCH_MAX - 9;
  int16_t i = (int16_t)((index + 2) / 3 - 1);
  *t0 = (int16_t)(i + tMin);
  *frac = (int16_t)(index - 2 - 3 * i);
}

int16_t g729_pitch_gain(const int16_t* xn, const int16_t* y1, int16_t* g) {
  int16_t yy, xy;
  int expYY, expXY;
  int64_t s = 1;
  for (int i = 0; i < G729_SUBFRAME; i++) s += 2 * ((int32_t)y1[i] * y1[i]);
  if (s <= MAX32) {
    expYY = norm_l((int32_t)s);
    yy = round16(shl_u((int32_t)s, expYY));
  } else {
    s = 1;
    for (int i = 0; i < G729_SUBFRAME; i++) s += 2 * ((int32_t)(y1[i] >> 2) * (y1[i] >> 2));
    expYY = norm_l((int32_t)s);
    yy = round16(shl_u((int32_t)s, expYY));
    expYY -= 4;
  }
  // A partial sum that leaves the 32-bit range counts as overflow, as in an accumulator.
  s = 0;
  bool ovf = false;
  for (int i = 0; i < G729_SUBFRAME; i++) {
    s += 2 * ((int32_t)xn[i] * y1[i]);
    if (s > MAX32 || s < MIN32) ovf = true;
  }
  if (!ovf) {
    expXY = norm_l((int32_t)s);
    xy = round16(L_shl((int32_t)s, expXY));
  } else {
    s = 0;
    for (int i = 0; i < G729_SUBFRAME; i++) s += 2 * ((int32_t)xn[i] * (y1[i] >> 2));
    int32_t v = sat32(s);
    expXY = norm_l(v);
    xy = round16(L_shl(v, expXY));
    expXY -= 2;
  }
  g[0] = yy;
  g[1] = (int16_t)(15 - expYY);
  g[2] = xy;
  g[3] = (int16_t)(15 - expXY);
  if (xy <= 0) {
    g[3] = -15;
    return 0;
  }
  xy = (int16_t)(xy >> 1);
  int16_t gain = div_s(xy, yy);
  gain = shr(gain, expXY - expYY);
  if (gain > 19661) gain = 19661;
  return gain;
}

int g729_taming_test(const int32_t* excErr, int16_t t0, int16_t frac) {
  int t1 = frac > 0 ? t0 + 1 : t0;
  int i = t1 - (G729_SUBFRAME + 10);
  if (i < 0) i = 0;
  int zone1 = T::tab_zone[i];
  int zone2 = T::tab_zone[t1 + 8];
  int32_t maxloc = -1;
  for (int z = zone2; z >= zone1; z--)
    if (excErr[z] > maxloc) maxloc = excErr[z];
  return maxloc > T::L_THRESH_ERR ? 1 : 0;
}

static inline int32_t taming_err(int32_t e, int16_t gp) {
  int16_t hi, lo;
  L_Extract(e, &hi, &lo);
  return L_add(0x4000, L_shl(Mpy_32_16(hi, lo, gp), 1));
}

void g729_taming_update(int32_t* excErr, int16_t gp, int16_t t0) {
  int32_t worst = -1;
  int n = t0 - G729_SUBFRAME;
  if (n < 0) {
    int32_t t = taming_err(excErr[0], gp);
    if (t > worst) worst = t;
    t = taming_err(t, gp);
    if (t > worst) worst = t;
  } else {
    int zone1 = T::tab_zone[n];
    int zone2 = T::tab_zone[t0 - 1];
    for (int z = zone1; z <= zone2; z++) {
      int32_t t = taming_err(excErr[z], gp);
      if (t > worst) worst = t;
    }
  }
  for (int i = 3; i >= 1; i--) excErr[i] = excErr[i - 1];
  excErr[0] = worst;
}
