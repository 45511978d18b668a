// Pictures of the capture engine: an I420 buffer, camera formats to I420 (libyuv, MJPEG
// through libjpeg-turbo, bounded against hostile data), scaling, I420 to a renderer's
// format, mean luma, JPEG encoding and the test pattern.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "webrtc_video.h"

namespace vie {

// Planes packed one after the other (Y, then U, then V), chroma rounded up.
struct I420Buffer {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> data;

  // false for a size outside 1..kMaxDimension.
  bool Resize(int w, int h);
  int chroma_width() const { return (width + 1) / 2; }
  int chroma_height() const { return (height + 1) / 2; }
  uint8_t* y() { return data.data(); }
  uint8_t* u() { return y() + static_cast<size_t>(width) * height; }
  uint8_t* v() { return u() + static_cast<size_t>(chroma_width()) * chroma_height(); }
  const uint8_t* y() const { return data.data(); }
  const uint8_t* u() const { return y() + static_cast<size_t>(width) * height; }
  const uint8_t* v() const { return u() + static_cast<size_t>(chroma_width()) * chroma_height(); }
};

const int kMaxDimension = 8192;
// A decoded picture may not pass this many pixels, whatever its header says.
const int64_t kMaxPixels = 4096LL * 4096;

size_t i420_size(int width, int height);

// A picture of raw type `raw` (0..13) with the given row stride (0: the natural one)
// into out. 0, or -1 with the reason (short data, bad size, unknown type).
int convert_to_i420(int raw, const uint8_t* src, size_t size, int width, int height, int stride,
                     I420Buffer& out, std::string* error);
// A JPEG picture into out. Any libjpeg error or warning (a truncated or damaged picture)
// gives -1; sizes beyond kMaxDimension or kMaxPixels are refused before decoding.
int mjpeg_to_i420(const uint8_t* src, size_t size, I420Buffer& out, std::string* error);
// Scales in into out (of the given size). 0 or -1.
int scale_i420(const I420Buffer& in, int width, int height, I420Buffer& out);
// The picture in a renderer's format. -1 for a format this engine does not deliver.
int i420_to_raw(const I420Buffer& in, int raw, std::vector<uint8_t>& out);
bool raw_render_format_ok(int raw);
// Mean of the Y plane (sampled), 0..255.
int mean_luma(const I420Buffer& in);
// Baseline JPEG (4:2:0) of the picture. 0 or -1.
int jpeg_encode_i420(const I420Buffer& in, int quality, std::vector<uint8_t>& out);

// The test pattern: eight vertical bars (white, yellow, cyan, green, magenta, red, blue,
// black) over the top three quarters, and below them a white square on black that moves
// right by 8 pixels a frame.
void test_pattern(I420Buffer& out, int width, int height, uint32_t frame_number);
struct Yuv {
  uint8_t y, u, v;
};
// The colour of bar i (0..7).
Yuv test_pattern_bar(int i);

}  // namespace vie
