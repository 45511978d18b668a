// The receiver of the system's device notices: the sound server's sink, source and card
// events (new and changed give the state "active", 1; removed gives "unplugged", 8) and
// the device manager's (udev) add, remove and change events of usb, sound and
// video4linux (8000 or 8004 with the device path, each followed by 7; a change gives 7).
// Each notice is logged and handed to KSeptDevList::Notify; while a front end's
// device-change sink is installed, the udev notices go to it instead (as window-message
// codes: 0x8000 or 0x8004 with the path, then 7; a change 7 alone, without a path).
//
// The sound server's events arrive on its connection's thread; the udev monitor is a
// ConnLib input of the main loop, registered there (at the loop's start, or through the
// posted step 'W' when RegisterDeviceNotifications comes while the loop runs).
#pragma once
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

#include "IKsDeviceChangeSink.h"

namespace plat {
class DevNotifySource;
}

class KSeptNotificationClient {
 public:
  static KSeptNotificationClient& Instance();

  void OnDeviceStateChanged(const char* id, int state);
  void OnDeviceAdded(const char* id);
  void OnDeviceRemoved(const char* id);
  void OnDefaultDeviceChanged() {}
  void OnPropertyValueChanged(const char* id);
  // The sound server's event callback (plat::AudioEventCallback).
  static void OnServerEvent(void* context, int facility, int type, uint32_t index, const char* name);

  // The udev monitor: opened on any thread (0, or -1 when it cannot be made), registered
  // with ConnLib on the main loop, unregistered at the loop's last tick, closed after it.
  int OpenDeviceWatch();
  void OnLoopStarted();
  void OnLoopStep(int step);
  void OnLoopEnding();
  void CloseDeviceWatch();
  bool WatchRegistered() const { return m_registered; }
  // Any thread: the front end's sink of the udev notices (not owned; null: the list gets
  // them directly again). Returns once a call to the old sink in flight has ended, so the
  // old one may go after it; a sink may remove itself from inside its call.
  void SetDeviceChangeSink(IKsDeviceChangeSink* sink);
  // Tests: a source used in place of udev (not owned; null: udev again).
  static void InjectWatchSource(plat::DevNotifySource* source);

  // The main-loop step that registers the monitor.
  static constexpr int kStepRegisterWatch = 1;

 private:
  KSeptNotificationClient() = default;
  void RegisterWatch();
  static int OnWatchInput(int socket);
  // Main loop: one udev notice, to the sink or the list.
  void Deliver(const std::string& action, const std::string& devpath);

  // Orders the opening (any thread) against the registration (main loop).
  std::mutex m_watch_lock;
  plat::DevNotifySource* m_watch = nullptr;
  bool m_watch_owned = false;
  std::atomic<bool> m_registered{false};
  // Held across a call of the sink (recursive: the sink may replace itself in it).
  std::recursive_mutex m_sink_lock;
  IKsDeviceChangeSink* m_sink = nullptr;
};
