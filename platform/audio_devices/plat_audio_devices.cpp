// The shared source and the fake one.
#include "plat_audio_devices.h"

namespace plat {
namespace {

// Held while the shared source runs its List or Default, so once audio_devices_set_shared returns,
// no call made through here is still using the former source. A source must not call these
// functions from inside List or Default, since a std::mutex cannot be locked twice by one thread.
std::mutex g_shared_lock;
// Not owned: replacing it deletes nothing.
AudioDeviceSource* g_shared = nullptr;

}  // namespace

void audio_devices_set_shared(AudioDeviceSource* source) {
  std::lock_guard<std::mutex> lock(g_shared_lock);
  g_shared = source;
}

bool audio_devices_has_shared() {
  std::lock_guard<std::mutex> lock(g_shared_lock);
  return g_shared != nullptr;
}

int audio_devices_shared_list(int flow, std::vector<AudioDevice>* out) {
  std::lock_guard<std::mutex> lock(g_shared_lock);
  // Emptied first, so a caller without a source gets -1 and no old entries.
  if (out) out->clear();
  return g_shared ? g_shared->List(flow, out) : -1;
}

int audio_devices_shared_default(int flow, std::string* name) {
  std::lock_guard<std::mutex> lock(g_shared_lock);
  if (name) name->clear();
  return g_shared ? g_shared->Default(flow, name) : -1;
}

int FakeAudioDevices::List(int flow, std::vector<AudioDevice>* out) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Counted before the checks, so refused calls count too.
  ++m_list_calls;
  if (!out || m_failing || (flow != kAudioInput && flow != kAudioOutput)) return -1;
  *out = flow == kAudioInput ? m_inputs : m_outputs;
  return 0;
}

int FakeAudioDevices::Default(int flow, std::string* name) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!name || m_failing || (flow != kAudioInput && flow != kAudioOutput)) return -1;
  *name = flow == kAudioInput ? m_default_input : m_default_output;
  return 0;
}

// Keeps one subscriber; a second call replaces the first.
int FakeAudioDevices::Subscribe(AudioEventCallback callback, void* context) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_callback = callback;
  m_context = context;
  return 0;
}

void FakeAudioDevices::Emit(int facility, int type, uint32_t index, const char* name) {
  AudioEventCallback callback;
  void* context;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    callback = m_callback;
    context = m_context;
  }
  // Called without the lock, so the callback may use this object again. A Subscribe made meanwhile
  // does not stop a call already under way, and the old context must outlive it.
  if (callback) callback(context, facility, type, index, name ? name : "");
}

// Raises no event by itself; a test calls Emit for that.
void FakeAudioDevices::Set(int flow, const std::vector<AudioDevice>& devices, const std::string& default_name) {
  std::lock_guard<std::mutex> lock(m_lock);
  (flow == kAudioInput ? m_inputs : m_outputs) = devices;
  (flow == kAudioInput ? m_default_input : m_default_output) = default_name;
}

void FakeAudioDevices::SetFailing(bool failing) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_failing = failing;
}

int FakeAudioDevices::ListCalls() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_list_calls;
}

}  // namespace plat
