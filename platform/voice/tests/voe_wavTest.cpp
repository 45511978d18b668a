// The WAV reader: mono and stereo 16-bit PCM, the extensible header, odd chunks skipped,
// and hostile files (sizes past the end, wrong formats, missing chunks) refused.
#include "voe_wav.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

using webrtc::voe::WavAudio;

namespace {

// Checks the WAV reader against files built byte by byte in memory. A test fills a Format, turns
// it and some samples into chunks, and joins them with riff; the sizes and fields written can be
// made to disagree with the real content. The parser must then either give the expected samples or
// refuse with a reason and no samples. The last test goes through real files instead.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Copies exactly four characters without the ending zero, so "fmt " needs its trailing space.
void tag(std::vector<uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }

// The defaults describe a valid mono file. block is not derived from channels and bits, so a test
// that changes those must set it too, or leave it wrong on purpose.
struct Format {
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 8000;
  uint16_t block = 2;
  uint16_t bits = 16;
};

std::vector<uint8_t> fmt_chunk(const Format& f) {
  std::vector<uint8_t> b;
  tag(b, "fmt ");
  // The bytes that follow: 2 + 2 + 4 + 4 + 2 + 2 = 16.
  put32(b, 16);
  put16(b, f.tag);
  put16(b, f.channels);
  put32(b, f.rate);
  put32(b, f.rate * f.block);
  put16(b, f.block);
  put16(b, f.bits);
  return b;
}

// stated is written as given, whatever the number of samples, so a test can claim a false size;
// the true one is two bytes a sample.
std::vector<uint8_t> data_chunk(const std::vector<int16_t>& samples, uint32_t stated) {
  std::vector<uint8_t> b;
  tag(b, "data");
  put32(b, stated);
  // The cast keeps the bit pattern: -2 becomes 0xFFFE, stored as FE FF.
  for (int16_t s : samples) put16(b, static_cast<uint16_t>(s));
  return b;
}

std::vector<uint8_t> riff(const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> b;
  tag(b, "RIFF");
  // Starts at 4 for the "WAVE" tag; the "RIFF" tag and the size field itself are not counted.
  size_t n = 4;
  for (const auto& c : chunks) n += c.size();
  put32(b, static_cast<uint32_t>(n));
  tag(b, "WAVE");
  for (const auto& c : chunks) b.insert(b.end(), c.begin(), c.end());
  return b;
}

TEST(VoeWav, ReadsMonoAndStereoAndSkipsOtherChunks) {
  const std::vector<int16_t> s = {1, -2, 300, -32768, 32767, 0};
  // An odd-sized chunk ahead of the data is padded to an even length.
  std::vector<uint8_t> odd;
  tag(odd, "LIST");
  // The size states 3 though 4 bytes follow: the pad byte is not counted, and a reader that
  // ignores it would look for the next chunk one byte early.
  put32(odd, 3);
  odd.insert(odd.end(), {'a', 'b', 'c', 0});
  WavAudio a;
  const char* why = nullptr;
  // The file is built twice, once for its bytes and once for its length; both temporaries live
  // until the call has returned.
  ASSERT_TRUE(webrtc::voe::wav_parse(riff({fmt_chunk(Format()), odd, data_chunk(s, 12)}).data(),
                                     riff({fmt_chunk(Format()), odd, data_chunk(s, 12)}).size(), &a, &why))
      << why;
  EXPECT_EQ(8000, a.sample_rate);
  EXPECT_EQ(1, a.channels);
  EXPECT_EQ(s, a.samples);
  Format stereo;
  stereo.channels = 2;
  stereo.block = 4;
  stereo.rate = 48000;
  const auto file = riff({fmt_chunk(stereo), data_chunk(s, 12)});
  // Parses into the same object again, so the mono result must be replaced.
  ASSERT_TRUE(webrtc::voe::wav_parse(file.data(), file.size(), &a, &why)) << why;
  EXPECT_EQ(2, a.channels);
  EXPECT_EQ(3u, a.Frames());
}

TEST(VoeWav, ADataSizePastTheEndIsCutToTheWholeFramesThere) {
  Format stereo;
  stereo.channels = 2;
  stereo.block = 4;
  // 5 samples: two whole stereo frames and half of one.
  const auto file = riff({fmt_chunk(stereo), data_chunk({1, 2, 3, 4, 5}, 0xFFFFFFFFu)});
  WavAudio a;
  const char* why = nullptr;
  ASSERT_TRUE(webrtc::voe::wav_parse(file.data(), file.size(), &a, &why)) << why;
  // 10 bytes are there at 4 a frame: two frames, 4 samples, and the last 2 bytes are left out.
  EXPECT_EQ(std::vector<int16_t>({1, 2, 3, 4}), a.samples);
}

TEST(VoeWav, HostileAndUnsupportedFilesAreRefused) {
  Format alaw;
  alaw.tag = 6;
  alaw.bits = 8;
  alaw.block = 1;
  Format eight_bit;
  eight_bit.bits = 8;
  eight_bit.block = 1;
  Format three;
  // The block of 6 fits three 16-bit channels, so only the channel count is at fault.
  three.channels = 3;
  three.block = 6;
  Format slow;
  slow.rate = 100;
  Format misaligned;
  // Mono 16-bit needs 2, so 4 contradicts the other fields.
  misaligned.block = 4;
  std::vector<uint8_t> big_fmt;
  tag(big_fmt, "fmt ");
  put32(big_fmt, 0x7FFFFFF0u);
  std::vector<uint8_t> huge_skip;
  tag(huge_skip, "junk");
  // Added to a 32-bit position this would wrap: the chunk's body starts at byte 44, and 44 +
  // 0xFFFFFFF0 comes out as 28, back inside the file.
  put32(huge_skip, 0xFFFFFFF0u);
  const std::vector<int16_t> s = {1, 2};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
      {"header only", riff({})},
      {"a-law", riff({fmt_chunk(alaw), data_chunk(s, 4)})},
      {"8-bit", riff({fmt_chunk(eight_bit), data_chunk(s, 4)})},
      {"three channels", riff({fmt_chunk(three), data_chunk(s, 4)})},
      {"rate 100", riff({fmt_chunk(slow), data_chunk(s, 4)})},
      {"block alignment", riff({fmt_chunk(misaligned), data_chunk(s, 4)})},
      {"format size past the end", riff({big_fmt})},
      {"data before format", riff({data_chunk(s, 4), fmt_chunk(Format())})},
      {"no data", riff({fmt_chunk(Format())})},
      {"empty data", riff({fmt_chunk(Format()), data_chunk({}, 0)})},
      {"a chunk that skips past the end", riff({fmt_chunk(Format()), huge_skip, data_chunk(s, 4)})},
      {"cut inside a chunk header", [] {
         auto b = riff({fmt_chunk(Format())});
         b.insert(b.end(), {'d', 'a', 't'});
         return b;
       }()},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so neither samples nor a reason can be left over from the one before.
    WavAudio a;
    const char* why = nullptr;
    EXPECT_FALSE(webrtc::voe::wav_parse(c.bytes.data(), c.bytes.size(), &a, &why)) << c.what;
    EXPECT_NE(nullptr, why) << c.what;
    EXPECT_TRUE(a.samples.empty()) << c.what;
  }
}

TEST(VoeWav, FilesFromSoxAndFilesThatAreNone) {
  char dir[] = "/tmp/voe_wav_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string d = dir;
  WavAudio a;
  const char* why = nullptr;
  // Without a working sox this half is skipped and only the refusals below are checked. 0.25 s at
  // 16000 gives the 4000 frames.
  if (system(("timeout 20 sox -n -r 16000 -c 2 -b 16 " + d + "/t.wav synth 0.25 sine 440 2>/dev/null").c_str()) == 0) {
    ASSERT_TRUE(webrtc::voe::wav_read_file((d + "/t.wav").c_str(), &a, &why)) << why;
    EXPECT_EQ(16000, a.sample_rate);
    EXPECT_EQ(2, a.channels);
    EXPECT_EQ(4000u, a.Frames());
  }
  EXPECT_FALSE(webrtc::voe::wav_read_file((d + "/missing.wav").c_str(), &a, &why));
  EXPECT_FALSE(webrtc::voe::wav_read_file(d.c_str(), &a, &why)) << "a folder";
  EXPECT_FALSE(webrtc::voe::wav_read_file(nullptr, &a, &why));
  system(("rm -rf " + d).c_str());
}

}  // namespace
