// A session description carried in a SIP body, kept like a SIP message: its text and
// an index with one descriptor per "x=value" line (id = the type letter). The lines are
// not interpreted here; the endpoint's session-description class derives from this and
// reads them through the header iterators. Runs on the stack's thread.
#pragma once
#include <stdint.h>

#include "CKHdrScanner.h"
#include "CKHdrStorage.h"
#include "CKSIPWBase.h"

class CKSDPMessage : public CKSIPWBase, public CKHdrScanner {
 public:
  CKSDPMessage();
  CKSDPMessage(const CKSDPMessage&) = delete;
  CKSDPMessage& operator=(const CKSDPMessage&) = delete;

  // Empties the index; its extra chunks stay allocated for the next body.
  void Clear() override;
  ~CKSDPMessage() override;
  // The text is not copied (unless ParseShared is used); the parse state: 1 parsed,
  // 2 a line without "=", 3 a malformed line.
  int Parse(char* text, int length) override;
  // A line whose key is not a single letter fails the scan.
  int OnLine(const TKSpan& line, const TKSpan& key, const TKSpan& value) override;

  const CKHdrStorage& Headers() const { return m_headers; }

 protected:
  int32_t m_reserved = 0;  // kept for derived classes; this class only clears it
  CKHdrStorage m_headers;
};
