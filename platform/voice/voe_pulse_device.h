// The sound server's (PulseAudio's) audio device, which AudioDeviceModule::Create answers for
// every layer but the dummy one, and the probe whether a server answers at all.
#pragma once
#include <stdint.h>

#include "webrtc_voice.h"

namespace webrtc {
namespace voe {

AudioDeviceModule* pulse_device_create(int32_t id);

}  // namespace voe
}  // namespace webrtc

namespace plat {

// One connection attempt, without spawning a server, to the sound server the device would
// use (PULSE_SERVER, else the user's runtime socket); true when it answered. Takes up to
// two seconds with a server that accepts and stays silent.
bool sound_server_reachable();

}  // namespace plat
