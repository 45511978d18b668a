/*
 * Cuts a body into lines at LF and looks each line's name up in a small table, whose member
 * pointers say which text of the result to fill. The result is reset first, so nothing survives
 * from an earlier parse.
 */
#include "sm_message_summary.h"

#include <string.h>
#include <strings.h>

namespace {

struct SummaryHeader {
  const char* name;
  CKSString sm_message_summary::*text;
};

const SummaryHeader kHeaders[] = {
    {"Messages-Waiting", &sm_message_summary::waiting},
    {"Message-Account", &sm_message_summary::account},
    {"Voice-Message", &sm_message_summary::voice},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// No value of these headers holds a blank or a control character (the voice-message
// counts "2/8 (0/2)" are read as "2/8(0/2)").
bool kept(char c) { return static_cast<unsigned char>(c) > ' ' && c != 0x7f; }

void take_line(const char* line, size_t length, sm_message_summary* out) {
  const char* colon = static_cast<const char*>(memchr(line, ':', length));
  if (!colon) return;
  size_t name_length = static_cast<size_t>(colon - line);
  while (name_length > 0 && is_blank(line[name_length - 1])) --name_length;
  for (const SummaryHeader& h : kHeaders) {
    // The lengths must match first: strncasecmp over name_length alone would take "Voice" for
    // "Voice-Message".
    if (name_length != strlen(h.name) || strncasecmp(line, h.name, name_length) != 0) continue;
    CKSString value;
    // Only the first colon separates, so "Message-Account: sip:a@b" gives "sip:a@b".
    for (const char* p = colon + 1; p < line + length; ++p)
      if (kept(*p)) value += CKSString(p, 1);
    // Assigned even when empty: a later line without a value clears an earlier one.
    out->*h.text = value;
    return;
  }
}

}  // namespace

void sm_message_summary_parse(const char* body, int length, sm_message_summary* out) {
  *out = sm_message_summary();
  if (!body || length <= 0) return;
  const char* p = body;
  const char* end = body + length;
  while (p < end) {
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = lf ? lf : end;
    take_line(p, static_cast<size_t>(line_end - p), out);
    p = lf ? lf + 1 : end;
  }
}
