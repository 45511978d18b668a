// The engine's devices: which microphone, speaker, ringer and camera the calls use, the
// voice engine's recording and playout devices behind them, the ringer volume, the retry
// of failed audio and the follow-ups of a device scan.
#include <math.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "KSeptBase.h"
#include "KSeptDevList.h"
#include "KSeptMLC.h"
#include "KsEndpointCore.h"
#include "KsEpConfig.h"
#include "KsLogger.h"
#include "common2/src/conn/api/conn_connection.h"
#include "platform/voice/webrtc_voice.h"
#include "signalling/KSeptSIPconn.h"

namespace {

// The wait before failed audio is started again.
constexpr int kAudioRetryMs = 600;

// The timer hands back the engine that armed it. The pointer is only compared before it is used,
// so a timer that outlives its engine as the current instance does nothing.
void retry_failed_audio(void* data) {
  KSeptBase* b = static_cast<KSeptBase*>(data);
  if (b == KSeptBase::Instance()) b->OnRetryTimer();
}

// The audio legs' list: the main loop changes it, the audio start threads read it.
std::mutex g_legs_lock;

// Same guard as retry_failed_audio: a tone timer left over from another engine is dropped without
// touching it.
void ring_timer_fired(void* data) {
  KSeptBase* b = static_cast<KSeptBase*>(data);
  if (b == KSeptBase::Instance()) b->OnRingTimer();
}

// -2 until the first selection: no index is "the one applied" then.
std::atomic<int> g_recording_index{-2};
// Written only after the voice engine accepted the device. SetPlayout and OnDevicesScanned compare
// it with the list's engine_index to notice that a selected device now sits at another index.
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

// Resolves the two default ids, takes a copy of the list entry and branches on its kind. An id
// that is not in the list returns -1 before any present selection is touched.
int KSeptBase::SetDevice(int id, const void* capture_options) {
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
      // Id and engine index must both match. The same device can move to another index after a
      // scan, for example from 1 to 0, and then the engine has to be told again.
      if (m_microphone == e.id && e.engine_index == g_recording_index) return 0;
      // The selection is cleared before the engine is asked, so a refusal leaves no microphone
      // selected, and a later call with the same id reaches the engine again instead of returning
      // early above.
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
      // Recording that failed on the previous device gets another try, provided a speaker is
      // selected as well.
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
      // Both halves are tried even when the first one fails. With a good microphone and a bad
      // speaker the result is -1, but the microphone has changed. Capture options are not passed
      // on.
      const int in = SetDevice(e.link_a);
      const int out = SetDevice(e.link_b);
      return in == 0 && out == 0 ? 0 : -1;
    }
    case KSEPT_DEV_CAP:
      // SetCamera returns 1 when it restarted a running capture in another format; callers of
      // SetDevice see that as 0. The options must point to a ks_capture_format or be null.
      return SetCamera(e, static_cast<const ks_capture_format*>(capture_options)) < 0 ? -1 : 0;
    default: return -1;
  }
}

// Does for playout what SetDevice does for recording, but does not look at m_ring_switch.
// SetRingDevice and RingingPolicy rely on that to put playout on the ringer, so m_speaker names
// the device in use now, which may be the ringer.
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

// Asking also tidies up: a selected device that has left the list is forgotten here, in the member
// and in the list's selection. CopyById with a null target serves as the existence test.
int KSeptBase::GetDevice(int kind) {
  KSeptDevList& list = KSeptDevList::Instance();
  switch (kind) {
    case KSEPT_DEV_IN:
      if (m_microphone >= 0 && list.CopyById(m_microphone, nullptr)) return m_microphone;
      m_microphone = -1;
      list.SetSelected(KSEPT_DEV_IN, -1);
      return -1;
    case KSEPT_DEV_OUT:
      // While the ring switch is set the answer is the speaker to return to, not the device that
      // plays the ringing.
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
      // For a vanished camera this goes as far as stopping capture and releasing the capture
      // device.
      ReleaseDevice();
      return -1;
    default: return -1;
  }
}

void KSeptBase::ReleaseDevice() {
  if (m_camera >= 0) ks_log(KS_LOG_INFO, "KSept:ReleaseDevice(cap),id=%d\n", m_camera);
  ReleaseCaptureDevice();
}

