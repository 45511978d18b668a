// Voice activity detection in three variants (mode 1: the standard detector, mode 2: with
// hangover, mode 3: own smoothing and loud-frame rule).
#include "g729_basic_op.h"
#include "g729_internal.h"
#include "g729_tables.h"

using namespace g729_op;
namespace T = g729_tab;

// Energy in dB (Q of the detector) from a 32-bit value and the autocorrelation exponent.
static int16_t log_energy(int32_t acc, int16_t expR) {
  int16_t ex, fr;
  g729_log2(acc, &ex, &fr);
  // 19728 is twice 9864, so the exponent and the Q15 fraction share one scale. After the shift a
  // doubling of energy adds 616.5, about 204.8 per dB; in the tests below 614 is therefore 3 dB
  // and 3072 is 15 dB.
  int32_t v = (((int32_t)ex + expR - 2) * 19728 + ((((int32_t)fr * 9864) >> 14) & ~1)) >> 5;
  return lo16(v - 4875);
}

// The multi-boundary initial decision: 1 when any of the fourteen tests holds.
static int16_t make_decision(int16_t dSLE, int16_t dSE, int16_t SD, int16_t dSZC) {
  // The differences are background minus frame, so a louder frame has a negative dSE. The terms
  // are 64-bit because scaling by 65536 can leave 32 bits. One test can decide alone: SD = 30
  // gives 983010 > 966368 and fires, SD = 29 does not.
  const int64_t sd16 = (int64_t)SD * 65536, se16 = (int64_t)dSE * 65536;
  const bool tests[14] = {
      ((-14680 * (int64_t)dSZC - 233644032) >> 7) + sd16 > 0,
      ((19065 * (int64_t)dSZC - 159301632) >> 6) + sd16 > 0,
      ((20480 * (int64_t)dSZC + 134217728) >> 1) + se16 < 0,
      8192 * (9830 - (int64_t)dSZC) + se16 < 0,
      32767 * (int64_t)dSE + 31541248 < 0,
      512 * ((int64_t)dSE - 55 * (int64_t)SD) + 1279232 < 0,
      32767 * (int64_t)SD - 966368 > 0,
      ((187908096 - 20480 * (int64_t)dSZC) >> 1) + se16 < 0,
      ((23831 * (int64_t)dSZC + 129335296) >> 1) + se16 < 0,
      32767 * (int64_t)dSE + 35567616 < 0,
      256 * (int64_t)dSLE - 22400 * (int64_t)SD + 812640 < 0,
      32768 * (int64_t)dSLE - 30427 * (int64_t)dSE - 7669504 > 0,
      32768 * (int64_t)dSLE - 23406 * (int64_t)dSE + 14380544 < 0,
      24576 * (int64_t)dSE + 16384 * (int64_t)dSLE + 30198784 < 0,
  };
  for (bool t : tests)
    if (t) return 1;
  return 0;
}

static int16_t smallest(const int16_t* v, int n) {
  int16_t m = v[0];
  for (int i = 1; i < n; i++)
    if (v[i] < m) m = v[i];
  return m;
}

// Moves the background means towards the frame, faster while few updates were made.
static void background_update(G729EncoderState* st, int16_t energy, int16_t energyLow, int16_t zc,
                              const int16_t* lsf) {
  static const struct {
    int16_t below, coef, cCoef, coefZc, cCoefZc, coefSd, cCoefSd;
  } rows[] = {
      {20, 24576, 8192, 26214, 6554, 19661, 13017}, {30, 31130, 1638, 30147, 2621, 21299, 11469},
      {40, 31785, 983, 30802, 1966, 22938, 9830},   {50, 32440, 328, 31457, 1311, 24576, 8192},
      {60, 32604, 164, 32440, 328, 24576, 8192},    {32767, 32604, 164, 32702, 66, 24576, 8192},
  };
  int r = 0;
  while (st->updateCount >= rows[r].below && r < 5) r++;
  st->meanFullEnergy = lo16(((int32_t)rows[r].coef * st->meanFullEnergy + (int32_t)rows[r].cCoef * energy) >> 15);
  st->meanLowEnergy = lo16(((int32_t)rows[r].coef * st->meanLowEnergy + (int32_t)rows[r].cCoef * energyLow) >> 15);
  st->meanZeroCross = lo16(((int32_t)rows[r].coefZc * st->meanZeroCross + (int32_t)rows[r].cCoefZc * zc) >> 15);
  for (int i = 0; i < G729_ORDER; i++)
    st->meanLsf[i] = lo16(((int32_t)rows[r].coefSd * st->meanLsf[i] + (int32_t)rows[r].cCoefSd * lsf[i]) >> 15);
}

