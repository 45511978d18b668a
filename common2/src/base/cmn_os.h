// Synchronisation and memory primitives of commonlib: atomics, critical sections,
// the process-wide lock, mutex records, bounded semaphores, guarded allocation,
// system information and the library version.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "platform/os/plat_sync.h"

typedef plat::RecursiveLock cmn_cs_t;

typedef struct cmn_mutex_s {
  int32_t kind;        // 0: critical section, the only kind
  const char* name;    // always null after initialisation
  uint32_t spin_count; // spins before a contended lock blocks
  cmn_cs_t lock;
} cmn_mutex_t;

typedef struct cmn_mutex_attr_s {
  int32_t kind;
  uint32_t spin_count;
} cmn_mutex_attr_t;

typedef struct cmn_sem_s {
  plat::Semaphore* handle;
} cmn_sem_t;

typedef struct cmn_system_info_s {
  int32_t processors;
  int32_t page_size;
} cmn_system_info_t;

#define CMN_DEFAULT_SPIN_COUNT 4000u

// Initialiser for a mutex record with static storage (default spin count), ready
// before static constructors run.
#define CMN_MUTEX_INITIALIZER \
  { 0, nullptr, CMN_DEFAULT_SPIN_COUNT, PLAT_RECURSIVE_LOCK_INITIALIZER(CMN_DEFAULT_SPIN_COUNT) }

extern "C" {

int32_t cmn_atomic_inc(volatile int32_t* cell);
int32_t cmn_atomic_dec(volatile int32_t* cell);

cmn_cs_t* cmn_cs_init(cmn_cs_t* section, uint32_t spin_count);
void cmn_cs_delete(cmn_cs_t* section);
void cmn_cs_enter(cmn_cs_t* section);
void cmn_cs_leave(cmn_cs_t* section);
int cmn_cs_try_enter(cmn_cs_t* section);
cmn_cs_t* cmn_global_cs(void);

void cmn_mutex_attr_init(cmn_mutex_attr_t* attr);
int cmn_mutex_init(cmn_mutex_t* record, const cmn_mutex_attr_t* attr);
cmn_mutex_t* cmn_mutex_new(void);
int cmn_mutex_destroy(cmn_mutex_t* record);
int cmn_mutex_lock(cmn_mutex_t* record);
int cmn_mutex_unlock(cmn_mutex_t* record);
int cmn_mutex_trylock(cmn_mutex_t* record);

int cmn_sem_init(cmn_sem_t* cell, const char* name, int32_t initial, int32_t maximum);
int cmn_sem_destroy(cmn_sem_t* cell);
int cmn_sem_post(cmn_sem_t* cell);
int cmn_sem_post_n(cmn_sem_t* cell, int32_t n);
int cmn_sem_wait(cmn_sem_t* cell);

int cmn_malloc(void** out, size_t size);
void cmn_free(void* block, int flag);
int cmn_system_info(cmn_system_info_t* record);
int cmn_processor_count(const cmn_system_info_t* record);
const char* cmn_version(void);

}  // extern "C"
