// The sound server's (PulseAudio's) audio device, which AudioDeviceModule::Create answers for
// every layer but the dummy one.
#pragma once
#include <stdint.h>

#include "webrtc_voice.h"

namespace webrtc {
namespace voe {

AudioDeviceModule* pulse_device_create(int32_t id);

}  // namespace voe
}  // namespace webrtc
