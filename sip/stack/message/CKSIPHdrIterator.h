// The header iterator that knows the header table: names map to their table ids, the
// compact forms included. The dialog layer and the endpoint create these on their
// stacks.
#pragma once
#include "CKHdrIterator.h"

class CKSIPHdrIterator : public CKHdrIterator {
 public:
  using CKHdrIterator::CKHdrIterator;
  // The table id of a NUL-terminated name; 0 for a null name or one the table lacks.
  int GetHeaderId(const char* name) override;
  ~CKSIPHdrIterator() override;
};
