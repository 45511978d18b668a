/*
 * Carries a media leg's video through the engine, from channel creation to deletion, using the
 * codec records held by the leg's codec objects. Create must come first, since it fetches the
 * interface pointers the other methods test or use. StartChannel is the main path: it makes a
 * channel, registers the receive codecs, sizes the send record to the camera and hands it over,
 * then sets up FEC, attaches the camera and starts the flow. StopChannel undoes this in an order
 * that leaves nothing feeding a deleted channel. A missing send record ends a start, while most
 * engine refusals are logged and the start goes on.
 */
#include "KSeptVideoEngine.h"

#include <string.h>

#include <atomic>

#include "core/KSeptBase.h"
#include "core/KSeptVideo.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "KSeptCodec.h"
#include "KSeptH264codec.h"
#include "KSeptRTPconn.h"
#include "ksept_codecs.h"
#include "sm_codec.h"

namespace {

// Read when Create makes an engine, so changing it leaves an existing engine as it is.
std::atomic<bool> g_real{true};

constexpr int kOptionVideoMaxBitrate = 13;  // video_max_bitrate, kbps
constexpr int kSocketBuffer = 65536;

// Takes the pointer by reference and clears it, so a second release of the same member finds null
// and does nothing. The clearing also matters to Create, which fetches the interfaces again when
// m_base is null.
template <class T>
void release(T*& interface) {
  if (interface) interface->Release();
  interface = nullptr;
}

// Gives null for a null pointer and for a codec object of another class; the callers pass that
// null on to functions that test for it.
KSeptCodec* as_codec(SMcodecBase* codec) { return dynamic_cast<KSeptCodec*>(codec); }

}  // namespace

void ksept_video_use_real_engine(bool real) { g_real = real; }

// ---- send codec caps ---------------------------------------------------------------------

int set_video_codec_caps(KSeptCodec* codec, CKSString* text, const webrtc::CaptureCapability* capture,
                         int max_kbps) {
  // The record belongs to the codec object and is changed in place. SetSendCodec later reads the
  // same object's send record, so what is written here is what the engine gets. Returning before
  // the first write leaves both the object and text untouched.
  webrtc::VideoCodec* record = codec ? codec->MutableVideoSend() : nullptr;
  if (!record) return -1;
  // Without a camera the record keeps its own width and height, and 30 puts it in the top band
  // below.
  int fps = 30;
  if (capture) {
    record->width = static_cast<uint16_t>(capture->width);
    record->height = static_cast<uint16_t>(capture->height);
    fps = capture->maxFPS;
    ks_log(KS_LOG_DEBUG, "set_video_codec_caps(%dx%d,%dfps)\n", capture->width, capture->height, capture->maxFPS);
  } else {
    ks_log(KS_LOG_DEBUG, "set_video_codec_caps(NULL)\n");
  }
  int rate_cap, factor, cap_kbps;
  // The band sets three things: the frame-rate cap, the weight per pixel and the highest rate a
  // configured limit may allow. A 25 fps camera misses the first test and lands in the second
  // band, so it is capped at 15 fps with factor 4 and 3072 kbps.
  if (fps >= 26)
    rate_cap = 30, factor = 6, cap_kbps = 6144;
  else if (fps >= 13)
    rate_cap = 15, factor = 4, cap_kbps = 3072;
  else if (fps >= 9)
    rate_cap = 10, factor = 3, cap_kbps = 2048;
  else
    rate_cap = 5, factor = 2, cap_kbps = 1024;
  record->maxFramerate = static_cast<unsigned char>(rate_cap);
  // A configured 8000 kbps at 30 fps becomes 6144 here, while -1 stays -1 and is passed over by
  // the limit > 0 test below.
  int limit = max_kbps > cap_kbps ? cap_kbps : max_kbps;
  // Widened to 64 bits before multiplying, because the product is multiplied again by factor and
  // 100 below: 1920x1080 with factor 6 gives 1244160000, and larger frames would pass the range of
  // an int.
  const int64_t pixels = static_cast<int64_t>(record->width) * record->height;
  // Rate grows with the picture area, and the added constant, close to half the divisor, rounds to
  // about the nearest kbps. For 640x480 at 30 fps: 6 * 307200 * 100 = 184320000, plus 119977,
  // divided by 240000, gives 768 kbps. 1280x720 gives 2304.
  int bitrate = static_cast<int>((factor * pixels * 100 + 119977) / 240000);
  if (limit > 0 && limit < bitrate) bitrate = limit;
  // The record's minimum wins over a lower configured limit, so the maximum written below cannot
  // fall under minBitrate.
  if (bitrate < static_cast<int>(record->minBitrate)) {
    bitrate = static_cast<int>(record->minBitrate);
    if (limit < bitrate) limit = bitrate;
  }
  const webrtc::VideoCodec* engine = ksept_engine_video_codec(codec->CodecId());
  if (engine && engine->maxBitrate != 0 && static_cast<int>(engine->maxBitrate) < limit)
    limit = static_cast<int>(engine->maxBitrate);
  // Start and maximum get the same value, so the encoder begins at its ceiling and does not have
  // to climb to it.
  record->startBitrate = static_cast<unsigned>(bitrate);
  record->maxBitrate = static_cast<unsigned>(bitrate);
  if (text) *text += CKSString::Sprintf(",%ukbps", static_cast<unsigned>(bitrate));
  // Three seconds between key frames at the camera's rate (the H.264 encoder reads it).
  record->codecSpecific.keyFrameInterval = 3 * fps;
  ks_log(KS_LOG_DEBUG, "  factor=%d,bitrate=%d(max=%d)\n", factor, bitrate, limit);
  ks_log(KS_LOG_DEBUG, "  codec=%s(pt=%d)%dx%d,%dfps,%d-%dkbps,qpMax=%d\n", record->plName, record->plType,
         record->width, record->height, record->maxFramerate, record->minBitrate, record->maxBitrate, record->qpMax);
  return 0;
}

