/*
 * Turns 16-bit PCM WAV bytes into samples and writes samples back out as WAV files. Reading goes
 * from wav_read_file, which loads the whole file, to wav_parse, which walks its chunks until the
 * first data chunk. WavWriter keeps a descriptor and a frame count between calls: Open writes an
 * empty header, Write appends samples, resampled when their rate differs from the file's, and
 * Close finishes. The header is rewritten after each successful append, so its sizes follow the
 * data already on disk.
 */
#include "voe_wav.h"

#include <fcntl.h>
#include <speex/speex_resampler.h>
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

// Answers false so that callers can record the reason and return in one statement; the reasons
// passed are string literals, which the caller need not free.
bool fail(const char** error, const char* why) {
  if (error) *error = why;
  return false;
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

// The result is cleared before the first check of the content and filled when a usable data chunk
// is found, so a refused file leaves it empty.
bool wav_parse(const uint8_t* data, size_t size, WavAudio* out, const char** error) {
  if (!data || !out) return fail(error, "no input");
  *out = WavAudio();
  if (size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0)
    return fail(error, "not a RIFF/WAVE file");
  bool have_format = false;
  int channels = 0, rate = 0;
  size_t pos = 12;
  // pos does not pass size, because a step beyond the bytes left ends the loop; the unsigned
  // subtraction therefore cannot wrap.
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
      // A frame must be exactly one 16-bit sample per channel, 2 or 4 bytes, since the copy below
      // assumes packed samples.
      if (block != channels * 2) return fail(error, "bad block alignment");
      have_format = true;
    } else if (memcmp(head, "data", 4) == 0) {
      // The frame size comes from the format chunk, so that must appear first in the file.
      if (!have_format) return fail(error, "data before format");
      // A declared length beyond the end is cut to the bytes present, so a file cut short still
      // gives the frames it holds.
      const size_t usable = length > left ? left : length;
      const size_t frame = static_cast<size_t>(channels) * 2;
      // An incomplete last frame is dropped: 10 bytes of stereo give 2 frames.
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
  // Checked before the allocation below, which takes its size from the file.
  if (static_cast<uint64_t>(st.st_size) > kWavMaxFileBytes) {
    close(fd);
    return fail(error, "file too large");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    // Stops at an error or an early end of file. The parser is given the count really read, so a
    // file that shrank is judged by the bytes obtained.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return wav_parse(bytes.data(), got, out, error);
}

namespace {
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Repeats after short writes. The offset is explicit and the descriptor's own position is not
// used, which lets Header rewrite the start without disturbing the appends.
bool write_all(int fd, const void* data, size_t n, off_t at) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, at);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}
// 12 bytes of RIFF head, 24 of format chunk and 8 of data chunk head; the samples start here.
constexpr size_t kWavHeader = 44;
}  // namespace

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const char* path, int file_rate, int channels, const char** error) {
  // Ends a file still open, so one writer can be used for several files in turn.
  Close();
  if (!path || !*path) return fail(error, "no file");
  if (file_rate < 8000 || file_rate > 48000 || (channels != 1 && channels != 2))
    return fail(error, "format not supported");
  m_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (m_fd < 0) return fail(error, "cannot create");
  // Header reads these three members, so they are set before it is called.
  m_rate = file_rate;
  m_channels = channels;
  m_frames = 0;
  if (!Header()) {
    Close();
    return fail(error, "cannot write");
  }
  return true;
}

// Builds the full header from m_rate, m_channels and m_frames. The data size is capped so that 36
// plus it still fits 32 bits. For 100 stereo frames it is 400, and the RIFF size 436.
bool WavWriter::Header() {
  uint8_t h[kWavHeader];
  const uint64_t data_bytes = static_cast<uint64_t>(m_frames) * static_cast<uint64_t>(m_channels) * 2;
  const uint32_t data = data_bytes > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(data_bytes);
  memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data);
  memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, static_cast<uint16_t>(m_channels));
  put32(h + 24, static_cast<uint32_t>(m_rate));
  put32(h + 28, static_cast<uint32_t>(m_rate * m_channels * 2));
  put16(h + 32, static_cast<uint16_t>(m_channels * 2));
  put16(h + 34, 16);
  memcpy(h + 36, "data", 4);
  put32(h + 40, data);
  return write_all(m_fd, h, sizeof(h), 0);
}

// rate is that of the samples given, which may change from call to call; the channel count must be
// the one passed to Open.
bool WavWriter::Write(const int16_t* samples, size_t frames, int rate) {
  if (m_fd < 0 || !samples || rate < 8000 || rate > 192000) return false;
  if (frames == 0) return true;
  std::vector<int16_t> out;
  if (rate == m_rate) {
    out.assign(samples, samples + frames * static_cast<size_t>(m_channels));
  } else {
    SpeexResamplerState* rs = static_cast<SpeexResamplerState*>(m_resampler);
    // The resampler is kept between calls because it carries the filter's history across block
    // borders. A new input rate needs a new one, and its history starts afresh.
    if (!rs || m_in_rate != rate) {
      if (rs) speex_resampler_destroy(rs);
      int err = 0;
      rs = speex_resampler_init(static_cast<spx_uint32_t>(m_channels), static_cast<spx_uint32_t>(rate),
                                static_cast<spx_uint32_t>(m_rate), 3, &err);
      m_resampler = rs;
      m_in_rate = rate;
      if (!rs) return false;
      // Drops the silence that the filter's delay would otherwise put before the first samples.
      speex_resampler_skip_zeros(rs);
    }
    // Room for the converted frames plus 16 spare: 160 frames from 8000 to 16000 Hz give 320 + 16
    // = 336. The vector is cut below to what the resampler produced.
    out.resize((frames * static_cast<size_t>(m_rate) / static_cast<size_t>(rate) + 16) * static_cast<size_t>(m_channels));
    spx_uint32_t in_len = static_cast<spx_uint32_t>(frames);
    spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size() / static_cast<size_t>(m_channels));
    speex_resampler_process_interleaved_int(rs, samples, &in_len, out.data(), &out_len);
    out.resize(out_len * static_cast<size_t>(m_channels));
  }
  std::vector<uint8_t> bytes(out.size() * 2);
  for (size_t i = 0; i < out.size(); ++i) put16(bytes.data() + 2 * i, static_cast<uint16_t>(out[i]));
  // The place follows from the frames counted so far: after 100 stereo frames it is 44 + 400 =
  // 444. A failed write leaves the count unchanged, so the next one starts at the same place.
  const off_t at = static_cast<off_t>(kWavHeader + m_frames * static_cast<size_t>(m_channels) * 2);
  if (!write_all(m_fd, bytes.data(), bytes.size(), at)) return false;
  m_frames += out.size() / static_cast<size_t>(m_channels);
  return Header();
}

// May be called repeatedly, since both members are reset. The resampler goes too, so the next file
// does not begin with this one's filter history.
void WavWriter::Close() {
  if (m_resampler) speex_resampler_destroy(static_cast<SpeexResamplerState*>(m_resampler));
  m_resampler = nullptr;
  if (m_fd >= 0) {
    Header();
    close(m_fd);
  }
  m_fd = -1;
}

}  // namespace voe
}  // namespace webrtc
