// Gain prediction and the conjugate-structure gain quantiser.
#include "g729_basic_op.h"
#include "g729_internal.h"
#include "g729_tables.h"

using namespace g729_op;
namespace T = g729_tab;

// The prediction is formed in the logarithmic domain: the codevector's energy and the four
// weighted past values are summed, and the result is turned back into a linear mantissa with its
// own exponent. past is only read here, so the call must come before g729_gain_update shifts that
// history.
void g729_gain_predict(const int16_t* past, const int16_t* code, int16_t* gcode0, int16_t* expGcode0) {
  int64_t e = 0;
  for (int i = 0; i < G729_SUBFRAME; i++) e += (int32_t)code[i] * code[i];
  int32_t t = sat32(2 * e);
  int16_t ex, fr;
  g729_log2(t, &ex, &fr);
  t = Mpy_32_16(ex, fr, -24660);
  t = L_mac(t, 32588, 32);
  t = L_shl(t, 10);
  for (int i = 0; i < 4; i++) t = L_mac(t, T::pred[i], past[i]);
  int16_t g = extract_h(t);
  t = L_mult(g, 5439);
  t = L_shr(t, 8);
  // The integer part of the logarithm goes into the exponent and only the fraction into g729_pow2,
  // so gcode0 keeps a full mantissa: ex = 3 and fr = 0 give gcode0 = 16384 and expGcode0 = 11, and
  // 16384 / 2^11 = 8 = 2^3.
  L_Extract(t, &ex, &fr);
  *gcode0 = extract_l(g729_pow2(14, fr));
  *expGcode0 = (int16_t)(14 - ex);
}

void g729_gain_update(int16_t* past, int32_t gbk12) {
  for (int i = 3; i > 0; i--) past[i] = past[i - 1];
  int16_t ex, fr;
  g729_log2(gbk12, &ex, &fr);
  // gbk12 is in Q13, so 13 comes off its base-2 exponent; a factor of 1.0 (8192) stores a
  // correction of 0.
  int32_t acc = L_Comp((int16_t)(ex - 13), fr);
  int16_t tmp = extract_h(L_shl(acc, 13));
  past[0] = mult(tmp, 24660);
}

// An erased frame has no quantised gain to record, so the average of the four values less 4096
// takes its place, with a floor: four zeros give -4096, while four values of -12000 give -16096
// and so -14336.
void g729_gain_update_erasure(int16_t* past) {
  int32_t t = 0;
  for (int i = 0; i < 4; i++) t += past[i];
  int16_t av = (int16_t)((t >> 2) - 4096);
  if (av < -14336) av = -14336;
  for (int i = 3; i > 0; i--) past[i] = past[i - 1];
  past[0] = av;
}

static inline int16_t norm_round(int64_t s, int16_t* e) {
  int32_t v = sat32(s);
  int n = norm_l(v);
  *e = (int16_t)n;
  return round16(L_shl(v, n));
}

void g729_corr_xy2(const int16_t* xn, const int16_t* y1, const int16_t* y2, int16_t* g, int16_t* eg) {
  int16_t sy2[G729_SUBFRAME];
  for (int i = 0; i < G729_SUBFRAME; i++) sy2[i] = (int16_t)(y2[i] >> 3);
  // Starting from 1 and adding even terms keeps the sum odd, so norm_round never meets a zero:
  // silence gives 1, which is shifted by 30 and rounds to 16384.
  int64_t s = 1;
  for (int i = 0; i < G729_SUBFRAME; i++) s += 2 * ((int32_t)sy2[i] * sy2[i]);
  int16_t e;
  g[2] = norm_round(s, &e);
  eg[2] = (int16_t)(e + 19 - 16);
  s = 1;
  for (int i = 0; i < G729_SUBFRAME; i++) s += 2 * ((int32_t)xn[i] * sy2[i]);
  int16_t v = norm_round(s, &e);
  g[3] = negate(v);
  // Lowering the exponent by one doubles the term, which supplies the factor 2 of the cross
  // products in the squared error; eg[4] does the same.
  eg[3] = (int16_t)(e + 10 - 16 - 1);
  s = 1;
  for (int i = 0; i < G729_SUBFRAME; i++) s += 2 * ((int32_t)y1[i] * sy2[i]);
  g[4] = norm_round(s, &e);
  eg[4] = (int16_t)(e + 10 - 16 - 1);
}