int KSeptBase::SetRingDevice(int id) {
  KSeptDevEntry e;
  const char* active = m_ring_switch ? ":active" : "";
  // Only the output default is resolved here; the kind test below rejects any entry that is not an
  // output.
  if (id == 2000) id = KSeptDevList::Instance().DefaultId(KSEPT_DEV_OUT);
  if (!KSeptDevList::Instance().CopyById(id, &e) || e.kind != KSEPT_DEV_OUT) {
    ks_log(KS_LOG_INFO, "KSept:SetDevice(ring%s,%d): NOT FOUND\n", active, id);
    return -1;
  }
  ks_log(KS_LOG_INFO, "KSept:SetDevice(ring%s,%d) -> %s\n", active, id, e.name.GetString());
  // When nothing rings the id is just stored, and RingingPolicy moves playout to it later. The
  // engine is not asked, so a device it would refuse is not noticed yet.
  if (!m_ring_switch) {
    m_ringer = id;
    return 0;
  }
  // Ringing: playout moves to the new ringer at once.
  const int r = SetPlayout(e.id, e.engine_index, e.name.GetString());
  // SetPlayout leaves m_speaker at the new id or, after a refusal, at -1. Copying it keeps ringer
  // and playout in step in both cases. m_speaker_restore is not touched.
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
  // Linear scale: 50 gives 1.00 and 100 gives 2.00. StartRingtone passes it to the voice engine
  // when a tone starts.
  m_ringer_scale = volume / 50.0;
  ks_log(KS_LOG_INFO, "KSept:RingerVolume(arg=%d,scaling=%.2f)\n", volume, m_ringer_scale);
  return 0;
}

void KSeptBase::RestartFailedAudio(int bits) {
  // Goes on only if one of the asked directions has failed and both devices are selected, since
  // the audio start needs the pair.
  if (!(static_cast<uint32_t>(bits) & m_failed_audio) || m_microphone < 0 || m_speaker < 0) return;
  ks_log(KS_LOG_INFO, "restart-failed-audio(failed:%d,retrying:%d)\n", static_cast<int>(m_failed_audio), bits);
  // All failure bits are cleared, not just the asked ones, because the audio of each leg is
  // started as a whole. With failures 3 and bits 1 the result is 0; a start that fails again sets
  // its bits through OnLocalAudioStarted.
  m_failed_audio = 0;
  std::vector<int> channels;
  {
    // Channel numbers are collected under the lock and started after it is released, as the audio
    // start threads take this lock too.
    std::lock_guard<std::mutex> lock(g_legs_lock);
    for (KSeptVoiceLeg* leg : m_audio_legs)
      if (leg->channel >= 0) channels.push_back(leg->channel);
  }
  for (int channel : channels) m_voice.StartAudioAsync(channel);
}

// The list does not own the leg, and its channel is read later, so a leg has to be removed before
// it is deleted. Adding it twice changes nothing, m_leg_added included.
void KSeptBase::AddRTPconn(KSeptVoiceLeg* leg) {
  if (!leg) return;
  std::lock_guard<std::mutex> lock(g_legs_lock);
  for (KSeptVoiceLeg* l : m_audio_legs)
    if (l == leg) return;
  m_audio_legs.push_back(leg);
  // A failure from now on may be the new leg's: worth a retry.
  m_leg_added = 1;
}

// One match is enough because AddRTPconn refuses duplicates. A leg that is not listed is ignored.
void KSeptBase::RemoveRTPconn(KSeptVoiceLeg* leg) {
  std::lock_guard<std::mutex> lock(g_legs_lock);
  for (size_t i = 0; i < m_audio_legs.size(); ++i)
    if (m_audio_legs[i] == leg) {
      m_audio_legs.erase(m_audio_legs.begin() + static_cast<long>(i));
      return;
    }
}

