// Process-wide pool of 16 KB output blocks: freed blocks of exactly 16384 bytes are
// kept (at most 1000) and handed out again; other sizes go to and come from the heap.
// Thread-safe (one lock of its own).
#pragma once
#include <stddef.h>

#define CONN_BLOCK_SIZE 16384
#define CONN_BLOCK_CACHE_MAX 1000

extern "C" {

// Null when the allocation fails.
void* conn_block_alloc(size_t size);
void conn_block_free(void* block, size_t size);
void* conn_block_copy(const void* data, size_t length);
// Frees every cached block.
void conn_block_flush(void);
int conn_block_cached(void);

}  // extern "C"
