// The null video engine: no cameras, no rendering, no channels that send; every
// operation succeeds. With a capture engine and a channel engine inside
// (VideoEngine::CreateReal) its operations are theirs.
#include "webrtc_video.h"

#include <string.h>

#include <atomic>
#include <memory>

#include "vie_capture.h"
#include "vie_channel.h"

namespace webrtc {
namespace {

// These four are shared by the whole process, not held per engine, so a setter affects every
// engine at once. Being atomic, they can be set on one thread and read on another without a lock.
// The pointers are only stored and handed back by the accessors near the end; nothing here deletes
// them.
std::atomic<uint32_t> g_trace_filter{0};
std::atomic<TraceCallback*> g_trace_callback{nullptr};
std::atomic<WindowFrameSink*> g_window_sink{nullptr};
std::atomic<bool> g_test_camera{false};

// One row of the fixed codec list that GetCodec turns into a VideoCodec when there is no channel
// engine.
struct NullCodec {
  int type;
  const char* name;
  int pt;
};
// Types as the engine numbers them: 0 VP8, 1 VP9, 3 RED, 4 ULPFEC.
const NullCodec kCodecs[] = {{0, "VP8", 100}, {1, "VP9", 101}, {3, "red", 116}, {4, "ulpfec", 117}};

// One object implements the engine and its eight sub-interfaces, so getting an interface is just
// an upcast plus a count. Each operation looks at core or channels: if it is set the call is
// forwarded, otherwise a fixed result comes back. Capture and rendering go to core, while codecs,
// network and RTP go to channels.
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
  // Interface pointers handed out and not yet released. It is a count only: reaching zero frees
  // nothing, as the object lives until VideoEngine::Delete.
  std::atomic<int> refs{0};
  // Not owned. SetVoiceEngine stores it and null_video_voice_engine reads it back.
  std::atomic<VoiceEngine*> voice{nullptr};
  // Source of channel ids for the null engine: 0, 1, 2 and so on. An id is not reused after
  // DeleteChannel.
  std::atomic<int> next_channel{0};
  // Both null for the null engine.
  std::unique_ptr<vie::CaptureEngine> core;
  // Built on a raw pointer to core, so core has to exist first and outlive it. CreateReal sets
  // both, Create neither.
  std::unique_ptr<vie::ChannelEngine> channels;

  ~NullVideo() override {
    // The capture threads feed the channels, and the channels render through the
    // capture engine: cameras stop first, the capture engine goes last.
    if (core) core->ReleaseAll();
    channels.reset();
    core.reset();
  }

  void Take() { ++refs; }
  // Returns how many references remain. After two GetInterface calls it gives 1, then 0; one
  // Release too many takes the count to -1, which is put back to 0 and reported as -1, so later
  // counting starts clean.
  int Release() override { return --refs < 0 ? (refs = 0, -1) : refs.load(); }
  int LastError() override { return core ? core->LastError() : 0; }
  int Init() override { return 0; }
  int SetVoiceEngine(VoiceEngine* v) override { return voice = v, 0; }
  // The id comes from the channel engine if there is one, otherwise from the counter. The capture
  // engine hears of the channel only after that has worked, so both sides use the same id and a
  // failure leaves no half-made channel in core.
  int CreateChannel(int& channel) override {
    if (channels) {
      if (channels->CreateChannel(channel) < 0) return -1;
    } else {
      channel = next_channel++;
    }
    if (core) core->ChannelCreated(channel);
    return 0;
  }
  // The channel engine goes first: if it refuses, the capture engine keeps its record of the
  // channel. The null engine accepts any id, even one it never gave out.
  int DeleteChannel(int channel) override {
    if (channels && channels->DeleteChannel(channel) < 0) return -1;
    if (core) core->ChannelDeleted(channel);
    return 0;
  }
  // From here to the RTP calls, a null engine answers 0 for any channel id and keeps no state, so
  // success does not show that the channel exists.
  int StartSend(int ch) override { return channels ? channels->StartSend(ch) : 0; }
  int StopSend(int ch) override { return channels ? channels->StopSend(ch) : 0; }
  int StartReceive(int ch) override { return channels ? channels->StartReceive(ch) : 0; }
  int StopReceive(int ch) override { return channels ? channels->StopReceive(ch) : 0; }
  int ConnectAudioChannel(int ch, int audio) override {
    return channels ? channels->ConnectAudioChannel(ch, audio) : 0;
  }
  int DisconnectAudioChannel(int ch) override { return channels ? channels->DisconnectAudioChannel(ch) : 0; }