void KSeptBase::SetAudioProcessing() {
  if (!m_voe_apm) return;
  // Without options each value is -1, which switches the processing off below. A value of 1 or
  // more switches it on and is itself the engine's mode number; otherwise the mode is passed as
  // unchanged.
  auto option = [this](int n) { return m_options ? m_options->GetEndpointOption(n) : -1; };
  const int agc = option(6);
  const int ec = option(9);
  int ns = option(10);
  // Folds the upper half of the range onto the modes: 7 becomes 1 and 12 becomes 6, while 1..6
  // stay as they are.
  if (ns > 6) ns -= 6;
  if (m_voe_apm->SetAgcStatus(agc >= 1, agc >= 1 ? static_cast<webrtc::AgcModes>(agc) : webrtc::kAgcUnchanged) != 0)
    ks_log(KS_LOG_ERROR, "VoEAudioProc:%s error %d\n", "SetAgcStatus", m_voe_apm->LastError());
  if (m_voe_apm->SetEcStatus(ec >= 1, ec >= 1 ? static_cast<webrtc::EcModes>(ec) : webrtc::kEcUnchanged) != 0)
    ks_log(KS_LOG_ERROR, "VoEAudioProc:%s error %d\n", "SetEcStatus", m_voe_apm->LastError());
  if (m_voe_apm->SetNsStatus(ns >= 1, ns >= 1 ? static_cast<webrtc::NsModes>(ns) : webrtc::kNsUnchanged) != 0)
    ks_log(KS_LOG_ERROR, "VoEAudioProc:%s error %d\n", "SetNsStatus", m_voe_apm->LastError());
  // The states are read back so that the log line shows what the engine really uses, also after a
  // setting was refused.
  bool agc_on = false, ec_on = false, ns_on = false;
  webrtc::AgcModes agc_mode = webrtc::kAgcUnchanged;
  webrtc::EcModes ec_mode = webrtc::kEcUnchanged;
  webrtc::NsModes ns_mode = webrtc::kNsUnchanged;
  if (m_voe_apm->GetAgcStatus(agc_on, agc_mode) != 0)
    ks_log(KS_LOG_ERROR, "VoEAudioProc:%s error %d\n", "GetAgcStatus", m_voe_apm->LastError());
  if (m_voe_apm->GetEcStatus(ec_on, ec_mode) != 0)
    ks_log(KS_LOG_ERROR, "VoEAudioProc:%s error %d\n", "GetEcStatus", m_voe_apm->LastError());
  if (m_voe_apm->GetNsStatus(ns_on, ns_mode) != 0)
    ks_log(KS_LOG_ERROR, "VoEAudioProc:%s error %d\n", "GetNsStatus", m_voe_apm->LastError());
  ks_log(KS_LOG_INFO, "KSeptBase:AGC(%s/%d),EC(%s/%d),NS(%s/%d)\n", agc_on ? "on" : "off", static_cast<int>(agc_mode),
         ec_on ? "on" : "off", static_cast<int>(ec_mode), ns_on ? "on" : "off", static_cast<int>(ns_mode));
}

// Order matters: vanished devices are forgotten first, then the configuration selects, then moved
// indexes are applied, and 'E' is posted last so that its receivers find the new selection. Mode
// 1, or a scan without changes, ends after the forgetting.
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
  if (m_camera >= 0 && !list.CopyById(m_camera, nullptr)) OnCameraGone();
  if (mode == 1 || changes == 0) return;
  if (KsEndpointCore* api = KsEndpointCore::Instance()) api->SelectDevicesFromConfig(changes & 7);
  // A device whose engine index moved is selected again on the engine.
  KSeptDevEntry e;
  // If unplugging another device moved this microphone from index 1 to 0, its id is still selected
  // but the engine's index is stale. SetDevice compares the index too, so the call is not cut
  // short.
  if (m_microphone >= 0 && list.CopyById(m_microphone, &e) && e.engine_index != g_recording_index) SetDevice(e.id);
  if (m_speaker >= 0 && list.CopyById(m_speaker, &e) && e.engine_index != g_playout_index) SetDevice(e.id);
  ks_mlc_post('E', changes & 7, 0, nullptr);
}

void ks_device_list_changed(int mask) {
  ks_log(KS_LOG_INFO, "ks_device_list_changed(bitmask=%x)\n", mask);
  // The event lives on the stack, so a handler that needs it after the call has to copy it.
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
  // Limits the retries: without a leg added since the last one was armed, a failure is only
  // reported. A device that keeps failing therefore gets one retry per added leg, not one each 600
  // ms.
  if (!m_leg_added) return;
  if (m_retry_timer) conn_delete_timer(m_retry_timer);
  m_retry_timer = conn_set_timer(kAudioRetryMs, &retry_failed_audio, this);
  m_leg_added = 0;
}

// The voice engine's start threads: the failure goes to the main loop as 'F'.
void KSeptBase::OnLocalAudioStarted(int started, int failed, int error) {
  ks_log(KS_LOG_INFO, "KSeptBase:audio-status(ok:%d,fail:%d,err:%d)\n", started, failed, error);
  // The bits are noted before 'F' is posted, so that the retry finds them. For started 1, failed
  // 2, error 0 the event carries 1, bit 2 is remembered and 'F' is posted with 2.
  m_failed_audio |= static_cast<uint32_t>(failed | error);
  if (started) {
    ks_device_event e{KS_DEVICE_LOCAL_AUDIO_STARTED, started};
    OnDeviceEvent(&e);
    ks_log(KS_LOG_INFO, "ks_device_local_audio_started(bitmask=%x)\n", started);
  }
  if (failed | error) ks_mlc_post('F', failed | error, 0, nullptr);
  // The stop joins the audio start thread, which may be this one: the main loop stops.
  if (error) ks_mlc_post('W', KSEPT_STEP_STOP_AUDIO, error, nullptr);
}

