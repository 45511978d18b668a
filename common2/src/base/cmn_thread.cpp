/*
 * Starts threads over plat::Thread and keeps per-thread values with clean-up routines. A start
 * record carries the routine and its argument to the new thread, which copies the fields and frees
 * it before calling the routine. Values set with a clean-up routine sit in records linked into a
 * list of the thread, which cmn_thread_cleanup runs and empties. Threads from cmn_thread_start do
 * this after their routine returns; those from cmn_create_thread leave it to the routine.
 */
#include "cmn_thread.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cxxabi.h>

#include "cmn_log.h"
#include "cmn_os.h"

namespace {
struct StartRecord {
  void* argument;
  int32_t priority;
  cmn_thread_routine_t routine;
};

// Slot of each thread's clean-up list, created on first use under this lock.
cmn_mutex_t g_cleanup_lock = CMN_MUTEX_INITIALIZER;
pthread_key_t g_cleanup_slot;
// Set after the key exists, so a thread that reads true may use g_cleanup_slot without the lock.
std::atomic<bool> g_cleanup_slot_ready{false};

struct CleanupRecord : cmn_cleanup_record_t {
  unsigned slot;
};

// At thread exit the cell (and records of threads whose clean-ups never ran) are
// released; their clean-up routines are not called there.
void free_cleanup_cell(void* p) {
  cmn_cleanup_record_t** cell = static_cast<cmn_cleanup_record_t**>(p);
  cmn_cleanup_record_t* r = *cell;
  while (r) {
    cmn_cleanup_record_t* next = r->next;
    free(r);
    r = next;
  }
  free(cell);
}

// The OS priority levels 1, 2 and 15 become nice values of the new thread alone.
int nice_for_priority(int priority) {
  // Tested from the top down: 1 gives -5, 2 to 14 give -10, and 15 or more gives -15.
  if (priority >= 15) return -15;
  if (priority >= 2) return -10;
  return -5;
}

// Has to run on the new thread, as it changes the caller's own nice value. Zero or less changes
// nothing, and a failure is logged while the thread goes on.
void apply_priority(int priority) {
  if (priority <= 0) return;
  int nice = nice_for_priority(priority);
  int rc = plat::thread_set_own_nice(nice);
  if (rc != 0) cmn_log(2, "thread priority %d (nice %d) not applied: %s\n", priority, nice, strerror(rc));
}

void full_entry(void* p) {
  StartRecord* rec = static_cast<StartRecord*>(p);
  if (!rec) return;
  apply_priority(rec->priority);
  void* argument = rec->argument;
  cmn_thread_routine_t routine = rec->routine;
  // Freed before the routine runs, because a routine that ends in pthread_exit does not come back
  // here.
  free(rec);
  if (!routine) return;
  try {
    routine(argument);
  } catch (abi::__forced_unwind&) {
    throw;  // pthread_exit unwinds through here and must go on
  } catch (...) {
    fputs("thread exception\n", stderr);
  }
  // Reached after a normal return and after a swallowed exception, but not after pthread_exit,
  // whose unwinding is passed on above.
  cmn_thread_cleanup();
}

void plain_entry(void* p) {
  StartRecord* rec = static_cast<StartRecord*>(p);
  void* argument = rec->argument;
  cmn_thread_routine_t routine = rec->routine;
  free(rec);
  if (routine) routine(argument);
}
}  // namespace

