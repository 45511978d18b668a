// The engines' trace lines: a 60-character head (level name, time, and the 13-character
// module field at offset 34, "VoE ch:3") and the message from offset 60, handed to the
// registered callback when the filter holds one of the line's level bits.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "webrtc_voice.h"

namespace webrtc {
namespace voe {

// A voice engine line; channel -1 for engine-wide lines.
void trace(int level, int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
void vtrace(int level, TraceModule module, int id, const char* format, va_list ap);

}  // namespace voe
}  // namespace webrtc
