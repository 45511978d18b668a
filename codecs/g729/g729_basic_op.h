// Fixed-point operators of the codec: 16-bit samples and 32-bit accumulators with the
// saturation, rounding and normalisation the bitstream depends on. Signed overflow and left
// shifts of negative values are undefined in C++, so wrapped results and left shifts are
// formed in unsigned or 64-bit arithmetic.
#pragma once

#include <stdint.h>

namespace g729_op {

constexpr int32_t MAX32 = 0x7fffffff;
constexpr int32_t MIN32 = -0x7fffffff - 1;

static inline int16_t sat16(int32_t x) {
  return x > 32767 ? 32767 : (x < -32768 ? -32768 : (int16_t)x);
}
static inline int32_t sat32(int64_t x) {
  return x > MAX32 ? MAX32 : (x < MIN32 ? MIN32 : (int32_t)x);
}
// The low 16 bits of a value, as the plain integer model keeps them.
static inline int16_t lo16(int32_t x) { return (int16_t)(uint16_t)(uint32_t)x; }
// The low 32 bits of a 64-bit value.
static inline int32_t lo32(int64_t x) { return (int32_t)(uint32_t)(uint64_t)x; }

static inline int16_t add(int16_t a, int16_t b) { return sat16((int32_t)a + b); }
static inline int16_t sub(int16_t a, int16_t b) { return sat16((int32_t)a - b); }
static inline int16_t negate(int16_t a) { return a == -32768 ? 32767 : (int16_t)-a; }
static inline int16_t abs_s(int16_t a) { return a == -32768 ? 32767 : (int16_t)(a < 0 ? -a : a); }
// (a * b) >> 15, saturated (only -1 * -1 overflows).
static inline int16_t mult(int16_t a, int16_t b) { return sat16(((int32_t)a * b) >> 15); }
static inline int16_t mult_r(int16_t a, int16_t b) { return sat16(((int32_t)a * b + 16384) >> 15); }
// 2 * a * b, saturated.
static inline int32_t L_mult(int16_t a, int16_t b) {
  int32_t p = (int32_t)a * b;
  return p == 0x40000000 ? MAX32 : p * 2;
}
static inline int32_t L_add(int32_t a, int32_t b) { return sat32((int64_t)a + b); }
static inline int32_t L_sub(int32_t a, int32_t b) { return sat32((int64_t)a - b); }
static inline int32_t L_mac(int32_t acc, int16_t a, int16_t b) { return L_add(acc, L_mult(a, b)); }
static inline int32_t L_msu(int32_t acc, int16_t a, int16_t b) { return L_sub(acc, L_mult(a, b)); }
static inline int32_t L_negate(int32_t a) { return a == MIN32 ? MAX32 : -a; }
static inline int32_t L_abs(int32_t a) { return a == MIN32 ? MAX32 : (a < 0 ? -a : a); }

// Shifts with saturation; a negative count shifts the other way.
static inline int32_t L_shl(int32_t x, int n) {
  if (n <= 0) return n <= -32 ? (x < 0 ? -1 : 0) : (x >> -n);
  if (n >= 31) return x == 0 ? 0 : (x < 0 ? MIN32 : MAX32);
  return sat32((int64_t)x * ((int64_t)1 << n));
}
static inline int32_t L_shr(int32_t x, int n) {
  if (n < 0) return L_shl(x, -n);
  return n >= 31 ? (x < 0 ? -1 : 0) : (x >> n);
}
static inline int16_t shl(int16_t x, int n) {
  if (n <= 0) return n <= -16 ? (int16_t)(x < 0 ? -1 : 0) : (int16_t)(x >> -n);
  if (n >= 15) return x == 0 ? 0 : (x < 0 ? -32768 : 32767);
  return sat16((int32_t)x * (1 << n));
}
static inline int16_t shr(int16_t x, int n) {
  if (n < 0) return shl(x, -n);
  return n >= 15 ? (int16_t)(x < 0 ? -1 : 0) : (int16_t)(x >> n);
}
static inline int32_t L_shr_r(int32_t x, int n) {
  if (n <= 0) return L_shl(x, -n);
  if (n > 31) return 0;
  return (int32_t)(((int64_t)x + ((int64_t)1 << (n - 1))) >> n);
}
// A left shift without saturation, for values known to stay in range.
static inline int32_t shl_u(int32_t x, int n) { return (int32_t)((uint32_t)x << n); }

static inline int16_t extract_h(int32_t x) { return (int16_t)(x >> 16); }
static inline int16_t extract_l(int32_t x) { return lo16(x); }
static inline int32_t L_deposit_h(int16_t x) { return (int32_t)((uint32_t)(int32_t)x << 16); }
// High 16 bits after adding half of the low range, saturated.
static inline int16_t round16(int32_t x) { return extract_h(L_add(x, 0x8000)); }

// Left shifts that bring the value into [2^14, 2^15) resp. [2^30, 2^31); 0 for 0.
static inline int norm_s(int16_t x) {
  if (x == 0) return 0;
  if (x == -1) return 15;
  int32_t v = x < 0 ? ~(int32_t)x : x;
  int n = 0;
  while (v < 0x4000) { v <<= 1; n++; }
  return n;
}
static inline int norm_l(int32_t x) {
  if (x == 0) return 0;
  if (x == -1) return 31;
  uint32_t v = x < 0 ? ~(uint32_t)x : (uint32_t)x;
  return __builtin_clz(v) - 1;
}

// 15 steps of restoring division: num/den in Q15 for 0 <= num <= den, 32767 when num >= den.
static inline int16_t div_s(int16_t num, int16_t den) {
  if (num <= 0 || den <= 0) return 0;
  if (num >= den) return 32767;
  int32_t n = num, d = den, q = 0;
  for (int i = 0; i < 15; i++) {
    q <<= 1;
    n <<= 1;
    if (n >= d) { n -= d; q += 1; }
  }
  return (int16_t)q;
}

// Double-precision form: a 32-bit value as hi * 2^16 + lo * 2, lo in 0..32767.
static inline void L_Extract(int32_t x, int16_t* hi, int16_t* lo) {
  *hi = extract_h(x);
  *lo = (int16_t)((x >> 1) - (int32_t)*hi * 32768);
}
static inline int32_t L_Comp(int16_t hi, int16_t lo) { return L_mac(L_deposit_h(hi), lo, 1); }
static inline int32_t Mpy_32(int16_t hi1, int16_t lo1, int16_t hi2, int16_t lo2) {
  int32_t r = L_mult(hi1, hi2);
  r = L_mac(r, mult(hi1, lo2), 1);
  return L_mac(r, mult(lo1, hi2), 1);
}
static inline int32_t Mpy_32_16(int16_t hi, int16_t lo, int16_t n) {
  return L_mac(L_mult(hi, n), mult(lo, n), 1);
}
// L_num / L_denom for 0 < L_num < L_denom, the denominator in double-precision form (Q31).
static inline int32_t Div_32(int32_t L_num, int16_t denom_hi, int16_t denom_lo) {
  int16_t approx = div_s((int16_t)0x3fff, denom_hi);
  int32_t L_32 = Mpy_32_16(denom_hi, denom_lo, approx);
  L_32 = L_sub(MAX32, L_32);
  int16_t hi, lo;
  L_Extract(L_32, &hi, &lo);
  L_32 = Mpy_32_16(hi, lo, approx);
  int16_t n_hi, n_lo;
  L_Extract(L_32, &hi, &lo);
  L_Extract(L_num, &n_hi, &n_lo);
  L_32 = Mpy_32(n_hi, n_lo, hi, lo);
  return L_shl(L_32, 2);
}

}  // namespace g729_op
