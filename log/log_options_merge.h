// Merging the changes of a configuration update into a kept option list. Pairs are
// matched by key as the list search does (case-insensitive, '-' equal to '_'); a list
// pair is merged into the nested lists of the same key.
#pragma once
#include "common2/src/base/kvlist.h"

extern "C" {

// Appends typed copies of the added pairs (the list is made when *list is null); an
// added list is merged into the first nested list of its key, or appended as a copy.
// 0, or 10 when memory runs out.
int log_options_merge_added(TKVList** list, const TKVList* added);
// An empty deleted list clears the kept list. A plain pair, or a list pair with an
// empty list, removes every pair of its key; a list with pairs is applied to every
// nested list of its key. 0.
int log_options_merge_deleted(TKVList** list, const TKVList* deleted);
// A plain pair replaces every pair of its key, in place, by a typed copy of itself
// (the new value is stored even when it equals the old one); a list pair is applied
// to every nested list of its key. 0, or 10 when memory runs out.
int log_options_merge_changed(TKVList** list, const TKVList* changed);

}  // extern "C"
