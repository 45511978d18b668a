// TKVList: the simple key-value list. An ordered, doubly linked list of typed pairs with
// text keys, a compact big-endian binary form (the payload of packed messages) and a
// one-line text form such as (Log=(buffering=false)).
//
// A list belongs to one thread at a time; its records come from the thread-safe pools
// "kvlist" and "kvpair". Keys need not be unique: lookups answer the first match.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Pair types.
enum {
  KVLIST_TEXT = 0,     // owned NUL-terminated text; length = bytes without the NUL
  KVLIST_INT = 1,      // signed 32-bit number held in the value word; length = 4
  KVLIST_BINARY = 2,   // owned bytes (null when empty); length = bytes
  KVLIST_LIST = 3,     // owned nested TKVList; length = its binary-form size
  KVLIST_UNICODE = 4,  // owned UTF-16 units with a 0 terminator (null when empty); length = 2 x units
};

typedef struct TKVPair {
  int type;
  char* key;  // owned, NUL-terminated; at most 65535 bytes so that the binary form holds it
  int length;
  void* value;
  struct TKVPair* next;
  struct TKVPair* previous;
} TKVPair;

typedef struct TKVList {
  TKVPair* first;
  TKVPair* cursor;  // the pair kvlist_next answers
  TKVPair* last;
} TKVList;

extern "C" {

// Lists and pairs. Adders answer 1, or -1 for a null list, key or value or an empty key.
TKVList* kvlist_new(void);
TKVList* kvlist_copy(const TKVList* list);
int kvlist_free(TKVList* list);     // 1, -1 for null
int kvlist_destroy(TKVList* list);  // as kvlist_free, answering 0 and -1
int kvlist_clear(TKVList* list);
int kvlist_add_string(TKVList* list, const char* key, const char* text);
int kvlist_add_int(TKVList* list, const char* key, int number);
int kvlist_add_binary(TKVList* list, const char* key, const void* bytes, int length);
int kvlist_add_list(TKVList* list, const char* key, const TKVList* nested);
// Takes the nested list over on success (answer 1); on -1 the caller keeps it.
int kvlist_add_list_ref(TKVList* list, const char* key, TKVList* nested);
int kvlist_add_unicode(TKVList* list, const char* key, const char16_t* units);
// Any type; the key may be empty. value as for kvpair_new; for type 4 the length counts
// units. 0, or -1 for a null list or key or a pair that cannot be made.
int kvlist_add_typed(TKVList* list, const char* key, int type, const void* value, int length);
// Builds a pair and appends it to the list (a null list leaves it detached, to be freed with
// kvpair_free). value: type 0 the text bytes (length bytes), type 1 the number carried in the
// value word (see KVLIST_INT_VALUE), type 2 the bytes, type 3 a list to copy, type 4 the
// units with length in bytes. Null for a type above 4, a key above 65535 bytes, a missing
// value that the length needs, or a missing nested list.
TKVPair* kvpair_new(TKVList* list, const char* key, int key_length, int type, const void* value,
                    int length);
// Appends a nested pair that takes the list over; null (nothing taken) for a null nested list.
TKVPair* kvpair_new_list_ref(TKVList* list, const char* key, int key_length, TKVList* nested);
TKVPair* kvlist_append_copy(TKVList* list, const TKVPair* pair);
// 1, 0 when there is nothing to do (null source, or the target itself), -1 for a null target.
int kvlist_append_all(TKVList* target, const TKVList* source);
int kvlist_update_all(TKVList* target, const TKVList* source);
// Removes every pair whose key is byte-for-byte equal: 1 when any was removed, else 0.
int kvlist_delete(TKVList* list, const char* key);
TKVPair* kvlist_take(TKVList* list, const char* key);
int kvlist_unlink(TKVList* list, TKVPair* pair);
int kvpair_free(TKVPair* pair);
int kvlist_rewind(TKVList* list);
TKVPair* kvlist_next(TKVList* list);
// Changes both pool limits when both are 0 or more: 1, else -1.
int kvlist_set_pool_limits(int lists, int pairs);

// Lookups; found (optional) is set to 1 found, 0 absent, -1 for a null list or key.
TKVPair* kvlist_find(const TKVList* list, const char* key, int* found);  // cmn_stricmp
TKVPair* kvlist_find_any(const TKVList* list, const char* key, int* found);
TKVPair* kvlist_find_typed(const TKVList* list, const char* key, int type, int* found);  // -1 any
int kvlist_get_int(const TKVList* list, const char* key, int* found);
char* kvlist_get_string(const TKVList* list, const char* key, int* found);
void* kvlist_get_binary(const TKVList* list, const char* key, int* found);
TKVList* kvlist_get_list(const TKVList* list, const char* key, int* found);
char16_t* kvlist_get_unicode(const TKVList* list, const char* key, int* found);
int kvpair_type_of(const TKVPair* pair);
const char* kvpair_key(const TKVPair* pair);
int kvpair_int_value(const TKVPair* pair);
void* kvpair_value(const TKVPair* pair);
int kvpair_length(const TKVPair* pair);

// Binary form. Packed blocks are heap blocks released with free().
int kvlist_packed_size(TKVList* list);  // refreshes the nested lengths; 0 for null
// Needs the sizes refreshed by kvlist_packed_size; answers the length written.
int kvlist_write_packed(const TKVList* list, void* memory);
void* kvlist_pack(TKVList* list, int* length);
void* kvlist_pack_small(TKVList* list);  // null when the form exceeds 65535 bytes
int kvlist_pack_into(TKVList* list, void* memory, int room);
TKVList* kvlist_unpack(const void* memory, int length);
TKVList* kvlist_from_packed(const void* memory);  // length from the form's first two bytes
void* kvlist_dup_packed(const void* memory);
void* kvlist_merge_packed(const void* a, const void* b);
void* kvlist_update_packed(const void* a, const void* b);

// Text form. kvlist_to_text's block is released with free().
char* kvlist_to_text(const TKVList* list);
int kvlist_text_size(const TKVList* list);  // bytes to reserve, without a terminating NUL
char* kvlist_write_text(const TKVList* list, char* memory);  // writes no NUL; the end
TKVList* kvlist_from_text(const char* text);
TKVList* kvlist_parse_text(const char* text, const char** end);

}  // extern "C"

// The number of an integer pair travels in the value word.
#define KVLIST_INT_VALUE(n) ((const void*)(intptr_t)(int32_t)(n))
