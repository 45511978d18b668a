/*
 * Turns device notices from two sources into entries for KSeptDevList. Sound server events are
 * forwarded directly on the thread that calls OnServerEvent. The udev watch is opened by
 * OpenDeviceWatch on any thread, but its descriptor is registered, read and unregistered on the
 * main loop, with m_watch_lock and m_registered keeping these steps in order. Its events pass
 * through Deliver, which prefers an installed sink to the list.
 */
#include "KSeptNotificationClient.h"

#include <stdio.h>

#include "KSeptDevList.h"
#include "KSeptMLC.h"
#include "KsLogger.h"
#include "common2/src/conn/api/conn_connection.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "platform/devnotify/plat_devnotify.h"

namespace {

plat::DevNotifySource* g_injected_watch = nullptr;

// A state without a name is printed in hexadecimal into the caller's buffer, which must therefore
// outlive the returned pointer.
const char* state_name(int state, char* buffer, size_t size) {
  switch (state) {
    case 1: return "active";
    case 2: return "disabled";
    case 4: return "not-present";
    case 8: return "unplugged";
    default: snprintf(buffer, size, "%x", state); return buffer;
  }
}

}  // namespace

KSeptNotificationClient& KSeptNotificationClient::Instance() {
  // Created at first use and never deleted, so threads that still deliver notices while the
  // process exits find it intact.
  static KSeptNotificationClient* client = new KSeptNotificationClient();
  return *client;
}

void KSeptNotificationClient::OnDeviceStateChanged(const char* id, int state) {
  char buffer[16];
  ks_log(KS_LOG_INFO, "OnDeviceState(%s,%s)\n", id ? id : "NULL", state_name(state, buffer, sizeof(buffer)));
  KSeptDevList::Instance().Notify(state, id ? id : "NULL");
}

void KSeptNotificationClient::OnDeviceAdded(const char* id) { ks_log(KS_LOG_INFO, "OnDeviceAdded(%s)\n", id ? id : "NULL"); }

void KSeptNotificationClient::OnDeviceRemoved(const char* id) {
  ks_log(KS_LOG_INFO, "OnDeviceRemoved(%s)\n", id ? id : "NULL");
}

void KSeptNotificationClient::OnPropertyValueChanged(const char* id) {
  ks_log(KS_LOG_DEBUG, "OnDevicePropChanged(%s)\n", id ? id : "NULL");
}

void KSeptNotificationClient::OnServerEvent(void*, int, int type, uint32_t, const char* name) {
  KSeptNotificationClient& c = Instance();
  const char* id = name && *name ? name : "NULL";
  if (type == plat::kAudioEventNew) c.OnDeviceAdded(id);
  if (type == plat::kAudioEventRemove) c.OnDeviceRemoved(id);
  // New and changed devices both count as active (1), removed ones as unplugged (8). An added or
  // removed device is thus logged first and then reported as a state.
  c.OnDeviceStateChanged(id, type == plat::kAudioEventRemove ? 8 : 1);
}

void KSeptNotificationClient::InjectWatchSource(plat::DevNotifySource* source) { g_injected_watch = source; }

int KSeptNotificationClient::OpenDeviceWatch() {
  std::unique_lock<std::mutex> lock(m_watch_lock);
  if (!m_watch) {
    // Remembers who made the source, because CloseDeviceWatch may delete only one that was opened
    // here.
    m_watch_owned = g_injected_watch == nullptr;
    m_watch = g_injected_watch ? g_injected_watch : plat::devnotify_open_udev();
  }
  if (m_watch->Open() != 0) return -1;
  lock.unlock();
  // The descriptor belongs to ConnLib's main loop: registered there.
  if (ks_mlc_running()) ks_mlc_post('W', kStepRegisterWatch, 0, nullptr);
  return 0;
}

