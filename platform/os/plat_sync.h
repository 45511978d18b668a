// Locks, semaphores and atomics over POSIX threads.
#pragma once
#include <pthread.h>
#include <cstdint>

namespace plat {

// Recursive lock with a short spin phase before blocking.
struct RecursiveLock {
  pthread_mutex_t mutex;
  uint32_t spin_count;
};
// Constant initialiser for locks with static storage: usable before any constructor
// runs and never destroyed, so objects torn down at exit can still take them.
#define PLAT_RECURSIVE_LOCK_INITIALIZER(spin) \
  { PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, (spin) }
int lock_init(RecursiveLock* lock, uint32_t spin_count);  // 0 or an errno value
void lock_destroy(RecursiveLock* lock);
void lock_enter(RecursiveLock* lock);
bool lock_try_enter(RecursiveLock* lock);  // also true for the holding thread
void lock_leave(RecursiveLock* lock);

// Counting semaphore with a maximum, which POSIX sem_t lacks.
struct Semaphore;
Semaphore* semaphore_create(int32_t initial, int32_t maximum);  // null when refused
void semaphore_destroy(Semaphore* sem);
bool semaphore_post(Semaphore* sem, int32_t n);  // false when the maximum would be passed
int semaphore_wait(Semaphore* sem);              // 0, or an errno value
// Waits for at least one unit, then takes as many as there are, up to max: the number
// taken, or a negative errno value (EINVAL for a null semaphore or max <= 0).
int32_t semaphore_wait_up_to(Semaphore* sem, int32_t max);

// Full-barrier read-modify-write; both answer the new value.
int32_t atomic_inc(volatile int32_t* cell);
int32_t atomic_dec(volatile int32_t* cell);

}  // namespace plat
