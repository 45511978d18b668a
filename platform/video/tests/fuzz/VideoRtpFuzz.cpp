// Feeds each input to a receiving video channel of the real engine as packets (each led
// by a two-byte length): VP8 (pt 100) with its descriptor, an external codec (pt 108)
// behind its header byte, RED (116) around either, ULPFEC (117); the whole input also
// goes in as RTCP and through the parsers alone.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "platform/video/vie_rtp.h"
#include "platform/video/webrtc_video.h"

namespace {

class NullDecoder : public webrtc::VideoDecoder {
 public:
  int32_t InitDecode(const webrtc::VideoCodec*, int32_t) override { return 0; }
  int32_t Decode(const webrtc::EncodedImage& img, bool, const webrtc::CodecSpecificInfo*, int64_t) override {
    // Reads every byte it is given, so that a wrong length shows.
    unsigned sum = 0;
    for (size_t i = 0; i < img._length; ++i) sum += img._buffer[i];
    return sum == 0xffffffffu ? -1 : 0;
  }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }
  int32_t Reset() override { return 0; }
  int32_t SetCodecConfigParameters(const uint8_t*, int32_t) override { return 0; }
  webrtc::VideoDecoder* Copy() override { return nullptr; }
};

webrtc::VideoCodec codec(const char* name, int type, int pt) {
  webrtc::VideoCodec c;
  memset(&c, 0, sizeof c);
  strcpy(c.plName, name);
  c.codecType = type;
  c.plType = static_cast<unsigned char>(pt);
  c.width = 320;
  c.height = 240;
  c.startBitrate = 300;
  c.maxFramerate = 30;
  return c;
}

struct Receiver {
  Receiver() {
    engine = webrtc::VideoEngine::CreateReal();
    base = webrtc::ViEBase::GetInterface(engine);
    vcodec = webrtc::ViECodec::GetInterface(engine);
    ext = webrtc::ViEExternalCodec::GetInterface(engine);
    net = webrtc::ViENetwork::GetInterface(engine);
    base->CreateChannel(ch);
    vcodec->SetReceiveCodec(ch, codec("VP8", webrtc::kVideoCodecVP8, 100));
    vcodec->SetReceiveCodec(ch, codec("H.264", webrtc::kVideoCodecGeneric, 108));
    vcodec->SetReceiveCodec(ch, codec("red", webrtc::kVideoCodecRED, 116));
    vcodec->SetReceiveCodec(ch, codec("ulpfec", webrtc::kVideoCodecULPFEC, 117));
    ext->RegisterExternalReceiveCodec(ch, 108, &decoder, false, 0);
    base->StartReceive(ch);
  }
  webrtc::VideoEngine* engine;
  webrtc::ViEBase* base;
  webrtc::ViECodec* vcodec;
  webrtc::ViEExternalCodec* ext;
  webrtc::ViENetwork* net;
  NullDecoder decoder;
  int ch = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Receiver* r = new Receiver();
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t n = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (n > size - at) break;
    // A copy of exactly n bytes, so that reading past it is caught.
    std::vector<uint8_t> packet(data + at, data + at + n);
    if (n) r->net->ReceivedRTPPacket(r->ch, packet.data(), static_cast<int>(n), webrtc::PacketTime());
    at += n;
  }
  if (size) {
    std::vector<uint8_t> whole(data, data + size);
    r->net->ReceivedRTCPPacket(r->ch, whole.data(), static_cast<int>(size));
    vie::RtcpInfo info;
    vie::parse_rtcp(whole.data(), size, info);
    vie::Vp8Descriptor d;
    vie::parse_vp8_descriptor(whole.data(), size, d);
    int pt = 0;
    size_t off = 0;
    vie::red_primary(whole.data(), size, pt, off);
    bool key = false;
    int w = 0, h = 0;
    vie::vp8_frame_info(whole.data(), size, key, w, h);
  }
  return 0;
}
