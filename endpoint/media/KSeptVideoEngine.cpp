#include "KSeptVideoEngine.h"

#include <atomic>

#include "core/KSeptBase.h"
#include "core/KsLogger.h"
#include "ksept_codecs.h"

namespace {
std::atomic<bool> g_real{false};
}  // namespace

void ksept_video_use_real_engine(bool real) { g_real = real; }

KSeptVideoEngine::KSeptVideoEngine() : m_engine(nullptr) {}

KSeptVideoEngine::~KSeptVideoEngine() { Delete(); }

int KSeptVideoEngine::Create() {
  if (!m_engine) m_engine = g_real ? webrtc::VideoEngine::CreateReal() : webrtc::VideoEngine::Create();
  if (!m_engine) return -1;
  ksept_engine_register(nullptr, m_engine);
  return 0;
}

void KSeptVideoEngine::Delete() {
  ksept_engine_unregister(nullptr, m_engine);
  webrtc::VideoEngine::Delete(m_engine);
}

void KSeptVideoEngine::UpdateSendCodec(int channel, KSeptVideoLeg* leg) {
  KSeptBase* base = KSeptBase::Instance();
  const webrtc::CaptureCapability* cap = base ? base->ActiveCapability() : nullptr;
  if (!m_engine || !cap || !leg || channel < 0) return;
  webrtc::ViECodec* codec = webrtc::ViECodec::GetInterface(m_engine);
  if (!codec) return;
  webrtc::VideoCodec send;
  if (codec->GetSendCodec(channel, send) == 0) {
    send.width = static_cast<uint16_t>(cap->width);
    send.height = static_cast<uint16_t>(cap->height);
    if (cap->maxFPS > 0 && cap->maxFPS < 256) send.maxFramerate = static_cast<unsigned char>(cap->maxFPS);
    ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):video-codec-out=%s(%dx%d,%dfps)\n", leg->leg_id, send.plName, send.width,
           send.height, send.maxFramerate);
    if (codec->SetSendCodec(channel, send) != 0)
      ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "SetSendCodec", codec->LastError());
  }
  codec->Release();
}
