// Per-key print decisions for key-value lists written to logs, configured from two
// option lists: general options ("default-filter-type", "filtering") and filter data
// (one pair per key pattern with a filter word as its value).
//
// Configured once by the thread that sets the options, then only read (any thread).
// Messages go to the common log sink at level 0 and begin with the filter's name.
#pragma once
#include <stddef.h>

#include "KVListFilterStorage.h"

struct TKVList;

class TKVListPrintFilter {
 public:
  explicit TKVListPrintFilter(const char* name);
  TKVListPrintFilter(const TKVListPrintFilter&) = delete;
  TKVListPrintFilter& operator=(const TKVListPrintFilter&) = delete;
  ~TKVListPrintFilter();

  // 0, or 0x80100005 (already configured), 0x80100003 (no memory), 0x80100002 (a pair
  // of the filter data without key).
  int Configure(const TKVList* options, const TKVList* data);
  void Enable();
  void Disable();
  bool IsEnabled() const { return enabled_; }

  // The decision type stored for the key, else the default's. The enabled flag is not
  // consulted: the printers check it themselves.
  int CheckKey(const char* key, size_t length) const;
  int CheckKeyText(const char* key) const;
  // Copies the key's decision (or the default) into decision (may be null) and answers
  // its type.
  int Decide(const char* key, size_t length, _filterTypeAndParameters* decision) const;
  int DecideText(const char* key, _filterTypeAndParameters* decision) const;
  // There is no value encryption: always 0x80100005.
  int Encrypt(const char* value, size_t length, char* output) const;

  const char* Name() const { return name_; }
  const _filterTypeAndParameters& DefaultDecision() const { return default_; }
  const KVListFilterStorage* Storage() const { return storage_; }

 private:
  const _filterTypeAndParameters& Lookup(const char* key, size_t length) const;

  char* name_;
  _filterTypeAndParameters default_;
  KVListFilterStorage* storage_ = nullptr;
  bool enabled_ = true;
};
