/*
 * Recycles full-size blocks through a locked, singly linked free list and sends other sizes to the
 * heap. Allocation takes the most recently freed block first and falls back to malloc when the
 * list is empty.
 */
#include "conn_block_pool.h"

#include <stdlib.h>
#include <string.h>

#include "common2/src/base/cmn_os.h"

namespace {

// The link is stored in the freed block's own first bytes, so listing a block needs no allocation
// but overwrites that data.
struct FreeBlock {
  FreeBlock* next;
};

struct BlockPool {
  cmn_cs_t lock;
  FreeBlock* free_list;
  int cached;
};

// Never destroyed: blocks may be freed by static destructors at exit.
BlockPool* pool() {
  static BlockPool* p = [] {
    static BlockPool storage;
    cmn_cs_init(&storage.lock, 0);
    storage.free_list = nullptr;
    storage.cached = 0;
    return &storage;
  }();
  return p;
}

}  // namespace

extern "C" {

void* conn_block_alloc(size_t size) {
  if (size == CONN_BLOCK_SIZE) {
    BlockPool* p = pool();
    cmn_cs_enter(&p->lock);
    FreeBlock* b = p->free_list;
    if (b) {
      p->free_list = b->next;
      --p->cached;
    }
    cmn_cs_leave(&p->lock);
    if (b) return b;
  }
  // malloc(0) may return null, so one byte is requested instead and null keeps meaning failure.
  return malloc(size ? size : 1);
}

// The size must be the one used for allocation: a smaller block freed as 16384 would later be
// handed out as a full one.
void conn_block_free(void* block, size_t size) {
  if (!block) return;
  if (size == CONN_BLOCK_SIZE) {
    BlockPool* p = pool();
    cmn_cs_enter(&p->lock);
    bool kept = p->cached < CONN_BLOCK_CACHE_MAX;
    if (kept) {
      FreeBlock* b = static_cast<FreeBlock*>(block);
      b->next = p->free_list;
      p->free_list = b;
      ++p->cached;
    }
    cmn_cs_leave(&p->lock);
    if (kept) return;
  }
  free(block);
}

void* conn_block_copy(const void* data, size_t length) {
  void* b = conn_block_alloc(length);
  if (b && length) memcpy(b, data, length);
  return b;
}

void conn_block_flush(void) {
  BlockPool* p = pool();
  cmn_cs_enter(&p->lock);
  // The list is detached under the lock and freed outside it, so other threads do not wait for up
  // to 1000 frees.
  FreeBlock* b = p->free_list;
  p->free_list = nullptr;
  p->cached = 0;
  cmn_cs_leave(&p->lock);
  while (b) {
    FreeBlock* next = b->next;
    free(b);
    b = next;
  }
}

int conn_block_cached(void) {
  BlockPool* p = pool();
  cmn_cs_enter(&p->lock);
  int n = p->cached;
  cmn_cs_leave(&p->lock);
  return n;
}

}  // extern "C"
