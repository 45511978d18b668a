// Fuzz target: a NOTIFY body through the message-summary parser. The texts hold no blank
// or control character; the same body with LF line ends, or with every letter in lower
// case, reads the same (lower-cased); the texts written back as a body read back equal.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "signalling/sm_message_summary.h"

namespace {

std::string text_of(const CKSString& s) { return std::string(s.GetString(), static_cast<size_t>(s.GetLength())); }

void check_clean(const CKSString& s) {
  for (int i = 0; i < s.GetLength(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s.GetString()[i]);
    if (c <= ' ' || c == 0x7f) abort();
  }
}

sm_message_summary parse(const std::string& body) {
  sm_message_summary out;
  sm_message_summary_parse(body.data(), static_cast<int>(body.size()), &out);
  return out;
}

bool same(const sm_message_summary& a, const sm_message_summary& b) {
  return text_of(a.waiting) == text_of(b.waiting) && text_of(a.account) == text_of(b.account) &&
         text_of(a.voice) == text_of(b.voice);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const sm_message_summary first = parse(body);
  check_clean(first.waiting);
  check_clean(first.account);
  check_clean(first.voice);

  std::string lf_only;
  for (size_t i = 0; i < body.size(); ++i)
    if (!(body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) lf_only += body[i];
  if (!same(parse(lf_only), first)) abort();

  const sm_message_summary lowered = parse(lower(body));
  if (text_of(lowered.waiting) != lower(text_of(first.waiting)) ||
      text_of(lowered.account) != lower(text_of(first.account)) || text_of(lowered.voice) != lower(text_of(first.voice)))
    abort();

  std::string written;
  if (first.waiting.GetLength()) written += "Messages-Waiting: " + text_of(first.waiting) + "\r\n";
  if (first.account.GetLength()) written += "Message-Account: " + text_of(first.account) + "\r\n";
  if (first.voice.GetLength()) written += "Voice-Message: " + text_of(first.voice) + "\r\n";
  if (!same(parse(written), first)) abort();
  return 0;
}