// Start indices of the 4 first-stage and 8 second-stage candidates around the best gains.
static void presel(const int16_t* best, int16_t* cand1, int16_t* cand2, int16_t gcode0) {
  int32_t cfbg = L_mult(T::coef[0][0], best[0]);
  int32_t acc = L_shr(T::L_coef[1][1], 15);
  acc = L_add(cfbg, acc);
  int16_t acch = extract_h(acc);
  int32_t preg = L_mult(acch, gcode0);
  acc = L_shl((int32_t)best[1], 7);
  acc = L_sub(acc, preg);
  acch = extract_h(L_shl(acc, 2));
  int32_t tx = L_mult(acch, T::INV_COEF);

  acc = L_shr(T::L_coef[0][1], 10);
  acc = L_sub(cfbg, acc);
  acch = extract_h(acc);
  acch = mult(acch, gcode0);
  int32_t tmp = L_mult(acch, T::coef[1][0]);
  preg = L_mult(T::coef[0][0], best[1]);
  acc = L_sub(tmp, L_shr(preg, 3));
  acch = extract_h(L_shl(acc, 2));
  int32_t ty = L_mult(acch, T::INV_COEF);

  const int sy = (14 + 4 + 1) - 16, sx = (15 + 4 + 1) - 15;
  *cand1 = 0;
  *cand2 = 0;
  // Multiplying a threshold by a negative gcode0 turns the inequality round, hence the mirrored
  // loops. Stopping at NCODE - NCAN keeps the whole candidate window inside its table.
  if (gcode0 > 0) {
    while (*cand1 < T::NCODE1 - T::NCAN1 && L_sub(ty, L_shr(L_mult(T::thr1[*cand1], gcode0), sy)) > 0) (*cand1)++;
    while (*cand2 < T::NCODE2 - T::NCAN2 && L_sub(tx, L_shr(L_mult(T::thr2[*cand2], gcode0), sx)) > 0) (*cand2)++;
  } else {
    while (*cand1 < T::NCODE1 - T::NCAN1 && L_sub(ty, L_shr(L_mult(T::thr1[*cand1], gcode0), sy)) < 0) (*cand1)++;
    while (*cand2 < T::NCODE2 - T::NCAN2 && L_sub(tx, L_shr(L_mult(T::thr2[*cand2], gcode0), sx)) < 0) (*cand2)++;
  }
}

// The quantised code gain in Q1 from the summed codebook entries (Q13) and the prediction.
static int16_t code_gain(int32_t gbk12, int16_t gcode0, int16_t expGcode0) {
  int16_t tmp = extract_l(gbk12 >> 1);
  int32_t acc = L_mult(tmp, gcode0);
  // Example: a factor of 1.0 (gbk12 = 8192) with gcode0 = 16384 and expGcode0 = 11 gives 2^27,
  // shifted by -7 to 2^20, whose high word is 16, or 8.0 in Q1.
  acc = L_shl(acc, -expGcode0 + (-12 - 1 + 1 + 16));
  return extract_h(acc);
}

