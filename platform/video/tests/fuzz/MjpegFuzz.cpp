// Feeds each input to the capture engine's picture decoding as a camera would hand it
// over: whole as an MJPEG picture, and, led by a type and size byte triple, as a raw
// picture of that type and size.
#include <stddef.h>
#include <stdint.h>

#include "platform/video/vie_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vie::I420Buffer out;
  vie::mjpeg_to_i420(data, size, out, nullptr);
  if (size >= 3) {
    int raw = data[0] % 14;
    int w = 1 + data[1] % 96, h = 1 + data[2] % 96;
    if (vie::convert_to_i420(raw, data + 3, size - 3, w, h, 0, out, nullptr) == 0) {
      vie::I420Buffer scaled;
      vie::scale_i420(out, 1 + w / 2, 1 + h / 3, scaled);
      vie::mean_luma(out);
    }
  }
  return 0;
}
