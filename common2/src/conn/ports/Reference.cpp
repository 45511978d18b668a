/*
 * Counts references from 0, so a new object needs a first Retain before a Release can delete it.
 */
#include "Reference.h"

Reference::Reference() : count(0) {}

Reference::Reference(const Reference&) : count(0) {}

Reference::~Reference() {}

int Reference::Retain(const char*) { return count.fetch_add(1) + 1; }

int Reference::Release(const char*) {
  // The old value is kept in a local because the object may be gone when the result is computed.
  int32_t before = count.fetch_sub(1);
  if (before == 1) delete this;
  return before - 1;
}

int Reference::GetReferenceCount() const { return count.load(); }
