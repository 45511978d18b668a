// Thread starters, thread control and thread-local keys with per-thread clean-ups.
#pragma once
#include <stdint.h>

#include "platform/os/plat_thread.h"

typedef plat::Thread* cmn_thread_t;
typedef int (*cmn_thread_routine_t)(void* argument);
typedef void (*cmn_tls_cleanup_t)(void* value);

// cmn_tls_set takes the slot and the clean-up as separate arguments, so a caller passes on both
// fields rather than the key itself.
typedef struct cmn_tls_key_s {
  unsigned slot;
  cmn_tls_cleanup_t cleanup;
} cmn_tls_key_t;

// Singly linked through next. A record holds no slot number, so its own fields cannot tell which
// slot the value belongs to.
typedef struct cmn_cleanup_record_s {
  struct cmn_cleanup_record_s* next;
  void* value;
  cmn_tls_cleanup_t cleanup;
} cmn_cleanup_record_t;

// 100 * 1024 = 102400 and 2^30 = 1073741824; both fit the uint32_t stack_size of the start calls.
#define CMN_THREAD_MIN_STACK 102400u
#define CMN_THREAD_MAX_STACK 1073741824u

extern "C" {

// A null out starts a thread that cannot be joined and releases itself when it ends.
int cmn_thread_start(cmn_thread_routine_t routine, void* argument, cmn_thread_t* out,
                     uint32_t stack_size, int priority);
int cmn_thread_create(cmn_thread_routine_t routine, void* argument, cmn_thread_t* out,
                      uint32_t stack_size, int priority);
int cmn_thread_create_default(cmn_thread_routine_t routine, void* argument, cmn_thread_t* out);
int cmn_thread_join(cmn_thread_t handle);
int cmn_thread_terminate(cmn_thread_t handle);
int cmn_thread_suspend(cmn_thread_t handle);
int cmn_thread_resume(cmn_thread_t handle);
int32_t cmn_thread_self(void);
void cmn_sleep(uint32_t milliseconds);

int cmn_create_thread(cmn_thread_routine_t routine, void* argument, cmn_thread_t* out);
int cmn_terminate_thread(cmn_thread_t handle);

int cmn_tls_alloc(cmn_tls_key_t* key, cmn_tls_cleanup_t cleanup);
int cmn_tls_free(unsigned slot);
int cmn_tls_set(unsigned slot, cmn_tls_cleanup_t cleanup, void* value);
void* cmn_tls_get(unsigned slot, int has_cleanup);
// Answers the address of the head pointer, not the first record, so that the head itself can be
// replaced when a record goes in front.
cmn_cleanup_record_t** cmn_thread_cleanup_list(void);
void cmn_thread_cleanup(void);

}  // extern "C"
