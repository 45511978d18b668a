/*
 * Loops one ring sound, held in g_sound, until stop_ringtone or the one-shot timer in g_timer ends
 * it. start_ringtone loads the configured file if no sound is held, starts playing and arms the
 * timer. Stopping keeps the sound, so the next ring needs no load; zavo_ringtone_release frees
 * both.
 */
#include "ZavoRingtone.h"

#include <wx/app.h>

#include "ZavoAppState.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"
#include "endpoint/core/KsXML.h"
#include "endpoint/core/ks_names.h"
#include "platform/voice/voe_ring_sound.h"

namespace {

// ringing_timeout of the session settings.
const int kRingingTimeoutOption = 12;

webrtc::voe::RingSound* g_sound = nullptr;
ZavoRingtoneTimer* g_timer = nullptr;

void drop_timer() {
  delete g_timer;
  g_timer = nullptr;
}

}  // namespace

ZavoRingtoneTimer* zavo_ringtone_timer() { return g_timer; }
bool zavo_ringtone_loaded() { return g_sound != nullptr; }

void start_ringtone() {
  KsEpConfig* config = zavo_app().config;
  if (g_sound) {
    ks_log(KS_LOG_INFO, "start_ringtone(sound:Ok)");
  } else {
    const char* file = config ? KsXML::GetValue(config->Section("system", "media"), "ringing_file") : nullptr;
    if (file && !*file) file = nullptr;
    bool loaded = false;
    webrtc::voe::RingSound* sound = nullptr;
    if (file) {
      sound = new webrtc::voe::RingSound;
      const char* why = nullptr;
      loaded = sound->Load(file, &why);
      if (!loaded) ks_log(KS_LOG_DEBUG, "start_ringtone: %s", why ? why : "not loaded");
    }
    ks_log(KS_LOG_INFO, "start_ringtone(file=%s,ok:%s)", file ? file : "NULL", ks_bool_name(file ? (loaded ? 1 : 0) : -1));
    if (!loaded) {
      delete sound;
      return;
    }
    g_sound = sound;
  }
  if (!g_sound->PlayLooping()) return;
  const int timeout = config ? config->GetEndpointOption(kRingingTimeoutOption) : -1;
  // Without a positive time-out the tone loops until it is stopped. A setting of 30 arms the timer
  // below with 30 * 1000 = 30000 ms.
  if (timeout <= 0) return;
  // One timer at a time, for the latest ring's full time-out.
  drop_timer();
  g_timer = new ZavoRingtoneTimer;
  g_timer->StartOnce(timeout * 1000);
}

void stop_ringtone() {
  ks_log(KS_LOG_INFO, "stop_ringtone()");
  webrtc::voe::StopAllRingSounds();
  drop_timer();
}

void ZavoRingtoneTimer::Notify() {
  if (g_sound) {
    g_sound->Stop();
    ks_log(KS_LOG_INFO, "ringtone-timeout-expired");
  }
  // Cleared before the delayed delete, so that drop_timer cannot delete this object a second time.
  // A newer timer in g_timer is left alone.
  if (g_timer == this) g_timer = nullptr;
  // Deleted once its own notification has returned.
  ZavoRingtoneTimer* self = this;
  if (wxTheApp)
    wxTheApp->CallAfter([self] { delete self; });
  else
    delete self;
}

void zavo_ringtone_release() {
  drop_timer();
  delete g_sound;
  g_sound = nullptr;
}
