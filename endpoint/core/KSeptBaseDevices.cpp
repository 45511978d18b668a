// The engine's devices: which microphone, speaker, ringer and camera the calls use, the
// voice engine's recording and playout devices behind them, the ringer volume, the retry
// of failed audio and the follow-ups of a device scan.
#include <math.h>

#include <atomic>

#include "KSeptBase.h"
#include "KSeptDevList.h"
#include "KSeptMLC.h"
#include "KsEndpointCore.h"
#include "KsLogger.h"
#include "common2/src/conn/api/conn_connection.h"
#include "platform/voice/webrtc_voice.h"

namespace {

// The wait before failed audio is started again.
constexpr int kAudioRetryMs = 600;

void retry_failed_audio(void* data) {
  KSeptBase* b = static_cast<KSeptBase*>(data);
  if (b == KSeptBase::Instance()) b->OnRetryTimer();
}

// -2 until the first selection: no index is "the one applied" then.
std::atomic<int> g_recording_index{-2};
std::atomic<int> g_playout_index{-2};

}  // namespace

int ks_applied_recording_index() { return g_recording_index; }
int ks_applied_playout_index() { return g_playout_index; }

double ks_ringer_scale(int volume) {
  const double x = volume / 50.0 - 1.0;
  double g = pow(4.0, x) + 0.25 * x + 0.000001;
  if (g < 0) g = 0;
  if (g > 10) g = 10;
  return g;
}

int KSeptBase::SetDevice(int id, const void*) {
  KSeptDevList& list = KSeptDevList::Instance();
  if (id == 1000) {
    id = list.DefaultId(KSEPT_DEV_IN);
    ks_log(KS_LOG_INFO, "KSept:SetDevice( in,default:%d)\n", id);
  } else if (id == 2000) {
    id = list.DefaultId(KSEPT_DEV_OUT);
    ks_log(KS_LOG_INFO, "KSept:SetDevice(out,default:%d)\n", id);
  }
  KSeptDevEntry e;
  if (!list.CopyById(id, &e)) {
    ks_log(KS_LOG_ERROR, "KSept:SetDevice(%d): NOT FOUND\n", id);
    return -1;
  }
  ks_log(KS_LOG_INFO, "KSept:SetDevice(%s,%d) -> %s\n", KSeptDevEntry::KindName(e.kind), e.id, e.name.GetString());
  switch (e.kind) {
    case KSEPT_DEV_IN: {
      if (m_microphone == e.id && e.engine_index == g_recording_index) return 0;
      m_microphone = -1;
      list.SetSelected(KSEPT_DEV_IN, -1);
      ks_log(KS_LOG_DEBUG, "VoE:SetRecordingDevice(%d)\n", e.engine_index);
      if (!m_voe_hw || m_voe_hw->SetRecordingDevice(e.engine_index) != 0) {
        ks_log(KS_LOG_ERROR, "VoEHardware:%s error %d\n", "SetRecordingDevice", m_voe_hw ? m_voe_hw->LastError() : -1);
        return -1;
      }
      g_recording_index = e.engine_index;
      m_microphone = e.id;
      list.SetSelected(KSEPT_DEV_IN, e.id);
      RestartFailedAudio(KS_DEVICE_MICROPHONE);
      return 0;
    }
    case KSEPT_DEV_OUT:
      if (m_ring_switch) {
        // Ringing moved playout to the ringer: the choice waits for the ringing to stop.
        m_speaker_restore = e.id;
        return 0;
      }
      return SetPlayout(e.id, e.engine_index, e.name.GetString());
    case KSEPT_DEV_SET: {
      const int in = SetDevice(e.link_a);
      const int out = SetDevice(e.link_b);
      return in == 0 && out == 0 ? 0 : -1;
    }
    case KSEPT_DEV_CAP:
      // Capture itself comes with the video control; the choice is kept.
      m_camera = e.id;
      list.SetSelected(KSEPT_DEV_CAP, e.id);
      return 0;
    default: return -1;
  }
}

