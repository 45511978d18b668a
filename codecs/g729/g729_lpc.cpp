// LPC analysis, LSP conversion and quantisation, and the order-10 filters.
#include <string.h>

#include "g729_basic_op.h"
#include "g729_internal.h"
#include "g729_tables.h"

using namespace g729_op;
namespace T = g729_tab;

// One second-order high-pass step: v = b * (x - 2 x1 + x2) + (Y1 a1 >> 16) + (Y2 a2 >> 16).
static inline int32_t hp_step(G729HighPassMemory* m, int16_t x, int32_t b, int32_t a1, int32_t a2) {
  // The feedback shift of 16 belongs with the callers' scaling of y1 and y2: with y = 16 v the
  // product is v * a >> 12, with y = 8 v it is v * a >> 13. Only the input history advances here;
  // each caller stores the output itself.
  int64_t v = (int64_t)b * ((int32_t)x - 2 * (int32_t)m->x1 + m->x2) + (((int64_t)m->y1 * a1) >> 16) +
              (((int64_t)m->y2 * a2) >> 16);
  m->x2 = m->x1;
  m->x1 = x;
  return (int32_t)v;
}

void g729_pre_process(G729HighPassMemory* m, const int16_t* in, int16_t* out, int n) {
  for (int i = 0; i < n; i++) {
    int32_t v = hp_step(m, in[i], T::b140[0], T::a140[1], T::a140[2]);
    out[i] = sat16((v + 2048) >> 12);
    m->y2 = m->y1;
    // v * 16 fits 32 bits only while v is below 2^27, so larger magnitudes are pinned to the
    // limits. y2 must take the old y1 first, or the recursion would lose a sample.
    m->y1 = v < -(1 << 27) ? MIN32 : (v >= (1 << 27) ? MAX32 : v * 16);
  }
}

void g729_post_process(G729HighPassMemory* m, int16_t* sig, int n) {
  for (int i = 0; i < n; i++) {
    int32_t v = hp_step(m, sig[i], T::b100[0], T::a100[1], T::a100[2]);
    sig[i] = sat16((v + 2048) >> 12);
    m->y2 = m->y1;
    m->y1 = v < -(1 << 28) ? MIN32 : (v >= (1 << 28) ? MAX32 : v * 8);
  }
}

void g729_autocorr(const int16_t* x, int16_t* rHigh, int16_t* rLow, int16_t* exponent) {
  int16_t y[240];
  for (int i = 0; i < 240; i++) y[i] = (int16_t)(((int32_t)x[i] * T::hamwindow[i] + 16384) >> 15);
  // e starts at 1 for the doubling. While twice the energy plus one exceeds 32 bits, the samples
  // are divided by 4, which divides the energy by about 16, hence e += 4. The added 1 keeps r0
  // above zero, so silence still normalises: r0 = 1, n = 30, exponent -29.
  int16_t e = 1;
  int64_t energy;
  for (;;) {
    energy = 0;
    for (int i = 0; i < 240; i++) energy += (int32_t)y[i] * y[i];
    if (2 * energy + 1 <= MAX32) break;
    for (int i = 0; i < 240; i++) y[i] = (int16_t)(y[i] >> 2);
    e += 4;
  }
  int32_t r0 = (int32_t)(2 * energy + 1);
  int n = norm_l(r0);
  r0 = shl_u(r0, n);
  L_Extract(r0, &rHigh[0], &rLow[0]);
  for (int k = 1; k <= 12; k++) {
    int32_t s = 0;
    for (int i = 0; i < 240 - k; i++) s += (int32_t)y[i] * y[i + k];
    // |s| <= energy, so the doubled and normalised value stays within r[0].
    int32_t r = (int32_t)((int64_t)s * ((int64_t)1 << (n + 1)));
    L_Extract(r, &rHigh[k], &rLow[k]);
  }
  *exponent = (int16_t)(e - n);
}

void g729_lag_window(int16_t* rHigh, int16_t* rLow) {
  for (int i = 1; i <= 12; i++) {
    int32_t x = Mpy_32(rHigh[i], rLow[i], T::lag_h[i - 1], T::lag_l[i - 1]);
    L_Extract(x, &rHigh[i], &rLow[i]);
  }
}

