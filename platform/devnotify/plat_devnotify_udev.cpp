// The udev monitor. Events of other subsystems are filtered in the kernel's socket filter.
#include <libudev.h>

#include "plat_devnotify.h"

namespace plat {
namespace {

const char* const kSubsystems[] = {"usb", "sound", "video4linux"};

// Open builds both handles and Close releases them. A non-null m_monitor is what counts as open
// for the other methods.
class UdevSource final : public DevNotifySource {
 public:
  ~UdevSource() override { Close(); }
  int Open() override {
    if (m_monitor) return 0;
    m_udev = udev_new();
    if (!m_udev) return -1;
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    bool ok = m_monitor != nullptr;
    // The filters go in before receiving is enabled, which is when they are put on the socket. The
    // null devtype matches each device type of the subsystem, and testing ok first keeps a null
    // monitor out of the call.
    for (const char* s : kSubsystems)
      if (ok && udev_monitor_filter_add_match_subsystem_devtype(m_monitor, s, nullptr) < 0) ok = false;
    if (ok && udev_monitor_enable_receiving(m_monitor) < 0) ok = false;
    if (!ok) {
      // Close accepts a half-built state and resets both pointers, so Open can be tried again.
      Close();
      return -1;
    }
    return 0;
  }
  int Descriptor() const override { return m_monitor ? udev_monitor_get_fd(m_monitor) : -1; }
  int Read(DevNotifyEvent* event) override {
    if (!m_monitor) return -1;
    // The monitor's socket is non-blocking: null when nothing waits.
    udev_device* d = udev_monitor_receive_device(m_monitor);
    if (!d) return 0;
    if (event) {
      const char* a = udev_device_get_action(d);
      const char* s = udev_device_get_subsystem(d);
      const char* p = udev_device_get_devpath(d);
      event->action = a ? a : "";
      event->subsystem = s ? s : "";
      event->devpath = p ? p : "";
    }
    // The strings belong to the device, so they are copied before this release.
    udev_device_unref(d);
    return 1;
  }
  void Close() override {
    if (m_monitor) udev_monitor_unref(m_monitor);
    if (m_udev) udev_unref(m_udev);
    m_monitor = nullptr;
    m_udev = nullptr;
  }

 private:
  udev* m_udev = nullptr;
  udev_monitor* m_monitor = nullptr;
};

}  // namespace

DevNotifySource* devnotify_open_udev() { return new UdevSource(); }

}  // namespace plat
