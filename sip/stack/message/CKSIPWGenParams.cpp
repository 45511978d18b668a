/*
 * Walks a parameter list in place, with ParseOne taking one parameter per step and returning how
 * far to move on. Each result goes first to the subclass through OnParameter, then to the attached
 * handler, so both have already seen the earlier parameters when a later one fails. The handler
 * pointer survives Reset and serves the next parse as well.
 */
#include "CKSIPWGenParams.h"

#include "util/ksip_error.h"
#include "ksip_text.h"

CKSIPWGenParams::CKSIPWGenParams(char separator) : m_separator(separator) { Clear(); }

void CKSIPWGenParams::Clear() {
  m_count = 0;
  m_name.Clear();
  m_value.Clear();
  m_items = 0;
  m_error = 0;
}

// Parameters are not reported again here, so a subclass with spans of its own must rebase them
// after this call, as the CopyRebased methods do.
int CKSIPWGenParams::CopyState(char* text, const CKSIPWGenParams& other) {
  if (!text || other.m_state != KSIP_STATE_PARSED) return -1;
  m_buffer.Release();
  m_text = text;
  m_length = other.m_length;
  m_cursor = text;
  m_separator = other.m_separator;
  m_count = other.m_count;
  m_items = other.m_items;
  m_error = 0;
  m_state = KSIP_STATE_PARSED;
  return 0;
}

static char* find_char(char* from, char* end, char c) {
  for (char* p = from; p < end; ++p)
    if (*p == c) return p;
  return nullptr;
}

// White space around the separator and around "=" separates; it belongs to neither the
// name nor the value.
int CKSIPWGenParams::ParseOne(char* p, char* end) {
  char* start = ksip_skip_lws(p + 1, end);
  if (start >= end) return -1;
  char* eq = find_char(start, end, '=');
  char* sep = find_char(start, end, m_separator);
  char* stop = sep ? sep : end;
  // An "=" beyond the separator belongs to a later parameter: in ";lr;tag=5" the first step yields
  // the name "lr" alone and returns 3.
  if (!eq || eq > stop) {
    // A name alone.
    char* name_end = ksip_trim_lws(start, stop);
    if (name_end == start) return -1;
    m_name = TKSpan(start, static_cast<int32_t>(name_end - start));
    m_value.Clear();
    return static_cast<int>(stop - p);
  }
  char* name_end = ksip_trim_lws(start, eq);
  if (name_end == start) return -1;
  m_name = TKSpan(start, static_cast<int32_t>(name_end - start));
  char* value = ksip_skip_lws(eq + 1, end);
  // A quoted value is measured by its closing quote, not by stop, because it may contain the
  // separator.
  if (value < end && *value == '"') {
    const char* close = ksip_find_end_quote_n(value + 1, static_cast<int>(end - value - 1));
    if (!close) return -1;
    char* after = const_cast<char*>(close) + 1;
    m_value = TKSpan(value, static_cast<int32_t>(after - value));
    // The character after the closing quote (and its white space) takes the place of
    // the next separator.
    return static_cast<int>(ksip_skip_lws(after, end) - p);
  }
  // If the separator is itself white space, the skip above can run past it; pulling value back
  // makes it empty, which is refused below.
  if (value > stop) value = stop;
  char* value_end = ksip_trim_lws(value, stop);
  // "a=" is an error, while "a" alone is accepted.
  if (value_end == value) return -1;
  m_value = TKSpan(value, static_cast<int32_t>(value_end - value));
  return static_cast<int>(stop - p);
}

int CKSIPWGenParams::Parse(char* text, int length) {
  Reset();
  if (!text || length <= 0) return m_state;
  TakeText(text, length);  // Reset has cleared every part
  char* end = text + length;
  char* p = text;
  while (p < end) {
    // Counted before the attempt, so after a failure m_items is one more than m_count.
    ++m_items;
    int used = ParseOne(p, end);
    if (used <= 0) break;
    ++m_count;
    OnParameter(m_name, m_value);
    if (m_handler) m_handler->OnParam(m_name, m_value);
    p += used;
  }
  m_cursor = p;
  if (p >= end) {
    m_state = KSIP_STATE_PARSED;
    return m_state;
  }
  return Fail(KSIP_ERR_PARAM_WRONG_FORMAT);
}
