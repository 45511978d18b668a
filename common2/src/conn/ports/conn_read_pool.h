// Read buffers of one completion-port queue: 16384-byte buffers recycled through a
// free list, at most 64 made. Thread-safe (the pool's own lock).
#pragma once
#include <stdint.h>

#include "common2/src/base/cmn_os.h"

#define CONN_READ_BUFFER_SIZE 16384
#define CONN_READ_POOL_MAX 64

typedef struct conn_read_pool_s {
  void* owner;
  cmn_cs_t lock;
  int32_t reserved;
  void* free_list;     // linked through each buffer's first word
  int32_t allocated;   // buffers made
  int32_t free;        // buffers on the free list
} conn_read_pool_t;

extern "C" {

void conn_read_pool_init(conn_read_pool_t* pool, void* owner);
// A buffer, or null: once 64 exist, one is taken only while at least two are free.
void* conn_read_pool_get(conn_read_pool_t* pool);
void conn_read_pool_put(conn_read_pool_t* pool, void* buffer);
// Frees the free list; `allocated` stays.
void conn_read_pool_flush(conn_read_pool_t* pool);
void conn_read_pool_destroy(conn_read_pool_t* pool);

}  // extern "C"
