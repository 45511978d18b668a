/*
 * Applies the added, deleted and changed parts of a configuration update to a kept option list.
 * Each function walks the pairs of the update, looks for kept pairs with the same key and calls
 * itself for nested lists. The update is only read; what enters the kept list is a copy. A pair
 * that cannot be copied does not stop the following ones, so a result of 10 can leave the list
 * partly updated.
 */
#include "log_options_merge.h"

#include "common2/src/base/cmn_text.h"
#include "log_codes.h"

namespace {

// Pairs without a key match nothing, not even each other.
bool same_key(const TKVPair* p, const char* key) {
  return p->key && key && cmn_stricmp(p->key, key) == 0;
}

// Call it only after is_list: the value is cast without looking at the type.
TKVList* nested_of(TKVPair* p) { return static_cast<TKVList*>(p->value); }

const TKVList* nested_of(const TKVPair* p) { return static_cast<const TKVList*>(p->value); }

// A list pair with a null value does not count as a list and is handled like a plain pair.
bool is_list(const TKVPair* p) { return p->type == KVLIST_LIST && p->value; }

// Puts a fresh copy of source where old stands; false when no copy can be made.
bool replace_in_place(TKVList* list, TKVPair* old, const TKVPair* source) {
  // The copy is made first so that old survives a failure. It arrives at the tail: replacing B in
  // A B C gives A B C B', which is relinked to A B B' C before B is removed.
  TKVPair* copy = kvlist_append_copy(list, source);
  if (!copy) return false;
  if (copy == old->next && !copy->next) {
    // old was the last pair: the copy already follows it.
  } else {
    kvlist_unlink(list, copy);
    copy->previous = old;
    copy->next = old->next;
    if (old->next)
      old->next->previous = copy;
    else
      list->last = copy;
    old->next = copy;
  }
  kvlist_unlink(list, old);
  kvpair_free(old);
  return true;
}

}  // namespace

extern "C" {

int log_options_merge_added(TKVList** list, const TKVList* added) {
  if (!list || !added) return 0;
  int result = 0;
  for (const TKVPair* p = added->first; p; p = p->next) {
    if (!*list) *list = kvlist_new();
    if (!*list) return LOG_ERR_NO_MEMORY;
    if (is_list(p)) {
      TKVPair* target = nullptr;
      for (TKVPair* k = (*list)->first; k && !target; k = k->next)
        if (same_key(k, p->key) && is_list(k)) target = k;
      if (target) {
        // A local pointer is enough: the callee makes a new list only for a null pointer, which
        // is_list has ruled out.
        TKVList* nested = nested_of(target);
        if (log_options_merge_added(&nested, nested_of(p)) != 0) result = 10;
        continue;
      }
    }
    if (!kvlist_append_copy(*list, p)) result = 10;
  }
  return result;
}

int log_options_merge_deleted(TKVList** list, const TKVList* deleted) {
  if (!list || !*list || !deleted) return 0;
  if (!deleted->first) {
    kvlist_clear(*list);
    return 0;
  }
  for (const TKVPair* p = deleted->first; p; p = p->next) {
    const bool remove = !is_list(p) || !nested_of(p)->first;
    for (TKVPair* k = (*list)->first; k;) {
      // Read before k may be freed.
      TKVPair* next = k->next;
      if (same_key(k, p->key)) {
        if (remove) {
          kvlist_unlink(*list, k);
          kvpair_free(k);
        } else if (is_list(k)) {
          TKVList* nested = nested_of(k);
          log_options_merge_deleted(&nested, nested_of(p));
        }
      }
      k = next;
    }
  }
  return 0;
}

int log_options_merge_changed(TKVList** list, const TKVList* changed) {
  if (!list || !*list || !changed) return 0;
  int result = 0;
  for (const TKVPair* p = changed->first; p; p = p->next) {
    for (TKVPair* k = (*list)->first; k;) {
      // Read before the replacement, so the new copy, which takes k's place ahead of next, is not
      // visited and replaced again.
      TKVPair* next = k->next;
      if (same_key(k, p->key)) {
        // A changed list leaves a kept plain pair of its key alone, while a changed plain pair
        // replaces a kept list too.
        if (is_list(p)) {
          if (is_list(k)) {
            TKVList* nested = nested_of(k);
            if (log_options_merge_changed(&nested, nested_of(p)) != 0) result = 10;
          }
        } else if (!replace_in_place(*list, k, p)) {
          result = 10;
        }
      }
      k = next;
    }
  }
  return result;
}

}  // extern "C"