// Levinson-Durbin recursion: each order derives a reflection coefficient from the prediction error
// alp and the previous predictor, then updates both. Predictor coefficients are held as high and
// low halves in Q27, reflection coefficients in Q31, and A comes out in Q12 with A[0] = 4096.
void g729_levinson(const int16_t* Rh, const int16_t* Rl, int16_t* A, int16_t* rc, int16_t* err) {
  int16_t Ah[11], Al[11], Anh[11], Anl[11];
  int16_t Kh, Kl, hi, lo, alp_h, alp_l;
  int32_t t0 = 0, t1, t2;

  t1 = L_Comp(Rh[1], Rl[1]);
  t2 = L_abs(t1);
  t0 = Div_32(t2, Rh[0], Rl[0]);
  // Div_32 works on the magnitude, and the sign is put back opposite to that of R[1]: R[1] at half
  // of R[0] gives a K of about -0.5 and rc[0] near -16384.
  if (t1 > 0) t0 = L_negate(t0);
  L_Extract(t0, &Kh, &Kl);
  rc[0] = Kh;
  t0 = L_shr(t0, 4);
  L_Extract(t0, &Ah[1], &Al[1]);

  t0 = Mpy_32(Kh, Kl, Kh, Kl);
  t0 = L_abs(t0);
  t0 = L_sub(MAX32, t0);
  L_Extract(t0, &hi, &lo);
  t0 = Mpy_32(Rh[0], Rl[0], hi, lo);
  // The error is kept normalised because the next order divides by it; alp_exp counts the shifts
  // so far, and L_shl(t2, alp_exp) in the loop takes them out of the quotient.
  int alp_exp = norm_l(t0);
  t0 = L_shl(t0, alp_exp);
  L_Extract(t0, &alp_h, &alp_l);

  for (int i = 2; i <= G729_ORDER; i++) {
    t0 = 0;
    for (int j = 1; j < i; j++) t0 = L_add(t0, Mpy_32(Rh[j], Rl[j], Ah[i - j], Al[i - j]));
    t0 = L_shl(t0, 4);
    t1 = L_Comp(Rh[i], Rl[i]);
    t0 = L_add(t0, t1);

    t1 = L_abs(t0);
    t2 = Div_32(t1, alp_h, alp_l);
    if (t0 > 0) t2 = L_negate(t2);
    t2 = L_shl(t2, alp_exp);
    L_Extract(t2, &Kh, &Kl);
    rc[i - 1] = Kh;

    // The new coefficients go to Anh and Anl because each one reads both Ah[j] and Ah[i - j]; an
    // update in place would overwrite values still to be read.
    for (int j = 1; j < i; j++) {
      t0 = Mpy_32(Kh, Kl, Ah[i - j], Al[i - j]);
      t0 = L_add(t0, L_Comp(Ah[j], Al[j]));
      L_Extract(t0, &Anh[j], &Anl[j]);
    }
    t2 = L_shr(t2, 4);
    L_Extract(t2, &Anh[i], &Anl[i]);

    t0 = Mpy_32(Kh, Kl, Kh, Kl);
    t0 = L_abs(t0);
    t0 = L_sub(MAX32, t0);
    L_Extract(t0, &hi, &lo);
    t0 = Mpy_32(alp_h, alp_l, hi, lo);
    int j = norm_l(t0);
    t0 = L_shl(t0, j);
    L_Extract(t0, &alp_h, &alp_l);
    alp_exp += j;

    for (int k = 1; k <= i; k++) {
      Ah[k] = Anh[k];
      Al[k] = Anl[k];
    }
  }
  *err = shr(alp_h, alp_exp);
  A[0] = 4096;
  for (int i = 1; i <= G729_ORDER; i++) {
    t0 = L_Comp(Ah[i], Al[i]);
    A[i] = round16(L_shl(t0, 1));
  }
}

