/*
 * Filters the engines' trace lines by level bits, shortens the long ones to a tag, a few header
 * columns and the message, and passes them to the logger given at construction.
 */
#include "KSeptTraceCallback.h"

#include <stdio.h>
#include <string.h>

#include "common2/src/base/CKSString.h"
#include "KsLogger.h"

namespace {

struct TraceTag {
  int level;
  const char* tag;
};

const TraceTag kTags[] = {
    {KS_TRACE_STATE_INFO, "st: "}, {KS_TRACE_WARNING, "war "}, {KS_TRACE_ERROR, "err "},
    {KS_TRACE_CRITICAL, "*** "},   {KS_TRACE_API_CALL, "API "}, {KS_TRACE_STREAM, "dst "},
    {KS_TRACE_DEBUG, "dbg "},      {KS_TRACE_INFO, "dbi "},
};

// Engine lines carry a fixed-width header; past this length only its useful columns stay.
const int kShortLine = 60;
const int kKeptOffset = 34;
// Columns 34 to 46 are kept; the rest of the first 60 is dropped.
const int kKeptLength = 13;
const int kTailMax = 256;

}  // namespace

KSeptTraceCallback::KSeptTraceCallback(KsLogger* logger, uint32_t filter) : m_logger(logger), m_filter(filter) {}

void KSeptTraceCallback::Print(int level, const char* message, int length) {
  if (!message || !(static_cast<uint32_t>(level) & m_filter)) return;
  // Critical lines become errors, other levels in the low byte become info, and higher bits alone
  // become debug.
  const int log_level = (level & KS_TRACE_CRITICAL) ? KS_LOG_ERROR : (level & 0xff) ? KS_LOG_INFO : KS_LOG_DEBUG;
  if (length < 0) length = static_cast<int>(strlen(message));
  CKSString text(message, length);
  if (length > kShortLine) {
    char tag[16];
    const char* known = nullptr;
    for (const TraceTag& t : kTags)
      if (t.level == level) known = t.tag;
    // Tags match a level exactly, so a combination of bits is shown as four hexadecimal digits.
    if (known)
      snprintf(tag, sizeof tag, "%s", known);
    else
      snprintf(tag, sizeof tag, "%04x", static_cast<unsigned>(level) & 0xffffu);
    // A line of 100 characters keeps its last 40; one of 400 keeps 256 of its 340.
    const int tail = length - kShortLine < kTailMax ? length - kShortLine : kTailMax;
    text = CKSString(tag) + CKSString(message + kKeptOffset, kKeptLength) + CKSString(message + kShortLine, tail);
  }
  if (m_logger) m_logger->Print(log_level, "(webrtc) %s", text.GetString());
}
