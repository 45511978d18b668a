/*
 * Looks up the first pair of a wanted key and type, ignoring letter case in the key. The getters
 * share find_nocase, which also sets found, and differ only in the type they ask for.
 */
#include "kvlist_nocase.h"

#include "cmn_string.h"

namespace {

const TKVPair* find_nocase(const TKVList* list, const char* key, int type, int* found) {
  if (!list || !key) {
    if (found) *found = -1;
    return nullptr;
  }
  for (const TKVPair* p = list->first; p; p = p->next) {
    // A matching key of another type is passed over: with "Port" as text before "port" as 80, the
    // integer getter answers 80.
    if (p->type == type && cmn_stricmp_null(p->key, key) == 0) {
      if (found) *found = 1;
      return p;
    }
  }
  if (found) *found = 0;
  return nullptr;
}

}  // namespace

extern "C" {

char* kvlist_get_string_nocase(const TKVList* list, const char* key, int* found) {
  const TKVPair* p = find_nocase(list, key, KVLIST_TEXT, found);
  return p ? static_cast<char*>(p->value) : nullptr;
}

int kvlist_get_int_nocase(const TKVList* list, const char* key, int* found) {
  const TKVPair* p = find_nocase(list, key, KVLIST_INT, found);
  return p ? kvpair_int_value(p) : 0;
}

TKVList* kvlist_get_list_nocase(const TKVList* list, const char* key, int* found) {
  const TKVPair* p = find_nocase(list, key, KVLIST_LIST, found);
  return p ? static_cast<TKVList*>(p->value) : nullptr;
}

}  // extern "C"
