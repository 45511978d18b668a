// The 17-bit algebraic codebook: four signed pulses on five tracks, found by the fast
// depth-first search (320 combinations per subframe).
#include <string.h>

#include "g729_basic_op.h"
#include "g729_internal.h"

using namespace g729_op;

namespace {

// Correlations of the impulse response between pulse positions, with the signs of the
// backward-filtered target applied; only the diagonal and the cross-track terms are filled.
struct Correlations {
  int16_t rr[G729_SUBFRAME][G729_SUBFRAME];
};

struct Best {
  int16_t sq, alp;
  int pos[4];  // by track 0, 1, 2 and the fourth pulse
};

}  // namespace

static void cor_h(const int16_t* H, const int16_t* sign, Correlations* c) {
  int16_t h[G729_SUBFRAME];
  int64_t e = 0;
  for (int i = 0; i < G729_SUBFRAME; i++) e += (int32_t)H[i] * H[i];
  int32_t cor = sat32(2 * e);
  if (extract_h(cor) > 32000) {
    for (int i = 0; i < G729_SUBFRAME; i++) h[i] = (int16_t)(H[i] >> 1);
  } else {
    int k = norm_l(cor) >> 1;
    for (int i = 0; i < G729_SUBFRAME; i++) h[i] = shl(H[i], k);
  }
  // Diagonal: energies of the tails of h.
  int32_t acc = 0;
  for (int k = 0; k < G729_SUBFRAME; k++) {
    acc += 2 * (int32_t)h[k] * h[k];
    int p = G729_SUBFRAME - 1 - k;
    c->rr[p][p] = extract_h(acc);
  }
  // Cross terms between positions of different tracks: rr(a, b) = sum over n = b..39 of
  // h[n - a] h[n - b], accumulated along each diagonal b - a = d from its last position
  // (one product per step); |sum| stays below the energy, so nothing saturates.
  for (int d = 1; d < G729_SUBFRAME; d++) {
    if (d % 5 == 0) continue;
    int32_t s = 0;
    for (int m = 0; m < G729_SUBFRAME - d; m++) {
      s += 2 * (int32_t)h[m] * h[m + d];
      int b = G729_SUBFRAME - 1 - m, a = b - d;
      int16_t v = mult(extract_h(s), (sign[a] >= 0) == (sign[b] >= 0) ? 32767 : -32768);
      c->rr[a][b] = v;
      c->rr[b][a] = v;
    }
  }
}

// ps^2 in Q15 of a sum of folded (non-negative) correlations: 0 <= ps <= 32767, so the
// product never saturates.
static inline int16_t square_q15(int16_t ps) { return (int16_t)(((int32_t)ps * ps) >> 15); }

// sq * alpB > sqB * alp. Squares stay in -1..32767, so each product has |p| <= 32767 * 32768
// and their difference fits 32 bits.
static inline bool wins(int16_t sq, int16_t alp, int16_t sqB, int16_t alpB) {
  return (int32_t)sq * alpB - (int32_t)sqB * alp > 0;
}

// One depth-first search: phase A over the two largest d of track ta with every position
// of track tb, then phase B over tracks tc x td with the best pair.
static void search(const int16_t* dn, const Correlations* c, int ta, int tb, int tc, int td, int* out) {
  int16_t sq = -1, alp = 1, ps = 0;
  int ix = ta, iy = tb;
  int prev = -1;
  for (int n = 0; n < 2; n++) {
    int16_t max = -1;
    int i0 = ta;
    for (int j = ta; j < G729_SUBFRAME; j += 5) {
      if (dn[j] > max && j != prev) {
        max = dn[j];
        i0 = j;
      }
    }
    prev = i0;
    for (int i1 = tb; i1 < G729_SUBFRAME; i1 += 5) {
      int16_t ps2 = add(dn[i0], dn[i1]);
      int16_t alp2 = (int16_t)(((int32_t)c->rr[i0][i0] + 2 * c->rr[i0][i1] + c->rr[i1][i1] + 2) >> 2);
      int16_t sq2 = square_q15(ps2);
      if (wins(sq2, alp2, sq, alp)) {
        sq = sq2;
        ps = ps2;
        alp = alp2;
        ix = i0;
        iy = i1;
      }
    }
  }
  int i0 = ix, i1 = iy;
  int16_t ps0 = ps;
  int32_t alp0 = alp;
  int16_t v[8];
  for (int k = 0, i3 = td; i3 < G729_SUBFRAME; i3 += 5, k++)
    v[k] = (int16_t)((2 * (int32_t)c->rr[i0][i3] + 2 * c->rr[i1][i3] + c->rr[i3][i3] + 4) >> 3);
  sq = -1;
  alp = 1;
  ix = tc;
  iy = td;
  for (int i2 = tc; i2 < G729_SUBFRAME; i2 += 5) {
    int16_t ps1 = add(ps0, dn[i2]);
    int32_t alp1 = 4 * alp0 + 2 * c->rr[i0][i2] + 2 * c->rr[i1][i2] + c->rr[i2][i2];
    for (int k = 0, i3 = td; i3 < G729_SUBFRAME; i3 += 5, k++) {
      int16_t ps2 = add(ps1, dn[i3]);
      int16_t alp2 = sat16((alp1 + 2 * c->rr[i2][i3] + 8 * v[k] + 8) >> 4);
      int16_t sq2 = square_q15(ps2);
      if (wins(sq2, alp2, sq, alp)) {
        sq = sq2;
        alp = alp2;
        ix = i2;
        iy = i3;
      }
    }
  }
  out[0] = i0;
  out[1] = i1;
  out[2] = ix;
  out[3] = iy;
  out[4] = sq;
  out[5] = alp;
}

