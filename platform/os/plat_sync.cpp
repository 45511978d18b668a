/*
 * Wraps pthread mutexes as recursive locks and builds a bounded semaphore from a mutex, a
 * condition variable and a count. Posts add units and waits take them, both under the semaphore's
 * mutex, which keeps the count between 0 and maximum. Units are not handed to a particular waiter:
 * a woken thread looks at the count again and may have to sleep on.
 */
#include "plat_sync.h"

#include <cerrno>
#include <new>

namespace plat {

int lock_init(RecursiveLock* lock, uint32_t spin_count) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&lock->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  lock->spin_count = spin_count;
  return rc;
}

void lock_destroy(RecursiveLock* lock) { pthread_mutex_destroy(&lock->mutex); }

void lock_enter(RecursiveLock* lock) {
  // Spinning can save a sleep when the holder leaves soon; a spin_count of 0 blocks at once. The
  // holding thread gets in on its first try, and each entry needs its own lock_leave.
  for (uint32_t i = 0; i < lock->spin_count; ++i) {
    if (pthread_mutex_trylock(&lock->mutex) == 0) return;
    __builtin_ia32_pause();
  }
  pthread_mutex_lock(&lock->mutex);
}

bool lock_try_enter(RecursiveLock* lock) { return pthread_mutex_trylock(&lock->mutex) == 0; }

void lock_leave(RecursiveLock* lock) { pthread_mutex_unlock(&lock->mutex); }

struct Semaphore {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int32_t count;
  int32_t maximum;
};

Semaphore* semaphore_create(int32_t initial, int32_t maximum) {
  if (maximum <= 0 || initial < 0 || initial > maximum) return nullptr;
  Semaphore* s = new (std::nothrow) Semaphore;
  if (!s) return nullptr;
  pthread_mutex_init(&s->mutex, nullptr);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&s->cond, &ca);
  pthread_condattr_destroy(&ca);
  s->count = initial;
  s->maximum = maximum;
  return s;
}

void semaphore_destroy(Semaphore* s) {
  if (!s) return;
  pthread_cond_destroy(&s->cond);
  pthread_mutex_destroy(&s->mutex);
  delete s;
}

bool semaphore_post(Semaphore* s, int32_t n) {
  if (!s || n <= 0) return false;
  pthread_mutex_lock(&s->mutex);
  // Subtracting avoids the overflow that count + n could cause. A post is all or nothing: with 3
  // of 5 in use, posting 3 adds none.
  bool ok = s->maximum - s->count >= n;
  if (ok) {
    s->count += n;
    // One unit can satisfy only one waiter, while several may satisfy several.
    if (n == 1)
      pthread_cond_signal(&s->cond);
    else
      pthread_cond_broadcast(&s->cond);
  }
  pthread_mutex_unlock(&s->mutex);
  return ok;
}

int semaphore_wait(Semaphore* s) {
  if (!s) return EINVAL;
  pthread_mutex_lock(&s->mutex);
  while (s->count == 0) pthread_cond_wait(&s->cond, &s->mutex);
  --s->count;
  pthread_mutex_unlock(&s->mutex);
  return 0;
}

int32_t semaphore_wait_up_to(Semaphore* s, int32_t max) {
  if (!s || max <= 0) return -EINVAL;
  pthread_mutex_lock(&s->mutex);
  while (s->count == 0) pthread_cond_wait(&s->cond, &s->mutex);
  // With count 5 and max 3 this takes 3 and leaves 2; with count 2 it takes both.
  const int32_t n = s->count < max ? s->count : max;
  s->count -= n;
  pthread_mutex_unlock(&s->mutex);
  return n;
}

int32_t atomic_inc(volatile int32_t* cell) { return __atomic_add_fetch(cell, 1, __ATOMIC_SEQ_CST); }
int32_t atomic_dec(volatile int32_t* cell) { return __atomic_sub_fetch(cell, 1, __ATOMIC_SEQ_CST); }

}  // namespace plat
