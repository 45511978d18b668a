// The device list's life with the engine, and the cameras of the video engine.
#include <string.h>

#include "KSeptDevList.h"
#include "KSeptNotificationClient.h"
#include "KsLogger.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "platform/video/webrtc_video.h"

namespace {

plat::AudioDeviceSource* g_injected = nullptr;
plat::AudioDeviceSource* g_source = nullptr;
// Tells Term whether to delete g_source; an injected source stays with whoever injected it.
bool g_owned = false;

// How long the first connection to the sound server may take.
constexpr int kServerTimeoutMs = 2000;

// The cameras of the video engine's capture interface.
class ViECameras : public KSeptCameraSource {
 public:
  explicit ViECameras(webrtc::ViECapture* capture) : m_capture(capture) {}
  int Count() override { return m_capture ? m_capture->NumberOfCaptureDevices() : 0; }
  int Get(int index, char* name, int name_size, char* unique_id, int id_size) override {
    // The tests come before the casts, as a negative index or size would turn into a huge unsigned
    // number.
    if (!m_capture || index < 0 || name_size < 1 || id_size < 1) return -1;
    return m_capture->GetCaptureDevice(static_cast<unsigned>(index), name, static_cast<unsigned>(name_size),
                                       unique_id, static_cast<unsigned>(id_size)) == 0
               ? 0
               : -1;
  }
  int LastError() override { return m_capture ? m_capture->LastError() : -1; }

 private:
  webrtc::ViECapture* m_capture;
};

}  // namespace

KSeptCameraSource* ksept_vie_cameras(webrtc::ViECapture* capture) { return new ViECameras(capture); }

// Takes effect at the next Init that finds no source open; one already in use stays until Term.
void KSeptDevices::InjectAudioSource(plat::AudioDeviceSource* source) { g_injected = source; }

void KSeptDevices::Init(webrtc::VoEHardware* hardware, KSeptCameraSource* cameras) {
  KSeptDevList& list = KSeptDevList::Instance();
  // A second Init without a Term keeps the open source and subscribes again.
  if (!g_source) {
    g_owned = g_injected == nullptr;
    g_source = g_injected ? g_injected : plat::audio_devices_open_pulse(nullptr, "softphone", kServerTimeoutMs);
  }
  const bool registered =
      g_source && g_source->Subscribe(&KSeptNotificationClient::OnServerEvent, nullptr) == 0;
  // The voice engine lists the same server's devices under the same names.
  plat::audio_devices_set_shared(g_source);
  // The sources go in before the registered flag, since Scan asks for audio only when that flag is
  // set. A failed start still hands over the cameras, which a later scan lists regardless.
  list.SetSources(g_source, hardware, cameras);
  list.SetRegistered(registered);
  ks_log(KS_LOG_INFO, "KSeptDevices::Init(%s)\n", registered ? "ok" : "FAILED");
  if (registered) KSeptDevice::Scan(1);
}

void KSeptDevices::Term() {
  KSeptDevList& list = KSeptDevList::Instance();
  // The list lets go of the source before it is deleted: SetSources waits for the lock, so a
  // running scan finishes first and later ones find no audio source.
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
