// The end of the voice and video engines' trace lines: each line whose trace level is in
// the filter goes to the logger that was current when the callback was made, tagged
// "(webrtc)". Called on the engines' threads.
#pragma once
#include <stdint.h>

#include "platform/voice/webrtc_voice.h"

class KsLogger;

// Trace levels of the engines (bits).
enum {
  KS_TRACE_STATE_INFO = 0x0001,
  KS_TRACE_WARNING = 0x0002,
  KS_TRACE_ERROR = 0x0004,
  KS_TRACE_CRITICAL = 0x0008,
  KS_TRACE_API_CALL = 0x0010,
  KS_TRACE_DEFAULT = 0x00ff,
  KS_TRACE_MODULE_CALL = 0x0020,
  KS_TRACE_MEMORY = 0x0100,
  KS_TRACE_TIMER = 0x0200,
  KS_TRACE_STREAM = 0x0400,
  KS_TRACE_DEBUG = 0x0800,
  KS_TRACE_INFO = 0x1000,
};

class KSeptTraceCallback : public webrtc::TraceCallback {
 public:
  // filter: the trace levels to pass, from the core's options text.
  KSeptTraceCallback(KsLogger* logger, uint32_t filter);
  // One trace line; length < 0: the text is NUL-terminated.
  void Print(int level, const char* message, int length) override;
  ~KSeptTraceCallback() override = default;

  void SetFilter(uint32_t filter) { m_filter = filter; }

 private:
  KsLogger* m_logger;
  uint32_t m_filter;
};