int KSeptBase::SetPlayout(int id, int engine_index, const char*) {
  KSeptDevList& list = KSeptDevList::Instance();
  if (m_speaker == id && engine_index == g_playout_index) return 0;
  m_speaker = -1;
  list.SetSelected(KSEPT_DEV_OUT, -1);
  ks_log(KS_LOG_DEBUG, "VoE:SetPlayoutDevice(%d)\n", engine_index);
  if (!m_voe_hw || m_voe_hw->SetPlayoutDevice(engine_index) != 0) {
    ks_log(KS_LOG_ERROR, "VoEHardware:%s error %d\n", "SetPlayoutDevice", m_voe_hw ? m_voe_hw->LastError() : -1);
    return -1;
  }
  g_playout_index = engine_index;
  m_speaker = id;
  list.SetSelected(KSEPT_DEV_OUT, id);
  RestartFailedAudio(KS_DEVICE_SPEAKER);
  return 0;
}

int KSeptBase::GetDevice(int kind) {
  KSeptDevList& list = KSeptDevList::Instance();
  switch (kind) {
    case KSEPT_DEV_IN:
      if (m_microphone >= 0 && list.CopyById(m_microphone, nullptr)) return m_microphone;
      m_microphone = -1;
      list.SetSelected(KSEPT_DEV_IN, -1);
      return -1;
    case KSEPT_DEV_OUT:
      if (m_ring_switch) {
        if (m_speaker_restore >= 0 && !list.CopyById(m_speaker_restore, nullptr)) m_speaker_restore = -1;
        return m_speaker_restore;
      }
      if (m_speaker >= 0 && list.CopyById(m_speaker, nullptr)) return m_speaker;
      m_speaker = -1;
      list.SetSelected(KSEPT_DEV_OUT, -1);
      return -1;
    case KSEPT_DEV_CAP:
      if (m_camera >= 0 && list.CopyById(m_camera, nullptr)) return m_camera;
      ReleaseDevice();
      return -1;
    default: return -1;
  }
}

void KSeptBase::ReleaseDevice() {
  if (m_camera >= 0) ks_log(KS_LOG_INFO, "KSept:ReleaseDevice(cap),id=%d\n", m_camera);
  m_camera = -1;
  KSeptDevList::Instance().SetSelected(KSEPT_DEV_CAP, -1);
}

int KSeptBase::SetRingDevice(int id) {
  KSeptDevEntry e;
  const char* active = m_ring_switch ? ":active" : "";
  if (id == 2000) id = KSeptDevList::Instance().DefaultId(KSEPT_DEV_OUT);
  if (!KSeptDevList::Instance().CopyById(id, &e) || e.kind != KSEPT_DEV_OUT) {
    ks_log(KS_LOG_INFO, "KSept:SetDevice(ring%s,%d): NOT FOUND\n", active, id);
    return -1;
  }
  ks_log(KS_LOG_INFO, "KSept:SetDevice(ring%s,%d) -> %s\n", active, id, e.name.GetString());
  if (!m_ring_switch) {
    m_ringer = id;
    return 0;
  }
  // Ringing: playout moves to the new ringer at once.
  const int r = SetPlayout(e.id, e.engine_index, e.name.GetString());
  m_ringer = m_speaker;
  return r;
}

int KSeptBase::GetRingDevice() {
  if (m_ringer >= 0 && KSeptDevList::Instance().CopyById(m_ringer, nullptr)) return m_ringer;
  m_ringer = -1;
  if (m_ring_switch) m_speaker = -1;
  return -1;
}

int KSeptBase::RingerVolume(int volume) {
  if (volume < 0 || volume > 100) {
    ks_log(KS_LOG_WARN, "KSept:RingerVolume(%d:invalid)\n", volume);
    return -1;
  }
  m_ringer_volume = volume;
  m_ringer_scale = volume / 50.0;
  ks_log(KS_LOG_INFO, "KSept:RingerVolume(arg=%d,scaling=%.2f)\n", volume, m_ringer_scale);
  return 0;
}

