// The device list's life with the engine, and the cameras of the video engine.
#include <string.h>

#include "KSeptDevList.h"
#include "KSeptNotificationClient.h"
#include "KsLogger.h"
#include "platform/audio_devices/plat_audio_devices.h"

namespace {

plat::AudioDeviceSource* g_injected = nullptr;
plat::AudioDeviceSource* g_source = nullptr;
bool g_owned = false;

// How long the first connection to the sound server may take.
constexpr int kServerTimeoutMs = 2000;

}  // namespace

void KSeptDevices::InjectAudioSource(plat::AudioDeviceSource* source) { g_injected = source; }

void KSeptDevices::Init(webrtc::VoEHardware* hardware, KSeptCameraSource* cameras) {
  KSeptDevList& list = KSeptDevList::Instance();
  if (!g_source) {
    g_owned = g_injected == nullptr;
    g_source = g_injected ? g_injected : plat::audio_devices_open_pulse(nullptr, "softphone", kServerTimeoutMs);
  }
  const bool registered =
      g_source && g_source->Subscribe(&KSeptNotificationClient::OnServerEvent, nullptr) == 0;
  // The voice engine lists the same server's devices under the same names.
  plat::audio_devices_set_shared(g_source);
  list.SetSources(g_source, hardware, cameras);
  list.SetRegistered(registered);
  ks_log(KS_LOG_INFO, "KSeptDevices::Init(%s)\n", registered ? "ok" : "FAILED");
  if (registered) KSeptDevice::Scan(1);
}

void KSeptDevices::Term() {
  KSeptDevList& list = KSeptDevList::Instance();
  list.SetRegistered(false);
  list.SetSources(nullptr, nullptr, nullptr);
  plat::audio_devices_set_shared(nullptr);
  if (g_source) {
    g_source->Subscribe(nullptr, nullptr);
    if (g_owned) delete g_source;
  }
  g_source = nullptr;
  g_owned = false;
}
