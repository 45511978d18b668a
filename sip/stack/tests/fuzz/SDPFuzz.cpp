// Fuzz target: an SDP body read by the SDP message object, as a received message's
// body is, in a buffer of its exact size. Every indexed line of a parsed body has a
// one-letter key and a value without white space at its edges and without a CR that
// does not end a line.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "message/CKSDPMessage.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void check_lines(const CKSDPMessage& sdp, const std::vector<char>& text) {
  TKHdrCursor c;
  for (int r = sdp.Headers().First(c); r == 0; r = sdp.Headers().Next(c)) {
    if (c.name_length != 1) abort();
    const size_t start = static_cast<size_t>(c.header_offset) + c.value_offset;
    const size_t end = start + static_cast<size_t>(c.value_length);
    if (end > text.size() || end > static_cast<size_t>(c.header_offset) + c.line_length) abort();
    if (c.value_length > 0 && (is_space(text[start]) || is_space(text[end - 1]))) abort();
    for (size_t i = start; i < end; ++i)
      if (text[i] == '\r' && !(i + 1 < end && text[i + 1] == '\n')) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  CKSDPMessage sdp;
  if (sdp.Parse(text.empty() ? nullptr : text.data(), static_cast<int>(text.size())) == KSIP_STATE_PARSED)
    check_lines(sdp, text);
  sdp.Clear();
  std::vector<char> again(data, data + size);
  sdp.Parse(again.empty() ? nullptr : again.data(), static_cast<int>(again.size()));
  return 0;
}
