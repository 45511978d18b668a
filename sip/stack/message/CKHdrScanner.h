// A line scanner over "key<separator>value" lines (the SDP body uses "="): the line
// operation splits one line, Scan drives it and hands every line to the subclass's
// line handler.
#pragma once
#include "TKSpan.h"

class CKHdrScanner {
 public:
  explicit CKHdrScanner(char separator) : m_separator(separator) {}
  virtual ~CKHdrScanner();
  // Scans one line into line, key (trailing blanks removed) and value spans; the length
  // consumed (line end included), 0 at the end of the text or at an empty line, -1 for
  // a line that starts with a blank or the separator, -2 when no separator is found.
  virtual int ScanLine(char* text, int length, TKSpan& line, TKSpan& key, TKSpan& value);
  // Nonzero stops the scan with -1.
  virtual int OnLine(const TKSpan& line, const TKSpan& key, const TKSpan& value) = 0;
  // 0 when the whole text was scanned, -1 on error (also for no text), -2 when a line
  // is incomplete.
  int Scan(char* text, int length);

  char m_separator;
};
