// C interface of the key-value print filter (TKVListPrintFilter) and the parser of
// filter words:
//   "copy" "skip" "hide" "truncate"          (letter case ignored, "-" equals "_")
//   "hide-first,N" "hide-last,N" "unhide-first,N" "unhide-last,N"
//   "tag" or "tag(<prefix>,<suffix>)"         (tags of at most 16 characters)
#pragma once
#include <stdint.h>

#include "KVListFilterStorage.h"

// Result codes of the filter and of the key-value printers.
#define KVFILTER_OK 0
#define KVFILTER_E_ARGUMENT ((int)0x80100001)
#define KVFILTER_E_CORRUPTED ((int)0x80100002)
#define KVFILTER_E_MEMORY ((int)0x80100003)
#define KVFILTER_E_UNSUPPORTED ((int)0x80100005)

class TKVListPrintFilter;
struct TKVList;

extern "C" {

// Makes and configures a filter into *filter: 0, 0x80100001 without an address,
// 0x80100002 when configuration fails (nothing is stored then).
int kvfilter_create(const TKVList* options, const TKVList* data, const char* name,
                    TKVListPrintFilter** filter);
// Destroys *filter and empties the pointer: 0, or 0x80100001 when either is null.
int kvfilter_destroy(TKVListPrintFilter** filter);
// The decision type for key (a negative length means the text's own length); 0 for a
// null filter or key.
int kvfilter_check_key(const TKVListPrintFilter* filter, const char* key, int length);
// Parses a filter word into decision: 0, or 0x80100001 for an invalid word.
int kvfilter_type_of(const char* word, _filterTypeAndParameters* decision);

}  // extern "C"
