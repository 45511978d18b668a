#include "CKSIPHdrIterator.h"

#include <string.h>

#include "ksip_header.h"

int CKSIPHdrIterator::GetHeaderId(const char* name) {
  if (!name) return 0;
  size_t n = strlen(name);
  // Longer names are none of the table's; the lookup refuses them, and the cast stays exact.
  if (n > 64) return 0;
  return ksip_header_id(name, static_cast<int>(n));
}

CKSIPHdrIterator::~CKSIPHdrIterator() {}
