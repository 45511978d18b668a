// Inverse square root, base-2 logarithm and power of two by table interpolation.
#include "g729_basic_op.h"
#include "g729_internal.h"
#include "g729_tables.h"

using namespace g729_op;

// Linear interpolation in a 33- or 49-entry table: bits 25..30 of the normalised x pick
// the entry (less base), bits 10..24 the fraction.
static int32_t table_interp(int32_t x, const int16_t* table, int base) {
  x >>= 9;
  int16_t i = (int16_t)(extract_h(x) - base);
  x >>= 1;
  int16_t a = (int16_t)(extract_l(x) & 0x7fff);
  int32_t y = L_deposit_h(table[i]);
  return L_msu(y, (int16_t)(table[i] - table[i + 1]), a);
}

int32_t g729_inv_sqrt(int32_t x) {
  if (x <= 0) return 0x3fffffff;
  int e = norm_l(x);
  x = shl_u(x, e);
  e = 30 - e;
  if ((e & 1) == 0) x >>= 1;
  e = (e >> 1) + 1;
  return L_shr(table_interp(x, g729_tab::tabsqr, 16), e);
}

void g729_log2(int32_t x, int16_t* exponent, int16_t* fraction) {
  if (x <= 0) {
    *exponent = 0;
    *fraction = 0;
    return;
  }
  int e = norm_l(x);
  x = shl_u(x, e);
  *exponent = (int16_t)(30 - e);
  *fraction = extract_h(table_interp(x, g729_tab::tablog, 32));
}

int32_t g729_pow2(int16_t exponent, int16_t fraction) {
  int32_t x = L_mult(fraction, 32);
  int16_t i = extract_h(x);
  x >>= 1;
  int16_t a = (int16_t)(extract_l(x) & 0x7fff);
  x = L_deposit_h(g729_tab::tabpow[i]);
  int16_t tmp = (int16_t)(g729_tab::tabpow[i] - g729_tab::tabpow[i + 1]);
  x = L_msu(x, tmp, a);
  return L_shr_r(x, 30 - exponent);
}