// Chebyshev evaluation of F1 or F2 at x, in double precision; q10 selects the form for
// coefficients in Q10 (used when the Q11 ones overflow).
static int16_t chebps(int16_t x, const int16_t* f, bool q10) {
  // Clenshaw recurrence b0 = 2 x b1 - b2 + f[i], closed by x b1 - b2 + f[5] / 2. With Q11
  // coefficients it runs in Q24: 256 in the high half is 1.0, L_mult by 512 makes 2x from x in
  // Q15, and L_mult by 4096 lifts Q11 to Q24. The last shift of 6 leaves Q14 in the high word.
  int16_t b0_h, b0_l, b1_h, b1_l, b2_h, b2_l;
  b2_h = q10 ? 128 : 256;
  b2_l = 0;
  int32_t t0 = L_mult(x, q10 ? 256 : 512);
  t0 = L_mac(t0, f[1], q10 ? 8192 : 4096);
  L_Extract(t0, &b1_h, &b1_l);
  for (int i = 2; i < 5; i++) {
    t0 = Mpy_32_16(b1_h, b1_l, x);
    t0 = L_shl(t0, 1);
    t0 = L_mac(t0, b2_h, -32768);
    t0 = L_msu(t0, b2_l, 1);
    t0 = L_mac(t0, f[i], q10 ? 8192 : 4096);
    L_Extract(t0, &b0_h, &b0_l);
    b2_l = b1_l;
    b2_h = b1_h;
    b1_l = b0_l;
    b1_h = b0_h;
  }
  t0 = Mpy_32_16(b1_h, b1_l, x);
  t0 = L_mac(t0, b2_h, -32768);
  t0 = L_msu(t0, b2_l, 1);
  t0 = L_mac(t0, f[5], q10 ? 4096 : 2048);
  t0 = L_shl(t0, q10 ? 7 : 6);
  return extract_h(t0);
}

// Finds the ten LSPs as roots of the sum and difference polynomials f1 and f2 by walking the grid
// for sign changes. The roots of the two interlace, so after each one the scan goes on from that
// root with the other polynomial.
void g729_az_lsp(const int16_t* a, int16_t* lsp, const int16_t* oldLsp) {
  int16_t f1[6], f2[6];
  bool q10 = false;
  f1[0] = 2048;
  f2[0] = 2048;
  for (int i = 0; i < 5; i++) {
    int32_t x = ((int32_t)a[i + 1] + a[10 - i]) >> 1;
    int32_t v1 = x - f1[i];
    int32_t y = ((int32_t)a[i + 1] - a[10 - i]) >> 1;
    int32_t v2 = y + f2[i];
    if (v1 != sat16(v1) || v2 != sat16(v2)) q10 = true;
    f1[i + 1] = sat16(v1);
    f2[i + 1] = sat16(v2);
  }
  if (q10) {
    f1[0] = 1024;
    f2[0] = 1024;
    for (int i = 0; i < 5; i++) {
      int32_t x = ((int32_t)a[i + 1] + a[10 - i]) >> 2;
      f1[i + 1] = sat16(x - f1[i]);
      int32_t y = ((int32_t)a[i + 1] - a[10 - i]) >> 2;
      f2[i + 1] = sat16(y + f2[i]);
    }
  }

  int nf = 0, ip = 0, j = 0;
  const int16_t* coef = f1;
  int16_t xlow = T::grid[0];
  int16_t ylow = chebps(xlow, coef, q10);
  while (nf < G729_ORDER && j < T::GRID_POINTS) {
    j++;
    int16_t xhigh = xlow, yhigh = ylow;
    xlow = T::grid[j];
    ylow = chebps(xlow, coef, q10);
    if ((int32_t)ylow * yhigh <= 0) {
      // Two halvings shrink the bracket to a quarter of its width with the sign change still
      // inside; a straight line between its ends then gives the root.
      for (int i = 0; i < 2; i++) {
        int16_t xmid = (int16_t)((xlow >> 1) + (xhigh >> 1));
        int16_t ymid = chebps(xmid, coef, q10);
        if ((int32_t)ylow * ymid <= 0) {
          yhigh = ymid;
          xhigh = xmid;
        } else {
          ylow = ymid;
          xlow = xmid;
        }
      }
      int16_t x = sub(xhigh, xlow);
      int16_t y = sub(yhigh, ylow);
      int16_t xint;
      if (y == 0) {
        xint = xlow;
      } else {
        int16_t sign = y;
        y = abs_s(y);
        int e = norm_s(y);
        y = shl(y, e);
        // After normalisation y is at least 16384, so the quotient of 16383 stays below 1 as div_s
        // requires; the shift by 20 - e takes the normalisation out again.
        y = div_s(16383, y);
        int32_t t0 = L_mult(x, y);
        t0 = L_shr(t0, 20 - e);
        y = extract_l(t0);
        if (sign < 0) y = negate(y);
        t0 = L_mult(ylow, y);
        t0 = L_shr(t0, 11);
        xint = sub(xlow, extract_l(t0));
      }
      lsp[nf++] = xint;
      xlow = xint;
      ip ^= 1;
      coef = ip ? f2 : f1;
      ylow = chebps(xlow, coef, q10);
    }
  }
  // With fewer than ten roots the partial result is dropped and the whole previous set is used, so
  // old and new values are not mixed.
  if (nf < G729_ORDER) memcpy(lsp, oldLsp, G729_ORDER * sizeof(int16_t));
}