void KSeptBase::RestartFailedAudio(int bits) {
  if (!(static_cast<uint32_t>(bits) & m_failed_audio) || m_microphone < 0 || m_speaker < 0) return;
  ks_log(KS_LOG_INFO, "restart-failed-audio(failed:%d,retrying:%d)\n", static_cast<int>(m_failed_audio), bits);
  m_failed_audio = 0;
  // The media legs' audio starts again with the calls (none exist in this build).
}

void KSeptBase::OnDevicesScanned(int changes, int mode) {
  KSeptDevList& list = KSeptDevList::Instance();
  if (m_microphone >= 0 && !list.CopyById(m_microphone, nullptr)) {
    m_microphone = -1;
    list.SetSelected(KSEPT_DEV_IN, -1);
  }
  if (m_speaker >= 0 && !list.CopyById(m_speaker, nullptr)) {
    m_speaker = -1;
    list.SetSelected(KSEPT_DEV_OUT, -1);
  }
  if (m_camera >= 0 && !list.CopyById(m_camera, nullptr)) {
    // Capture, when it ran, stays marked paused so that another camera can resume it.
    if (m_capture_active) m_capture_paused = 1;
    m_capture_active = 0;
    ReleaseDevice();
  }
  if (mode == 1 || changes == 0) return;
  if (KsEndpointCore* api = KsEndpointCore::Instance()) api->SelectDevicesFromConfig(changes & 7);
  // A device whose engine index moved is selected again on the engine.
  KSeptDevEntry e;
  if (m_microphone >= 0 && list.CopyById(m_microphone, &e) && e.engine_index != g_recording_index) SetDevice(e.id);
  if (m_speaker >= 0 && list.CopyById(m_speaker, &e) && e.engine_index != g_playout_index) SetDevice(e.id);
  ks_mlc_post('E', changes & 7, 0, nullptr);
}

void ks_device_list_changed(int mask) {
  ks_log(KS_LOG_INFO, "ks_device_list_changed(bitmask=%x)\n", mask);
  ks_device_event e{KS_DEVICE_LIST_CHANGED, mask};
  if (KSeptBase* b = KSeptBase::Instance()) b->OnDeviceEvent(&e);
}

void ks_device_init_failed(int mask) {
  ks_log(KS_LOG_INFO, "ks_device_init_failed(bitmask=%x)\n", mask);
  if (KSeptBase* b = KSeptBase::Instance()) b->OnDeviceInitFailed(mask);
}

void ks_device_local_audio_started(int started, int failed, int error) {
  if (KSeptBase* b = KSeptBase::Instance()) b->OnLocalAudioStarted(started, failed, error);
}

// Main loop ('F'): the retry timer is ConnLib's.
void KSeptBase::OnDeviceInitFailed(int mask) {
  ks_device_event e{KS_DEVICE_INIT_FAILED, mask};
  OnDeviceEvent(&e);
  if (!m_leg_added) return;
  if (m_retry_timer) conn_delete_timer(m_retry_timer);
  m_retry_timer = conn_set_timer(kAudioRetryMs, &retry_failed_audio, this);
  m_leg_added = 0;
}

// The voice engine's start threads: the failure goes to the main loop as 'F'.
void KSeptBase::OnLocalAudioStarted(int started, int failed, int error) {
  ks_log(KS_LOG_INFO, "KSeptBase:audio-status(ok:%d,fail:%d,err:%d)\n", started, failed, error);
  m_failed_audio |= static_cast<uint32_t>(failed | error);
  if (started) {
    ks_device_event e{KS_DEVICE_LOCAL_AUDIO_STARTED, started};
    OnDeviceEvent(&e);
    ks_log(KS_LOG_INFO, "ks_device_local_audio_started(bitmask=%x)\n", started);
  }
  if (failed | error) ks_mlc_post('F', failed | error, 0, nullptr);
  // With error bits the running legs' audio stops (the media legs come with the calls).
}

void KSeptBase::OnRetryTimer() {
  m_retry_timer = 0;
  RestartFailedAudio(static_cast<int>(m_failed_audio));
}

void KSeptBase::CancelRetryTimer() {
  if (m_retry_timer) conn_delete_timer(m_retry_timer);
  m_retry_timer = 0;
}
