#include "voe_wav.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace webrtc {
namespace voe {
namespace {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool fail(const char** error, const char* why) {
  if (error) *error = why;
  return false;
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

bool wav_parse(const uint8_t* data, size_t size, WavAudio* out, const char** error) {
  if (!data || !out) return fail(error, "no input");
  *out = WavAudio();
  if (size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0)
    return fail(error, "not a RIFF/WAVE file");
  bool have_format = false;
  int channels = 0, rate = 0;
  size_t pos = 12;
  while (size - pos >= 8) {
    const uint8_t* head = data + pos;
    const size_t length = le32(head + 4);
    pos += 8;
    const size_t left = size - pos;
    if (memcmp(head, "fmt ", 4) == 0) {
      if (length < 16 || length > left) return fail(error, "bad format chunk");
      const uint8_t* f = data + pos;
      uint16_t tag = le16(f);
      if (tag == kFormatExtensible) {
        // The sub-format's first two bytes carry the plain format tag.
        if (length < 40) return fail(error, "bad format chunk");
        tag = le16(f + 24);
      }
      channels = le16(f + 2);
      rate = static_cast<int>(le32(f + 4));
      const uint16_t block = le16(f + 12);
      const uint16_t bits = le16(f + 14);
      if (tag != kFormatPcm || bits != 16) return fail(error, "not 16-bit PCM");
      if (channels != 1 && channels != 2) return fail(error, "not mono or stereo");
      if (rate < 8000 || rate > 192000) return fail(error, "sample rate out of range");
      if (block != channels * 2) return fail(error, "bad block alignment");
      have_format = true;
    } else if (memcmp(head, "data", 4) == 0) {
      if (!have_format) return fail(error, "data before format");
      const size_t usable = length > left ? left : length;
      const size_t frame = static_cast<size_t>(channels) * 2;
      const size_t frames = usable / frame;
      if (frames == 0) return fail(error, "no samples");
      out->sample_rate = rate;
      out->channels = channels;
      out->samples.resize(frames * static_cast<size_t>(channels));
      const uint8_t* s = data + pos;
      for (size_t i = 0; i < out->samples.size(); ++i) out->samples[i] = static_cast<int16_t>(le16(s + 2 * i));
      return true;
    }
    // Chunks are padded to an even length.
    const size_t step = length + (length & 1);
    if (step > left) break;
    pos += step;
  }
  return fail(error, have_format ? "no data chunk" : "no format chunk");
}

bool wav_read_file(const char* path, WavAudio* out, const char** error) {
  if (!path || !out) return fail(error, "no file");
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(error, "cannot open");
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(error, "not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > kWavMaxFileBytes) {
    close(fd);
    return fail(error, "file too large");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return wav_parse(bytes.data(), got, out, error);
}

}  // namespace voe
}  // namespace webrtc