// ind only moves down and is not reset between values, which works because the LSPs grow from the
// last to the first; unordered input would be looked up in the wrong segment.
void g729_lsp_lsf_vad(const int16_t* lsp, int16_t* lsf) {
  int ind = 63;
  for (int i = G729_ORDER - 1; i >= 0; i--) {
    while (ind > 0 && T::table[ind] < lsp[i]) ind--;
    int32_t t = L_mult(sub(lsp[i], T::table[ind]), T::slope[ind]);
    int16_t tmp = round16(L_shl(t, 3));
    lsf[i] = add(tmp, (int16_t)(ind << 8));
  }
}

void g729_lsp_lsf(const int16_t* lsp, int16_t* lsf) {
  int ind = 63;
  for (int i = G729_ORDER - 1; i >= 0; i--) {
    while (ind > 0 && T::table2[ind] < lsp[i]) ind--;
    int16_t offset = sub(lsp[i], T::table2[ind]);
    int32_t t = L_mult(T::slope_acos[ind], offset);
    int16_t freq = add((int16_t)(ind << 9), extract_l(L_shr(t, 12)));
    // 64 steps of 512 make 32768, which this factor maps to 25736, or pi in Q13; a hit exactly on
    // entry 32 gives 16384 and so 12868, or pi / 2.
    lsf[i] = mult(freq, 25736);
  }
}

void g729_lsf_lsp(const int16_t* lsf, int16_t* lsp) {
  for (int i = 0; i < G729_ORDER; i++) {
    int16_t freq = mult(lsf[i], 20861);
    int ind = freq >> 8;
    int16_t offset = (int16_t)(freq & 0xff);
    // An LSF of 25736 gives freq = 16384 and ind = 64, one past the last segment, so ind is held
    // at 63.
    if (ind > 63) ind = 63;
    int32_t t = L_mult(T::slope_cos[ind], offset);
    lsp[i] = add(T::table2[ind], extract_l(L_shr(t, 13)));
  }
}

// Closer neighbours get larger weights. buf is the distance between the two neighbours less 1.0 in
// Q13; when it is not positive, its square times CONST10 is added to the base weight of 1.0 (2048
// in Q11). With buf = -4096 the square is 2048, or 0.25 in Q13.
void g729_lsf_weights(const int16_t* lsf, int16_t* w) {
  int16_t buf[G729_ORDER];
  buf[0] = sub(lsf[1], T::PI04 + 8192);
  for (int i = 1; i < G729_ORDER - 1; i++) buf[i] = sub(sub(lsf[i + 1], lsf[i - 1]), 8192);
  buf[G729_ORDER - 1] = sub(T::PI92 - 8192, lsf[G729_ORDER - 2]);
  for (int i = 0; i < G729_ORDER; i++) {
    if (buf[i] > 0) {
      w[i] = 2048;
    } else {
      int16_t tmp = extract_h(L_shl(L_mult(buf[i], buf[i]), 2));
      tmp = extract_h(L_shl(L_mult(tmp, T::CONST10), 2));
      w[i] = add(tmp, 2048);
    }
  }
  w[4] = extract_h(L_shl(L_mult(w[4], T::CONST12), 1));
  w[5] = extract_h(L_shl(L_mult(w[5], T::CONST12), 1));
  int16_t mx = 0;
  for (int i = 0; i < G729_ORDER; i++)
    if (w[i] > mx) mx = w[i];
  int s = norm_s(mx);
  for (int i = 0; i < G729_ORDER; i++) w[i] = shl(w[i], s);
}

