// Named pools of equal-sized records, only ever try-locked so they never block:
// under contention, or with pooling off, records come from and go to the heap.
#pragma once
#include <stddef.h>

#include "cmn_os.h"

typedef struct cmn_pool_s {
  const char* name;
  size_t element_size;
  int limit;
  int free_count;
  void* free_list;  // linked through the first word of each free record
  cmn_cs_t lock;
} cmn_pool_t;

extern "C" {

// A pool of its own (tests, private users); cmn_pool_destroy frees it and its free list.
cmn_pool_t* cmn_pool_create(const char* name, size_t element_size, int limit);
void cmn_pool_destroy(cmn_pool_t* pool);
// One of the system's pools ("kvlist", "kvpair", "message", "attribute"); the first
// caller fixes its element size. Null for another name or for a larger element size.
cmn_pool_t* cmn_pool_named(const char* name, size_t element_size);
void cmn_pool_set_limit(cmn_pool_t* pool, int limit);
void* cmn_pool_get(cmn_pool_t* pool);
void cmn_pool_put(cmn_pool_t* pool, void* record);
// >0 on, 0 off, -1 off for good.
void cmn_pools_enable(int mode);
int cmn_pools_mode(void);

}  // extern "C"