  int SetSendCodec(int ch, const VideoCodec& c) override { return channels ? channels->SetSendCodec(ch, c) : 0; }
  int GetSendCodec(int ch, VideoCodec& c) override {
    if (channels) return channels->GetSendCodec(ch, c);
    // The null engine does not remember what SetSendCodec was given, so the caller gets an
    // all-zero codec with a success code.
    memset(&c, 0, sizeof(c));
    return 0;
  }
  int SetReceiveCodec(int ch, const VideoCodec& c) override {
    return channels ? channels->SetReceiveCodec(ch, c) : 0;
  }
  int SendKeyFrame(int ch) override { return channels ? channels->SendKeyFrame(ch) : 0; }
  int RegisterEncoderObserver(int ch, ViEEncoderObserver& o) override {
    return channels ? channels->RegisterEncoderObserver(ch, &o) : 0;
  }
  int DeregisterEncoderObserver(int ch) override {
    // Removing an observer is the register call with null. That is why the channel engine takes a
    // pointer where the public interface takes a reference; the decoder observer and the send
    // transport work the same way.
    return channels ? channels->RegisterEncoderObserver(ch, nullptr) : 0;
  }
  int RegisterDecoderObserver(int ch, ViEDecoderObserver& o) override {
    return channels ? channels->RegisterDecoderObserver(ch, &o) : 0;
  }
  int DeregisterDecoderObserver(int ch) override {
    return channels ? channels->RegisterDecoderObserver(ch, nullptr) : 0;
  }
  int GetSendCodecStatistics(int ch, unsigned& key, unsigned& delta) override {
    // Cleared before forwarding, so the caller reads zeros from a null engine rather than its own
    // uninitialised variables. The other statistics getters follow the same pattern.
    key = delta = 0;
    return channels ? channels->GetSendCodecStatistics(ch, key, delta) : 0;
  }
  int GetReceiveCodecStatistics(int ch, unsigned& key, unsigned& delta) override {
    key = delta = 0;
    return channels ? channels->GetReceiveCodecStatistics(ch, key, delta) : 0;
  }

  // The unnamed bool is there for the interface only; the channel engine gets just the payload
  // type and the encoder. The receive side likewise drops its last two arguments.
  int RegisterExternalSendCodec(int ch, unsigned char pt, VideoEncoder* e, bool) override {
    return channels ? channels->RegisterExternalSendCodec(ch, pt, e) : 0;
  }
  int DeRegisterExternalSendCodec(int ch, unsigned char pt) override {
    return channels ? channels->DeRegisterExternalSendCodec(ch, pt) : 0;
  }
  int RegisterExternalReceiveCodec(int ch, unsigned pt, VideoDecoder* d, bool, int) override {
    return channels ? channels->RegisterExternalReceiveCodec(ch, pt, d) : 0;
  }
  int DeRegisterExternalReceiveCodec(int ch, unsigned char pt) override {
    return channels ? channels->DeRegisterExternalReceiveCodec(ch, pt) : 0;
  }