int16_t g729_gain_quantise(const int16_t* code, const int16_t* gc, const int16_t* ec, int16_t* past,
                           int16_t* gainPitch, int16_t* gainCode, int tamed) {
  int16_t gcode0, expG;
  g729_gain_predict(past, code, &gcode0, &expG);

  // Setting the partial derivatives of the squared error to zero puts both optimal gains over 4 c0
  // c2 - c4^2. The -2 in e1 is that factor 4, and the +1 is the doubling in L_mult.
  int32_t t1 = L_mult(gc[0], gc[2]);
  int e1 = ec[0] + ec[2] + 1 - 2;
  int32_t t2 = L_mult(gc[4], gc[4]);
  int e2 = ec[4] + ec[4] + 1;
  int32_t t;
  int e;
  if (e1 > e2) {
    t = L_sub(L_shr(t1, e1 - e2), t2);
    e = e2;
  } else {
    t = L_sub(t1, L_shr(t2, e2 - e1));
    e = e1;
  }
  int sft = norm_l(t);
  int16_t denom = extract_h(L_shl(t, sft));
  int expDenom = e + sft - 16;
  // div_s needs a numerator no larger than the denominator, and normalising a positive t leaves
  // denom at 16384 or more. The negation carries the minus sign of the solution.
  int16_t invDenom = negate(div_s(16384, denom));
  int expInv = 14 + 15 - expDenom;

  int16_t best[2];
  // best_gain[0] = (2 c2 c1 - c3 c4) * inv, Q9; best_gain[1] = (2 c0 c3 - c1 c4) * inv, Q2.
  const int idx[2][4] = {{2, 1, 3, 4}, {0, 3, 1, 4}};
  const int q[2] = {9 + 16 - 1, 2 + 16 - 1};
  for (int k = 0; k < 2; k++) {
    t1 = L_mult(gc[idx[k][0]], gc[idx[k][1]]);
    e1 = ec[idx[k][0]] + ec[idx[k][1]];
    t2 = L_mult(gc[idx[k][2]], gc[idx[k][3]]);
    e2 = ec[idx[k][2]] + ec[idx[k][3]] + 1;
    if (e1 > e2) {
      t = L_sub(L_shr(t1, e1 - e2 + 1), L_shr(t2, 1));
      e = e2 - 1;
    } else {
      t = L_sub(L_shr(t1, 1), L_shr(t2, e2 - e1 + 1));
      e = e1 - 1;
    }
    sft = norm_l(t);
    int16_t nume = extract_h(L_shl(t, sft));
    int expNume = e + sft - 16;
    sft = expNume + expInv - q[k];
    best[k] = extract_h(L_shr(L_mult(nume, invDenom), sft));
    if (k == 0 && tamed && best[0] > T::GPCLIP2) best[0] = T::GPCLIP2;
  }

  int16_t g0org;
  if (expG >= 4) {
    g0org = shr(gcode0, expG - 4);
  } else {
    g0org = extract_h(L_shl((int32_t)gcode0, 4 + 16 - expG));
  }
  int16_t cand1, cand2;
  presel(best, &cand1, &cand2, g0org);

  int16_t expMin[5];
  // Each exponent adds the Q format of the gain product that its coefficient meets in the search:
  // gp is in Q14, so mult(gp, gp) is in Q13. Shifting all five to the smallest exponent makes the
  // terms addable.
  expMin[0] = (int16_t)(ec[0] + 13);
  expMin[1] = (int16_t)(ec[1] + 14);
  expMin[2] = (int16_t)(ec[2] + 2 * expG - 21);
  expMin[3] = (int16_t)(ec[3] + expG - 3);
  expMin[4] = (int16_t)(ec[4] + expG - 4);
  int16_t eMin = expMin[0];
  for (int i = 1; i < 5; i++)
    if (expMin[i] < eMin) eMin = expMin[i];
  int16_t ch[5], cl[5];
  for (int i = 0; i < 5; i++) L_Extract(L_shr(L_deposit_h(gc[i]), expMin[i] - eMin), &ch[i], &cl[i]);

  int32_t distMin = MAX32;
  // The first candidate pair stands if the taming test skips every pair, so i1 and i2 are set in
  // any case.
  int16_t i1 = cand1, i2 = cand2;
  for (int i = 0; i < T::NCAN1; i++) {
    for (int j = 0; j < T::NCAN2; j++) {
      int16_t gp = add(T::gbk1[cand1 + i][0], T::gbk2[cand2 + j][0]);
      if (tamed && gp >= T::GP0999) continue;
      int16_t tmp = extract_l(((int32_t)T::gbk1[cand1 + i][1] + T::gbk2[cand2 + j][1]) >> 1);
      int16_t gcq = mult(gcode0, tmp);
      int16_t g2p = mult(gp, gp);
      int16_t g2c = mult(gcq, gcq);
      int16_t gpc = mult(gcq, gp);
      int32_t d = Mpy_32_16(ch[0], cl[0], g2p);
      d = L_add(d, Mpy_32_16(ch[1], cl[1], gp));
      d = L_add(d, Mpy_32_16(ch[2], cl[2], g2c));
      d = L_add(d, Mpy_32_16(ch[3], cl[3], gcq));
      d = L_add(d, Mpy_32_16(ch[4], cl[4], gpc));
      if (d < distMin) {
        distMin = d;
        i1 = (int16_t)(cand1 + i);
        i2 = (int16_t)(cand2 + j);
      }
    }
  }
  *gainPitch = add(T::gbk1[i1][0], T::gbk2[i2][0]);
  int32_t gbk12 = (int32_t)T::gbk1[i1][1] + T::gbk2[i2][1];
  *gainCode = code_gain(gbk12, gcode0, expG);
  g729_gain_update(past, gbk12);
  return (int16_t)(T::map1[i1] * T::NCODE2 + T::map2[i2]);
}

// On a bad frame the gain arguments are inputs too: they must still hold the previous values,
// which are scaled down in place (a pitch gain of 16384 becomes 14745), and index and code are not
// read.
void g729_gain_decode(int16_t index, const int16_t* code, int bad, int16_t* past, int16_t* gainPitch,
                      int16_t* gainCode) {
  if (bad) {
    *gainPitch = mult(*gainPitch, 29491);
    if (*gainPitch > 29491) *gainPitch = 29491;
    *gainCode = mult(*gainCode, 32111);
    g729_gain_update_erasure(past);
    return;
  }
  // The split mirrors the packing in g729_gain_quantise for NCODE2 = 16: index 53 gives 3 and 5,
  // which imap1 and imap2 turn into table rows.
  int16_t i1 = T::imap1[(index >> 4) & 7];
  int16_t i2 = T::imap2[index & 15];
  *gainPitch = add(T::gbk1[i1][0], T::gbk2[i2][0]);
  int16_t gcode0, expG;
  g729_gain_predict(past, code, &gcode0, &expG);
  int32_t gbk12 = (int32_t)T::gbk1[i1][1] + T::gbk2[i2][1];
  *gainCode = code_gain(gbk12, gcode0, expG);
  g729_gain_update(past, gbk12);
}
