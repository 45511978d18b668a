// Device arrival, removal and change notices of the kernel's device manager (udev over
// netlink), filtered to usb, sound and video4linux. The monitor's descriptor becomes
// readable when an event waits; Read takes one without blocking. Used from one thread.
#pragma once
#include <string>

namespace plat {

struct DevNotifyEvent {
  std::string action;     // "add", "remove", "change", "bind", ...
  std::string subsystem;  // "usb", "sound" or "video4linux"
  std::string devpath;    // the device's path under /sys
};

class DevNotifySource {
 public:
  virtual ~DevNotifySource() = default;
  // 0, or -1 when no monitor can be made.
  virtual int Open() = 0;
  // The descriptor to wait on; -1 while not open.
  virtual int Descriptor() const = 0;
  // 1 and the event, 0 when none waits, -1 when not open.
  virtual int Read(DevNotifyEvent* event) = 0;
  virtual void Close() = 0;
};

// The udev monitor ("udev" events, after the device manager has handled them).
DevNotifySource* devnotify_open_udev();

// A source for tests: events pushed by the test come out of Read, and the descriptor (a
// pipe's read end) is readable while any waits.
class DevNotifyInjected : public DevNotifySource {
 public:
  ~DevNotifyInjected() override;
  int Open() override;
  int Descriptor() const override { return m_pipe[0]; }
  int Read(DevNotifyEvent* event) override;
  void Close() override;
  // One event; false when not open.
  bool Push(const std::string& action, const std::string& subsystem, const std::string& devpath);

 private:
  int m_pipe[2] = {-1, -1};
};

}  // namespace plat
