// Feeds each input as RTP and as RTCP to a receiving, playing channel (every codec's payload
// type registered), then pulls playout so the jitter buffer and decoders see it.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "tests/voe_test_helper.h"

namespace {

struct Rig {
  Rig() {
    ch = e.base->CreateChannel();
    for (int i = 0; i < e.codec->NumOfCodecs(); ++i) {
      webrtc::CodecInst c;
      e.codec->GetCodec(i, c);
      e.codec->SetRecPayloadType(ch, c);
    }
    e.base->StartReceive(ch);
    e.base->StartPlayout(ch);
  }
  TestEngine e;
  int ch;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  // A copy of exactly size bytes, so an over-read is caught.
  std::vector<uint8_t> buf(data, data + size);
  rig->e.net->ReceivedRTPPacket(rig->ch, buf.data(), buf.size());
  rig->e.net->ReceivedRTCPPacket(rig->ch, buf.data(), buf.size());
  rig->e.device.Tick();
  return 0;
}
