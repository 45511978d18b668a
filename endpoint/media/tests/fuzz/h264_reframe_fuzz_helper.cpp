// Fuzz target: arbitrary bytes as one access unit of received H.264 payloads (each behind
// a start code, as the media leg hands them over): reframed, checked against the bound,
// then decoded by the kit. The first byte picks a fresh decoder or the running one.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include "media/KSeptH264codec.h"

namespace {

struct Sink : webrtc::DecodedImageCallback {
  int32_t Decoded(webrtc::I420VideoFrame& frame) override {
    // Touch the picture's planes: a picture larger than its buffers shows here.
    volatile uint32_t sum = 0;
    for (int p = 0; p < 3; ++p) {
      const webrtc::I420VideoFrame::Plane plane = static_cast<webrtc::I420VideoFrame::Plane>(p);
      if (frame.allocated_size(plane) > 0) sum ^= frame.buffer(plane)[frame.allocated_size(plane) - 1];
    }
    return sum == 0x100 ? -1 : 0;
  }
  int32_t ReceivedDecodedReferenceFrame(uint64_t) override { return 0; }
  int32_t ReceivedDecodedFrame(uint64_t) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sink sink;
  static std::unique_ptr<KSeptH264decoder> decoder;
  if (size < 1 || size > 65536) return 0;
  if (!decoder || (data[0] & 1)) {
    decoder.reset(new KSeptH264decoder());
    decoder->RegisterDecodeCompleteCallback(&sink);
    if (decoder->InitDecode(nullptr, 1) != 0) abort();
  }
  const uint8_t* unit = data + 1;
  const size_t length = size - 1;
  const size_t out = decoder->Reframe(unit, length);
  if (out != decoder->Output().size() || out > length + 2 * (length / 3) + 4 || out > KSeptH264decoder::kMaxOutput)
    abort();
  webrtc::EncodedImage image;
  image._buffer = const_cast<uint8_t*>(unit);
  image._length = image._size = length;
  image._timeStamp = 3000;
  decoder->Decode(image, false, nullptr, 0);
  return 0;
}
