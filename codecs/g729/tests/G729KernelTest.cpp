// The filter and correlation kernels run in 32 bits where a bound proves the sums exact and
// in 64 bits otherwise. These cases sit on both sides of each bound, with the worst-case
// samples, and compare with plain 64-bit sums (UBSan aborts if a 32-bit sum overflows).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "g729_internal.h"
#include "g729_tables.h"

namespace g729_kernel_test {

int16_t clamp16(int64_t v) { return (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }
int32_t clamp32(int64_t v) { return (int32_t)(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v)); }

uint32_t next_random(uint32_t* s) {
  *s = *s * 1103515245u + 12345u;
  return *s >> 8;
}
int16_t random_sample(uint32_t* s) { return (int16_t)(next_random(s) & 0xffff); }

// 1/A(z) over n samples with memory mem: outputs and the overflow flag.
int syn_reference(const int16_t* a, const int16_t* x, int n, const int16_t* mem, int16_t* y) {
  std::vector<int16_t> buf(mem, mem + 10);
  int overflow = 0;
  for (int i = 0; i < n; i++) {
    int64_t s = (int64_t)x[i] * a[0];
    for (int j = 1; j <= 10; j++) s -= (int64_t)a[j] * buf[buf.size() - j];
    int64_t v = (s + 2048) >> 12;
    if (v > 32767 || v < -32768) overflow = 1;
    buf.push_back(clamp16(clamp32(v)));
  }
  memcpy(y, buf.data() + 10, n * sizeof(int16_t));
  return overflow;
}

}  // namespace g729_kernel_test

using namespace g729_kernel_test;

TEST(G729Kernel, SynthesisFilterMatchesWideSumsAtItsBound) {
  struct Case {
    const char* name;
    int16_t tap;       // |a[1..9]|; a[10] makes up the absolute sum
    int32_t sumAbs;    // absolute sum of a[0..10], a[0] = 4096
    int16_t level;     // inputs and memory: -level everywhere, or random when 0
    int n;
  } cases[] = {
      {"worst case at the 32-bit bound", 6144, 65534, -32768, 40},
      {"one past the bound (64-bit sums)", 6144, 65535, -32768, 40},
      {"past where 32-bit sums would overflow", 6144, 65600, -32768, 40},
      {"large coefficients, saturating", 32767, 300000, -32768, 40},
      {"random full-scale samples at the bound", 6144, 65534, 0, 22},
      {"odd length at the bound", 6144, 65534, -32768, 21},
  };
  for (const Case& c : cases) {
    int16_t a[11];
    a[0] = 4096;
    int32_t rest = c.sumAbs - 4096;
    for (int j = 1; j <= 9; j++) {
      int16_t t = (int16_t)std::min<int32_t>(c.tap, rest - (10 - j));
      a[j] = (int16_t)-t;  // negative taps add up with negative outputs
      rest -= t;
    }
    a[10] = (int16_t)-std::min<int32_t>(rest, 32767);
    uint32_t seed = 7;
    int16_t x[40], mem[10], y[40], want[40];
    for (int16_t& v : x) v = c.level ? c.level : random_sample(&seed);
    for (int16_t& v : mem) v = c.level ? c.level : random_sample(&seed);
    int got = g729_syn_filt(a, x, y, c.n, mem);
    int ref = syn_reference(a, x, c.n, mem, want);
    EXPECT_EQ(got, ref) << c.name;
    EXPECT_EQ(0, memcmp(y, want, c.n * sizeof(int16_t))) << c.name;
  }
}

TEST(G729Kernel, BackwardFilteringMatchesWideSums) {
  struct Case {
    const char* name;
    int16_t x, h;  // constant levels; 0 for random full-scale samples
  } cases[] = {
      {"largest sum the 32-bit path takes", 32767, 1638},
      {"just past it (64-bit sums)", 32767, 1639},
      {"random full scale", 0, 0},
      {"quiet", 3, 5},
  };
  for (const Case& c : cases) {
    uint32_t seed = 11;
    int16_t x[40], h[40], got[40];
    for (int i = 0; i < 40; i++) {
      x[i] = c.x ? c.x : random_sample(&seed);
      h[i] = c.h ? c.h : random_sample(&seed);
    }
    g729_cor_h_x(h, x, got);
    // The sums in 64 bits, then the shared normalisation to the largest.
    int32_t y32[40], mx = 0;
    for (int i = 0; i < 40; i++) {
      int64_t s = 0;
      for (int j = i; j < 40; j++) s += (int32_t)x[j] * h[j - i];
      y32[i] = clamp32(2 * s);
      int32_t a = y32[i] == INT32_MIN ? INT32_MAX : (y32[i] < 0 ? -y32[i] : y32[i]);
      mx = std::max(mx, a);
    }
    int n = mx == 0 ? 0 : __builtin_clz((uint32_t)mx) - 1;
    int shift = 18 - std::min(n, 16);
    for (int i = 0; i < 40; i++) EXPECT_EQ(got[i], (int16_t)(uint16_t)(y32[i] >> shift)) << c.name << " at " << i;
  }
}

TEST(G729Kernel, InterpolationMatchesWideSums) {
  // Lag 20 reads back the subframe's own output; 100 reads only the history.
  const int16_t lags[] = {20, 41, 100, 143};
  const int16_t fracs[] = {-1, 0, 1};
  for (int pattern = 0; pattern < 2; pattern++) {
    for (int16_t t0 : lags) {
      for (int16_t frac : fracs) {
        uint32_t seed = 3;
        int16_t buf[154 + 40], ref[154 + 40];
        for (int i = 0; i < 154 + 40; i++) buf[i] = pattern ? random_sample(&seed) : (int16_t)((i & 1) ? 32767 : -32768);
        memcpy(ref, buf, sizeof buf);
        g729_pred_lt3(buf + 154, t0, frac);
        // The plain form of the 1/3-resolution interpolation, sample by sample.
        int16_t* exc = ref + 154;
        const int16_t* x0 = exc - t0;
        int f = -frac;
        if (f < 0) {
          f += 3;
          x0--;
        }
        for (int j = 0; j < 40; j++, x0++) {
          int64_t s = 0;
          for (int i = 0, k = 0; i < 10; i++, k += 3)
            s += (int32_t)x0[-i] * g729_tab::inter_3l[f + k] + (int32_t)x0[1 + i] * g729_tab::inter_3l[3 - f + k];
          exc[j] = (int16_t)(clamp32(clamp32(2 * s) + (int64_t)0x8000) >> 16);
        }
        EXPECT_EQ(0, memcmp(buf, ref, sizeof buf)) << "lag " << t0 << " fraction " << frac << " pattern " << pattern;
      }
    }
  }
}
