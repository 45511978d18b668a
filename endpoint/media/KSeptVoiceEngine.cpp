#include "KSeptVoiceEngine.h"

#include <stdlib.h>

#include "core/KsLogger.h"
#include "ksept_codecs.h"
#include "platform/voice/voe_ring_player.h"

KSeptVoiceEngine::KSeptVoiceEngine()
    : m_engine(nullptr),
      m_base(nullptr),
      m_codec(nullptr),
      m_dtmf(nullptr),
      m_volume(nullptr),
      m_persistent_channel(-1),
      m_media_mask(0),
      m_ring(new webrtc::voe::RingPlayer()) {}

KSeptVoiceEngine::~KSeptVoiceEngine() {
  Terminate();
  delete m_ring;
}

int KSeptVoiceEngine::Init() {
  if (m_engine) return 0;
  m_engine = webrtc::VoiceEngine::Create();
  if (!m_engine) {
    ks_log(KS_LOG_ERROR, "VoiceEngine:Create failed\n");
    return -1;
  }
  m_base = webrtc::VoEBase::GetInterface(m_engine);
  m_codec = webrtc::VoECodec::GetInterface(m_engine);
  m_dtmf = webrtc::VoEDtmf::GetInterface(m_engine);
  m_volume = webrtc::VoEVolumeControl::GetInterface(m_engine);
  const char* layer = getenv("KCTI_AUDIO_LAYER");
  const int audio_layer = layer ? atoi(layer) : 0;
  if (m_base && m_base->Init(audio_layer) != 0)
    ks_log(KS_LOG_ERROR, "VoEBase:%s error %d\n", "Init", m_base->LastError());
  ksept_engine_register(m_engine, nullptr);
  return 0;
}

void KSeptVoiceEngine::Terminate() {
  if (!m_engine) return;
  m_ring->Stop();
  if (m_persistent_channel >= 0 && m_base) m_base->DeleteChannel(m_persistent_channel);
  m_persistent_channel = -1;
  if (m_base) m_base->Terminate();
  webrtc::VoEInterface* parts[] = {m_base, m_codec, m_dtmf, m_volume};
  for (webrtc::VoEInterface* p : parts) {
    if (p && p->Release() < 0) ks_log(KS_LOG_ERROR, "VoiceEngine:%s error %d\n", "Release", p->LastError());
  }
  m_base = nullptr;
  m_codec = nullptr;
  m_dtmf = nullptr;
  m_volume = nullptr;
  ksept_engine_unregister(m_engine, nullptr);
  webrtc::VoiceEngine::Delete(m_engine);
}

int KSeptVoiceEngine::GetMicrophoneMute() {
  bool muted = false;
  if (!m_volume || m_volume->GetInputMute(-1, muted) != 0) return 0;
  return muted ? 1 : 0;
}

int KSeptVoiceEngine::SetMicrophoneMute(int mute) {
  return m_volume && m_volume->SetInputMute(-1, mute != 0) == 0 ? 0 : -1;
}

int KSeptVoiceEngine::GetSpeakerMute() {
  bool muted = false;
  if (!m_volume || m_volume->GetSystemOutputMute(muted) != 0) return 0;
  return muted ? 1 : 0;
}

int KSeptVoiceEngine::SetSpeakerMute(int mute) {
  return m_volume && m_volume->SetSystemOutputMute(mute != 0) == 0 ? 0 : -1;
}

int KSeptVoiceEngine::GetMicVolume() {
  unsigned v = 0;
  return m_volume && m_volume->GetMicVolume(v) == 0 ? static_cast<int>(v) : -1;
}

int KSeptVoiceEngine::SetMicVolume(int volume) {
  if (volume < 0) return -1;
  return m_volume && m_volume->SetMicVolume(static_cast<unsigned>(volume)) == 0 ? 0 : -1;
}

int KSeptVoiceEngine::GetSpeakerVolume() {
  unsigned v = 0;
  return m_volume && m_volume->GetSpeakerVolume(v) == 0 ? static_cast<int>(v) : -1;
}

int KSeptVoiceEngine::SetSpeakerVolume(int volume) {
  if (volume < 0) return -1;
  return m_volume && m_volume->SetSpeakerVolume(static_cast<unsigned>(volume)) == 0 ? 0 : -1;
}

int KSeptVoiceEngine::SetExternalMediaMask(int mask) {
  if (!m_engine) return -1;
  m_media_mask = mask;
  return 0;
}

bool KSeptVoiceEngine::PlayRingtone(const char* file, double scaling) {
  if (!m_engine || !file || !*file) return false;
  webrtc::NullEngineDevices devices;
  webrtc::null_engine_devices(m_engine, &devices);
  if (m_ring->Start(file, devices.playout_name.c_str(), scaling) != 0) {
    ks_log(KS_LOG_ERROR, "KSeptVoiceEngine:ringtone(%s,out:%s) failed: %s\n", file,
           devices.playout_name.empty() ? "default" : devices.playout_name.c_str(), m_ring->LastError().c_str());
    return false;
  }
  return true;
}

void KSeptVoiceEngine::StopRingtone() { m_ring->Stop(); }

int KSeptVoiceEngine::StartAudioAsync(int channel) { return m_base && channel >= 0 ? 0 : -1; }

int KSeptVoiceEngine::StopAudio(int channel, int) { return m_base && channel >= 0 ? 0 : -1; }

int KSeptVoiceEngine::SendTelephoneEvent(int channel, int event_code) {
  return m_dtmf ? m_dtmf->SendTelephoneEvent(channel, event_code, true, 160, 10) : -1;
}

int KSeptVoiceEngine::LastError() { return m_base ? m_base->LastError() : -1; }

int ksept_perchan_open(KSeptVoiceEngine*) { return 0; }
