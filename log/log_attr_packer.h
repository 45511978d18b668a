// The name/value packer: pairs of short texts in one compact big-endian block that
// log records carry as their data (kind 2), and the reader of such blocks.
//
// Block: u16 total length (header included), u16 pair count, then per pair a type
// byte 0, u16 name size, name with NUL, u16 value size, value with NUL. Sizes count
// the NUL; a text is at most 255 characters.
//
// A packer has no lock: its owner uses it from one thread at a time.
#pragma once
#include <stdint.h>

#define LOG_ATTR_PACKER_MAGIC 0x11192002u
#define LOG_ATTR_TEXT_MAX 255

typedef struct TLogAttrPacker {
  uint32_t magic;  // LOG_ATTR_PACKER_MAGIC while valid
  int32_t count;
  unsigned char* block;  // owned
  unsigned char* pos;
  int32_t capacity;
} TLogAttrPacker;

typedef struct TLogAttrPair {
  const char* name;
  const char* value;
} TLogAttrPair;

// Points into the unpacked block, which must outlive the table.
typedef struct TLogAttrTable {
  int32_t count;
  TLogAttrPair pairs[1];  // count entries
} TLogAttrTable;

extern "C" {

// Every packer call answers 29 for a null or destroyed packer.
int log_attr_packer_create(TLogAttrPacker** out);
// 29 for a missing text or one longer than 255 characters; 10 when the block cannot
// grow (also when it would pass the 65535 bytes its length field can describe).
int log_attr_packer_add(TLogAttrPacker* packer, const char* name, const char* value);
// Writes the header and gives the block, which stays the packer's.
int log_attr_packer_finish(TLogAttrPacker* packer, const void** block, int* length);
int log_attr_packer_reset(TLogAttrPacker* packer);
int log_attr_packer_destroy(TLogAttrPacker* packer);

// 29 for a short or inconsistent block; every text of the table ends within it.
int log_attr_unpack(const void* bytes, int length, TLogAttrTable** out);
int log_attr_table_free(TLogAttrTable* table);

}  // extern "C"
