// The test corpus, made at run time into the test binary folder as 8 kHz 16-bit mono raw
// files (espeak-ng and sox; the recorded voices of alsa-utils), and the measures the tests
// compare chains with.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "g729.h"
#include "g729_state.h"

namespace g729_test {

struct CorpusFile {
  std::string name;
  std::vector<int16_t> pcm;  // a whole number of frames
};

// Each test process makes its own corpus folder (CTest runs the tests of the program in
// parallel processes) and removes it once the files are read.
inline std::string corpus_dir() {
  static std::string dir;
  if (dir.empty()) {
    std::string tmpl = std::string(TEST_BINARY_DIR) + "/g729_corpus_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) dir = buf.data();
  }
  return dir;
}

inline bool run_shell(const std::string& cmd) { return system(cmd.c_str()) == 0; }

inline std::vector<int16_t> read_raw(const std::string& path) {
  std::vector<int16_t> pcm;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return pcm;
  int16_t buf[4096];
  size_t n;
  while ((n = fread(buf, 2, 4096, f)) > 0) pcm.insert(pcm.end(), buf, buf + n);
  fclose(f);
  pcm.resize(pcm.size() / G729_FRAME * G729_FRAME);
  return pcm;
}

// Makes (once per run) and reads the corpus; a missing tool leaves error set.
inline const std::vector<CorpusFile>& corpus(std::string* error) {
  static std::vector<CorpusFile> files;
  static std::string failure;
  static bool made = false;
  if (!made) {
    made = true;
    const std::string d = corpus_dir();
    const std::string raw = " -r 8000 -c 1 -b 16 -e signed-integer ";
    const std::string en =
        "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. "
        "It is easy to tell the depth of a well.";
    const std::string de = "Der schnelle braune Fuchs springt ueber den faulen Hund, und alle lachen laut.";
    const std::string alsa = "/usr/share/sounds/alsa/";
    std::string voices;
    for (const char* v : {"Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left", "Rear_Right",
                          "Side_Left", "Side_Right"})
      voices += alsa + v + ".wav ";
    struct Step {
      const char* name;
      std::string cmd;
    };
    const std::vector<Step> steps = {
        {"espeak_en", "espeak-ng -v en -w " + d + "/en.wav '" + en + "' && sox -R -D " + d + "/en.wav" + raw + d +
                          "/espeak_en.raw"},
        {"espeak_en_f3", "espeak-ng -v en+f3 -w " + d + "/f3.wav '" + en + "' && sox -R -D " + d + "/f3.wav" + raw + d +
                             "/espeak_en_f3.raw"},
        {"espeak_de", "espeak-ng -v de -w " + d + "/de.wav '" + de + "' && sox -R -D " + d + "/de.wav" + raw + d +
                          "/espeak_de.raw"},
        {"espeak_en_quiet", "sox -R -D " + d + "/en.wav" + raw + d + "/espeak_en_quiet.raw vol 0.05"},
        {"espeak_en_norm", "sox -R -D --norm=-0.1 " + d + "/en.wav" + raw + d + "/espeak_en_norm.raw"},
        {"alsa_voices", "sox -R -D " + voices + raw + d + "/alsa_voices.raw"},
        {"sweep", "sox -R -D -n" + raw + d + "/sweep.raw synth 10 sine 300-3400 vol 0.5"},
        {"white_noise", "sox -R -D -n" + raw + d + "/white_noise.raw synth 10 whitenoise vol 0.3"},
        {"square", "sox -R -D -n" + raw + d + "/square.raw synth 3 square 200"},
        {"silence", "sox -R -D -n" + raw + d + "/silence.raw trim 0 5"},
    };
    if (d.empty()) failure = "cannot make the corpus folder";
    for (const Step& s : steps) {
      if (!failure.empty()) break;
      if (!run_shell("(" + s.cmd + ") >/dev/null 2>&1")) {
        failure = std::string("making ") + s.name + " failed: " + s.cmd;
        break;
      }
      CorpusFile f{s.name, read_raw(d + "/" + s.name + ".raw")};
      if (f.pcm.empty() || f.pcm.size() / G729_FRAME >= 32767) {
        failure = std::string("unusable corpus file ") + s.name;
        break;
      }
      files.push_back(f);
    }
    if (!d.empty()) run_shell("rm -rf '" + d + "'");
  }
  if (error) *error = failure;
  return files;
}

inline const CorpusFile* find(const std::vector<CorpusFile>& files, const std::string& name) {
  for (const CorpusFile& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

// The delay in 30..50 samples that best aligns a chain's output with its input.
inline int best_delay(const std::vector<int16_t>& x, const std::vector<int16_t>& y) {
  int best = 30;
  double bc = -1e300;
  for (int d = 30; d <= 50; d++) {
    double c = 0;
    for (size_t i = 0; i + d < y.size() && i < x.size(); i++) c += (double)x[i] * y[i + d];
    if (c > bc) {
      bc = c;
      best = d;
    }
  }
  return best;
}

struct SegSnr {
  double mean = 0;
  int segments = 0;
  int firstLow = -1;  // first segment below the mark given to seg_snr
};

// Segmental SNR over the 80-sample segments whose input mean square is at least 1000.
inline SegSnr seg_snr(const std::vector<int16_t>& x, const std::vector<int16_t>& y, double mark = -100) {
  SegSnr r;
  int d = best_delay(x, y);
  double sum = 0;
  for (size_t s = 0; (s + 1) * G729_FRAME + d <= y.size() && (s + 1) * G729_FRAME <= x.size(); s++) {
    double ex = 0, ee = 0;
    for (int k = 0; k < G729_FRAME; k++) {
      double a = x[s * G729_FRAME + k], b = y[s * G729_FRAME + k + d];
      ex += a * a;
      ee += (a - b) * (a - b);
    }
    if (ex / G729_FRAME < 1000) continue;
    double v = ee > 0 ? 10 * log10(ex / ee) : 35;
    v = v > 35 ? 35 : (v < -10 ? -10 : v);
    if (v < mark && r.firstLow < 0) r.firstLow = (int)s;
    sum += v;
    r.segments++;
  }
  r.mean = r.segments ? sum / r.segments : 0;
  return r;
}

// SNR over the whole signal between two decoders' outputs of the same bitstream.
inline double agreement(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  double s = 0, e = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    s += (double)a[i] * a[i];
    e += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
  }
  if (e == 0) return 200;
  return 10 * log10((s + 1) / e);
}

// Our encoder over a signal, frame by frame (type byte + payload, 11 bytes each slot).
inline std::vector<uint8_t> encode_all(const std::vector<int16_t>& pcm, uint32_t mode) {
  std::vector<uint8_t> bits;
  G729EncoderState enc;
  g729_encoder_init(&enc);
  for (size_t i = 0; i < pcm.size(); i += G729_FRAME) {
    uint8_t out[11] = {0};
    uint32_t len = 0;
    g729_encode(&enc, &pcm[i], out, &len, mode);
    bits.insert(bits.end(), out, out + 11);
  }
  return bits;
}

}  // namespace g729_test
