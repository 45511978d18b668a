// TKVList getters whose keys compare without regard to letter case (and with no other
// folding, unlike kvlist_find). Each takes the first pair whose key matches and whose
// type is the one wanted; found (optional) is set to 1 found, 0 absent, -1 for a null
// list or key.
#pragma once

#include "kvlist.h"

extern "C" {

char* kvlist_get_string_nocase(const TKVList* list, const char* key, int* found);
int kvlist_get_int_nocase(const TKVList* list, const char* key, int* found);
TKVList* kvlist_get_list_nocase(const TKVList* list, const char* key, int* found);

}  // extern "C"