// A mode outside 1..3 returns 0 and leaves the state alone. pastVad and ppastVad are only read
// here, so the caller must keep them current. frameCount has to start from 1, since the minimum
// buffer is indexed by E / 8 - 1.
int16_t g729_vad(G729EncoderState* st, uint32_t mode, int16_t rc, const int16_t* lsf, const int16_t* rh,
                 const int16_t* rl, int16_t expR, const int16_t* x) {
  if (mode < 1 || mode > 3) return 0;
  const int E = st->frameCount;

  int16_t energy = log_energy(L_Comp(rh[0], rl[0]), expR);
  int32_t acc = 0;
  // L_mac doubles its products while lag 0 is added undoubled below: the autocorrelation is
  // symmetric, so each other lag counts for both signs.
  for (int i = 1; i <= 12; i++) acc = L_mac(acc, rh[i], T::lbf_corr[i]);
  acc = L_add(acc, (int32_t)T::lbf_corr[0] * rh[0]);
  acc = L_shl(acc, 1);
  int16_t energyLow = log_energy(acc, expR);
  int32_t sd = 0;
  for (int i = 0; i < G729_ORDER; i++) {
    int32_t d = (int32_t)lsf[i] - st->meanLsf[i];
    sd += d * d;
  }
  int16_t SD = lo16(sd >> 15);
  int16_t zc = 0;
  // 410 is about 1/80 in Q15, so 20 sign changes give 8200. The last pair reads x[200], the first
  // look-ahead sample.
  for (int i = 120; i < 200; i++)
    if ((int32_t)x[i] * x[i + 1] < 0) zc = (int16_t)(zc + 410);

  // Minimum tracking.
  if (E <= 128) {
    if (energy < st->minEnergy) {
      st->minEnergy = energy;
      st->prevMin = energy;
    }
    if (E % 8 == 0) {
      st->minBuffer[E / 8 - 1] = st->minEnergy;
      st->minEnergy = 32767;
    }
  }
  if (E % 8 == 0) st->prevMin = smallest(st->minBuffer, 16);
  // From here the minimum covers the sixteen stored blocks of eight frames plus the block in
  // progress. nextMin gathers that block alone and replaces the oldest entry at its end, so an old
  // low expires and the floor can rise again.
  if (E > 128) {
    if (E % 8 == 1) {
      st->minEnergy = st->prevMin;
      st->nextMin = 32767;
    }
    if (energy < st->minEnergy) st->minEnergy = energy;
    if (energy < st->nextMin) st->nextMin = energy;
    if (E % 8 == 0) {
      for (int i = 0; i < 15; i++) st->minBuffer[i] = st->minBuffer[i + 1];
      st->minBuffer[15] = st->nextMin;
      st->prevMin = smallest(st->minBuffer, 16);
    }
  }

  int16_t decision = 0;
  if (E <= 32) {
    if (energy < 3072) {
      st->lowEnergyCount++;
    } else {
      decision = 1;
      // Each louder frame adds a 32nd of its value, so these are running sums until frame 32;
      // quiet frames are only counted.
      st->meanEnergy = lo16((32 * (int32_t)st->meanEnergy + energy) >> 5);
      st->meanZeroCross = lo16((32 * (int32_t)st->meanZeroCross + zc) >> 5);
      for (int i = 0; i < G729_ORDER; i++) st->meanLsf[i] = lo16((32 * (int32_t)st->meanLsf[i] + lsf[i]) >> 5);
    }
  }
  if (E >= 32) {
    // Frame 32 has just joined the sums, and now also gets a real decision. The count of quiet
    // frames left out selects the scale factor, clamped to the table index 32. The energy means
    // then start 10 and 12 dB below the average.
    if (E == 32) {
      if (mode == 2 && st->lowEnergyCount >= 32) st->lowEnergyCount = 0;
      int n = st->lowEnergyCount > 32 ? 32 : st->lowEnergyCount;
      int32_t f = T::factor_fx[n];
      int sh = 15 - T::shift_fx[n];
      st->meanEnergy = lo16((st->meanEnergy * f) >> sh);
      st->meanZeroCross = lo16((st->meanZeroCross * f) >> sh);
      for (int i = 0; i < G729_ORDER; i++) st->meanLsf[i] = lo16((st->meanLsf[i] * f) >> sh);
      st->meanFullEnergy = lo16(st->meanEnergy - 2048);
      st->meanLowEnergy = lo16(st->meanEnergy - 2458);
    }
    int16_t dSE = lo16(st->meanFullEnergy - energy);
    int16_t dSLE = lo16(st->meanLowEnergy - energyLow);
    int16_t dSZC = lo16(st->meanZeroCross - zc);
    decision = energy < 3072 ? 0 : make_decision(dSLE, dSE, SD, dSZC);
    int32_t dE = (int32_t)energy - st->prevEnergy;

    if (mode == 1 || mode == 2) {
      if (mode == 2) {
        if (decision == 1) {
          st->hangoverCount = 0;
        } else if (st->hangoverCount < 6) {
          decision = 1;
          st->hangoverCount++;
        }
      }
      bool vflag = mode == 2 ? st->voiceFlag != 0 : false;
      if (st->pastVad == 1 && decision == 0 && dSE < -410 && energy > 3072) {
        decision = 1;
        vflag = true;
      }
      // After two voice frames, a frame within 3 dB of the previous one stays voice. The fifth
      // such extension clears the flag, and the next frame only sets it again.
      if (st->extendFlag == 1) {
        if (st->ppastVad == 1 && st->pastVad == 1 && decision == 0 && (dE < 0 ? -dE : dE) <= 614) {
          st->extendCount++;
          decision = 1;
          vflag = true;
          if (st->extendCount > 4) {
            st->extendCount = 0;
            st->extendFlag = 0;
          }
        }
      } else {
        st->extendFlag = 1;
      }
      if (decision == 0) st->silenceCount++;
      // After more than ten silent frames, an onset that rises by at most 3 dB is refused once;
      // clearing the count lets the next one through. In mode 2, setting hangoverCount to 6 stops
      // the hangover from turning the following frames back on.
      if (decision == 1 && st->silenceCount > 10 && dE <= 614) {
        decision = 0;
        st->silenceCount = 0;
        if (mode == 2) st->hangoverCount = 6;
      }
      if (decision == 1) st->silenceCount = 0;
      if (mode == 1) {
        st->voiceFlag = vflag ? 1 : 0;
        if (energy - 614 < st->meanFullEnergy && E > 128 && !vflag && rc < 19661) decision = 0;
      }
    } else {
      // In this mode extendCount is the number of frames since the last raw detection, and
      // extendFlag holds a frame number. After speech, two frames are held on, or five once
      // voiceFlag is set by a longer run or a loud frame.
      st->extendCount = decision == 1 ? 0 : (int16_t)(st->extendCount + 1);
      if (st->pastVad == 0) st->extendFlag = (int16_t)E;
      if (E - st->extendFlag > 8 || dSE < -3000) st->voiceFlag = 1;
      if (st->extendCount > 8) st->voiceFlag = 0;
      if (st->pastVad == 1) {
        if (st->extendCount < 3) decision = 1;
        if (st->voiceFlag == 1 && (energy < 3000 || st->extendCount < 6)) decision = 1;
      }
      if (SD < 70 && dSE > -1200) {
        if (st->silenceCount > 11 && dE < 800) decision = 0;
        if (st->silenceCount > 5 && dE < 400) decision = 0;
      }
      if (st->extendCount > 0) st->silenceCount++;
      if (decision == 1) st->silenceCount = 0;
      if (energy - 614 < st->meanFullEnergy && E > 128 && st->voiceFlag == 0 && rc < 19661 && st->pastVad == 0 &&
          dE < 614 && SD < 60)
        decision = 0;
    }

    // The means follow the frame's own measurements, not the decision, so a frame marked as voice
    // can still update them.
    if (energy - 614 < st->meanFullEnergy && rc < 24576 && (mode != 1 || SD < 83)) {
      st->updateCount++;
      if (mode == 3) st->extendFlag = (int16_t)E;
      background_update(st, energy, energyLow, zc, lsf);
    }
    if (E > 128) {
      bool reset = mode == 3 ? (st->meanFullEnergy < st->minEnergy || st->meanFullEnergy - st->minEnergy > 1600 ||
                                E - st->extendFlag > 300)
                             : ((st->meanFullEnergy < st->minEnergy && SD < 83) ||
                                st->meanFullEnergy - st->minEnergy > 2048);
      // Restarting the count also returns background_update to its fastest row; the other means
      // keep their values.
      if (reset) {
        st->meanFullEnergy = st->minEnergy;
        st->updateCount = 0;
      }
    }
  }
  // This comes last so that it overrides the smoothing above and the first 31 frames too.
  if (mode == 3 && (energy > 15500 || rc > 30000)) {
    decision = 1;
    st->extendCount = 0;
  }
  st->prevEnergy = energy;
  return decision;
}
