// A front end that takes the device manager's notices itself, as the window messages of a
// device change (0x219), so that its own rules apply before it hands them to
// KsEndpointCore::on_WM_DEVICECHANGE. Installed with KSeptNotificationClient::
// SetDeviceChangeSink; the sound server's sink and source events never come here.
#pragma once
#include <stdint.h>

class IKsDeviceChangeSink {
 public:
  // The event codes of the message: a device interface arrived or went (with its path),
  // or the device nodes changed (no path).
  static constexpr uint32_t kArrival = 0x8000;
  static constexpr uint32_t kRemoval = 0x8004;
  static constexpr uint32_t kNodesChanged = 7;

  virtual ~IKsDeviceChangeSink() = default;
  // On the main-loop thread: code with the device path (valid for the call only; a front
  // end that posts it on copies it), or kNodesChanged with null. An arrival or removal
  // is followed by kNodesChanged, as the system's own notices are.
  virtual void OnDeviceChange(uint32_t code, const char* path) = 0;
};
