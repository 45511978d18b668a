// The machine's audio devices as the sound server (PulseAudio) sees them: sinks (outputs)
// and sources (inputs) without the monitors of sinks, the friendly name of each, the name
// of the physical device it belongs to (its card's description, else the device's product
// name), the server's default devices, and the server's sink, source and card events.
//
// One source object per server connection; List and Default may be called from any thread
// (a threaded libpulse main loop serves the connection, and its lock guards it). Events are
// delivered on the connection's own thread; the callback must not call the source back.
#pragma once
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

namespace plat {

enum AudioFlow { kAudioInput = 1, kAudioOutput = 2 };

struct AudioDevice {
  std::string name;         // the server's name: the stable text that identifies the device
  std::string description;  // the friendly name
  std::string device_name;  // the physical device's name; empty when the server gives none
  uint32_t index = 0;       // the server's index (changes when the device comes again)
};

enum AudioEventFacility { kAudioEventSink = 1, kAudioEventSource = 2, kAudioEventCard = 3 };
enum AudioEventType { kAudioEventNew = 1, kAudioEventChange = 2, kAudioEventRemove = 3 };

// facility and type as above; name is the object's name when known, else "".
using AudioEventCallback = void (*)(void* context, int facility, int type, uint32_t index, const char* name);

class AudioDeviceSource {
 public:
  virtual ~AudioDeviceSource() = default;
  // The devices of the flow in the server's order; 0, or -1 when the server cannot be asked.
  virtual int List(int flow, std::vector<AudioDevice>* out) = 0;
  // The name of the server's default device of the flow, "" when there is none (a monitor
  // as the default source counts as none); 0 or -1.
  virtual int Default(int flow, std::string* name) = 0;
  // Events go to callback from now on (null stops them); 0, or -1 when the server refuses.
  virtual int Subscribe(AudioEventCallback callback, void* context) = 0;
};

// A connection to the PulseAudio server (server null: libpulse's own choice, PULSE_SERVER
// first), never spawning one; null when none answers within timeout_ms.
AudioDeviceSource* audio_devices_open_pulse(const char* server, const char* client_name, int timeout_ms);

// The source that the process shares, so that every layer lists the same devices under the
// same names (the voice engine's device list among them). Not owned; after
// audio_devices_set_shared(nullptr) returns, no call of the old source is running.
void audio_devices_set_shared(AudioDeviceSource* source);
bool audio_devices_has_shared();
// List and Default of the shared source; -1 when none is set.
int audio_devices_shared_list(int flow, std::vector<AudioDevice>* out);
int audio_devices_shared_default(int flow, std::string* name);

// A source for unit tests: the test sets the lists and defaults and injects events.
class FakeAudioDevices : public AudioDeviceSource {
 public:
  int List(int flow, std::vector<AudioDevice>* out) override;
  int Default(int flow, std::string* name) override;
  int Subscribe(AudioEventCallback callback, void* context) override;
  // Delivers one event to the subscriber, as the server's thread would.
  void Emit(int facility, int type, uint32_t index, const char* name);
  void Set(int flow, const std::vector<AudioDevice>& devices, const std::string& default_name);
  // List and Default answer -1 while failing.
  void SetFailing(bool failing);
  int ListCalls() const;

 private:
  mutable std::mutex m_lock;
  std::vector<AudioDevice> m_inputs;
  std::vector<AudioDevice> m_outputs;
  std::string m_default_input;
  std::string m_default_output;
  bool m_failing = false;
  int m_list_calls = 0;
  AudioEventCallback m_callback = nullptr;
  void* m_context = nullptr;
};

}  // namespace plat
