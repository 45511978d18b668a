// An integer-keyed hash table with chaining and a pool of entries: the bucket count
// always equals the entry count, and the bucket of a key is the key modulo that count
// (as unsigned). It grows by CONN_INT_TABLE_STEP entries when the free entries run out,
// never beyond CONN_INT_TABLE_MAX; a failed growth empties and disables the table. No
// lock: the owner guards it.
#pragma once
#include <stdint.h>

#define CONN_INT_TABLE_DEFAULT 100
#define CONN_INT_TABLE_STEP 100
#define CONN_INT_TABLE_MAX 102400

typedef struct conn_int_entry_s {
  struct conn_int_entry_s* chain;  // next in the bucket
  struct conn_int_entry_s* next;   // next in the used or free list
  struct conn_int_entry_s* prev;   // previous in the used list
  uint32_t key;
  void* value;
} conn_int_entry;

typedef struct conn_int_table_s {
  conn_int_entry** buckets;
  conn_int_entry* entries;  // the current allocation, buckets and entries alike sized
  int count;                // entries (and buckets)
  conn_int_entry* used;
  conn_int_entry* free;
  int disabled;
} conn_int_table;

extern "C" {

// size: 1 .. CONN_INT_TABLE_MAX, else CONN_INT_TABLE_DEFAULT. 0, or -1 when memory fails.
int conn_int_table_init(conn_int_table* table, int size);
void conn_int_table_free(conn_int_table* table);
// The new entry, or null when the key is present or no entry can be had.
conn_int_entry* conn_int_table_insert(conn_int_table* table, uint32_t key, void* value);
conn_int_entry* conn_int_table_find(conn_int_table* table, uint32_t key);
// Back to the free list.
void conn_int_table_remove(conn_int_table* table, conn_int_entry* entry);
int conn_int_table_used(const conn_int_table* table);

}  // extern "C"
