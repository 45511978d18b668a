/*
 * Keeps ordered key/value pairs, either as a doubly linked chain or as a packed byte buffer that
 * is turned into a chain when an operation needs the pairs. Pairs are built detached, then linked
 * into a list, which sets their owner and makes the list responsible for freeing them along with
 * their values and nested lists. Iteration and the find functions share one cursor stored in the
 * list, while the getters leave it alone. Lookups scan the chain from a starting pair, so
 * duplicate keys are allowed and the first one wins. Merging combines these same lookup, copy,
 * link and replace steps.
 */
#include "xkvlist.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "cmn_text.h"
#include "tmalloc.h"
#include "xkvlist_pack.h"

namespace {

// Static empty texts stand in for null input and for the value of XKV_EMPTY pairs; callers must
// not free them.
const char16_t kEmptyUnicode[1] = {0};
const char kEmptyText[1] = {0};

// The type word holds the value type in bits 0-3, the key kind in bits 4-6 and the tag in bits
// 8-15: 0x512 is type 2, kind 1, tag 5.
inline int type_of(const XKVPair* p) { return static_cast<int>(p->type & 0x0F); }
inline int kind_of(const XKVPair* p) { return static_cast<int>((p->type >> 4) & 0x07); }
inline bool is_packed(const XKVList* l) { return (l->mode & XKVLIST_MODE_PACKED) != 0; }

// Every operation on the pairs goes through here: a packed list becomes linked first,
// and a failed conversion leaves it packed for the next attempt.
int ensure_linked(XKVList* list) {
  if (!is_packed(list)) return 1;
  // The unpacker's result is passed on; callers treat a negative one as failure.
  return xkvlist_unpack(list, 1);
}

// Lets callers who do not care about the outcome pass null.
void set_flag(int* flag, int value) {
  if (flag) *flag = value;
}

// Counts 16-bit units, so a surrogate pair counts as two.
size_t u16_length(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

char16_t* u16_dup(const char16_t* s, int* units) {
  size_t n = u16_length(s);
  char16_t* copy = static_cast<char16_t*>(tmalloc((n + 1) * sizeof(char16_t)));
  // The extra unit carries the terminator over.
  memcpy(copy, s, (n + 1) * sizeof(char16_t));
  *units = static_cast<int>(n);
  return copy;
}

// Frees what the value owns according to its type. Numbers live inside the pair and need nothing.
void free_value(XKVPair* p) {
  switch (type_of(p)) {
    case XKV_STRING:
    case XKV_BINARY:
    case XKV_UNICODE:
      free(p->value.ptr);
      break;
    case XKV_LIST:
      // The pair owns its nested list, so this recurses through the levels below.
      xkvlist_free(p->value.list);
      break;
    default:
      break;
  }
  p->value.ptr = nullptr;
}

// Does not touch the neighbours: the pair must be unlinked already, or its whole chain must be on
// its way out.
void destroy_pair(XKVPair* p) {
  free_value(p);
  free(p);
}

// Links an unowned pair after `after` (none: at the head).
void link_after(XKVList* list, XKVPair* pair, XKVPair* after) {
  // The owner field is what marks a pair as linked; xkvpair_free and linkable rely on it.
  pair->owner = list;
  pair->previous = after;
  // The old successor has to be read before the predecessor is pointed at the new pair below, or
  // the rest of the chain would be lost.
  pair->next = after ? after->next : list->first;
  // A missing neighbour means the pair is at that end, so the list's own end pointer is updated
  // instead.
  if (pair->next)
    pair->next->previous = pair;
  else
    list->last = pair;
  if (after)
    after->next = pair;
  else
    list->first = pair;
}

void unlink_pair(XKVList* list, XKVPair* pair) {
  // The cursor steps back so that an iteration removing what it just got goes on
  // with the pair that followed it.
  if (list->cursor == pair) list->cursor = pair->previous;
  if (pair->previous)
    pair->previous->next = pair->next;
  else
    list->first = pair->next;
  if (pair->next)
    pair->next->previous = pair->previous;
  else
    list->last = pair->previous;
  // Clearing the links and the owner makes the pair detached again, so that it could be freed or
  // linked elsewhere.
  pair->previous = pair->next = nullptr;
  pair->owner = nullptr;
}

// A pair that already has an owner is linked as a copy; it stays where it is.
XKVPair* linkable(XKVPair* pair) {
  if (!pair) return nullptr;
  if (!pair->owner) return pair;
  // The copy is null when the key kind is neither text nor integer, and the callers report that as
  // -1.
  return xkvpair_copy(pair);
}

// Scans from the given pair inclusive, so passing the next pair of a hit continues the search.
// Pairs with integer keys are skipped; a null key or start finds nothing.
XKVPair* first_text(const char* key, XKVPair* from) {
  if (!key) return nullptr;
  for (XKVPair* p = from; p; p = p->next)
    if (kind_of(p) == XKV_KEY_TEXT && cmn_strcmp(p->key, key) == 0) return p;
  return nullptr;
}

// Checks the key kind first, because a text pair's integer key is just the zero from its
// allocation.
XKVPair* first_ikey(XKVPair* from, int key) {
  for (XKVPair* p = from; p; p = p->next)
    if (kind_of(p) == XKV_KEY_INT && p->int_key == key) return p;
  return nullptr;
}

// Takes only a match result of 0; the 1 that xkvlist_key_match gives for a longer key is no hit.
XKVPair* first_pattern(XKVPair* from, const char* pattern) {
  if (!pattern) return nullptr;
  for (XKVPair* p = from; p; p = p->next)
    if (kind_of(p) == XKV_KEY_TEXT && xkvlist_key_match(p->key, pattern) == 0) return p;
  return nullptr;
}

// Lookup for the getters: the first pair with the key, without touching the cursor.
// Answers the flag to report when none is found (0 absent, -1 corrupt).
XKVPair* getter_lookup(XKVList* list, const char* key, int* not_found) {
  *not_found = 0;
  // A null list counts as a list without the key, not as a corrupt one.
  if (!list) return nullptr;
  if (ensure_linked(list) < 0) {
    *not_found = -1;
    return nullptr;
  }
  return first_text(key, list->first);
}

XKVPair* getter_lookup_ikey(XKVList* list, int key, int* not_found) {
  *not_found = 0;
  if (!list) return nullptr;
  if (ensure_linked(list) < 0) {
    *not_found = -1;
    return nullptr;
  }
  return first_ikey(list->first, key);
}

// strtol yields a long, which is wider than int on some platforms: there 3000000000 comes out as
// INT_MAX.
int clamp_long(long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Truncation toward zero, saturating instead of overflowing.
int64_t double_to_int64(double d) {
  // NaN would fail both range tests below, and casting it to an integer is undefined.
  if (isnan(d)) return 0;
  // This literal rounds up to 2 to the power 63, the first double that no longer fits, hence the
  // comparison with or-equal.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

int double_to_int(double d) {
  if (isnan(d)) return 0;
  // The int limits are exact as doubles; 2147483647.5 also ends up as INT_MAX.
  if (d >= 2147483647.0) return INT_MAX;
  if (d <= -2147483648.0) return INT_MIN;
  return static_cast<int>(d);
}

// ---- value setters shared by the pair constructors ----

XKVPair* with_string(XKVPair* p, const char* text) {
  // Null text is stored as an empty string, so a string pair built here has a text pointer to
  // read.
  if (!text) text = "";
  p->value.text = tstrdup(text);
  p->length = static_cast<int>(strlen(text));
  return p;
}

XKVPair* with_int(XKVPair* p, int v) {
  p->value.i32 = v;
  p->length = 4;
  return p;
}

// Consumes the pair on failure and returns null, which add turns into -1. The bytes are copied; a
// count of zero or less stores no bytes.
XKVPair* with_binary(XKVPair* p, const void* bytes, int n) {
  if (n > 0 && !bytes) {
    // A count without bytes would promise data that is not there.
    free(p);
    return nullptr;
  }
  p->value.bytes = n > 0 ? static_cast<unsigned char*>(tmemdup(bytes, static_cast<size_t>(n))) : nullptr;
  p->length = n;
  return p;
}

XKVPair* with_list(XKVPair* p, XKVList* nested) {
  // Stores the pointer as given. Whether the nested list is a copy or the caller's own is decided
  // by the constructor that calls this.
  p->value.list = nested;
  return p;
}

XKVPair* with_int64(XKVPair* p, int64_t v) {
  p->value.i64 = v;
  p->length = 8;
  return p;
}

XKVPair* with_double(XKVPair* p, double v) {
  p->value.d = v;
  p->length = 8;
  return p;
}

XKVPair* with_unicode(XKVPair* p, const char16_t* text) {
  int units = 0;
  // The length is counted in 16-bit units without the terminator.
  p->value.unicode = u16_dup(text ? text : kEmptyUnicode, &units);
  p->length = units;
  return p;
}

XKVPair* tagged(const char* key, int type, int tag) {
  XKVPair* p = xkvpair_new(key, type);
  // The tag keeps its low eight bits, so 0x105 is stored as 5; the mask also protects the rest of
  // the type word.
  p->type |= (static_cast<unsigned int>(tag) & 0xFFu) << 8;
  return p;
}

// Takes over the pair in every case: it is linked on success and freed on failure, so callers have
// nothing to clean up.
int add(XKVList* list, XKVPair* pair) {
  if (!pair) return -1;
  if (!list || ensure_linked(list) < 0) {
    xkvpair_free(pair);
    return -1;
  }
  link_after(list, pair, list->last);
  return 1;
}

// Finds the target pair that a source pair refers to. In pattern mode the source key is the
// pattern and the target keys are tested against it; integer keys are compared exactly in both
// modes.
XKVPair* merge_lookup(XKVList* target, const XKVPair* s, bool pattern) {
  if (kind_of(s) == XKV_KEY_INT) return first_ikey(target->first, s->int_key);
  if (kind_of(s) != XKV_KEY_TEXT) return nullptr;
  return pattern ? first_pattern(target->first, s->key) : first_text(s->key, target->first);
}

}  // namespace

extern "C" {

// Normalizes a requested mode to one of the three stored ones: 0 means linked, and 0x200000 and
// 0x220000 both become XKVLIST_MODE_FORM2. Any other value gives -1, which makes list creation and
// copying return null.
int xkvlist_check_mode(unsigned int mode) {
  switch (mode) {
    case 0:
      return XKVLIST_MODE_LINKED;
    case XKVLIST_MODE_LINKED:
    case XKVLIST_MODE_FORM1:
    case XKVLIST_MODE_FORM2:
      return static_cast<int>(mode);
    case 0x200000u:
    case 0x220000u:
      return XKVLIST_MODE_FORM2;
    default:
      return -1;
  }
}

// ---- creating and freeing ----

XKVList* xkvlist_new(void) { return xkvlist_new_ex(0, -1); }

XKVList* xkvlist_new_ex(unsigned int mode, int size) {
  int m = xkvlist_check_mode(mode);
  if (m < 0) return nullptr;
  XKVList* list = static_cast<XKVList*>(tcalloc(1, sizeof(XKVList)));
  list->mode = static_cast<unsigned int>(m);
  // A linked list ignores the size. The no-buffer marker is tested before the adjustments below,
  // so that it is not taken for a size.
  if (!is_packed(list) || size == XKVLIST_NO_BUFFER) return list;
  if (size < 0) size = XKVLIST_DEFAULT_PACKED_SIZE;
  // Small requests are raised to the minimum, so the capacity can exceed what the caller asked
  // for.
  if (size < XKVLIST_MIN_PACKED_SIZE) size = XKVLIST_MIN_PACKED_SIZE;
  list->buffer = static_cast<unsigned char*>(tcalloc(1, static_cast<size_t>(size)));
  list->capacity = size;
  // Packing null writes the form of an empty list, and used starts at the byte count the packer
  // returns.
  list->used = list->mode == XKVLIST_MODE_FORM1 ? xkvlist_pack_210000(nullptr, list->buffer, size, 0)
                                                : xkvlist_pack_240000(nullptr, list->buffer, size, 0);
  return list;
}

int xkvlist_free(XKVList* list) {
  if (!list) return 1;
  XKVPair* p = list->first;
  while (p) {
    // The successor is read before the pair holding it is freed.
    XKVPair* next = p->next;
    destroy_pair(p);
    p = next;
  }
  // A list without a buffer has null here, which free accepts.
  free(list->buffer);
  free(list);
  return 1;
}

int xkvpair_free(XKVPair* pair) {
  // A linked pair is refused with 0, since its list would keep pointing at freed memory;
  // xkvlist_remove_pair is the way to drop it.
  if (!pair || pair->owner) return 0;
  destroy_pair(pair);
  return 1;
}

XKVList* xkvlist_copy(XKVList* list) {
  if (!list) return nullptr;
  return xkvlist_copy_as(list, list->mode);
}

// Walks the chain without converting anything, so the list passed in has to be linked already.
XKVList* xkvlist_copy_linked(const XKVList* list) {
  if (!list) return nullptr;
  XKVList* copy = xkvlist_new();
  for (const XKVPair* p = list->first; p; p = p->next) {
    XKVPair* c = xkvpair_copy(p);
    // A pair whose key kind cannot be copied is left out, and the copy goes on.
    if (c) link_after(copy, c, copy->last);
  }
  return copy;
}

static XKVList* byte_copy(const XKVList* list) {
  XKVList* copy = static_cast<XKVList*>(tcalloc(1, sizeof(XKVList)));
  copy->mode = list->mode;
  copy->capacity = list->capacity;
  copy->used = list->used;
  if (list->buffer && list->capacity > 0) {
    copy->buffer = static_cast<unsigned char*>(tcalloc(1, static_cast<size_t>(list->capacity)));
    // Copies the used bytes; the rest of the new buffer stays zero from tcalloc. This relies on
    // used not exceeding capacity.
    memcpy(copy->buffer, list->buffer, static_cast<size_t>(list->used));
  } else {
    // Without a buffer the sizes are reset, so that they do not promise bytes that are absent.
    copy->capacity = 0;
    copy->used = 0;
  }
  return copy;
}

// Linked to linked copies the pairs, linked to packed measures and then packs, and packed to the
// same form duplicates the bytes. Packed to another form goes through a temporary linked copy. The
// source keeps its form on each path.
XKVList* xkvlist_copy_as(XKVList* list, unsigned int mode) {
  if (!list) return nullptr;
  int m = xkvlist_check_mode(mode);
  if (m < 0) return nullptr;
  unsigned int target = static_cast<unsigned int>(m);
  if (!is_packed(list)) {
    if (target == XKVLIST_MODE_LINKED) return xkvlist_copy_linked(list);
    int size = xkvlist_packed_size(list, target);
    if (size < 0) return nullptr;
    XKVList* copy = xkvlist_new_ex(target, size);
    // Overwrites the empty form that xkvlist_new_ex put into the buffer; used is corrected below
    // to match.
    int n = xkvlist_pack_into(list, target, copy->buffer, copy->capacity);
    if (n < 0) {
      xkvlist_free(copy);
      return nullptr;
    }
    copy->used = n;
    return copy;
  }
  if (target == list->mode) return byte_copy(list);
  // Read the bytes in the form they are in, then convert the pairs.
  XKVList* linked = byte_copy(list);
  if (xkvlist_unpack(linked, 1) < 0) {
    xkvlist_free(linked);
    return nullptr;
  }
  if (target == XKVLIST_MODE_LINKED) return linked;
  // One level of recursion: the temporary is linked by now, so the call takes the packing branch
  // above.
  XKVList* copy = xkvlist_copy_as(linked, target);
  xkvlist_free(linked);
  return copy;
}

// Empties the list but keeps the object and its mode, so pointers to the list stay valid while
// pointers to its pairs do not.
int xkvlist_clear(XKVList* list) {
  if (!list) return 0;
  XKVPair* p = list->first;
  while (p) {
    XKVPair* next = p->next;
    destroy_pair(p);
    p = next;
  }
  // The cursor has to go too, as it may point at a pair just freed.
  list->first = list->last = list->cursor = nullptr;
  free(list->buffer);
  list->buffer = nullptr;
  list->capacity = list->used = 0;
  return 1;
}

// Counts by walking the chain, so the cost grows with the list, and a packed list is converted by
// asking.
int xkvlist_count(XKVList* list) {
  if (!list || ensure_linked(list) < 0) return -1;
  int n = 0;
  for (XKVPair* p = list->first; p; p = p->next) ++n;
  return n;
}

int xkvlist_is_empty(const XKVList* list) {
  if (!list) return 1;
  // The list is const and is not converted; a packed one is judged by its used byte count.
  if (is_packed(list)) return list->used == 0 ? 1 : 0;
  return list->first ? 0 : 1;
}

// ---- adders ----

int xkvlist_add_string(XKVList* list, const char* key, const char* text) {
  // Answering before the pair is built spares an allocation, or for a nested list a full copy,
  // that add would free again.
  if (!list) return -1;
  return add(list, xkvpair_new_string(key, text));
}

int xkvlist_add_int(XKVList* list, const char* key, int value) {
  if (!list) return -1;
  return add(list, xkvpair_new_int(key, value));
}

int xkvlist_add_binary(XKVList* list, const char* key, const void* bytes, int n) {
  if (!list) return -1;
  return add(list, xkvpair_new_binary(key, bytes, n));
}

int xkvlist_add_list(XKVList* list, const char* key, XKVList* nested) {
  if (!list) return -1;
  // Stores a copy, so the caller still owns the nested list and may change or free it.
  return add(list, xkvpair_new_list(key, nested));
}

int xkvlist_add_list_ref(XKVList* list, const char* key, XKVList* nested) {
  // A list cannot hold itself: freeing it would never end.
  if (!list || nested == list) return -1;
  // Conversion is tried before the pair exists, because add would free the pair and the nested
  // list with it on failure. Here a failure leaves the nested list with the caller; after success
  // it belongs to this list.
  if (ensure_linked(list) < 0) return -1;
  return add(list, xkvpair_new_list_ref(key, nested));
}

int xkvlist_add_empty(XKVList* list, const char* key) {
  if (!list) return -1;
  return add(list, xkvpair_new_empty(key));
}

int xkvlist_add_int64(XKVList* list, const char* key, int64_t value) {
  if (!list) return -1;
  return add(list, xkvpair_new_int64(key, value));
}

int xkvlist_add_double(XKVList* list, const char* key, double value) {
  if (!list) return -1;
  return add(list, xkvpair_new_double(key, value));
}

int xkvlist_add_unicode(XKVList* list, const char* key, const char16_t* text) {
  if (!list) return -1;
  return add(list, xkvpair_new_unicode(key, text));
}

// ---- detached pairs ----

XKVPair* xkvpair_alloc(int key_length) {
  if (key_length < 0) key_length = 0;
  // The key text is stored in the tail of the pair itself: a key of 3 characters needs the offset
  // of the key field plus 4 bytes.
  size_t size = offsetof(XKVPair, key) + static_cast<size_t>(key_length) + 1;
  // A short key may end inside the struct's padding, so the block is never smaller than the
  // struct.
  if (size < sizeof(XKVPair)) size = sizeof(XKVPair);
  // Zeroed memory leaves the owner and links null, which makes the new pair detached.
  return static_cast<XKVPair*>(tcalloc(1, size));
}

XKVPair* xkvpair_new(const char* key, int type) {
  if (!key) key = "";
  size_t n = strlen(key);
  XKVPair* p = xkvpair_alloc(static_cast<int>(n));
  memcpy(p->key, key, n + 1);
  // Leaves the kind bits at zero, while xkvpair_new_ikey sets them for integer keys; a null key
  // has become an empty one by now.
  p->type = static_cast<unsigned int>(type) & 0x0Fu;
  return p;
}

XKVPair* xkvpair_new_ikey(int key, int type) {
  XKVPair* p = xkvpair_alloc(0);
  p->int_key = key;
  p->type = (static_cast<unsigned int>(type) & 0x0Fu) | (XKV_KEY_INT << 4);
  return p;
}

// Makes a detached deep copy: text, bytes and nested lists are duplicated, so the copy outlives
// the original.
XKVPair* xkvpair_copy(const XKVPair* pair) {
  if (!pair) return nullptr;
  XKVPair* c;
  if (kind_of(pair) == XKV_KEY_TEXT) {
    c = xkvpair_new(pair->key, 0);
  } else if (kind_of(pair) == XKV_KEY_INT) {
    c = xkvpair_new_ikey(pair->int_key, 0);
  } else {
    return nullptr;
  }
  // The constructors were given type 0; copying the whole word brings over type, key kind and tag
  // together.
  c->type = pair->type;
  c->length = pair->length;
  switch (type_of(pair)) {
    case XKV_STRING:
      c->value.text = tstrdup(pair->value.text ? pair->value.text : "");
      break;
    case XKV_BINARY:
      c->value.bytes = pair->length > 0 && pair->value.bytes
                           ? static_cast<unsigned char*>(tmemdup(pair->value.bytes, static_cast<size_t>(pair->length)))
                           : nullptr;
      break;
    case XKV_UNICODE: {
      int units = 0;
      c->value.unicode = u16_dup(pair->value.unicode ? pair->value.unicode : kEmptyUnicode, &units);
      // Recounted from the copied text instead of trusting the stored length.
      c->length = units;
      break;
    }
    case XKV_LIST:
      // The nested copy keeps its form, packed or linked, and a null list stays null.
      c->value.list = xkvlist_copy(pair->value.list);
      break;
    default:
      // Numbers sit inside the value itself, so plain assignment is a full copy.
      c->value = pair->value;
      break;
  }
  return c;
}

XKVPair* xkvpair_new_string(const char* key, const char* text) { return with_string(xkvpair_new(key, XKV_STRING), text); }
XKVPair* xkvpair_new_int(const char* key, int value) { return with_int(xkvpair_new(key, XKV_INT), value); }
XKVPair* xkvpair_new_binary(const char* key, const void* bytes, int n) {
  return with_binary(xkvpair_new(key, XKV_BINARY), bytes, n);
}
XKVPair* xkvpair_new_list(const char* key, XKVList* nested) {
  return with_list(xkvpair_new(key, XKV_LIST), xkvlist_copy(nested));
}
// Adopts the nested list: freeing the pair frees it, so the caller must not free it as well.
// xkvpair_new_list copies instead.
XKVPair* xkvpair_new_list_ref(const char* key, XKVList* nested) { return with_list(xkvpair_new(key, XKV_LIST), nested); }
XKVPair* xkvpair_new_empty(const char* key) { return xkvpair_new(key, XKV_EMPTY); }
XKVPair* xkvpair_new_int64(const char* key, int64_t value) { return with_int64(xkvpair_new(key, XKV_INT64), value); }
XKVPair* xkvpair_new_double(const char* key, double value) { return with_double(xkvpair_new(key, XKV_DOUBLE), value); }
XKVPair* xkvpair_new_unicode(const char* key, const char16_t* text) {
  return with_unicode(xkvpair_new(key, XKV_UNICODE), text);
}

// The integer-key constructors reuse the same value setters, so null handling, copying and lengths
// match the text-key ones.
XKVPair* xkvpair_new_string_ikey(int key, const char* text) { return with_string(xkvpair_new_ikey(key, XKV_STRING), text); }
XKVPair* xkvpair_new_int_ikey(int key, int value) { return with_int(xkvpair_new_ikey(key, XKV_INT), value); }
XKVPair* xkvpair_new_binary_ikey(int key, const void* bytes, int n) {
  return with_binary(xkvpair_new_ikey(key, XKV_BINARY), bytes, n);
}
XKVPair* xkvpair_new_list_ikey(int key, XKVList* nested) {
  return with_list(xkvpair_new_ikey(key, XKV_LIST), xkvlist_copy(nested));
}
XKVPair* xkvpair_new_list_ref_ikey(int key, XKVList* nested) { return with_list(xkvpair_new_ikey(key, XKV_LIST), nested); }
XKVPair* xkvpair_new_empty_ikey(int key) { return xkvpair_new_ikey(key, XKV_EMPTY); }
XKVPair* xkvpair_new_int64_ikey(int key, int64_t value) { return with_int64(xkvpair_new_ikey(key, XKV_INT64), value); }
XKVPair* xkvpair_new_double_ikey(int key, double value) { return with_double(xkvpair_new_ikey(key, XKV_DOUBLE), value); }
XKVPair* xkvpair_new_unicode_ikey(int key, const char16_t* text) {
  return with_unicode(xkvpair_new_ikey(key, XKV_UNICODE), text);
}

XKVPair* xkvpair_new_string_tagged(const char* key, int tag, const char* text) {
  return with_string(tagged(key, XKV_STRING, tag), text);
}
XKVPair* xkvpair_new_int_tagged(const char* key, int tag, int value) { return with_int(tagged(key, XKV_INT, tag), value); }
// Returns null for a positive count without bytes, like the other binary constructors.
XKVPair* xkvpair_new_binary_tagged(const char* key, int tag, const void* bytes, int n) {
  return with_binary(tagged(key, XKV_BINARY, tag), bytes, n);
}
// The nested list is copied here too; the caller keeps its own.
XKVPair* xkvpair_new_list_tagged(const char* key, int tag, XKVList* nested) {
  return with_list(tagged(key, XKV_LIST, tag), xkvlist_copy(nested));
}
XKVPair* xkvpair_new_empty_tagged(const char* key, int tag) { return tagged(key, XKV_EMPTY, tag); }
XKVPair* xkvpair_new_int64_tagged(const char* key, int tag, int64_t value) {
  return with_int64(tagged(key, XKV_INT64, tag), value);
}
XKVPair* xkvpair_new_double_tagged(const char* key, int tag, double value) {
  return with_double(tagged(key, XKV_DOUBLE, tag), value);
}
XKVPair* xkvpair_new_unicode_tagged(const char* key, int tag, const char16_t* text) {
  return with_unicode(tagged(key, XKV_UNICODE, tag), text);
}

// ---- linking and unlinking ----

int xkvlist_append_pair(XKVList* list, XKVPair* pair) {
  // Unlike add, a failure here leaves the pair with the caller.
  if (!list || !pair || ensure_linked(list) < 0) return -1;
  // If the pair was already linked somewhere, the list receives a copy and the caller's pointer
  // still refers to the original.
  XKVPair* p = linkable(pair);
  if (!p) return -1;
  link_after(list, p, list->last);
  return 1;
}

int xkvlist_insert_after(XKVList* list, XKVPair* pair, XKVPair* after) {
  // A packed list is refused rather than converted, unlike in xkvlist_insert_before.
  if (!list || !pair || is_packed(list)) return -1;
  if (after && after->owner != list) return -1;
  XKVPair* p = linkable(pair);
  if (!p) return -1;
  // Without an anchor the pair goes to the end, whereas xkvlist_insert_before puts it at the head.
  link_after(list, p, after ? after : list->last);
  return 1;
}

int xkvlist_insert_before(XKVList* list, XKVPair* pair, XKVPair* before) {
  if (!list || !pair || ensure_linked(list) < 0) return -1;
  if (before && before->owner != list) return -1;
  XKVPair* p = linkable(pair);
  if (!p) return -1;
  // When the anchor is the first pair its previous is null, which link_after takes as the head.
  link_after(list, p, before ? before->previous : nullptr);
  return 1;
}

int xkvlist_replace_pair(XKVList* list, XKVPair* old_pair, XKVPair* new_pair) {
  if (!list || ensure_linked(list) < 0) return -1;
  if (!old_pair) return 0;
  if (old_pair->owner != list || !new_pair) return -1;
  // The old pair has an owner, so replacing it with itself links a copy before the original is
  // destroyed.
  XKVPair* p = linkable(new_pair);
  if (!p) return -1;
  // Linking right before the old pair keeps the position in the list.
  link_after(list, p, old_pair->previous);
  // The new pair is now the old one's predecessor, so a cursor on the old pair steps back to its
  // replacement and iteration goes on behind it.
  unlink_pair(list, old_pair);
  destroy_pair(old_pair);
  return 1;
}

int xkvlist_remove_pair(XKVList* list, XKVPair* pair) {
  if (!list) return 0;
  if (ensure_linked(list) < 0) return -1;
  // A pair of another list, or a detached one, is left untouched and answered with 0; -1 is kept
  // for a failed conversion.
  if (!pair || pair->owner != list) return 0;
  unlink_pair(list, pair);
  destroy_pair(pair);
  return 1;
}

// Removes every pair with the key, duplicates included, and returns 1 even if there was none.
int xkvlist_delete(XKVList* list, const char* key) {
  if (!list) return 0;
  if (ensure_linked(list) < 0) return -1;
  XKVPair* p = first_text(key, list->first);
  while (p) {
    // The next hit is looked up while the current pair still has its links.
    XKVPair* next = first_text(key, p->next);
    unlink_pair(list, p);
    destroy_pair(p);
    p = next;
  }
  return 1;
}

int xkvlist_set_string(XKVList* list, const char* key, const char* text) {
  if (!list) return 0;
  if (ensure_linked(list) < 0) return -1;
  XKVPair* old_pair = first_text(key, list->first);
  // Setting never adds: an absent key gives 0 and leaves the list as it was.
  if (!old_pair) return 0;
  // The text is copied before the old pair is freed, so it may point into the value being
  // replaced. The new pair carries no tag, and later duplicates of the key stay.
  return xkvlist_replace_pair(list, old_pair, xkvpair_new_string(key, text));
}

int xkvlist_set_int(XKVList* list, const char* key, int value) {
  if (!list) return 0;
  if (ensure_linked(list) < 0) return -1;
  XKVPair* old_pair = first_text(key, list->first);
  if (!old_pair) return 0;
  return xkvlist_replace_pair(list, old_pair, xkvpair_new_int(key, value));
}

// ---- iteration and search ----

int xkvlist_rewind(XKVList* list) {
  if (!list || ensure_linked(list) < 0) return -1;
  // A null cursor means before the first pair.
  list->cursor = nullptr;
  return 1;
}

XKVPair* xkvlist_next(XKVList* list) {
  if (!list || ensure_linked(list) < 0) return nullptr;
  // After the last pair the cursor becomes null, so the call following the final null starts over
  // at the first pair.
  list->cursor = list->cursor ? list->cursor->next : list->first;
  return list->cursor;
}

// A search from the start: a hit becomes the cursor, a miss leaves it alone.
#define XKV_FIND_FIRST(expr)                  \
  if (!list) {                                \
    set_flag(flag, 0);                        \
    return nullptr;                           \
  }                                           \
  if (ensure_linked(list) < 0) {              \
    set_flag(flag, -1);                       \
    return nullptr;                           \
  }                                           \
  XKVPair* hit = (expr);                      \
  if (hit) list->cursor = hit;                \
  set_flag(flag, hit ? 1 : 0);                \
  return hit

// A search after the cursor; a miss resets the cursor. Packed lists are refused.
#define XKV_FIND_NEXT(expr)                                 \
  if (!list) {                                              \
    set_flag(flag, 0);                                      \
    return nullptr;                                         \
  }                                                         \
  if (is_packed(list)) {                                    \
    set_flag(flag, -1);                                     \
    return nullptr;                                         \
  }                                                         \
  XKVPair* from = list->cursor ? list->cursor->next : list->first; \
  XKVPair* hit = (expr);                                    \
  list->cursor = hit;                                       \
  set_flag(flag, hit ? 1 : 0);                              \
  return hit

XKVPair* xkvlist_find(XKVList* list, const char* key, int* flag) {
  XKV_FIND_FIRST(first_text(key, list->first));
}

// Continues behind the cursor, or at the head when there is none. Since removing the cursor pair
// steps it back, a loop may remove each hit and call this again.
XKVPair* xkvlist_find_next(XKVList* list, const char* key, int* flag) {
  XKV_FIND_NEXT(first_text(key, from));
}

// Moves the same cursor as the text searches, so mixing searches on one list changes where the
// next one continues.
XKVPair* xkvlist_find_ikey(XKVList* list, int key, int* flag) { XKV_FIND_FIRST(first_ikey(list->first, key)); }

XKVPair* xkvlist_find_next_ikey(XKVList* list, int key, int* flag) { XKV_FIND_NEXT(first_ikey(from, key)); }

XKVPair* xkvlist_find_pattern(XKVList* list, const char* pattern, int* flag) {
  XKV_FIND_FIRST(first_pattern(list->first, pattern));
}

XKVPair* xkvlist_find_next_pattern(XKVList* list, const char* pattern, int* flag) {
  XKV_FIND_NEXT(first_pattern(from, pattern));
}

#undef XKV_FIND_FIRST
#undef XKV_FIND_NEXT

// Returns 0 for a match, -1 for a different key and 1 for a key that goes on past the pattern. The
// part before a backtick must match literally, and the character after it is the separator at
// which the key may continue.
int xkvlist_key_match(const char* key, const char* pattern) {
  if (!key || !pattern) return -1;
  size_t i = 0;
  for (; pattern[i] && pattern[i] != '`'; ++i)
    if (key[i] != pattern[i]) return -1;
  // A key that ends first has already failed in the loop, so an end here means both parts are
  // equal.
  if (!key[i]) return 0;
  // Without a backtick the separator is a space. Pattern ab`. accepts ab and ab.c but gives 1 for
  // abc; pattern ab accepts ab followed by a space.
  char separator = pattern[i] == '`' ? pattern[i + 1] : ' ';
  return key[i] == separator ? 0 : 1;
}

// ---- getters ----

const char* xkvlist_get_string(XKVList* list, const char* key, int* flag) {
  int none;
  XKVPair* p = getter_lookup(list, key, &none);
  // The flag tells that the key exists, not that it holds text: an int pair gives flag 1 and a
  // null result.
  set_flag(flag, p ? 1 : none);
  return p ? xkvpair_string(p) : nullptr;
}

// Returns -1 on failure, which is also a possible stored value, so the flag is what tells them
// apart. Text is accepted and parsed by xkvpair_int.
static int get_int_of(XKVPair* p, int none, int* flag) {
  if (!p) {
    set_flag(flag, none);
    return -1;
  }
  if (type_of(p) == XKV_BINARY || type_of(p) == XKV_LIST) {
    set_flag(flag, -1);
    return -1;
  }
  set_flag(flag, 1);
  return xkvpair_int(p);
}

static const void* get_binary_of(XKVPair* p, int none, int* length, int* flag) {
  // Text is refused, while numbers pass as raw bytes: an int pair yields the address of its value
  // and length 4.
  if (!p || type_of(p) == XKV_STRING) {
    set_flag(flag, p ? -1 : none);
    if (length) *length = -1;
    return nullptr;
  }
  set_flag(flag, 1);
  if (length) *length = xkvpair_length(p);
  return xkvpair_data(p);
}

static XKVList* get_list_of(XKVPair* p, int none, int* flag) {
  if (!p || type_of(p) != XKV_LIST) {
    set_flag(flag, p ? -1 : none);
    return nullptr;
  }
  set_flag(flag, 1);
  // Hands out the stored list itself; it still belongs to the pair and must not be freed by the
  // caller.
  return p->value.list;
}

static bool number_fits(XKVPair* p, int none, int* flag) {
  if (!p) {
    set_flag(flag, none);
    return false;
  }
  // Binary and list pairs are refused. A text pair passes with flag 1, but the 64-bit and double
  // accessors read it as 0.
  if (type_of(p) == XKV_BINARY || type_of(p) == XKV_LIST) {
    set_flag(flag, -1);
    return false;
  }
  set_flag(flag, 1);
  return true;
}

int xkvlist_get_int(XKVList* list, const char* key, int* flag) {
  int none;
  XKVPair* p = getter_lookup(list, key, &none);
  return get_int_of(p, none, flag);
}

const void* xkvlist_get_binary(XKVList* list, const char* key, int* length, int* flag) {
  int none;
  XKVPair* p = getter_lookup(list, key, &none);
  return get_binary_of(p, none, length, flag);
}

XKVList* xkvlist_get_list(XKVList* list, const char* key, int* flag) {
  int none;
  XKVPair* p = getter_lookup(list, key, &none);
  return get_list_of(p, none, flag);
}

int64_t xkvlist_get_int64(XKVList* list, const char* key, int* flag) {
  int none;
  XKVPair* p = getter_lookup(list, key, &none);
  // A missing key gives 0 here, where xkvlist_get_int gives -1.
  return number_fits(p, none, flag) ? xkvpair_int64(p) : 0;
}

double xkvlist_get_double(XKVList* list, const char* key, int* flag) {
  int none;
  XKVPair* p = getter_lookup(list, key, &none);
  return number_fits(p, none, flag) ? xkvpair_double(p) : 0.0;
}

const char16_t* xkvlist_get_unicode(XKVList* list, const char* key, int* flag) {
  int none;
  XKVPair* p = getter_lookup(list, key, &none);
  set_flag(flag, p ? 1 : none);
  return p ? xkvpair_unicode(p) : nullptr;
}

const char* xkvlist_get_string_ikey(XKVList* list, int key, int* flag) {
  int none;
  XKVPair* p = getter_lookup_ikey(list, key, &none);
  set_flag(flag, p ? 1 : none);
  return p ? xkvpair_string(p) : nullptr;
}

int xkvlist_get_int_ikey(XKVList* list, int key, int* flag) {
  int none;
  XKVPair* p = getter_lookup_ikey(list, key, &none);
  return get_int_of(p, none, flag);
}

const void* xkvlist_get_binary_ikey(XKVList* list, int key, int* length, int* flag) {
  int none;
  XKVPair* p = getter_lookup_ikey(list, key, &none);
  return get_binary_of(p, none, length, flag);
}

XKVList* xkvlist_get_list_ikey(XKVList* list, int key, int* flag) {
  int none;
  XKVPair* p = getter_lookup_ikey(list, key, &none);
  return get_list_of(p, none, flag);
}

int64_t xkvlist_get_int64_ikey(XKVList* list, int key, int* flag) {
  int none;
  XKVPair* p = getter_lookup_ikey(list, key, &none);
  return number_fits(p, none, flag) ? xkvpair_int64(p) : 0;
}

double xkvlist_get_double_ikey(XKVList* list, int key, int* flag) {
  int none;
  XKVPair* p = getter_lookup_ikey(list, key, &none);
  return number_fits(p, none, flag) ? xkvpair_double(p) : 0.0;
}

// ---- pair accessors ----

int xkvpair_type(const XKVPair* pair) { return pair ? type_of(pair) : -1; }
int xkvpair_key_kind(const XKVPair* pair) { return pair ? kind_of(pair) : -1; }
// Null gives 0, the same as a pair without a tag.
int xkvpair_tag(const XKVPair* pair) { return pair ? static_cast<int>((pair->type >> 8) & 0xFF) : 0; }

const char* xkvpair_key(const XKVPair* pair) {
  return pair && kind_of(pair) == XKV_KEY_TEXT ? pair->key : nullptr;
}

// -1 can also be a real key, so check the key kind first when that matters.
int xkvpair_int_key(const XKVPair* pair) { return pair && kind_of(pair) == XKV_KEY_INT ? pair->int_key : -1; }

// The text belongs to the pair and is gone once the pair is replaced or freed.
const char* xkvpair_string(const XKVPair* pair) {
  if (!pair) return nullptr;
  if (type_of(pair) == XKV_STRING) return pair->value.text;
  if (type_of(pair) == XKV_EMPTY) return kEmptyText;
  return nullptr;
}

int xkvpair_int(const XKVPair* pair) {
  if (!pair) return 0;
  switch (type_of(pair)) {
    case XKV_STRING: {
      if (!pair->value.text) return 0;
      // strtol sets errno on overflow; restoring it keeps a plain read from disturbing the
      // caller's error state.
      int saved = errno;
      long v = strtol(pair->value.text, nullptr, 10);
      errno = saved;
      return clamp_long(v);
    }
    case XKV_INT:
      return pair->value.i32;
    case XKV_INT64:
      // Keeps the low 32 bits, so 4294967301 reads as 5; a double saturates instead.
      return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(pair->value.i64)));
    case XKV_DOUBLE:
      return double_to_int(pair->value.d);
    default:
      return 0;
  }
}

int64_t xkvpair_int64(const XKVPair* pair) {
  if (!pair) return 0;
  switch (type_of(pair)) {
    case XKV_INT:
      return pair->value.i32;
    case XKV_INT64:
      return pair->value.i64;
    case XKV_DOUBLE:
      return double_to_int64(pair->value.d);
    // Text is not parsed here, unlike in xkvpair_int, and gives 0.
    default:
      return 0;
  }
}

double xkvpair_double(const XKVPair* pair) {
  if (!pair) return 0.0;
  // Int and double pairs convert; other types, 64-bit integers included, give 0.0.
  if (type_of(pair) == XKV_INT) return pair->value.i32;
  if (type_of(pair) == XKV_DOUBLE) return pair->value.d;
  return 0.0;
}

const void* xkvpair_data(const XKVPair* pair) {
  if (!pair) return nullptr;
  switch (type_of(pair)) {
    case XKV_STRING:
    case XKV_BINARY:
      return pair->value.ptr;
    case XKV_EMPTY:
      return kEmptyText;
    case XKV_INT:
    case XKV_INT64:
    case XKV_DOUBLE:
      // Points into the pair itself, so the bytes are in the machine's own order and last as long
      // as the pair.
      return &pair->value;
    default:
      return nullptr;
  }
}

int xkvpair_length(const XKVPair* pair) {
  if (!pair) return -1;
  switch (type_of(pair)) {
    case XKV_STRING:
      // Measured from the text each time, not taken from the length field.
      return pair->value.text ? static_cast<int>(strlen(pair->value.text)) : 0;
    case XKV_EMPTY:
      return 0;
    case XKV_INT:
      return 4;
    case XKV_BINARY:
      return pair->length;
    case XKV_INT64:
    case XKV_DOUBLE:
      return 8;
    // Lists and Unicode texts have no byte length here, matching the null that xkvpair_data gives
    // for them.
    default:
      return -1;
  }
}

XKVList* xkvpair_list(const XKVPair* pair) {
  return pair && type_of(pair) == XKV_LIST ? pair->value.list : nullptr;
}

const char16_t* xkvpair_unicode(const XKVPair* pair) {
  if (!pair) return nullptr;
  if (type_of(pair) == XKV_UNICODE) return pair->value.unicode;
  if (type_of(pair) == XKV_EMPTY) return kEmptyUnicode;
  return nullptr;
}

// ---- merge ----

int xkvlist_merge(XKVList* target, XKVList* source, int flags) {
  if (!source) return 0;
  if (!target) return -1;
  // The source is converted as well, so a packed source comes out linked.
  if (ensure_linked(target) < 0 || ensure_linked(source) < 0) return -1;
  int op = flags & XKVLIST_MERGE_OP_MASK;
  // An unknown operation changes nothing and still reports success.
  if (op > XKVLIST_MERGE_REMOVE) return 1;
  // Merging a list with itself walks a snapshot, so appends cannot feed the walk.
  XKVList* snapshot = nullptr;
  if (source == target) source = snapshot = xkvlist_copy_linked(target);
  bool pattern = (flags & XKVLIST_MERGE_PATTERN) != 0;
  int result = 1;
  for (XKVPair* s = source->first; s; s = s->next) {
    if (op == XKVLIST_MERGE_APPEND_ALL) {
      XKVPair* c = xkvpair_copy(s);
      if (c) link_after(target, c, target->last);
      continue;
    }
    // Finds the first match in the target as it is now, including pairs appended earlier in this
    // walk. With replace-or-append, a source of k=1, k=2 merged into an empty list first appends
    // k=1, then replaces it, leaving k=2.
    XKVPair* t = merge_lookup(target, s, pattern);
    if (!t) {
      // For the other operations a pair without a counterpart is skipped.
      if (op == XKVLIST_MERGE_REPLACE_OR_APPEND) {
        XKVPair* c = xkvpair_copy(s);
        if (c) link_after(target, c, target->last);
      }
      continue;
    }
    // Tested before removal, so a deep remove takes matching entries out of the nested list and
    // keeps the list itself.
    if ((flags & XKVLIST_MERGE_DEEP) && type_of(s) == XKV_LIST && type_of(t) == XKV_LIST && s->value.list &&
        t->value.list) {
      // A nested failure is remembered for the result, but the remaining pairs are still merged.
      if (xkvlist_merge(t->value.list, s->value.list, flags) < 0) result = -1;
      continue;
    }
    if (op == XKVLIST_MERGE_REMOVE) {
      unlink_pair(target, t);
      destroy_pair(t);
      continue;
    }
    // The source keeps its own pair; the fresh copy has no owner, so the replacement links it
    // directly.
    XKVPair* c = xkvpair_copy(s);
    if (c) xkvlist_replace_pair(target, t, c);
  }
  // Null unless the list was merged with itself, which xkvlist_free accepts.
  xkvlist_free(snapshot);
  return result;
}

}  // extern "C"
