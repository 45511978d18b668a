// The G.729 codec against libbcg729, in frames per second, each in mode 0 (VAD off, argument
// 0) and mode 1 (Annex B: VAD, DTX and comfort noise; bcg729 with VAD on, argument 1):
//   BM_G729Encode         our encoder over the corpus      BM_Bcg729Encode
//   BM_G729Decode         our decoder over our bitstream   BM_Bcg729Decode (its own)
//   BM_G729EncodeDecode   each frame encoded, then decoded as one call's two directions
//                         would                           BM_Bcg729EncodeDecode
// The corpus (made at start-up with espeak-ng and sox): an espeak sentence of about 15 s
// twice, a 10 s sweep at half scale, 10 s of white noise at 0.3 and 10 s of silence.
// Instructions per frame: scripts/bench.sh --callgrind g729_bench (inclusive instructions
// of g729_encode, g729_decode, bcg729Encoder and bcg729Decoder per call, over both modes).
// bcg729's stream is decoded in its own convention: 10 bytes speech, 2 bytes a SID
// (SIDFrameFlag 1), 0 bytes an untransmitted frame (length 0 with frameErasureFlag 1).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "codecs/g729/g729.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace {

constexpr int kFrame = 80;

std::vector<int16_t> read_raw(const std::string& path) {
  std::vector<int16_t> pcm;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return pcm;
  int16_t buf[4096];
  size_t n;
  while ((n = fread(buf, 2, 4096, f)) > 0) pcm.insert(pcm.end(), buf, buf + n);
  fclose(f);
  return pcm;
}

const std::vector<int16_t>& corpus() {
  static std::vector<int16_t> pcm;
  if (!pcm.empty()) return pcm;
  char dir[] = "/tmp/g729_bench_XXXXXX";
  if (!mkdtemp(dir)) abort();
  const std::string d = dir, raw = " -r 8000 -c 1 -b 16 -e signed-integer ";
  const std::string text =
      "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. It is easy to "
      "tell the depth of a well. These days a chicken leg is a rare dish. Rice is often served in round bowls. "
      "The juice of lemons makes fine punch.";
  const std::string cmd = "espeak-ng -v en -w " + d + "/s.wav '" + text + "' && sox -R -D " + d + "/s.wav " + d +
                          "/s.wav " + raw + d + "/a.raw && sox -R -D -n" + raw + d +
                          "/b.raw synth 10 sine 300-3400 vol 0.5 && sox -R -D -n" + raw + d +
                          "/c.raw synth 10 whitenoise vol 0.3 && sox -R -D -n" + raw + d + "/e.raw trim 0 10";
  if (system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) {
    fprintf(stderr, "g729_bench: making the corpus failed (espeak-ng, sox)\n");
    abort();
  }
  for (const char* n : {"a", "b", "c", "e"}) {
    std::vector<int16_t> part = read_raw(d + "/" + n + ".raw");
    part.resize(part.size() / kFrame * kFrame);
    pcm.insert(pcm.end(), part.begin(), part.end());
  }
  system(("rm -rf " + d).c_str());
  return pcm;
}

size_t frames() { return corpus().size() / kFrame; }

std::vector<uint8_t> our_bits(uint32_t mode) {
  std::vector<uint8_t> bits(frames() * 11);
  std::vector<uint8_t> state(g729_encoder_size());
  auto* enc = reinterpret_cast<G729EncoderState*>(state.data());
  g729_encoder_init(enc);
  uint32_t len;
  for (size_t i = 0; i < frames(); i++) g729_encode(enc, &corpus()[i * kFrame], &bits[i * 11], &len, mode);
  return bits;
}

// bcg729's frames, each in 11 bytes: the length, then the bits.
std::vector<uint8_t> bcg_bits(uint8_t vad) {
  std::vector<uint8_t> bits(frames() * 11);
  bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(vad);
  for (size_t i = 0; i < frames(); i++) bcg729Encoder(enc, &corpus()[i * kFrame], &bits[i * 11 + 1], &bits[i * 11]);
  closeBcg729EncoderChannel(enc);
  return bits;
}

