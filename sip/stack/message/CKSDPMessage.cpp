#include "CKSDPMessage.h"

#include "util/ksip_error.h"

// A descriptor keeps 16-bit offsets and lengths and an 8-bit value offset.
static const int kMaxLineEnd = 65535;
static const int kMaxValueOffset = 255;

CKSDPMessage::CKSDPMessage() : CKHdrScanner('=') { Clear(); }

CKSDPMessage::~CKSDPMessage() {}

void CKSDPMessage::Clear() {
  m_reserved = 0;
  m_headers.Clear();
  m_error = 0;
}

int CKSDPMessage::Parse(char* text, int length) {
  if (!text || length <= 0) {
    Reset();
    return m_state;
  }
  TakeText(text, length);
  Clear();
  int result = Scan(text, length);
  if (result == -2) {
    m_state = KSIP_STATE_INCOMPLETE;
  } else if (result < 0) {
    SetError(KSIP_ERR_MSG_HEADER_SCAN_FAILED);
    m_state = KSIP_STATE_ERROR;
  } else {
    m_state = KSIP_STATE_PARSED;
  }
  return m_state;
}

int CKSDPMessage::OnLine(const TKSpan& line, const TKSpan& key, const TKSpan& value) {
  if (key.len != 1) return -1;
  int offset = static_cast<int>(line.ptr - m_text);
  int value_offset = static_cast<int>(value.ptr - line.ptr);
  // A line the descriptor cannot describe would be indexed at a wrong place.
  if (offset + line.len > kMaxLineEnd || value_offset > kMaxValueOffset) return -1;
  // Lack of memory for a new index chunk only leaves the line out of the index.
  m_headers.Add(static_cast<unsigned char>(key.ptr[0]), offset, line.len, 1, value_offset, value.len);
  return 0;
}