  int RegisterSendTransport(int ch, Transport& t) override {
    return channels ? channels->RegisterSendTransport(ch, &t) : 0;
  }
  int DeregisterSendTransport(int ch) override {
    return channels ? channels->RegisterSendTransport(ch, nullptr) : 0;
  }
  // The caller's PacketTime is not passed on, so the channel engine cannot learn the arrival time
  // from it.
  int ReceivedRTPPacket(int ch, const void* data, int length, const PacketTime&) override {
    return channels ? channels->ReceivedRTPPacket(ch, data, length) : 0;
  }
  int ReceivedRTCPPacket(int ch, const void* data, int length) override {
    return channels ? channels->ReceivedRTCPPacket(ch, data, length) : 0;
  }

  int SetLocalSSRC(int ch, unsigned ssrc) override { return channels ? channels->SetLocalSSRC(ch, ssrc) : 0; }
  int GetLocalSSRC(int ch, unsigned& ssrc) override {
    ssrc = 0;
    return channels ? channels->GetLocalSSRC(ch, ssrc) : 0;
  }
  // Only the on/off flag is forwarded; the two unnamed byte arguments have no effect.
  int SetFECStatus(int ch, bool enable, unsigned char, unsigned char) override {
    return channels ? channels->SetFECStatus(ch, enable) : 0;
  }
  int SetKeyFrameRequestMethod(int ch, ViEKeyFrameRequestMethod m) override {
    return channels ? channels->SetKeyFrameRequestMethod(ch, m) : 0;
  }
  int SetRembStatus(int ch, bool sender, bool receiver) override {
    return channels ? channels->SetRembStatus(ch, sender, receiver) : 0;
  }
  int GetReceivedRTCPStatistics(int ch, unsigned short& fraction, unsigned& cumulative, unsigned& ext_max,
                                unsigned& jitter, int& rtt) override {
    fraction = 0;
    cumulative = ext_max = jitter = 0;
    rtt = 0;
    return channels ? channels->GetReceivedRTCPStatistics(ch, fraction, cumulative, ext_max, jitter, rtt) : 0;
  }
  int GetRTPStatistics(int ch, unsigned& bs, unsigned& ps, unsigned& br, unsigned& pr) override {
    bs = ps = br = pr = 0;
    return channels ? channels->GetRTPStatistics(ch, bs, ps, br, pr) : 0;
  }

  // Zero devices is a valid answer, but the device calls that follow return -1 without a capture
  // engine, since no id or capture number can name a camera. This differs from the channel and
  // render calls, which report success.
  int NumberOfCaptureDevices() override { return core ? core->NumberOfCaptureDevices() : 0; }
  int GetCaptureDevice(unsigned n, char* name, unsigned name_len, char* id,
                       unsigned id_len) override {
    return core ? core->GetCaptureDevice(n, name, name_len, id, id_len) : -1;
  }
  int AllocateCaptureDevice(const char* id, unsigned len, int& capture_id) override {
    return core ? core->AllocateCaptureDevice(id, len, capture_id) : -1;
  }
  int ReleaseCaptureDevice(int capture_id) override {
    return core ? core->ReleaseCaptureDevice(capture_id) : -1;
  }
  int ConnectCaptureDevice(int capture_id, int channel) override {
    return core ? core->ConnectCaptureDevice(capture_id, channel) : -1;
  }
  int DisconnectCaptureDevice(int channel) override {
    return core ? core->DisconnectCaptureDevice(channel) : -1;
  }
  int StartCapture(int capture_id, const CaptureCapability& cap) override {
    return core ? core->StartCapture(capture_id, cap) : -1;
  }
  int StopCapture(int capture_id) override { return core ? core->StopCapture(capture_id) : -1; }
  int NumberOfCapabilities(const char* id, unsigned len) override {
    return core ? core->NumberOfCapabilities(id, len) : -1;
  }
  int GetCaptureCapability(const char* id, unsigned len, unsigned n,
                           CaptureCapability& cap) override {
    return core ? core->GetCaptureCapability(id, len, n, cap) : -1;
  }
  int RegisterObserver(int capture_id, ViECaptureObserver& o) override {
    return core ? core->RegisterObserver(capture_id, o) : -1;
  }
  int DeregisterObserver(int capture_id) override {
    return core ? core->DeregisterObserver(capture_id) : -1;
  }
  int GetCapturedFormat(int capture_id, CaptureCapability& cap) override {
    return core ? core->GetCapturedFormat(capture_id, cap) : -1;
  }

