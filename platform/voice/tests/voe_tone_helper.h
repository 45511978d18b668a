// Tones and their detection (Goertzel) for the voice tests, and what a sound server's
// monitor carries.
#pragma once
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include <vector>

inline std::vector<int16_t> tone(double hz, int rate, int samples, double amplitude) {
  std::vector<int16_t> v(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) v[i] = static_cast<int16_t>(amplitude * sin(2 * M_PI * hz * i / rate));
  return v;
}

inline double goertzel_power(const std::vector<int16_t>& x, int rate, double hz) {
  const double w = 2 * M_PI * hz / rate;
  const double k = 2 * cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// dB of the power at hz over the stronger of the neighbouring bins (hz -/+ 250).
inline double tone_margin_db(const std::vector<int16_t>& x, int rate, double hz) {
  const double p = goertzel_power(x, rate, hz);
  const double lo = goertzel_power(x, rate, hz - 250);
  const double hi = goertzel_power(x, rate, hz + 250);
  const double n = (lo > hi ? lo : hi) + 1e-9;
  return 10 * log10(p / n + 1e-12);
}

// PCM of a monitor, read by parec for ms milliseconds at 16 kHz.
inline std::vector<int16_t> parec(const std::string& source, int ms) {
  const std::string cmd = "timeout 10 parec -d " + source +
                          " --raw --format=s16le --rate=16000 --channels=1 2>/dev/null | head -c " + std::to_string(ms * 32);
  FILE* f = popen(cmd.c_str(), "r");
  std::vector<int16_t> out;
  if (!f) return out;
  int16_t buf[1024];
  size_t n;
  while ((n = fread(buf, 2, 1024, f)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(f);
  return out;
}
