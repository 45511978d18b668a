// XKVList: the ordered list of typed key-value pairs (text, 32-bit integer, binary,
// nested list, key-only, UTF-16, 64-bit integer, double), keyed by text or integer,
// with an optional tag byte per pair. A list is normally linked pairs; it may instead
// hold one packed buffer (xkvlist_pack.h) that turns back into pairs on first access.
//
// A list has no lock: one list, with its pairs and nested lists, is used by one thread
// at a time. The cursor is part of the list, so interleaved iterations disturb each other.
#pragma once
#include <stdint.h>

// List modes. Bit 0x200000 marks a packed list.
#define XKVLIST_MODE_LINKED 0x100000u
#define XKVLIST_MODE_PACKED 0x200000u
#define XKVLIST_MODE_FORM1 0x210000u
#define XKVLIST_MODE_FORM2 0x240000u
// Added to the mode of xkvlist_from_packed only: parse at once, keep nothing.
#define XKVLIST_MODE_PARSE 0x400000u

#define XKVLIST_DEFAULT_PACKED_SIZE 1024
#define XKVLIST_MIN_PACKED_SIZE 6
// Size for xkvlist_new_ex that allocates no buffer (wrapping a caller's buffer).
#define XKVLIST_NO_BUFFER 0x7FFFFFFF

// Value types (bits 0-3 of the type word).
enum {
  XKV_STRING = 0,
  XKV_INT = 1,
  XKV_BINARY = 2,
  XKV_LIST = 3,
  XKV_EMPTY = 4,
  XKV_UNICODE = 5,
  XKV_INT64 = 6,
  XKV_DOUBLE = 7
};

// Key kinds (bits 4-6 of the type word).
enum { XKV_KEY_TEXT = 0, XKV_KEY_INT = 1 };

// Merge flags.
#define XKVLIST_MERGE_OP_MASK 0x0F00
#define XKVLIST_MERGE_REPLACE_OR_APPEND 0x000
#define XKVLIST_MERGE_REPLACE_ONLY 0x100
#define XKVLIST_MERGE_APPEND_ALL 0x200
#define XKVLIST_MERGE_REMOVE 0x300
#define XKVLIST_MERGE_PATTERN 0x20
#define XKVLIST_MERGE_DEEP 0x800000

typedef struct XKVList XKVList;
typedef struct XKVPair XKVPair;

struct XKVList {
  unsigned int mode;
  XKVPair* first;      // linked: first pair
  XKVPair* last;       // linked: last pair
  XKVPair* cursor;     // linked: pair last returned or found; none = before the first
  unsigned char* buffer;  // packed: the packed form (owned)
  int capacity;        // packed: bytes allocated for the buffer
  int used;            // packed: bytes of the buffer holding the form
};

struct XKVPair {
  XKVPair* previous;
  XKVPair* next;
  XKVList* owner;      // none while detached
  unsigned int type;   // bits 0-3 value type, 4-6 key kind, 8-15 tag
  int length;          // binary: byte count; text: byte count; UTF-16: unit count
  union {
    void* ptr;
    char* text;
    unsigned char* bytes;
    char16_t* unicode;
    XKVList* list;
    int32_t i32;
    int64_t i64;
    double d;
  } value;
  int int_key;         // key kind 1
  char key[];          // key kind 0: NUL-terminated, allocated with the record
};