  // Without a capture engine there is nothing to render: every render call succeeds.
  int AddRenderer(int id, void* window, unsigned z, float l, float t, float r,
                  float b) override {
    return core ? core->AddRenderer(id, window, z, l, t, r, b) : 0;
  }
  int AddRenderer(int id, RawVideoType format, ExternalRenderer* renderer) override {
    return core ? core->AddRenderer(id, format, renderer) : 0;
  }
  int RemoveRenderer(int id) override { return core ? core->RemoveRenderer(id) : 0; }
  int StartRender(int id) override { return core ? core->StartRender(id) : 0; }
  int StopRender(int id) override { return core ? core->StopRender(id) : 0; }
  int ConfigureRender(int id, unsigned z, float l, float t, float r, float b) override {
    return core ? core->ConfigureRender(id, z, l, t, r, b) : 0;
  }

  // Without a capture engine filters are accepted and dropped: the call returns 0, but this class
  // keeps no reference to the filter and will not call it.
  int RegisterCaptureEffectFilter(int capture_id, ViEEffectFilter& f) override {
    return core ? core->RegisterCaptureEffectFilter(capture_id, f) : 0;
  }
  int DeregisterCaptureEffectFilter(int capture_id) override {
    return core ? core->DeregisterCaptureEffectFilter(capture_id) : 0;
  }
  int RegisterRenderEffectFilter(int channel, ViEEffectFilter& f) override {
    return core ? core->RegisterRenderEffectFilter(channel, f) : 0;
  }
  int DeregisterRenderEffectFilter(int channel) override {
    return core ? core->DeregisterRenderEffectFilter(channel) : 0;
  }

  int NumberOfCodecs() override {
    // The codec list belongs to the ChannelEngine class, not to an instance; the member is tested
    // only to choose between the two lists.
    if (channels) return vie::ChannelEngine::NumberOfCodecs();
    return static_cast<int>(sizeof(kCodecs) / sizeof(kCodecs[0]));
  }
  int GetCodec(int index, VideoCodec& codec) override {
    if (channels) return vie::ChannelEngine::GetCodec(index, codec);
    // Cleared before the range check, so an index outside 0 to 3 returns -1 and leaves a zeroed
    // codec instead of stale data.
    memset(&codec, 0, sizeof(codec));
    if (index < 0 || index >= NumberOfCodecs()) return -1;
    codec.codecType = kCodecs[index].type;
    // Copies at most one byte less than the field holds. The last byte is still zero from the
    // memset, so plName is terminated even if a name were too long.
    strncpy(codec.plName, kCodecs[index].name, sizeof(codec.plName) - 1);
    codec.plType = static_cast<unsigned char>(kCodecs[index].pt);
    // Every entry gets the same picture size and rates, including red and ulpfec, which are not
    // picture codecs. Keep minBitrate <= startBitrate <= maxBitrate if these change.
    codec.width = 352;
    codec.height = 288;
    codec.startBitrate = 300;
    codec.maxBitrate = 1000;
    codec.minBitrate = 30;
    codec.maxFramerate = 30;
    return 0;
  }
};

// Counts a reference and returns the object for the GetInterface functions to upcast. The cast is
// unchecked, so the engine must come from Create or CreateReal. A null engine gives null and
// counts nothing.
NullVideo* Null(VideoEngine* engine) {
  NullVideo* n = static_cast<NullVideo*>(engine);
  if (n) n->Take();
  return n;
}

}  // namespace

VideoEngine* VideoEngine::Create() { return new NullVideo(); }