// The MA memory as a ring: row k (0 = newest) of the four past residual vectors.
static inline const int16_t* ma_row(int16_t (*memory)[G729_ORDER], int16_t head, int k) {
  return memory[(head + k) & 3];
}

static void ma_push(int16_t (*memory)[G729_ORDER], int16_t* head, const int16_t* v) {
  *head = (int16_t)((*head + 3) & 3);
  // Adding 3 modulo 4 has moved head back one row, from 0 to 3 for instance, onto the oldest
  // vector, which is overwritten as the newest.
  memcpy(memory[*head], v, G729_ORDER * sizeof(int16_t));
}

// Residual target of the predictor: (lsf - sum of MA terms) / (1 - sum of coefficients).
void g729_lsp_residual(const int16_t* lsf, const int16_t (*fg)[G729_ORDER], const int16_t* fgSumInv,
                       int16_t (*memory)[G729_ORDER], int16_t head, int16_t* res) {
  for (int j = 0; j < G729_ORDER; j++) {
    int32_t acc = L_deposit_h(lsf[j]);
    for (int k = 0; k < 4; k++) acc = L_msu(acc, ma_row(memory, head, k)[j], fg[k][j]);
    int16_t tmp = extract_h(acc);
    acc = L_mult(tmp, fgSumInv[j]);
    res[j] = extract_h(L_shl(acc, 3));
  }
}

// Inverse of g729_lsp_residual: the residual weighted by fgSum plus the four MA terms gives back
// the LSFs.
static void prev_compose(const int16_t* res, int16_t* lsf, const int16_t (*fg)[G729_ORDER], const int16_t* fgSum,
                         int16_t (*memory)[G729_ORDER], int16_t head) {
  for (int j = 0; j < G729_ORDER; j++) {
    int32_t acc = L_mult(res[j], fgSum[j]);
    for (int k = 0; k < 4; k++) acc = L_mac(acc, ma_row(memory, head, k)[j], fg[k][j]);
    lsf[j] = extract_h(acc);
  }
}

// Pushes neighbours closer than the gap apart by half the shortfall each.
void g729_lsp_expand(int16_t* buf, int16_t gap) {
  for (int j = 1; j < G729_ORDER; j++) {
    int16_t diff = sub(buf[j - 1], buf[j]);
    // Example with a gap of 10: 1000 and 1004 are 6 short, so tmp is 3 and they become 997 and
    // 1007. The pass runs upward once, so lowering buf[j - 1] can bring it closer to buf[j - 2],
    // which is not visited again.
    int16_t tmp = shr(add(diff, gap), 1);
    if (tmp > 0) {
      buf[j - 1] = sub(buf[j - 1], tmp);
      buf[j] = add(buf[j], tmp);
    }
  }
}

// One pass of adjacent swaps carries a large value upward (3, 1, 2 becomes 1, 2, 3); the gap loop
// then lifts any value still below its predecessor or too near it. The lower limit comes before
// the gaps because they build up from buf[0].
static void stability(int16_t* buf) {
  for (int j = 0; j < G729_ORDER - 1; j++) {
    if (buf[j + 1] < buf[j]) {
      int16_t t = buf[j + 1];
      buf[j + 1] = buf[j];
      buf[j] = t;
    }
  }
  if (buf[0] < T::L_LIMIT) buf[0] = T::L_LIMIT;
  for (int j = 0; j < G729_ORDER - 1; j++)
    if ((int32_t)buf[j + 1] - buf[j] < T::GAP3) buf[j + 1] = add(buf[j], T::GAP3);
  if (buf[G729_ORDER - 1] > T::M_LIMIT) buf[G729_ORDER - 1] = T::M_LIMIT;
}

static void codebook_vector(int16_t l1, int16_t l2, int16_t l3, int16_t* buf) {
  for (int j = 0; j < 5; j++) buf[j] = add(T::lspcb1[l1][j], T::lspcb2[l2][j]);
  for (int j = 5; j < G729_ORDER; j++) buf[j] = add(T::lspcb1[l1][j], T::lspcb2[l3][j]);
}

