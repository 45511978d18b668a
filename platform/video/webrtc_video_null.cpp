// The null video engine: no cameras, no rendering; every operation succeeds.
#include "webrtc_video.h"

#include <atomic>
#include <string.h>

namespace webrtc {
namespace {

std::atomic<uint32_t> g_trace_filter{0};
std::atomic<TraceCallback*> g_trace_callback{nullptr};

struct NullCodec {
  int type;
  const char* name;
  int pt;
};
// Types as the engine numbers them: 0 VP8, 1 VP9, 3 RED, 4 ULPFEC.
const NullCodec kCodecs[] = {{0, "VP8", 100}, {1, "VP9", 101}, {3, "red", 116}, {4, "ulpfec", 117}};

class NullVideo final : public VideoEngine,
                        public ViEBase,
                        public ViECapture,
                        public ViECodec,
                        public ViEExternalCodec,
                        public ViEImageProcess,
                        public ViENetwork,
                        public ViERender,
                        public ViERTP_RTCP {
 public:
  std::atomic<int> refs{0};
  std::atomic<VoiceEngine*> voice{nullptr};
  int next_channel = 0;

  void Take() { ++refs; }
  int Release() override { return --refs < 0 ? (refs = 0, -1) : refs.load(); }
  int LastError() override { return 0; }
  int Init() override { return 0; }
  int SetVoiceEngine(VoiceEngine* v) override { return voice = v, 0; }
  int CreateChannel(int& channel) override { return channel = next_channel++, 0; }
  int DeleteChannel(int) override { return 0; }
  int NumberOfCaptureDevices() override { return 0; }
  int ReleaseCaptureDevice(int) override { return -1; }
  int NumberOfCodecs() override { return static_cast<int>(sizeof(kCodecs) / sizeof(kCodecs[0])); }
  int GetCodec(int index, VideoCodec& codec) override {
    memset(&codec, 0, sizeof(codec));
    if (index < 0 || index >= NumberOfCodecs()) return -1;
    codec.codecType = kCodecs[index].type;
    strncpy(codec.plName, kCodecs[index].name, sizeof(codec.plName) - 1);
    codec.plType = static_cast<unsigned char>(kCodecs[index].pt);
    codec.width = 352;
    codec.height = 288;
    codec.startBitrate = 300;
    codec.maxBitrate = 1000;
    codec.minBitrate = 30;
    codec.maxFramerate = 30;
    return 0;
  }
};

NullVideo* Null(VideoEngine* engine) {
  NullVideo* n = static_cast<NullVideo*>(engine);
  if (n) n->Take();
  return n;
}

}  // namespace

VideoEngine* VideoEngine::Create() { return new NullVideo(); }

bool VideoEngine::Delete(VideoEngine*& engine) {
  if (!engine) return false;
  delete static_cast<NullVideo*>(engine);
  engine = nullptr;
  return true;
}

int VideoEngine::SetTraceFilter(uint32_t filter) {
  g_trace_filter = filter;
  return 0;
}

int VideoEngine::SetTraceCallback(TraceCallback* callback) {
  g_trace_callback = callback;
  return 0;
}

uint32_t null_video_trace_filter() { return g_trace_filter; }
TraceCallback* null_video_trace_callback() { return g_trace_callback; }
VoiceEngine* null_video_voice_engine(VideoEngine* engine) {
  return engine ? static_cast<NullVideo*>(engine)->voice.load() : nullptr;
}

ViEBase* ViEBase::GetInterface(VideoEngine* e) { return Null(e); }
ViECapture* ViECapture::GetInterface(VideoEngine* e) { return Null(e); }
ViECodec* ViECodec::GetInterface(VideoEngine* e) { return Null(e); }
ViEExternalCodec* ViEExternalCodec::GetInterface(VideoEngine* e) { return Null(e); }
ViEImageProcess* ViEImageProcess::GetInterface(VideoEngine* e) { return Null(e); }
ViENetwork* ViENetwork::GetInterface(VideoEngine* e) { return Null(e); }
ViERender* ViERender::GetInterface(VideoEngine* e) { return Null(e); }
ViERTP_RTCP* ViERTP_RTCP::GetInterface(VideoEngine* e) { return Null(e); }

}  // namespace webrtc