void bcg_decode(bcg729DecoderChannelContextStruct* dec, const uint8_t* bits, uint8_t len, int16_t* pcm) {
  bcg729Decoder(dec, bits, len, len == 0, len == 2, 0, pcm);
}

void rate(benchmark::State& state) {
  state.counters["frames/s"] =
      benchmark::Counter((double)state.iterations() * frames(), benchmark::Counter::kIsRate);
}

void BM_G729Encode(benchmark::State& state) {
  std::vector<uint8_t> mem(g729_encoder_size());
  auto* enc = reinterpret_cast<G729EncoderState*>(mem.data());
  uint8_t out[11];
  uint32_t len;
  const uint32_t mode = (uint32_t)state.range(0);
  for (auto _ : state) {
    g729_encoder_init(enc);
    for (size_t i = 0; i < frames(); i++) g729_encode(enc, &corpus()[i * kFrame], out, &len, mode);
    benchmark::DoNotOptimize(out);
  }
  rate(state);
}

void BM_Bcg729Encode(benchmark::State& state) {
  uint8_t out[10];
  uint8_t len;
  for (auto _ : state) {
    bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel((uint8_t)state.range(0));
    for (size_t i = 0; i < frames(); i++) bcg729Encoder(enc, &corpus()[i * kFrame], out, &len);
    closeBcg729EncoderChannel(enc);
    benchmark::DoNotOptimize(out);
  }
  rate(state);
}

void BM_G729Decode(benchmark::State& state) {
  static const std::vector<uint8_t> streams[2] = {our_bits(0), our_bits(1)};
  const std::vector<uint8_t>& bits = streams[state.range(0)];
  std::vector<uint8_t> mem(g729_decoder_size());
  auto* dec = reinterpret_cast<G729DecoderState*>(mem.data());
  int16_t pcm[kFrame];
  for (auto _ : state) {
    g729_decoder_init(dec);
    for (size_t i = 0; i < frames(); i++) g729_decode(dec, &bits[i * 11], pcm, 0);
    benchmark::DoNotOptimize(pcm);
  }
  rate(state);
}

void BM_Bcg729Decode(benchmark::State& state) {
  static const std::vector<uint8_t> streams[2] = {bcg_bits(0), bcg_bits(1)};
  const std::vector<uint8_t>& bits = streams[state.range(0)];
  int16_t pcm[kFrame];
  for (auto _ : state) {
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    for (size_t i = 0; i < frames(); i++) bcg_decode(dec, &bits[i * 11 + 1], bits[i * 11], pcm);
    closeBcg729DecoderChannel(dec);
    benchmark::DoNotOptimize(pcm);
  }
  rate(state);
}

void BM_G729EncodeDecode(benchmark::State& state) {
  std::vector<uint8_t> emem(g729_encoder_size()), dmem(g729_decoder_size());
  auto* enc = reinterpret_cast<G729EncoderState*>(emem.data());
  auto* dec = reinterpret_cast<G729DecoderState*>(dmem.data());
  uint8_t out[11];
  uint32_t len;
  int16_t pcm[kFrame];
  const uint32_t mode = (uint32_t)state.range(0);
  for (auto _ : state) {
    g729_encoder_init(enc);
    g729_decoder_init(dec);
    for (size_t i = 0; i < frames(); i++) {
      g729_encode(enc, &corpus()[i * kFrame], out, &len, mode);
      g729_decode(dec, out, pcm, 0);
    }
    benchmark::DoNotOptimize(pcm);
  }
  rate(state);
}

void BM_Bcg729EncodeDecode(benchmark::State& state) {
  uint8_t out[10];
  uint8_t len;
  int16_t pcm[kFrame];
  for (auto _ : state) {
    bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel((uint8_t)state.range(0));
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    for (size_t i = 0; i < frames(); i++) {
      bcg729Encoder(enc, &corpus()[i * kFrame], out, &len);
      bcg_decode(dec, out, len, pcm);
    }
    closeBcg729EncoderChannel(enc);
    closeBcg729DecoderChannel(dec);
    benchmark::DoNotOptimize(pcm);
  }
  rate(state);
}

}  // namespace

BENCHMARK(BM_G729Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bcg729Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G729Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bcg729Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G729EncodeDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bcg729EncodeDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