extern "C" {

// Mode normalisation: 0 -> linked, 0x200000/0x220000 -> second form; -1 refused.
int xkvlist_check_mode(unsigned int mode);

// Creating and freeing.
XKVList* xkvlist_new(void);
XKVList* xkvlist_new_ex(unsigned int mode, int size);
int xkvlist_free(XKVList* list);
int xkvpair_free(XKVPair* pair);
XKVList* xkvlist_copy(XKVList* list);
XKVList* xkvlist_copy_as(XKVList* list, unsigned int mode);
XKVList* xkvlist_copy_linked(const XKVList* list);
int xkvlist_clear(XKVList* list);
int xkvlist_count(XKVList* list);
int xkvlist_is_empty(const XKVList* list);

// Adding values: one new text-keyed pair at the tail; 1, or -1.
int xkvlist_add_string(XKVList* list, const char* key, const char* text);
int xkvlist_add_int(XKVList* list, const char* key, int value);
int xkvlist_add_binary(XKVList* list, const char* key, const void* bytes, int n);
int xkvlist_add_list(XKVList* list, const char* key, XKVList* nested);
int xkvlist_add_list_ref(XKVList* list, const char* key, XKVList* nested);
int xkvlist_add_empty(XKVList* list, const char* key);
int xkvlist_add_int64(XKVList* list, const char* key, int64_t value);
int xkvlist_add_double(XKVList* list, const char* key, double value);
int xkvlist_add_unicode(XKVList* list, const char* key, const char16_t* text);

// Detached pairs.
XKVPair* xkvpair_alloc(int key_length);
XKVPair* xkvpair_new(const char* key, int type);
XKVPair* xkvpair_new_ikey(int key, int type);
XKVPair* xkvpair_copy(const XKVPair* pair);

XKVPair* xkvpair_new_string(const char* key, const char* text);
XKVPair* xkvpair_new_int(const char* key, int value);
XKVPair* xkvpair_new_binary(const char* key, const void* bytes, int n);
XKVPair* xkvpair_new_list(const char* key, XKVList* nested);
XKVPair* xkvpair_new_list_ref(const char* key, XKVList* nested);
XKVPair* xkvpair_new_empty(const char* key);
XKVPair* xkvpair_new_int64(const char* key, int64_t value);
XKVPair* xkvpair_new_double(const char* key, double value);
XKVPair* xkvpair_new_unicode(const char* key, const char16_t* text);

XKVPair* xkvpair_new_string_ikey(int key, const char* text);
XKVPair* xkvpair_new_int_ikey(int key, int value);
XKVPair* xkvpair_new_binary_ikey(int key, const void* bytes, int n);
XKVPair* xkvpair_new_list_ikey(int key, XKVList* nested);
XKVPair* xkvpair_new_list_ref_ikey(int key, XKVList* nested);
XKVPair* xkvpair_new_empty_ikey(int key);
XKVPair* xkvpair_new_int64_ikey(int key, int64_t value);
XKVPair* xkvpair_new_double_ikey(int key, double value);
XKVPair* xkvpair_new_unicode_ikey(int key, const char16_t* text);

XKVPair* xkvpair_new_string_tagged(const char* key, int tag, const char* text);
XKVPair* xkvpair_new_int_tagged(const char* key, int tag, int value);
XKVPair* xkvpair_new_binary_tagged(const char* key, int tag, const void* bytes, int n);
XKVPair* xkvpair_new_list_tagged(const char* key, int tag, XKVList* nested);
XKVPair* xkvpair_new_empty_tagged(const char* key, int tag);
XKVPair* xkvpair_new_int64_tagged(const char* key, int tag, int64_t value);
XKVPair* xkvpair_new_double_tagged(const char* key, int tag, double value);
XKVPair* xkvpair_new_unicode_tagged(const char* key, int tag, const char16_t* text);

// Linking and unlinking.
int xkvlist_append_pair(XKVList* list, XKVPair* pair);
int xkvlist_insert_after(XKVList* list, XKVPair* pair, XKVPair* after);
int xkvlist_insert_before(XKVList* list, XKVPair* pair, XKVPair* before);
int xkvlist_replace_pair(XKVList* list, XKVPair* old_pair, XKVPair* new_pair);
int xkvlist_remove_pair(XKVList* list, XKVPair* pair);
int xkvlist_delete(XKVList* list, const char* key);
int xkvlist_set_string(XKVList* list, const char* key, const char* text);
int xkvlist_set_int(XKVList* list, const char* key, int value);

// Iteration and search. Flags: 1 found, 0 absent, -1 packed or corrupt.
int xkvlist_rewind(XKVList* list);
XKVPair* xkvlist_next(XKVList* list);
XKVPair* xkvlist_find(XKVList* list, const char* key, int* flag);
XKVPair* xkvlist_find_next(XKVList* list, const char* key, int* flag);
XKVPair* xkvlist_find_ikey(XKVList* list, int key, int* flag);
XKVPair* xkvlist_find_next_ikey(XKVList* list, int key, int* flag);
XKVPair* xkvlist_find_pattern(XKVList* list, const char* pattern, int* flag);
XKVPair* xkvlist_find_next_pattern(XKVList* list, const char* pattern, int* flag);
// 0 when the key matches the pattern; -1 on a differing character, 1 when the key
// goes on without the separator.
int xkvlist_key_match(const char* key, const char* pattern);

// Value getters (first pair with the key; the cursor does not move).
const char* xkvlist_get_string(XKVList* list, const char* key, int* flag);
int xkvlist_get_int(XKVList* list, const char* key, int* flag);
const void* xkvlist_get_binary(XKVList* list, const char* key, int* length, int* flag);
XKVList* xkvlist_get_list(XKVList* list, const char* key, int* flag);
int64_t xkvlist_get_int64(XKVList* list, const char* key, int* flag);
double xkvlist_get_double(XKVList* list, const char* key, int* flag);
const char16_t* xkvlist_get_unicode(XKVList* list, const char* key, int* flag);

const char* xkvlist_get_string_ikey(XKVList* list, int key, int* flag);
int xkvlist_get_int_ikey(XKVList* list, int key, int* flag);
const void* xkvlist_get_binary_ikey(XKVList* list, int key, int* length, int* flag);
XKVList* xkvlist_get_list_ikey(XKVList* list, int key, int* flag);
int64_t xkvlist_get_int64_ikey(XKVList* list, int key, int* flag);
double xkvlist_get_double_ikey(XKVList* list, int key, int* flag);

// Pair accessors.
int xkvpair_type(const XKVPair* pair);
int xkvpair_key_kind(const XKVPair* pair);
int xkvpair_tag(const XKVPair* pair);
const char* xkvpair_key(const XKVPair* pair);
int xkvpair_int_key(const XKVPair* pair);
const char* xkvpair_string(const XKVPair* pair);
int xkvpair_int(const XKVPair* pair);
int64_t xkvpair_int64(const XKVPair* pair);
double xkvpair_double(const XKVPair* pair);
const void* xkvpair_data(const XKVPair* pair);
int xkvpair_length(const XKVPair* pair);
XKVList* xkvpair_list(const XKVPair* pair);
const char16_t* xkvpair_unicode(const XKVPair* pair);

// Merging: 1, 0 for a missing source, -1 for a missing target or a corrupt list.
int xkvlist_merge(XKVList* target, XKVList* source, int flags);

}  // extern "C"