void g729_lsp_compose(int16_t mode, int16_t l1, int16_t l2, int16_t l3, int16_t (*memory)[G729_ORDER],
                      int16_t* head, int16_t* lsfQ) {
  int16_t buf[G729_ORDER];
  codebook_vector(l1, l2, l3, buf);
  g729_lsp_expand(buf, T::GAP1);
  g729_lsp_compose_with(buf, T::fg[mode], T::fg_sum[mode], memory, head, lsfQ);
}

// prev_compose must see the history before this vector is pushed. The memory takes the residual
// itself, while the stability limits touch only the output.
void g729_lsp_compose_with(const int16_t* res, const int16_t (*fg)[G729_ORDER], const int16_t* fgSum,
                           int16_t (*memory)[G729_ORDER], int16_t* head, int16_t* lsfQ) {
  prev_compose(res, lsfQ, fg, fgSum, memory, *head);
  ma_push(memory, head, res);
  stability(lsfQ);
}

void g729_lsp_residual_push(const int16_t* lsf, int16_t mode, int16_t (*memory)[G729_ORDER], int16_t* head) {
  int16_t buf[G729_ORDER];
  g729_lsp_residual(lsf, T::fg[mode], T::fg_sum_inv[mode], memory, *head, buf);
  ma_push(memory, head, buf);
}

// Tries both MA predictors against the same history, each with its own codebook entries, and packs
// the one with the smaller distance. memory and head change only in the final g729_lsp_compose
// call, so the first trial cannot disturb the second.
void g729_lsp_quantise(const int16_t* lsp, int16_t (*memory)[G729_ORDER], int16_t* head, int16_t* lspQ,
                       int16_t* ana) {
  int16_t lsf[G729_ORDER], w[G729_ORDER], rbuf[G729_ORDER], buf[G729_ORDER];
  g729_lsp_lsf(lsp, lsf);
  g729_lsf_weights(lsf, w);
  int16_t cand[2], idx1[2], idx2[2];
  int32_t dist[2];
  for (int mode = 0; mode < 2; mode++) {
    g729_lsp_residual(lsf, T::fg[mode], T::fg_sum_inv[mode], memory, *head, rbuf);
    // First stage: unweighted nearest.
    int64_t dmin = INT64_MAX;
    int16_t c = 0;
    for (int i = 0; i < T::NC0; i++) {
      // The terms are squares, so a partial sum that already reaches the minimum cannot win.
      int64_t d = 0;
      for (int j = 0; j < 3; j++) {
        int32_t t = (int32_t)rbuf[j] - T::lspcb1[i][j];
        d += (int64_t)t * t;
      }
      if (d >= dmin) continue;
      for (int j = 3; j < 6; j++) {
        int32_t t = (int32_t)rbuf[j] - T::lspcb1[i][j];
        d += (int64_t)t * t;
      }
      if (d >= dmin) continue;
      for (int j = 6; j < G729_ORDER; j++) {
        int32_t t = (int32_t)rbuf[j] - T::lspcb1[i][j];
        d += (int64_t)t * t;
      }
      if (d < dmin) {
        dmin = d;
        c = (int16_t)i;
      }
    }
    cand[mode] = c;
    // Second stage, lower and upper halves: weighted nearest.
    for (int half = 0; half < 2; half++) {
      int lo = half ? 5 : 0, hi = half ? 10 : 5;
      int16_t diff[G729_ORDER];
      for (int j = lo; j < hi; j++) diff[j] = sub(rbuf[j], T::lspcb1[c][j]);
      int64_t best = INT64_MAX;
      int16_t bi = 0;
      for (int k = 0; k < T::NC1; k++) {
        // The weights are positive, so each term (w * t >> 15) * t is at least 0 and a partial
        // sum that already reaches the best cannot win.
        int64_t d = 0;
        for (int j = lo; j < lo + 2; j++) {
          int16_t t = sub(diff[j], T::lspcb2[k][j]);
          d += 2 * (int32_t)mult(w[j], t) * t;
        }
        if (d >= best) continue;
        for (int j = lo + 2; j < hi; j++) {
          int16_t t = sub(diff[j], T::lspcb2[k][j]);
          d += 2 * (int32_t)mult(w[j], t) * t;
        }
        if (d < best) {
          best = d;
          bi = (int16_t)k;
        }
      }
      (half ? idx2 : idx1)[mode] = bi;
    }
    codebook_vector(c, idx1[mode], idx2[mode], buf);
    g729_lsp_expand(buf, T::GAP1);
    g729_lsp_expand(buf, T::GAP2);
    int32_t td = 0;
    for (int j = 0; j < G729_ORDER; j++) {
      // Scaling the error by fg_sum takes it from the residual domain back to the LSF domain, so
      // that the distances of the two modes can be compared.
      int16_t t = mult(sub(buf[j], rbuf[j]), T::fg_sum[mode][j]);
      int16_t t2 = extract_h(L_shl(L_mult(w[j], t), 4));
      td = L_mac(td, t2, t);
    }
    dist[mode] = td;
  }
  int16_t mode = dist[1] < dist[0] ? 1 : 0;
  // Mode 1 with entry 5 packs to 133, and halves 3 and 4 pack to 100. Equal distances choose mode
  // 0.
  ana[0] = (int16_t)((mode << 7) | cand[mode]);
  ana[1] = (int16_t)((idx1[mode] << 5) | idx2[mode]);
  int16_t lsfQ[G729_ORDER];
  g729_lsp_compose(mode, cand[mode], idx1[mode], idx2[mode], memory, head, lsfQ);
  g729_lsf_lsp(lsfQ, lspQ);
}