// ---- observer -----------------------------------------------------------------------------

KSeptViCodecObserver* KSeptViCodecObserver::Instance() {
  // One object serves the channels of all legs and keeps no state of its own; the channel argument
  // tells the calls apart. Being static, it outlives the channels it is registered on.
  static KSeptViCodecObserver observer;
  return &observer;
}

void KSeptViCodecObserver::OutgoingRate(int channel, unsigned int frame_rate, unsigned int bit_rate) {
  ks_video_stats_out(channel, static_cast<int>(frame_rate), static_cast<int>(bit_rate));
}

void KSeptViCodecObserver::SuspendChange(int, bool) {}

void KSeptViCodecObserver::IncomingCodecChanged(int channel, const webrtc::VideoCodec& c) {
  // plName is a fixed array that may be filled to its last byte with no terminator. The copy is
  // one byte longer and closed with a zero, so the %s below stops in time.
  char name[sizeof c.plName + 1];
  memcpy(name, c.plName, sizeof c.plName);
  name[sizeof c.plName] = 0;
  ks_log(KS_LOG_INFO, "vie:incoming[%d],codec(pt=%d): %s (%dx%d,%dkbps(%d-%d),%dfps)\n", channel, c.plType, name,
         c.width, c.height, c.startBitrate, c.minBitrate, c.maxBitrate, c.maxFramerate);
}

void KSeptViCodecObserver::IncomingRate(int channel, unsigned int frame_rate, unsigned int bit_rate) {
  ks_video_stats_in(channel, static_cast<int>(frame_rate), static_cast<int>(bit_rate));
}

void KSeptViCodecObserver::DecoderTiming(int, int, int, int, int, int, int) {}

void KSeptViCodecObserver::RequestNewKeyFrame(int channel) {
  // The engine sends the request itself.
  ks_log(KS_LOG_WARN, "WebRTC:RequestNewKeyFrame(ch:%d)\n", channel);
}

// ---- engine -------------------------------------------------------------------------------

KSeptVideoEngine::KSeptVideoEngine() : m_engine(nullptr) {}

KSeptVideoEngine::~KSeptVideoEngine() { Delete(); }

int KSeptVideoEngine::Create() {
  // Calling Create again keeps the engine there is. The interfaces are fetched only while m_base
  // is null, so a repeat does not take a second reference that ReleaseInterfaces would not give
  // back.
  if (!m_engine) m_engine = g_real ? webrtc::VideoEngine::CreateReal() : webrtc::VideoEngine::Create();
  if (!m_engine) return -1;
  if (!m_base) {
    m_base = webrtc::ViEBase::GetInterface(m_engine);
    m_codec = webrtc::ViECodec::GetInterface(m_engine);
    m_external = webrtc::ViEExternalCodec::GetInterface(m_engine);
    m_network = webrtc::ViENetwork::GetInterface(m_engine);
    m_rtp = webrtc::ViERTP_RTCP::GetInterface(m_engine);
  }
  ksept_engine_register(nullptr, m_engine);
  return 0;
}