void KSeptBase::StopRunningAudio() {
  std::vector<int> channels;
  {
    // The lock must be free before StopAudio: the stop joins an audio start thread, and such a
    // thread may be waiting for this lock.
    std::lock_guard<std::mutex> lock(g_legs_lock);
    for (KSeptVoiceLeg* leg : m_audio_legs)
      if (leg->channel >= 0 && ksept_voe_audio_started(leg->channel)) channels.push_back(leg->channel);
  }
  for (int channel : channels) {
    ks_log(KS_LOG_INFO, "KSeptBase:stop-audio(ch:%d)\n", channel);
    m_voice.StopAudio(channel, 0);
  }
}

// The argument depends on the step: milliseconds for the ring timer, direction bits for the
// restart, unused for the stop. An unknown step is ignored.
void KSeptBase::OnLoopStep(int step, int argument) {
  if (step == KSEPT_STEP_RING_TIMER)
    OnRingTimerStep(argument);
  else if (step == KSEPT_STEP_STOP_AUDIO)
    StopRunningAudio();
  else if (step == KSEPT_STEP_RESTART_AUDIO)
    RestartFailedAudio(argument);
}

void KSeptBase::OnRetryTimer() {
  // The timer has fired, so its handle is forgotten first; otherwise CancelRetryTimer or the next
  // failure would delete it again.
  m_retry_timer = 0;
  RestartFailedAudio(static_cast<int>(m_failed_audio));
}

void KSeptBase::CancelRetryTimer() {
  // The failure bits stay, so selecting a device can still start the audio again.
  if (m_retry_timer) conn_delete_timer(m_retry_timer);
  m_retry_timer = 0;
}

// ---- ring tones and the ringing policy ------------------------------------------------

void KSeptBase::StartRingtone(int kind, int timeout_ms) {
  const char* name = kind == 1 ? "ringing" : kind == 2 ? "ringback" : "ringtone";
  // Kinds other than 1 and 2 have no file and end at the test below, which also leaves a tone that
  // is already playing alone.
  const char* file = m_options && (kind == 1 || kind == 2) ? m_options->GetMediaFile(kind == 1 ? 13 : 21) : nullptr;
  if (!file || !*file) {
    ks_log(KS_LOG_INFO, "KSeptBase:skip-ringtone(no %s_file configured)\n", name);
    return;
  }
  // A tone of the same kind plays on with the timeout it was started with.
  if (m_ring_kind == kind) return;
  if (m_ring_kind != 0) StopRingtone();
  ks_log(KS_LOG_INFO, "KSeptBase:start-ringtone(%s,tout:%d)\n", name, timeout_ms);
  if (!m_voice.PlayRingtone(file, m_ringer_scale)) return;
  // Set before the timer is armed, because OnRingTimerStep arms nothing while the kind is 0. When
  // PlayRingtone fails, the kind stays 0.
  m_ring_kind = kind;
  ArmRingTimer(timeout_ms >= 1 ? timeout_ms : 0);
}

void KSeptBase::StopRingtone() {
  ArmRingTimer(0);
  // The exchange lets just one of two threads that stop at the same time reach the engine's stop.
  const int kind = m_ring_kind.exchange(0);
  if (kind != 0) {
    ks_log(KS_LOG_INFO, "KSeptBase:stop-ringtone(%d)\n", kind);
    m_voice.StopRingtone();
  }
  if (m_ring_switch) {
    // Cleared before SetDevice, which would otherwise only store the speaker for later instead of
    // selecting it.
    m_ring_switch = 0;
    if (m_speaker_restore > 0 && m_speaker_restore != m_speaker) SetDevice(m_speaker_restore);
  }
}

// ConnLib's timers belong to the main loop: another thread posts the step there.
void KSeptBase::ArmRingTimer(int timeout_ms) {
  if (ks_mlc_running() && !ks_mlc_on_loop_thread()) {
    ks_mlc_post('W', KSEPT_STEP_RING_TIMER, timeout_ms, nullptr);
    return;
  }
  OnRingTimerStep(timeout_ms);
}

void KSeptBase::OnRingTimerStep(int timeout_ms) {
  // The old timer goes in every case, so at most one ring timer exists and a new timeout replaces
  // the earlier one.
  if (m_ring_timer) conn_delete_timer(m_ring_timer);
  m_ring_timer = 0;
  // A tone stopped before its step arrived needs no timer.
  if (timeout_ms > 0 && m_ring_kind != 0) m_ring_timer = conn_set_timer(timeout_ms, &ring_timer_fired, this);
}