// Multiplies together the factors 1 - 2 l z^-1 + z^-2 of every second LSP, in Q24 (4096 * 2048 * 2
// = 2^24). The product is symmetric, so coefficients 0 to 5 are enough and a new f[i] can start
// from f[i - 2].
static void lsp_pol(const int16_t* lsp, int32_t* f) {
  f[0] = L_mult(4096, 2048);
  f[1] = L_msu(0, lsp[0], 512);
  for (int i = 2; i <= 5; i++) {
    int16_t l = lsp[2 * (i - 1)];
    f[i] = f[i - 2];
    // j runs downward so that f[j - 1] and f[j - 2] still belong to the polynomial before this
    // factor.
    for (int j = i; j > 1; j--) {
      int16_t hi, lo;
      L_Extract(f[j - 1], &hi, &lo);
      int32_t t0 = L_shl(Mpy_32_16(hi, lo, l), 1);
      f[j] = L_sub(L_add(f[j], f[j - 2]), t0);
    }
    f[1] = L_msu(f[1], l, 512);
  }
}

void g729_lsp_az(const int16_t* lsp, int16_t* a) {
  int32_t f1[6], f2[6];
  lsp_pol(lsp, f1);
  lsp_pol(lsp + 1, f2);
  // Multiplies f1 by 1 + z^-1 and f2 by 1 - z^-1 in place; going down keeps each lower coefficient
  // unchanged until it has been used.
  for (int i = 5; i > 0; i--) {
    f1[i] = L_add(f1[i], f1[i - 1]);
    f2[i] = L_sub(f2[i], f2[i - 1]);
  }
  a[0] = 4096;
  for (int i = 1, j = 10; i <= 5; i++, j--) {
    // The shift of 13 is 12 bits from Q24 to Q12 and one for halving the sum. The mirrored
    // coefficient takes the difference because f1 is symmetric and f2 antisymmetric.
    a[i] = extract_l(L_shr_r(L_add(f1[i], f2[i]), 13));
    a[j] = extract_l(L_shr_r(L_sub(f1[i], f2[i]), 13));
  }
}

// Writes two sets of eleven coefficients to az: first from the midpoint of the old and new LSPs,
// then from the new LSPs alone. Halving before the addition keeps the sum within 16 bits.
void g729_lsp_interpolate(const int16_t* lspOld, const int16_t* lspNew, int16_t* az) {
  int16_t lsp[G729_ORDER];
  for (int i = 0; i < G729_ORDER; i++) lsp[i] = (int16_t)((lspNew[i] >> 1) + (lspOld[i] >> 1));
  g729_lsp_az(lsp, az);
  g729_lsp_az(lspNew, az + G729_ORDER + 1);
}

// One output sample from its sum: the overflow flag and the saturated value.
template <typename Acc>
static inline int16_t syn_out(Acc s, int* overflow) {
  Acc v = (s + 2048) >> 12;
  // The flag is set here and not cleared, so one clipped sample marks the whole block.
  if (v > 32767 || v < -32768) *overflow = 1;
  return sat16(v > MAX32 ? MAX32 : (v < MIN32 ? MIN32 : (int32_t)v));
}

