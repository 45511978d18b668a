// Packed messages: a type and a chain of numbered, typed attributes (newest first),
// with the big-endian wire form that processes exchange. A message belongs to one
// thread at a time. A message comes from the pool "message" with room inside for its
// attributes and their blocks; what does not fit is chained to it and freed with it.
#pragma once
#include <stdint.h>

#include "kvlist.h"

enum {
  MSG_ATTR_INT = 0,      // value: the number
  MSG_ATTR_STRING = 1,   // value: NUL-terminated copy
  MSG_ATTR_BSTRING = 2,  // value: block, 16-bit big-endian length counting itself, data
  MSG_ATTR_LONG = 3,     // value: low half, high: high half
  MSG_ATTR_BINARY = 4,   // value: block, 32-bit big-endian data length, data
};

typedef struct msg_attr_s {
  int32_t id;
  int32_t type;
  intptr_t value;  // the number (integer), the low half (64-bit), else the owned block
  int32_t high;
  struct msg_attr_s* next;  // next older attribute
} msg_attr_t;

typedef struct msg_s {
  int32_t type;
  msg_attr_t* attributes;  // newest first
} msg_t;

typedef struct msg_iter_s {
  msg_t* message;
  msg_attr_t* next;
} msg_iter_t;

extern "C" {

void msg_set_pool_limits(int messages, int attributes);

msg_t* msg_new(int32_t type);
void msg_free(msg_t* message);
msg_t* msg_copy(const msg_t* message);

void msg_add_int(msg_t* message, int32_t id, int32_t number);
void msg_add_long(msg_t* message, int32_t id, int32_t low, int32_t high);
void msg_add_string(msg_t* message, int32_t id, const char* text);
void msg_add_string_len(msg_t* message, int32_t id, const void* bytes, int length);
void msg_add_int_as_string(msg_t* message, int32_t id, int32_t number);
void msg_add_bstring(msg_t* message, int32_t id, const void* block);
void msg_add_binary(msg_t* message, int32_t id, const void* data, int length);
// The list's binary form: a bstring when below 65536 bytes (the form is its own
// block), else a binary.
void msg_add_kvlist(msg_t* message, int32_t id, TKVList* list);

msg_attr_t* msg_find_attr(const msg_t* message, int32_t id);
void msg_remove_attr(msg_t* message, int32_t id);
int32_t msg_get_int(const msg_t* message, int32_t id);
int64_t msg_get_long(const msg_t* message, int32_t id);
const char* msg_get_string(const msg_t* message, int32_t id);
const unsigned char* msg_get_bstring(const msg_t* message, int32_t id);
const unsigned char* msg_get_binary(const msg_t* message, int32_t id, int* length);
const unsigned char* msg_attr_data(const msg_attr_t* attribute);
int msg_attr_length(const msg_attr_t* attribute);
// A new list decoded from a bstring or binary attribute; null for other types.
TKVList* msg_attr_kvlist(const msg_attr_t* attribute);
TKVList* msg_get_kvlist(const msg_t* message, int32_t id);

// Re-adds the attribute to the target by its type; bstrings and binaries go through
// msg_add_binary, so the size rule picks their form again. 0, or -1 for a bad type.
int msg_attr_copy_into(const msg_attr_t* attribute, msg_t* target);
int msg_copy_attr(const msg_t* source, msg_t* target, int32_t id);
int msg_copy_attrs(const msg_t* source, msg_t* target);

void msg_iter_init(msg_t* message, msg_iter_t* iterator);
msg_attr_t* msg_iter_next(msg_iter_t* iterator);

// Between big-endian and host order, either way: eight bytes in, eight bytes out.
void msg_swap64(const void* bytes, void* value);

int msg_packed_size(const msg_t* message);
int pack_message(const msg_t* message, void* buffer, int size);
// Reads as many attributes as the count byte says; any field running past the
// received length makes the message malformed (null).
msg_t* unpack_message(const void* buffer, int length);
// Reads attributes up to the end of the length, whatever the count byte says.
msg_t* msg_unpack0(const void* buffer, int length);

}  // extern "C"
