// A renderer of the test pattern's pictures, for the video tests and the harness: how many
// came, their size, how many of the last picture's eight bars lie within 12 of the
// pattern's luma, and how many pictures showed the pattern's box further right than the
// picture before. Called on the engine's render thread; read from any thread.
#pragma once
#include <stdlib.h>

#include <mutex>
#include <string>

#include "platform/video/vie_frames.h"
#include "platform/video/webrtc_video.h"

namespace ks_video_test {

class PatternScreen : public webrtc::ExternalRenderer {
 public:
  int FrameSizeChange(unsigned int width, unsigned int height, unsigned int) override {
    std::lock_guard<std::mutex> lock(mu_);
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
    return 0;
  }
  int DeliverFrame(unsigned char* buffer, int size, uint32_t, int64_t, void*) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (width_ <= 0 || height_ <= 0 || size < width_ * height_) return 0;
    ++frames_;
    int bars = 0;
    for (int i = 0; i < 8; ++i) {
      const int x = (2 * i + 1) * width_ / 16, y = height_ / 4;
      if (std::abs(buffer[y * width_ + x] - vie::test_pattern_bar(i).y) <= 12) ++bars;
    }
    bars_ = bars;
    // The box: the first bright pixel of a row through the lower quarter.
    const uint8_t* row = buffer + static_cast<size_t>(height_ * 7 / 8) * width_;
    int box = -1;
    for (int x = 0; x < width_ && box < 0; ++x)
      if (row[x] > 128) box = x;
    if (box >= 0 && last_box_ >= 0 && box > last_box_) ++order_;
    last_box_ = box;
    return 0;
  }
  bool IsTextureSupported() override { return false; }
  // "<frames> <w>x<h> bars=<n> order=<n>"
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::to_string(frames_) + " " + std::to_string(width_) + "x" + std::to_string(height_) +
           " bars=" + std::to_string(bars_) + " order=" + std::to_string(order_);
  }
  int Frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  int Bars() {
    std::lock_guard<std::mutex> lock(mu_);
    return bars_;
  }
  int Order() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  int width_ = 0, height_ = 0, frames_ = 0, bars_ = 0, order_ = 0, last_box_ = -1;
};

}  // namespace ks_video_test