VideoEngine* VideoEngine::CreateReal() {
  NullVideo* v = new NullVideo();
  v->core.reset(new vie::CaptureEngine());
  // The capture engine must already be in place, because the channel engine is given its raw
  // pointer here.
  v->channels.reset(new vie::ChannelEngine(v->core.get()));
  return v;
}

// Takes the pointer by reference and nulls it, so a second call with the same variable returns
// false instead of deleting twice. Outstanding references do not delay the delete; every interface
// pointer points into this object and is dead afterwards.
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

void video_set_window_sink(WindowFrameSink* sink) { g_window_sink = sink; }
WindowFrameSink* video_window_sink() { return g_window_sink; }
void video_enable_test_camera(bool on) { g_test_camera = on; }
bool video_test_camera_enabled() { return g_test_camera; }

// Passes a channel's picture to the capture engine, which holds the renderers. No engine gives -1,
// while a null engine drops the frame and reports 0.
int video_render_frame(VideoEngine* engine, int channel, const uint8_t* i420, int width,
                       int height, uint32_t timestamp) {
  NullVideo* n = static_cast<NullVideo*>(engine);
  if (!n) return -1;
  return n->core ? n->core->RenderChannelFrame(channel, i420, width, height, timestamp) : 0;
}

// Zero can mean no frames, no capture engine or no engine at all; the caller cannot tell these
// apart.
int video_channel_capture_frames(VideoEngine* engine, int channel) {
  NullVideo* n = static_cast<NullVideo*>(engine);
  return n && n->core ? n->core->ChannelCaptureFrames(channel) : 0;
}

int video_send_frame(VideoEngine* engine, int channel, const uint8_t* i420, int width, int height,
                     uint32_t timestamp) {
  NullVideo* n = static_cast<NullVideo*>(engine);
  if (!n || !i420) return -1;
  // A null engine succeeds here, before the picture size is looked at, so a bad width or height is
  // refused only when there are channels.
  if (!n->channels) return 0;
  vie::I420Buffer frame;
  // Resize must come before the copy, as the buffer's size sets how many bytes are read from i420.
  // The caller's picture has to hold at least that many for the given width and height.
  if (!frame.Resize(width, height)) return -1;
  memcpy(frame.data.data(), i420, frame.data.size());
  // The frame is a local copy: the caller may reuse i420 once this function returns, and the
  // buffer itself is gone by then too.
  n->channels->ChannelFrame(channel, frame, timestamp);
  return 0;
}

void video_run_periodic(VideoEngine* engine) {
  NullVideo* n = static_cast<NullVideo*>(engine);
  if (n && n->channels) n->channels->RunPeriodic();
}

uint32_t null_video_trace_filter() { return g_trace_filter; }
TraceCallback* null_video_trace_callback() { return g_trace_callback; }
VoiceEngine* null_video_voice_engine(VideoEngine* engine) {
  // Plain read of the stored pointer; unlike GetInterface it adds no reference.
  return engine ? static_cast<NullVideo*>(engine)->voice.load() : nullptr;
}

// Each of these returns the same object seen through a different base, with one reference added,
// to be paired with a Release. A null engine stays null through the upcast.
ViEBase* ViEBase::GetInterface(VideoEngine* e) { return Null(e); }
ViECapture* ViECapture::GetInterface(VideoEngine* e) { return Null(e); }
ViECodec* ViECodec::GetInterface(VideoEngine* e) { return Null(e); }
ViEExternalCodec* ViEExternalCodec::GetInterface(VideoEngine* e) { return Null(e); }
ViEImageProcess* ViEImageProcess::GetInterface(VideoEngine* e) { return Null(e); }
ViENetwork* ViENetwork::GetInterface(VideoEngine* e) { return Null(e); }
ViERender* ViERender::GetInterface(VideoEngine* e) { return Null(e); }
ViERTP_RTCP* ViERTP_RTCP::GetInterface(VideoEngine* e) { return Null(e); }

}  // namespace webrtc
