// The trace text of a connection's input: the received bytes as they are, except the
// values of the Authorization and Cookie headers, shown as "*****", and the body of a
// POST to /SetOptions, shown as "{<content hidden>}". It follows the requests over
// chunk boundaries (request line, headers, a body as long as its Content-Length, as
// the parser reads them), so a header or a body cut anywhere stays hidden. One per
// connector; main-loop thread.
#pragma once
#include <string>

#include "common2/src/base/CKSString.h"

class CHTTPTrace {
 public:
  // The trace text of the next chunk.
  CKSString Chunk(const char* data, int length);
  // Back to the start of a request (a fresh connection state).
  void Reset();

 private:
  enum { kRequestLine = 0, kHeaders = 1, kBody = 2 };
  // Bounds what is kept of a line that never ends; the parser refuses such lines.
  static const size_t kMaxCarry = 8200;

  void Line(const char* segment, int length, bool complete, std::string& out);

  int m_stage = kRequestLine;
  bool m_hide = false;
  std::string m_carry;       // the current line's bytes from earlier chunks
  bool m_sawLength = false;  // the request's Content-Length was seen
  long long m_bodyLeft = 0;  // body bytes still to come
};
