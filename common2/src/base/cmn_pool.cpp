/*
 * Recycles fixed-size records through a free list per pool, with the heap as fallback. Getting and
 * putting try the pool's lock; if that fails, if pooling is off or if the list is empty or full,
 * tmalloc or free does the work. The shared pools are set up once under the global lock, which
 * also guards the choice of their element size.
 */
#include "cmn_pool.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "cmn_text.h"
#include "tmalloc.h"

namespace {
std::atomic<int> g_mode{0};

struct NamedPool {
  const char* name;
  int limit;
};
const NamedPool kSystemPools[] = {
    {"kvlist", 100},
    {"kvpair", 500},
    {"message", 100},
    {"attribute", 500},
};
constexpr int kSystemPoolCount = sizeof(kSystemPools) / sizeof(kSystemPools[0]);

// Pools live until the process ends, so they sit in never-destroyed storage.
cmn_pool_t g_system_pools[kSystemPoolCount];
std::atomic<bool> g_system_ready{false};

void init_pool(cmn_pool_t* pool, const char* name, size_t size, int limit) {
  pool->name = name;
  // A free record holds the link to the next one in its first bytes, so it needs room for a
  // pointer: a size of 5 becomes 8 on a 64-bit system.
  pool->element_size = size < sizeof(void*) ? sizeof(void*) : size;
  pool->limit = limit;
  pool->free_count = 0;
  pool->free_list = nullptr;
  cmn_cs_init(&pool->lock, 0);
}

void ensure_system_pools() {
  if (g_system_ready.load()) return;
  cmn_cs_enter(cmn_global_cs());
  // Checked again under the lock, as another thread may have finished the set-up while this one
  // waited; a second pass would reset lists and locks in use.
  if (!g_system_ready.load()) {
    for (int i = 0; i < kSystemPoolCount; ++i) {
      init_pool(&g_system_pools[i], kSystemPools[i].name, 0, kSystemPools[i].limit);
      g_system_pools[i].element_size = 0;  // fixed by the first user
    }
    g_system_ready = true;
  }
  cmn_cs_leave(cmn_global_cs());
}

bool pooling_on() { return g_mode.load() > 0; }
}  // namespace

extern "C" {

cmn_pool_t* cmn_pool_create(const char* name, size_t element_size, int limit) {
  cmn_pool_t* pool = static_cast<cmn_pool_t*>(tmalloc(sizeof(cmn_pool_t)));
  init_pool(pool, name, element_size, limit);
  return pool;
}

cmn_pool_t* cmn_pool_named(const char* name, size_t element_size) {
  ensure_system_pools();
  for (int i = 0; i < kSystemPoolCount; ++i) {
    if (cmn_strcmp(name, kSystemPools[i].name) != 0) continue;
    cmn_pool_t* pool = &g_system_pools[i];
    size_t wanted = element_size < sizeof(void*) ? sizeof(void*) : element_size;
    cmn_cs_enter(cmn_global_cs());
    // If the first caller asks for 40 bytes, a later one asking for 24 shares the pool and one
    // asking for 48 gets null.
    if (pool->element_size == 0) pool->element_size = wanted;
    // A caller needing more than the fixed size would overrun every pooled record.
    bool fits = wanted <= pool->element_size;
    cmn_cs_leave(cmn_global_cs());
    return fits ? pool : nullptr;
  }
  return nullptr;
}

// Not for the system pools, whose static storage cannot be passed to free. Records still held by
// callers are not on the list and stay theirs to release.
void cmn_pool_destroy(cmn_pool_t* pool) {
  if (!pool) return;
  void* record = pool->free_list;
  while (record) {
    void* next;
    memcpy(&next, record, sizeof(void*));
    free(record);
    record = next;
  }
  cmn_cs_delete(&pool->lock);
  free(pool);
}

void cmn_pool_set_limit(cmn_pool_t* pool, int limit) {
  if (pool) pool->limit = limit;
}

void* cmn_pool_get(cmn_pool_t* pool) {
  if (!pool) return nullptr;
  if (pooling_on() && cmn_cs_try_enter(&pool->lock)) {
    void* record = pool->free_list;
    if (record) {
      memcpy(&pool->free_list, record, sizeof(void*));
      --pool->free_count;
    }
    cmn_cs_leave(&pool->lock);
    if (record) return record;
  }
  return tmalloc(pool->element_size);
}

void cmn_pool_put(cmn_pool_t* pool, void* record) {
  if (!record) return;
  if (pool && pooling_on() && cmn_cs_try_enter(&pool->lock)) {
    if (pool->free_count < pool->limit) {
      memcpy(record, &pool->free_list, sizeof(void*));
      pool->free_list = record;
      ++pool->free_count;
      cmn_cs_leave(&pool->lock);
      return;
    }
    cmn_cs_leave(&pool->lock);
  }
  free(record);
}

void cmn_pools_enable(int mode) {
  ensure_system_pools();
  int current = g_mode.load();
  // A failed exchange reloads current, so a -1 stored meanwhile by another thread ends the loop
  // and stays in force.
  while (current != -1 && !g_mode.compare_exchange_weak(current, mode)) {
  }
}

int cmn_pools_mode(void) { return g_mode.load(); }

}  // extern "C"
