/*
 * Puts a C interface over the plat locks, semaphores and atomics, plus small heap and system
 * queries. Critical sections hand over to the plat lock directly, while mutex records wrap the
 * same lock with a kind and a spin count and refuse a null record. A record has to be initialised,
 * by call or by the static initialiser, before it is locked. Success values differ between the
 * groups, so test each result against its own.
 */
#include "cmn_os.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/os/plat_thread.h"

namespace {
// The process-wide lock is constant-initialised and trivially destructible: it exists
// before the first constructor runs and after the last destructor at exit.
cmn_cs_t g_global_cs = PLAT_RECURSIVE_LOCK_INITIALIZER(0);
}  // namespace

extern "C" {

int32_t cmn_atomic_inc(volatile int32_t* cell) { return plat::atomic_inc(cell); }
int32_t cmn_atomic_dec(volatile int32_t* cell) { return plat::atomic_dec(cell); }

cmn_cs_t* cmn_cs_init(cmn_cs_t* section, uint32_t spin_count) {
  plat::lock_init(section, spin_count);
  return section;
}
void cmn_cs_delete(cmn_cs_t* section) { plat::lock_destroy(section); }
void cmn_cs_enter(cmn_cs_t* section) { plat::lock_enter(section); }
void cmn_cs_leave(cmn_cs_t* section) { plat::lock_leave(section); }
int cmn_cs_try_enter(cmn_cs_t* section) { return plat::lock_try_enter(section) ? 1 : 0; }
cmn_cs_t* cmn_global_cs(void) { return &g_global_cs; }

void cmn_mutex_attr_init(cmn_mutex_attr_t* attr) {
  if (!attr) return;
  attr->kind = 0;
  attr->spin_count = CMN_DEFAULT_SPIN_COUNT;
}

// Answers -1 for a null record, 0 when the lock was set up and 1 when it was not.
int cmn_mutex_init(cmn_mutex_t* record, const cmn_mutex_attr_t* attr) {
  if (!record) return -1;
  // Also leaves name null. It would wipe a lock in use, so initialise a record before sharing it.
  memset(record, 0, sizeof(*record));
  record->spin_count = CMN_DEFAULT_SPIN_COUNT;
  if (attr) {
    record->kind = attr->kind;
    record->spin_count = attr->spin_count;
  }
  return plat::lock_init(&record->lock, record->spin_count) == 0 ? 0 : 1;
}

cmn_mutex_t* cmn_mutex_new(void) {
  cmn_mutex_t* m = static_cast<cmn_mutex_t*>(malloc(sizeof(cmn_mutex_t)));
  if (!m) return nullptr;
  if (cmn_mutex_init(m, nullptr) != 0) {
    free(m);
    return nullptr;
  }
  return m;
}

// Takes down the lock but does not free the record; one from cmn_mutex_new still has to be
// released with free.
int cmn_mutex_destroy(cmn_mutex_t* record) {
  if (!record) return -1;
  plat::lock_destroy(&record->lock);
  return 1;
}

int cmn_mutex_lock(cmn_mutex_t* record) {
  if (!record) return -1;
  plat::lock_enter(&record->lock);
  return 1;
}

int cmn_mutex_unlock(cmn_mutex_t* record) {
  if (!record) return -1;
  plat::lock_leave(&record->lock);
  return 1;
}

// Success is 0 here, whereas cmn_mutex_lock answers 1; a lock that cannot be taken at once gives
// -1 with errno set to EBUSY.
int cmn_mutex_trylock(cmn_mutex_t* record) {
  if (!record) return -1;
  if (plat::lock_try_enter(&record->lock)) return 0;
  errno = EBUSY;
  return -1;
}

int cmn_sem_init(cmn_sem_t* cell, const char* name, int32_t initial, int32_t maximum) {
  (void)name;  // named semaphores are never shared between processes here
  if (!cell) return -1;
  cell->handle = plat::semaphore_create(initial, maximum);
  return cell->handle ? 0 : -1;
}

int cmn_sem_destroy(cmn_sem_t* cell) {
  if (cell) {
    plat::semaphore_destroy(cell->handle);
    cell->handle = nullptr;
  }
  return 0;
}

// Answers 1 for a post and 0 for a null cell or a refused post, unlike cmn_sem_wait, where 0 is
// success.
int cmn_sem_post(cmn_sem_t* cell) { return cell && plat::semaphore_post(cell->handle, 1) ? 1 : 0; }

int cmn_sem_post_n(cmn_sem_t* cell, int32_t n) {
  return cell && plat::semaphore_post(cell->handle, n) ? 1 : 0;
}

int cmn_sem_wait(cmn_sem_t* cell) {
  int rc = cell ? plat::semaphore_wait(cell->handle) : EINVAL;
  if (rc == 0) return 0;
  errno = rc;
  return -1;
}

// A zero size is refused with *out left untouched; a failed allocation sets *out to null. Both
// answer -1.
int cmn_malloc(void** out, size_t size) {
  if (!out || size == 0) return -1;
  *out = malloc(size);
  return *out ? 0 : -1;
}

void cmn_free(void* block, int flag) {
  if (block && flag) free(block);
}

int cmn_system_info(cmn_system_info_t* record) {
  if (record) {
    record->processors = plat::processor_count();
    record->page_size = static_cast<int32_t>(sysconf(_SC_PAGESIZE));
  }
  return -1;
}

int cmn_processor_count(const cmn_system_info_t* record) { return record ? record->processors : -1; }

const char* cmn_version(void) { return "8.5.100.12"; }

}  // extern "C"