void KSeptVideoEngine::ReleaseInterfaces() {
  release(m_base);
  release(m_codec);
  release(m_external);
  release(m_network);
  release(m_rtp);
}

void KSeptVideoEngine::Delete() {
  // The interfaces come from the engine, so they are given back while it still exists.
  ReleaseInterfaces();
  ksept_engine_unregister(nullptr, m_engine);
  webrtc::VideoEngine::Delete(m_engine);
}

int KSeptVideoEngine::LastError() const { return m_base ? m_base->LastError() : -1; }

int KSeptVideoEngine::CreateChannel(KSeptRTPconn* leg) {
  if (!m_base || !leg) return -1;
  // Starting from -1 lets the test below also catch a call that reports success without giving an
  // id.
  int channel = -1;
  if (m_base->CreateChannel(channel) != 0 || channel < 0) {
    ks_log(KS_LOG_ERROR, "ViEBase:%s error %d\n", "CreateChannel", LastError());
    return -1;
  }
  ks_log(KS_LOG_INFO, "ViE:create-channel(ch:%d)\n", channel);
  // A failed registration is logged and the id is still returned: the channel exists and the
  // caller has to be able to delete it.
  if (!m_network || m_network->RegisterSendTransport(channel, *leg) != 0)
    ks_log(KS_LOG_ERROR, "ViENetwork:%s error %d\n", "RegisterSendTransport", LastError());
  return channel;
}

void KSeptVideoEngine::SetRecvCodec(int channel, KSeptCodec* codec, KSeptRTPconn* leg) {
  const webrtc::VideoCodec* record = codec ? codec->VideoRecv() : nullptr;
  // A codec object without a receive record is skipped silently, which lets StartChannel pass in
  // whatever the leg has.
  if (!record || !leg) return;
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):video-codec-in=%s(pt=%d)\n", leg->LegId(),
         sm_codec_display_name(codec->CodecId()), record->plType);
  // An external decoder is in place before the channel learns its payload type.
  if (KSeptH264codec* h264 = dynamic_cast<KSeptH264codec*>(codec))
    if (h264->RegisterRecvCodec(m_external, channel) < 0)
      ks_log(KS_LOG_ERROR, "ViEExternalCodec:%s error %d\n", "RegisterExternalReceiveCodec", LastError());
  if (!m_codec || m_codec->SetReceiveCodec(channel, *record) != 0)
    ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "SetReceiveCodec", LastError());
}

int KSeptVideoEngine::SetSendCodec(int channel, KSeptCodec* codec, KSeptRTPconn* leg, const char* bitrate_text) {
  const webrtc::VideoCodec* record = codec ? codec->VideoSend() : nullptr;
  if (!record || !leg) return -1;
  // As on the receive side, the external encoder is registered before the channel is given the
  // H.264 record that needs it.
  if (KSeptH264codec* h264 = dynamic_cast<KSeptH264codec*>(codec))
    if (h264->RegisterSendCodec(m_external, channel) < 0)
      ks_log(KS_LOG_ERROR, "ViEExternalCodec:%s error %d\n", "RegisterExternalSendCodec", LastError());
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):video-codec-out=%s(pt=%d)%dx%d%s\n", leg->LegId(),
         sm_codec_display_name(codec->CodecId()), record->plType, record->width, record->height,
         bitrate_text ? bitrate_text : "");
  if (!m_codec || m_codec->SetSendCodec(channel, *record) != 0) {
    ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "SetSendCodec", LastError());
    return -1;
  }
  return 0;
}