static int syn_filt_wide(const int16_t* a, const int16_t* x, int16_t* y, int n, const int16_t* mem) {
  // The buffer has room for 80 samples, so n must not exceed that. y is written after the last
  // read of x and mem, so either may overlap it.
  int16_t buf[G729_ORDER + 80];
  memcpy(buf, mem, G729_ORDER * sizeof(int16_t));
  int16_t* yy = buf + G729_ORDER;
  int overflow = 0;
  for (int i = 0; i < n; i++) {
    int64_t s = (int64_t)x[i] * a[0];
#pragma GCC unroll 10
    for (int j = 1; j <= G729_ORDER; j++) s -= (int32_t)a[j] * yy[i - j];
    yy[i] = syn_out(s, &overflow);
  }
  memcpy(y, yy, n * sizeof(int16_t));
  return overflow;
}

// In 32 bits when the coefficients' absolute sum is at most 65534: every input and output
// sample has |v| <= 32768, so any partial sum has |sum| + 2048 <= 65534 * 32768 + 2048 < 2^31,
// whatever the order of the terms. Two samples per step share the loads of the history: the
// second sample's sum takes the first one's output last.
static int syn_filt_narrow(const int16_t* a, const int16_t* x, int16_t* y, int n, const int16_t* mem) {
  int16_t buf[G729_ORDER + 80];
  memcpy(buf, mem, G729_ORDER * sizeof(int16_t));
  int16_t* yy = buf + G729_ORDER;
  int32_t c[G729_ORDER + 1];
  for (int j = 0; j <= G729_ORDER; j++) c[j] = a[j];
  int overflow = 0;
  int i = 0;
  for (; i + 1 < n; i += 2) {
    int32_t s0 = x[i] * c[0], s1 = x[i + 1] * c[0];
    s0 -= c[G729_ORDER] * yy[i - G729_ORDER];
#pragma GCC unroll 9
    for (int j = 1; j < G729_ORDER; j++) {
      int32_t h = yy[i - j];
      // yy[i - j] lies j + 1 samples before output i + 1, so s1 takes the same history sample with
      // the next coefficient.
      s0 -= c[j] * h;
      s1 -= c[j + 1] * h;
    }
    yy[i] = syn_out(s0, &overflow);
    s1 -= c[1] * yy[i];
    yy[i + 1] = syn_out(s1, &overflow);
  }
  for (; i < n; i++) {
    int32_t s = x[i] * c[0];
    for (int j = 1; j <= G729_ORDER; j++) s -= c[j] * yy[i - j];
    yy[i] = syn_out(s, &overflow);
  }
  memcpy(y, yy, n * sizeof(int16_t));
  return overflow;
}

int g729_syn_filt(const int16_t* a, const int16_t* x, int16_t* y, int n, const int16_t* mem) {
  int32_t sumAbs = 0;
  for (int j = 0; j <= G729_ORDER; j++) sumAbs += a[j] < 0 ? -(int32_t)a[j] : a[j];
  if (sumAbs <= 65534) return syn_filt_narrow(a, x, y, n, mem);
  return syn_filt_wide(a, x, y, n, mem);
}

// Reads the ten samples before x, so the caller must keep valid history there. y must not overlap
// x, because later outputs still need earlier inputs.
void g729_residu(const int16_t* a, const int16_t* x, int16_t* y, int n) {
  for (int i = 0; i < n; i++) {
    int64_t s = 0;
#pragma GCC unroll 11
    for (int j = 0; j <= G729_ORDER; j++) s += (int32_t)a[j] * x[i - j];
    y[i] = lo16(lo32((s + 2048) >> 12));
  }
}

// Scales coefficient i by powers[i - 1] in Q15 with rounding: 4096 with 24576 (0.75) gives 3072.
// Each output depends only on its own coefficient, so ap may be the same array as a.
void g729_weight_az(const int16_t* a, const int16_t* powers, int16_t* ap) {
  ap[0] = a[0];
  for (int i = 1; i <= G729_ORDER; i++) ap[i] = (int16_t)(((int32_t)a[i] * powers[i - 1] + 16384) >> 15);
}
