// Trace filter and callback, process-wide and shared with the video engine.
#include "voe_trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "platform/os/plat_clock.h"
#include "webrtc_voice.h"

namespace webrtc {
namespace {

std::atomic<uint32_t> g_trace_filter{0};
std::atomic<TraceCallback*> g_trace_callback{nullptr};

// The first match wins, so a level with several bits set takes the name tested earliest; the three
// most severe come first.
const char* level_name(int level) {
  if (level & 0x8) return "CRITICAL";
  if (level & 0x4) return "ERROR";
  if (level & 0x2) return "WARNING";
  if (level & 0x10) return "APICALL";
  if (level & 0x400) return "STREAM";
  if (level & 0x800) return "DEBUG";
  if (level & 0x1000) return "INFO";
  return "STATEINFO";
}

}  // namespace

int VoiceEngine::SetTraceFilter(uint32_t filter) {
  g_trace_filter = filter;
  return 0;
}

int VoiceEngine::SetTraceCallback(TraceCallback* callback) {
  g_trace_callback = callback;
  return 0;
}

uint32_t null_engine_trace_filter() { return g_trace_filter; }
TraceCallback* null_engine_trace_callback() { return g_trace_callback; }

namespace voe {

void vtrace(int level, TraceModule module, int id, const char* format, va_list ap) {
  // Read once into a local, so that a callback cleared by another thread between the test and the
  // call cannot turn into a null call.
  TraceCallback* cb = g_trace_callback;
  if (!cb || !(g_trace_filter & static_cast<uint32_t>(level))) return;
  char line[512];
  // The fields below are copied without their terminators, and these spaces fill whatever they
  // leave free, which keeps the columns fixed.
  memset(line, ' ', 60);
  const int64_t ms = plat::wall_ms();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char head[40];
  int n = snprintf(head, sizeof(head), "%s", level_name(level));
  memcpy(line, head, static_cast<size_t>(n));
  n = snprintf(head, sizeof(head), "; (%2d:%02d:%02d:%03d |    0)", tm.tm_hour, tm.tm_min, tm.tm_sec,
               static_cast<int>(ms % 1000));
  // The cap of 24 ends the time field at offset 34, where the module field starts.
  memcpy(line + 10, head, static_cast<size_t>(n > 24 ? 24 : n));
  if (module == TraceModule::kAudioDevice)
    n = snprintf(head, sizeof(head), "AudioDevice");
  else if (id >= 0)
    n = snprintf(head, sizeof(head), "VoE ch:%d", id);
  else
    n = snprintf(head, sizeof(head), "VoE");
  // A long channel number is cut at 13 characters and so stays inside the head.
  memcpy(line + 34, head, static_cast<size_t>(n > 13 ? 13 : n));
  const int m = vsnprintf(line + 60, sizeof(line) - 60, format, ap);
  // vsnprintf answers the length it wanted, not what it stored. A message of 600 characters is cut
  // to 451, so len is 511 and the terminator sits at line[511]. A formatting error leaves the head
  // alone.
  const int len = 60 + (m < 0 ? 0 : (m > static_cast<int>(sizeof(line)) - 61 ? static_cast<int>(sizeof(line)) - 61 : m));
  cb->Print(level, line, len);
}

void trace(int level, int channel, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vtrace(level, TraceModule::kVoice, channel, format, ap);
  va_end(ap);
}

}  // namespace voe

void Trace::Add(int level, TraceModule module, int id, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  voe::vtrace(level, module, id, format, ap);
  va_end(ap);
}

// Makes the same test as vtrace, so a caller can skip the work of preparing a line that would be
// dropped.
bool Trace::Enabled(int level) { return g_trace_callback && (g_trace_filter & static_cast<uint32_t>(level)); }

}  // namespace webrtc
