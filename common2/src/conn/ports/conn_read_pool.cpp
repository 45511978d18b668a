/*
 * Recycles read buffers through a list threaded through the free buffers themselves, last returned
 * first reused. New ones are made only when the list is empty and the limit is not reached.
 */
#include "conn_read_pool.h"

#include <stdlib.h>
#include <string.h>

namespace {
// Needs the lock held and a non-empty list.
void* take(conn_read_pool_t* pool) {
  void* b = pool->free_list;
  void* next;
  memcpy(&next, b, sizeof(next));
  pool->free_list = next;
  --pool->free;
  return b;
}
}  // namespace

extern "C" {

void conn_read_pool_init(conn_read_pool_t* pool, void* owner) {
  if (!pool) return;
  memset(pool, 0, sizeof(*pool));
  pool->owner = owner;
  cmn_cs_init(&pool->lock, 0);
}

void* conn_read_pool_get(conn_read_pool_t* pool) {
  if (!pool) return nullptr;
  void* b = nullptr;
  cmn_cs_enter(&pool->lock);
  if (pool->allocated < CONN_READ_POOL_MAX) {
    if (pool->free_list) {
      b = take(pool);
    } else {
      b = malloc(CONN_READ_BUFFER_SIZE);
      if (b) ++pool->allocated;
    }
  } else if (pool->free >= 2) {
    b = take(pool);
  }
  cmn_cs_leave(&pool->lock);
  return b;
}

void conn_read_pool_put(conn_read_pool_t* pool, void* buffer) {
  if (!pool || !buffer) return;
  cmn_cs_enter(&pool->lock);
  // Overwrites the buffer's first bytes with the link, so its contents must be finished with.
  memcpy(buffer, &pool->free_list, sizeof(void*));
  pool->free_list = buffer;
  ++pool->free;
  cmn_cs_leave(&pool->lock);
}

void conn_read_pool_flush(conn_read_pool_t* pool) {
  if (!pool) return;
  cmn_cs_enter(&pool->lock);
  void* b = pool->free_list;
  pool->free_list = nullptr;
  pool->free = 0;
  cmn_cs_leave(&pool->lock);
  while (b) {
    void* next;
    memcpy(&next, b, sizeof(next));
    free(b);
    b = next;
  }
}

void conn_read_pool_destroy(conn_read_pool_t* pool) {
  if (!pool) return;
  // Comes before the lock is deleted, because the flush enters it. Buffers still handed out are
  // not freed.
  conn_read_pool_flush(pool);
  cmn_cs_delete(&pool->lock);
}

}  // extern "C"