// Takes a search's result (positions r[0..3], sq r[4], alp r[5]) when it beats the best;
// p0..p3 say which result position lies on track 0, 1, 2 and the fourth track.
static void keep_better(const int* r, int p0, int p1, int p2, int p3, Best* best) {
  if (!wins((int16_t)r[4], (int16_t)r[5], best->sq, best->alp)) return;
  best->sq = (int16_t)r[4];
  best->alp = (int16_t)r[5];
  best->pos[0] = r[p0];
  best->pos[1] = r[p1];
  best->pos[2] = r[p2];
  best->pos[3] = r[p3];
}

int16_t g729_acelp_search(const int16_t* x, int16_t* h, int16_t t0, int16_t sharp, int16_t* code, int16_t* y,
                          int16_t* signOut) {
  if (t0 < G729_SUBFRAME)
    for (int i = t0; i < G729_SUBFRAME; i++) h[i] = add(h[i], (int16_t)(((int32_t)h[i - t0] * sharp) >> 14));

  int16_t dn[G729_SUBFRAME], sign[G729_SUBFRAME];
  g729_cor_h_x(h, x, dn);
  for (int i = 0; i < G729_SUBFRAME; i++) {
    if (dn[i] >= 0) {
      sign[i] = 32767;
    } else {
      sign[i] = -32768;
      dn[i] = negate(dn[i]);
    }
  }
  Correlations c;
  cor_h(h, sign, &c);

  Best best = {-1, 1, {0, 1, 2, 3}};
  for (int track = 3; track <= 4; track++) {
    int r[6];
    // Search 1: track 2 and the fourth track, then tracks 0 and 1.
    search(dn, &c, 2, track, 0, 1, r);
    keep_better(r, 2, 3, 0, 1, &best);
    // Search 2: the fourth track and track 0, then tracks 1 and 2.
    search(dn, &c, track, 0, 1, 2, r);
    keep_better(r, 1, 2, 3, 0, &best);
  }

  memset(code, 0, G729_SUBFRAME * sizeof(int16_t));
  memset(y, 0, G729_SUBFRAME * sizeof(int16_t));
  int16_t s = 0;
  for (int k = 0; k < 4; k++) {
    int p = best.pos[k];
    code[p] = (int16_t)(sign[p] >> 2);
    if (sign[p] > 0) {
      s = (int16_t)(s | (1 << k));
      for (int i = p, j = 0; i < G729_SUBFRAME; i++, j++) y[i] = add(y[i], h[j]);
    } else {
      for (int i = p, j = 0; i < G729_SUBFRAME; i++, j++) y[i] = sub(y[i], h[j]);
    }
  }
  *signOut = s;
  int p3 = best.pos[3];
  int16_t index = (int16_t)(best.pos[0] / 5 + 8 * (best.pos[1] / 5) + 64 * (best.pos[2] / 5) +
                            512 * (2 * (p3 / 5) + (p3 % 5) - 3));
  if (t0 < G729_SUBFRAME)
    for (int i = t0; i < G729_SUBFRAME; i++) code[i] = add(code[i], (int16_t)(((int32_t)code[i - t0] * sharp) >> 14));
  return index;
}

void g729_acelp_decode(int16_t index, int16_t sign, int16_t* code) {
  int pos[4];
  pos[0] = (index & 7) * 5;
  pos[1] = ((index >> 3) & 7) * 5 + 1;
  pos[2] = ((index >> 6) & 7) * 5 + 2;
  pos[3] = ((index >> 10) & 7) * 5 + 3 + ((index >> 9) & 1);
  memset(code, 0, G729_SUBFRAME * sizeof(int16_t));
  for (int k = 0; k < 4; k++) code[pos[k]] = (sign >> k) & 1 ? 8191 : -8192;
}
