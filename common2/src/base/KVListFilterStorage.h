// The print filter's decisions and the trie of key patterns that holds them.
#pragma once
#include <stdint.h>

#include "CKCharTrie.h"

// Decision types; 1 is reserved and no filter word produces it.
enum {
  KVFILTER_COPY = 0,
  KVFILTER_RESERVED = 1,
  KVFILTER_SKIP = 2,
  KVFILTER_HIDE = 3,
  KVFILTER_TRUNCATE = 4,
  KVFILTER_HIDE_FIRST = 5,
  KVFILTER_HIDE_LAST = 6,
  KVFILTER_UNHIDE_FIRST = 7,
  KVFILTER_UNHIDE_LAST = 8,
  KVFILTER_TAG = 9,
};

// Longest prefix or suffix tag, without its terminator.
#define KVFILTER_TAG_MAX 16

// How one key's value may appear in a log. count is used by the four masking types;
// prefix and suffix are set for tag only (empty texts otherwise). The tags live in the
// record, so copying a record copies them and nothing needs releasing.
struct _filterTypeAndParameters {
  int32_t type;
  int32_t count;
  char prefix[KVFILTER_TAG_MAX + 1];
  char suffix[KVFILTER_TAG_MAX + 1];
};

class KVListFilterStorage : public CKCharTrie<_filterTypeAndParameters> {};
