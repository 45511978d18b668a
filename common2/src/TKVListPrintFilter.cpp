/*
 * Answers which filter type and parameters apply to a key. The text forms measure the key and call
 * the length forms, which all go through Lookup; it asks the storage and falls back to a default
 * decision.
 */
#include "TKVListPrintFilter.h"

#include <stdlib.h>
#include <string.h>

#include "cmn_log.h"
#include "kvfilter.h"
#include "tmalloc.h"

TKVListPrintFilter::TKVListPrintFilter(const char* name) : name_(tstrdup(name ? name : "")) {
  // A key that matches nothing gets this zeroed decision, so its type is 0.
  memset(&default_, 0, sizeof default_);
}

TKVListPrintFilter::~TKVListPrintFilter() {
  // The filter owns both the storage and its copy of the name.
  delete storage_;
  free(name_);
}

void TKVListPrintFilter::Enable() {
  enabled_ = true;
  cmn_log(0, "%s: Filtering is enabled.\n", name_);
}

void TKVListPrintFilter::Disable() {
  enabled_ = false;
  cmn_log(0, "%s: Filtering is disabled.\n", name_);
}

// The reference points into the storage or at default_, so it must not outlive either; Decide
// copies it out for callers.
const _filterTypeAndParameters& TKVListPrintFilter::Lookup(const char* key, size_t length) const {
  const _filterTypeAndParameters* found = storage_ ? storage_->Find(key, length) : nullptr;
  return found ? *found : default_;
}

int TKVListPrintFilter::CheckKey(const char* key, size_t length) const { return Lookup(key, length).type; }

int TKVListPrintFilter::CheckKeyText(const char* key) const {
  // A null key is passed on with length 0, so strlen never sees it.
  return CheckKey(key, key ? strlen(key) : 0);
}

int TKVListPrintFilter::Decide(const char* key, size_t length, _filterTypeAndParameters* decision) const {
  const _filterTypeAndParameters& d = Lookup(key, length);
  if (decision) *decision = d;
  return d.type;
}

int TKVListPrintFilter::DecideText(const char* key, _filterTypeAndParameters* decision) const {
  return Decide(key, key ? strlen(key) : 0, decision);
}

int TKVListPrintFilter::Encrypt(const char*, size_t, char*) const { return KVFILTER_E_UNSUPPORTED; }

int TKVListPrintFilter::Configure(const TKVList* options, const TKVList* data) {
  // Filled in with the key-value list.
  (void)options;
  (void)data;
  return KVFILTER_E_UNSUPPORTED;
}