int KSeptVideoEngine::UpdateSendCodec(int channel, KSeptVideoLeg* video_leg) {
  // The cast picks the path: a media leg has codec objects to build a record from, while another
  // kind of leg, or null, goes to FollowCapture, which edits the record the channel already has
  // and reports nothing back.
  KSeptRTPconn* leg = dynamic_cast<KSeptRTPconn*>(video_leg);
  if (!leg) {
    FollowCapture(channel, video_leg);
    return 0;
  }
  KSeptBase* base = KSeptBase::Instance();
  const webrtc::CaptureCapability* capture = base ? base->CaptureFormat() : nullptr;
  KsEpConfig* options = base ? base->Options() : nullptr;
  // Without options the limit is -1, which set_video_codec_caps takes as none.
  const int max_kbps = options ? options->GetNetworkOption(kOptionVideoMaxBitrate) : -1;
  KSeptCodec* codec = as_codec(leg->MainCodec());
  CKSString text;
  // The record has to be sized before SetSendCodec hands it to the engine. text comes back as, for
  // example, ",768kbps" and is used in the log line there.
  if (set_video_codec_caps(codec, &text, capture, max_kbps) != 0) return -1;
  // An engine that refuses the record is logged; the channel still receives.
  SetSendCodec(channel, codec, leg, text.GetString());
  return 0;
}

void KSeptVideoEngine::FollowCapture(int channel, KSeptVideoLeg* leg) {
  KSeptBase* base = KSeptBase::Instance();
  const webrtc::CaptureCapability* cap = base ? base->CaptureFormat() : nullptr;
  if (!m_codec || !cap || !leg || channel < 0) return;
  webrtc::VideoCodec send;
  // Starting from the channel's current record keeps its codec, payload type and bit rates; the
  // lines below replace just the size and frame rate.
  if (m_codec->GetSendCodec(channel, send) != 0) return;
  send.width = static_cast<uint16_t>(cap->width);
  send.height = static_cast<uint16_t>(cap->height);
  // maxFramerate is one byte, so a rate outside 1 to 255 is ignored and the old value stays, where
  // a cast would turn 256 into 0.
  if (cap->maxFPS > 0 && cap->maxFPS < 256) send.maxFramerate = static_cast<unsigned char>(cap->maxFPS);
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):video-codec-out=%s(%dx%d,%dfps)\n", leg->leg_id, send.plName, send.width,
         send.height, send.maxFramerate);
  if (m_codec->SetSendCodec(channel, send) != 0)
    ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "SetSendCodec", LastError());
}