void KSeptBase::OnRingTimer() {
  // The handle of the fired timer is cleared first, since StopRingtone deletes whatever timer is
  // still noted.
  m_ring_timer = 0;
  StopRingtone();
}

void KSeptBase::RingingPolicy(int timeout_ms) {
  const int policy = m_options ? m_options->GetEndpointOption(11) : 1;
  // Already ringing: playout is on the ringer, and the speaker to restore must stay.
  if ((policy & 4) && !m_ring_switch) {
    ks_log(KS_LOG_INFO, "KSeptBase:ringing-policy(%d,out:%d,ring:%d)\n", policy, m_speaker, m_ringer);
    // Ringback has to end before the switch is set. StartRingtone below would otherwise stop it
    // through StopRingtone, which would move playout back to the speaker.
    if (m_ring_kind == 2) StopRingtone();
    // Saved before SetPlayout overwrites m_speaker with the ringer, or with -1 if the engine
    // refuses it.
    m_speaker_restore = m_speaker;
    if (m_ringer >= 0 && m_ringer != m_speaker) {
      KSeptDevEntry e;
      if (KSeptDevList::Instance().CopyById(m_ringer, &e) && e.kind == KSEPT_DEV_OUT)
        SetPlayout(e.id, e.engine_index, e.name.GetString());
    }
  }
  // Set even if no ringing file is configured, so that StopRingtone still undoes a move of
  // playout.
  m_ring_switch = 1;
  StartRingtone(1, timeout_ms);
}

namespace {

// A call of the global list in one of the states; the caller holds mxCalls.
KSeptSIPconn* call_in_state(char state) {
  for (KSeptSIPconn* c = KSeptSIPconn::First(); c; c = c->Next())
    if (c->State() == state) return c;
  return nullptr;
}

bool any_call_in_use() {
  for (KSeptSIPconn* c = KSeptSIPconn::First(); c; c = c->Next())
    if (c->InUse()) return true;
  return false;
}

}  // namespace

bool KSeptBase::OnRinging(KSeptSIPconn* call) {
  mxCalls.Lock();
  // 'R' marks a call that has asked to ring. If another call is in use now, OnSessionEvent finds
  // the mark at a later event and tries again.
  if (call && call->State() == 'r') call->SetState('R');
  const bool busy = any_call_in_use();
  mxCalls.Unlock();
  if (busy) return false;
  const int policy = m_options ? m_options->GetEndpointOption(11) : 1;
  // With neither bit set, as with the default 1, nothing is played here, yet the call still counts
  // as ringing.
  if (policy & 6) {
    const int seconds = m_options ? m_options->GetEndpointOption(12) : -1;
    // Seconds to milliseconds: 30 becomes 30000. The upper limit keeps the product within an int;
    // an unset or too large value becomes 0, a tone without timeout.
    RingingPolicy(seconds > 0 && seconds < 2147483 ? seconds * 1000 : 0);
  }
  return true;
}

void KSeptBase::OnSessionEvent(ks_session_event* event, KSeptSIPconn* call) {
  if (!event) return;
  int play_ring = 0;
  if (event->state == KS_SESSION_RINGING) {
    play_ring = OnRinging(call) ? 1 : 0;
  } else {
    mxCalls.Lock();
    // Both states are looked up under one lock, so they belong to the same moment.
    KSeptSIPconn* ringing = call_in_state('R');
    const bool outgoing = call_in_state('i') != nullptr;
    mxCalls.Unlock();
    if (ringing) {
      // Another call's event may have freed the line for a call still waiting to ring.
      play_ring = OnRinging(ringing) ? 1 : 0;
    } else {
      // Bit 2 allows the local ringback, and it is on without options. It plays while a call is in
      // progress or still in state 'i'; any other event stops the tone.
      const int ringback = m_options ? m_options->GetEndpointOption(20) : 2;
      if ((event->state == KS_SESSION_IN_PROGRESS || outgoing) && (ringback & 2))
        StartRingtone(2, 0);
      else
        StopRingtone();
    }
  }
  if (event->flags) event->flags->play_ring = play_ring;
}

int KSeptBase::PlayRinger(int timeout_ms) {
  mxCalls.Lock();
  const bool busy = any_call_in_use();
  mxCalls.Unlock();
  if (busy) return -1;
  // Unlike OnRinging this rings whatever the policy option says; the option only decides whether
  // playout moves to the ringer.
  RingingPolicy(timeout_ms);
  return 0;
}
