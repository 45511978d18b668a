/*
 * Turns received chunks into trace text while hiding chosen header values and bodies. Chunk cuts
 * the input at line feeds and passes each piece to Line, which moves the stage from request line
 * to headers to body; body bytes are counted off in Chunk itself. The stage, the carried line
 * start and the remaining body count persist between calls, so chunks must arrive in order.
 */
#include "CHTTPTrace.h"

#include <string.h>
#include <strings.h>

#include "http_service.h"

namespace {

const char* const kMasked[] = {"Authorization", "Cookie"};
const char kHidden[] = "{<content hidden>}";

bool name_is(const std::string& line, size_t length, const char* name) {
  return strlen(name) == length && strncasecmp(line.data(), name, length) == 0;
}

}  // namespace

void CHTTPTrace::Reset() {
  m_stage = kRequestLine;
  m_hide = false;
  m_carry.clear();
  m_sawLength = false;
  m_bodyLeft = 0;
}

void CHTTPTrace::Line(const char* segment, int length, bool complete, std::string& out) {
  // The line so far, without its end (a LF, or a CR LF whose CR may have come with the
  // previous chunk).
  const int body = complete ? length - 1 : length;
  // Bytes of this line already traced with earlier chunks; they must not be written again.
  const size_t before = m_carry.size();
  std::string whole = m_carry;
  whole.append(segment, static_cast<size_t>(body));
  if (complete && !whole.empty() && whole.back() == '\r') whole.pop_back();
  bool masked = false;
  if (m_stage == kHeaders && !whole.empty()) {
    const size_t colon = whole.find(':');
    if (colon != std::string::npos) {
      for (const char* name : kMasked) masked = masked || name_is(whole, colon, name);
      // Waits for the whole line, since a cut number would give a wrong body length. The first
      // such header wins.
      if (complete && !m_sawLength && name_is(whole, colon, "Content-Length")) {
        m_sawLength = true;
        const long long n = http_content_length(whole.c_str() + colon + 1);
        m_bodyLeft = n > 0 ? n : 0;
      }
    }
    if (masked) {
      // This chunk's share of the name and colon, then the mask for any value bytes.
      const size_t value = colon + 1;
      // With "Coo" traced earlier and "kie: abc" arriving now, value is 7 and before is 3, so
      // "kie:" is shown and the rest masked.
      const size_t shown = value > before ? value - before : 0;
      out.append(segment, shown);
      const int end = complete && body > 0 && segment[body - 1] == '\r' ? 2 : (complete ? 1 : 0);
      if (static_cast<size_t>(length - end) > shown) out += "*****";
      if (complete) out.append(segment + length - end, static_cast<size_t>(end));
    }
  }
  if (!masked) out.append(segment, static_cast<size_t>(length));
  if (!complete) {
    if (m_carry.size() < kMaxCarry) m_carry.append(segment, static_cast<size_t>(length));
    return;
  }
  m_carry.clear();
  if (m_stage == kRequestLine) {
    if (!whole.empty()) {
      // Decided once the request line is complete, before any body byte can arrive.
      m_hide = whole.compare(0, 4, "POST") == 0 && whole.find("/SetOptions", 1) != std::string::npos;
      m_stage = kHeaders;
    }
  } else if (m_stage == kHeaders && whole.empty()) {
    if (m_bodyLeft > 0) {
      m_stage = kBody;
    } else {
      m_stage = kRequestLine;
      m_hide = false;
      m_sawLength = false;
    }
  }
}

CKSString CHTTPTrace::Chunk(const char* data, int length) {
  std::string out;
  int pos = 0;
  while (pos < length) {
    if (m_stage == kBody) {
      // Takes no more than the body's rest, so a following request in the same chunk is read as a
      // new request line.
      const long long n = m_bodyLeft < length - pos ? m_bodyLeft : length - pos;
      // The marker appears once per chunk, so a hidden body arriving in two chunks shows it twice.
      if (m_hide)
        out += kHidden;
      else
        out.append(data + pos, static_cast<size_t>(n));
      pos += static_cast<int>(n);
      m_bodyLeft -= n;
      if (m_bodyLeft <= 0) {
        m_stage = kRequestLine;
        m_hide = false;
        m_sawLength = false;
      }
      continue;
    }
    const char* lf = static_cast<const char*>(memchr(data + pos, '\n', static_cast<size_t>(length - pos)));
    const int stop = lf ? static_cast<int>(lf - data) + 1 : -1;
    if (stop < 0) {
      Line(data + pos, length - pos, false, out);
      break;
    }
    Line(data + pos, stop - pos, true, out);
    pos = stop;
  }
  return CKSString(out.data(), static_cast<int>(out.size()));
}