int KSeptVideoEngine::StartChannel(int* channel_out, KSeptRTPconn* leg) {
  if (!channel_out || !leg) return -1;
  const int channel = CreateChannel(leg);
  if (channel < 0) return -1;
  *channel_out = channel;
  // The id goes to the caller and the leg before the codecs are set up; the failure path below has
  // to reset both.
  leg->video_channel = channel;

  KSeptCodec* main = as_codec(leg->m_codec.get());
  KSeptCodec* fec = as_codec(leg->m_fec.get());
  KSeptCodec* red = as_codec(leg->m_suppl.get());
  // The supplementary codec slot can hold something other than RED, and that must neither be
  // registered as RED nor switch FEC on below.
  if (red && red->CodecId() != SM_CODEC_RED_VIDEO) red = nullptr;
  SetRecvCodec(channel, main, leg);
  if (fec) SetRecvCodec(channel, fec, leg);
  if (red) SetRecvCodec(channel, red, leg);

  // Fails when the main codec has no send record. Nothing is attached or started yet, so deleting
  // the channel and resetting both ids is the whole way back.
  if (UpdateSendCodec(channel, leg) != 0) {
    ks_log(KS_LOG_ERROR, "KSeptRTPconn(%ld):bad-video-codec-out(%s)\n", leg->LegId(),
           main ? sm_codec_display_name(main->CodecId()) : "NULL");
    if (m_base->DeleteChannel(channel) != 0)
      ks_log(KS_LOG_ERROR, "ViEBase:%s error %d\n", "DeleteChannel", LastError());
    *channel_out = -1;
    leg->video_channel = -1;
    return -1;
  }

  // FEC packets travel wrapped in RED here, so the engine needs both payload types and one codec
  // without the other leaves FEC off.
  if (red && fec) {
    // The flag tells the leg that a lost FEC codec needs a new channel: only an engine
    // that took FEC on has it.
    if (m_rtp && m_rtp->SetFECStatus(channel, true, static_cast<unsigned char>(red->SendPayloadType()),
                                     static_cast<unsigned char>(fec->SendPayloadType())) == 0)
      leg->m_fec_on = 1;
    else
      ks_log(KS_LOG_ERROR, "ViERTP_RTCP:%s error %d\n", "SetFECStatus", LastError());
  } else if (leg->m_fec_on) {
    // The flag can be left from an earlier channel of this leg that had FEC, so it is cleared
    // along with the status.
    leg->m_fec_on = 0;
    if (!m_rtp || m_rtp->SetFECStatus(channel, false, 0, 0) != 0)
      ks_log(KS_LOG_ERROR, "ViERTP_RTCP:%s error %d\n", "SetFECStatus", LastError());
  }

  // The camera is attached after the send codec is set, so its frames meet an encoder already
  // sized for them.
  if (KSeptBase* base = KSeptBase::Instance()) base->AttachCapture(leg, channel);
  rtp_set_socket_buffers(leg, kSocketBuffer, kSocketBuffer);

  if (m_base->StartReceive(channel) != 0) ks_log(KS_LOG_ERROR, "ViEBase:%s error %d\n", "StartReceive", LastError());
  if (m_base->StartSend(channel) != 0) ks_log(KS_LOG_ERROR, "ViEBase:%s error %d\n", "StartSend", LastError());
  KSeptViCodecObserver* observer = KSeptViCodecObserver::Instance();
  if (m_codec) {
    if (m_codec->RegisterEncoderObserver(channel, *observer) != 0)
      ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "RegisterEncoderObserver", LastError());
    if (m_codec->RegisterDecoderObserver(channel, *observer) != 0)
      ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "RegisterDecoderObserver", LastError());
  }
  if (m_rtp) {
    if (m_rtp->SetKeyFrameRequestMethod(channel, webrtc::kViEKeyFrameRequestPliRtcp) != 0)
      ks_log(KS_LOG_ERROR, "ViERTP_RTCP:%s error %d\n", "SetKeyFrameRequestMethod", LastError());
    // Bandwidth reports are switched on, in both directions, only when the main codec is VP8.
    if (main && main->CodecId() == SM_CODEC_VP8 && m_rtp->SetRembStatus(channel, true, true) != 0)
      ks_log(KS_LOG_ERROR, "ViERTP_RTCP:%s error %d\n", "SetRembStatus", LastError());
  }
  // Asked for once sending has started, because a receiver can begin decoding only at a key frame.
  if (!m_codec || m_codec->SendKeyFrame(channel) != 0)
    ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "SendKeyFrame", LastError());
  return 0;
}

void KSeptVideoEngine::StopChannel(int* channel_io, KSeptVideoLeg* leg) {
  // A negative id means there is no channel. As the end of this method writes -1, calling it twice
  // does no harm.
  if (!channel_io || *channel_io < 0) return;
  const int channel = *channel_io;
  if (m_codec) {
    if (m_codec->DeregisterEncoderObserver(channel) != 0)
      ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "DeregisterEncoderObserver", LastError());
    if (m_codec->DeregisterDecoderObserver(channel) != 0)
      ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "DeregisterDecoderObserver", LastError());
  }
  if (m_base) {
    if (m_base->StopSend(channel) != 0) ks_log(KS_LOG_ERROR, "ViEBase:%s error %d\n", "StopSend", LastError());
    if (m_base->StopReceive(channel) != 0) ks_log(KS_LOG_ERROR, "ViEBase:%s error %d\n", "StopReceive", LastError());
  }
  if (KSeptBase* base = KSeptBase::Instance()) base->DetachCapture(leg, channel);
  // The H.264 object's encoder and decoder close before the channel goes.
  if (KSeptRTPconn* media = dynamic_cast<KSeptRTPconn*>(leg))
    if (KSeptH264codec* h264 = dynamic_cast<KSeptH264codec*>(media->MainCodec())) {
      // Only a media leg with an H.264 main codec registered external coders, so other legs skip
      // this.
      h264->DeregisterRecvCodec(m_external, channel);
      h264->DeregisterSendCodec(m_external, channel);
    }
  // Once deleted, the engine calls neither the leg's transport nor its codecs again.
  if (m_base && m_base->DeleteChannel(channel) != 0)
    ks_log(KS_LOG_ERROR, "ViEBase:%s error %d\n", "DeleteChannel", LastError());
  ks_log(KS_LOG_INFO, "ViE:video-stopped(ch:%d)\n", channel);
  *channel_io = -1;
  if (leg) leg->video_channel = -1;
}