extern "C" {

int cmn_thread_start(cmn_thread_routine_t routine, void* argument, cmn_thread_t* out,
                     uint32_t stack_size, int priority) {
  // A request of 0, as from cmn_thread_create_default, is raised to the minimum.
  if (stack_size < CMN_THREAD_MIN_STACK) stack_size = CMN_THREAD_MIN_STACK;
  if (stack_size > CMN_THREAD_MAX_STACK) stack_size = CMN_THREAD_MAX_STACK;
  StartRecord* rec = static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
  if (!rec) return -1;
  rec->argument = argument;
  rec->priority = priority;
  rec->routine = routine;
  // Without an out handle the thread is never joined and releases itself at its end.
  plat::Thread* t = nullptr;
  int rc = plat::thread_create(out ? &t : nullptr, full_entry, rec, stack_size);
  // Stored after the thread was created, so the routine may run before *out holds the handle.
  if (out) *out = t;
  if (rc != 0) {
    // Once creation succeeds the record belongs to the new thread, so it is freed here on failure
    // alone.
    free(rec);
    return -1;
  }
  return 0;
}

int cmn_thread_create(cmn_thread_routine_t routine, void* argument, cmn_thread_t* out,
                      uint32_t stack_size, int priority) {
  return cmn_thread_start(routine, argument, out, stack_size, priority);
}

int cmn_thread_create_default(cmn_thread_routine_t routine, void* argument, cmn_thread_t* out) {
  return cmn_thread_create(routine, argument, out, 0, 0);
}

int cmn_thread_join(cmn_thread_t handle) { return plat::thread_join(handle) == 0 ? 0 : -1; }

// Linux has no safe way to stop, suspend or resume another thread.
int cmn_thread_terminate(cmn_thread_t) { return -1; }
int cmn_thread_suspend(cmn_thread_t) { return -1; }
int cmn_thread_resume(cmn_thread_t) { return -1; }

int32_t cmn_thread_self(void) { return plat::thread_id(); }

void cmn_sleep(uint32_t milliseconds) { plat::sleep_ms(milliseconds); }

int cmn_create_thread(cmn_thread_routine_t routine, void* argument, cmn_thread_t* out) {
  if (!out) return 1014;
  *out = nullptr;
  StartRecord* rec = static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
  if (!rec) return 1001;
  rec->argument = argument;
  rec->priority = 0;
  rec->routine = routine;
  if (plat::thread_create(out, plain_entry, rec, 0) != 0) free(rec);
  return 0;
}

int cmn_terminate_thread(cmn_thread_t handle) {
  if (!handle) return 1014;
  return 1012;  // not supported: forced termination can leave locks held
}

int cmn_tls_alloc(cmn_tls_key_t* key, cmn_tls_cleanup_t cleanup) {
  if (!key) return EINVAL;
  pthread_key_t k;
  if (pthread_key_create(&k, nullptr) != 0) return EAGAIN;
  key->slot = static_cast<unsigned>(k);
  key->cleanup = cleanup;
  return 0;
}

int cmn_tls_free(unsigned slot) {
  pthread_key_delete(static_cast<pthread_key_t>(slot));
  return 0;
}

// Gives the address of the calling thread's list head, creating key and cell as needed, so records
// can be added or removed without setting the slot again. Null means that the key or the cell
// could not be made; a later call tries again.
cmn_cleanup_record_t** cmn_thread_cleanup_list(void) {
  if (!g_cleanup_slot_ready.load()) {
    cmn_mutex_lock(&g_cleanup_lock);
    if (!g_cleanup_slot_ready.load()) {
      if (pthread_key_create(&g_cleanup_slot, free_cleanup_cell) == 0) g_cleanup_slot_ready = true;
    }
    cmn_mutex_unlock(&g_cleanup_lock);
    if (!g_cleanup_slot_ready.load()) return nullptr;
  }
  void* cell = pthread_getspecific(g_cleanup_slot);
  if (!cell) {
    cell = calloc(1, sizeof(cmn_cleanup_record_t*));
    if (!cell) return nullptr;
    if (pthread_setspecific(g_cleanup_slot, cell) != 0) {
      free(cell);
      return nullptr;
    }
  }
  return static_cast<cmn_cleanup_record_t**>(cell);
}

// Without a clean-up routine the slot holds the value itself, with one it holds a record, so use a
// slot the same way throughout. Setting it again replaces the value alone: the first routine stays
// and is not called for the old value.
int cmn_tls_set(unsigned slot, cmn_tls_cleanup_t cleanup, void* value) {
  pthread_key_t k = static_cast<pthread_key_t>(slot);
  if (!cleanup) return pthread_setspecific(k, value) == 0 ? 0 : EINVAL;
  CleanupRecord* rec = static_cast<CleanupRecord*>(pthread_getspecific(k));
  if (!rec) {
    cmn_cleanup_record_t** list = cmn_thread_cleanup_list();
    if (!list) return ENOMEM;
    rec = static_cast<CleanupRecord*>(calloc(1, sizeof(CleanupRecord)));
    if (!rec) return ENOMEM;
    rec->cleanup = cleanup;
    rec->slot = slot;
    rec->next = *list;
    *list = rec;
    if (pthread_setspecific(k, rec) != 0) {
      *list = rec->next;
      free(rec);
      return EINVAL;
    }
  }
  rec->value = value;
  return 0;
}

// has_cleanup must match how the slot was set, or a plain value would be read as a record.
void* cmn_tls_get(unsigned slot, int has_cleanup) {
  void* p = pthread_getspecific(static_cast<pthread_key_t>(slot));
  if (!has_cleanup || !p) return p;
  return static_cast<CleanupRecord*>(p)->value;
}

void cmn_thread_cleanup(void) {
  if (!g_cleanup_slot_ready.load()) return;
  cmn_cleanup_record_t** list = static_cast<cmn_cleanup_record_t**>(pthread_getspecific(g_cleanup_slot));
  if (!list) return;
  while (*list) {
    CleanupRecord* rec = static_cast<CleanupRecord*>(*list);
    // Called while the slot still holds the record, so the routine can read its value with
    // cmn_tls_get. Records are taken newest first, and null values are skipped.
    if (rec->cleanup && rec->value) rec->cleanup(rec->value);
    *list = rec->next;
    pthread_setspecific(static_cast<pthread_key_t>(rec->slot), nullptr);
    free(rec);
  }
}

}  // extern "C"