void KSeptNotificationClient::RegisterWatch() {
  std::lock_guard<std::mutex> lock(m_watch_lock);
  // The loop's start and a posted step can both get here for the same watch; m_registered makes
  // the second one do nothing.
  if (!m_watch || m_watch->Descriptor() < 0 || m_registered) return;
  if (conn_register_input_handler(m_watch->Descriptor(), &KSeptNotificationClient::OnWatchInput) != 0) {
    ks_log(KS_LOG_ERROR, "device-watch: input handler refused (fd=%d)\n", m_watch->Descriptor());
    return;
  }
  m_registered = true;
  ks_log(KS_LOG_DEBUG, "device-watch: registered (fd=%d)\n", m_watch->Descriptor());
}

void KSeptNotificationClient::OnLoopStarted() { RegisterWatch(); }

void KSeptNotificationClient::OnLoopStep(int step) {
  if (step == kStepRegisterWatch) RegisterWatch();
}

void KSeptNotificationClient::OnLoopEnding() {
  std::lock_guard<std::mutex> lock(m_watch_lock);
  // The exchange lets only one caller unregister, so CloseDeviceWatch can call this again after
  // the loop's last tick.
  if (!m_registered.exchange(false) || !m_watch) return;
  conn_unregister_input_handler(m_watch->Descriptor());
}

void KSeptNotificationClient::CloseDeviceWatch() {
  // Unregisters while the descriptor is still open, and before the lock is taken, because
  // OnLoopEnding takes the same non-recursive lock.
  OnLoopEnding();
  std::lock_guard<std::mutex> lock(m_watch_lock);
  if (!m_watch) return;
  m_watch->Close();
  if (m_watch_owned) delete m_watch;
  m_watch = nullptr;
}

// Takes at most 64 notices in one call, so that a burst of them cannot hold up the loop's other
// work.
int KSeptNotificationClient::OnWatchInput(int) {
  KSeptNotificationClient& c = Instance();
  if (!c.m_watch) return 0;
  plat::DevNotifyEvent e;
  // Everything that waits, then back to the loop.
  for (int i = 0; i < 64 && c.m_watch->Read(&e) == 1; ++i) {
    ks_log(KS_LOG_INFO, "device-watch(%s,%s,%s)\n", e.action.c_str(), e.subsystem.c_str(), e.devpath.c_str());
    c.Deliver(e.action, e.devpath);
  }
  return 0;
}

void KSeptNotificationClient::SetDeviceChangeSink(IKsDeviceChangeSink* sink) {
  std::lock_guard<std::recursive_mutex> lock(m_sink_lock);
  m_sink = sink;
}

// For "add" a sink gets the arrival with the path and then the nodes-changed code without one; the
// list gets the arrival and then the general notice, both with the path. "change" gives only the
// second notice, and other actions give none.
void KSeptNotificationClient::Deliver(const std::string& action, const std::string& devpath) {
  const bool arrival = action == "add";
  const bool removal = action == "remove";
  if (!arrival && !removal && action != "change") return;
  {
    std::lock_guard<std::recursive_mutex> lock(m_sink_lock);
    if (IKsDeviceChangeSink* sink = m_sink) {
      if (arrival || removal)
        sink->OnDeviceChange(arrival ? IKsDeviceChangeSink::kArrival : IKsDeviceChangeSink::kRemoval, devpath.c_str());
      // The sink may have removed itself in the first call.
      if (m_sink) m_sink->OnDeviceChange(IKsDeviceChangeSink::kNodesChanged, nullptr);
      // A notice that went to the sink does not also go to the list from here.
      return;
    }
  }
  KSeptDevList& list = KSeptDevList::Instance();
  if (arrival) list.Notify(KSEPT_NOTICE_ARRIVAL, devpath.c_str());
  if (removal) list.Notify(KSEPT_NOTICE_REMOVAL, devpath.c_str());
  list.Notify(KSEPT_NOTICE_GENERAL, devpath.c_str());
}
