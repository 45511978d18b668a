// A line scanner over "key<separator>value" lines (the SDP body and the dialog sync
// records use "="): the line operation splits one line, folding continuation lines
// into its value, and Scan drives it and hands every line to the subclass's handler.
#pragma once
#include "TKSpan.h"

class CKHdrScanner {
 public:
  explicit CKHdrScanner(char separator) : m_separator(separator) {}
  virtual ~CKHdrScanner();
  // Scans one line into the whole-line span (line end and folded lines included), the
  // key (trailing blanks removed) and the value (white space on either side removed,
  // continuation lines that start with a blank folded in; it may be empty). Answers the
  // length consumed; 0 at the end of the text or at an empty line; -1 for a line that
  // starts with a blank or the separator, or that holds a CR which does not end it; -2
  // when the line has no separator.
  virtual int ScanLine(char* text, int length, TKSpan& line, TKSpan& key, TKSpan& value);
  // Nonzero stops the scan with -1.
  virtual int OnLine(const TKSpan& line, const TKSpan& key, const TKSpan& value);
  // 0 when the whole text was scanned, -1 on error (also for no text), -2 when a line
  // is incomplete.
  int Scan(char* text, int length);

  char m_separator;
};
