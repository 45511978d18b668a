/*
 * Builds events from a mutex, a condition variable and a flag: setters change the flag under the
 * mutex and wake waiters, which sleep until they see it. Because the flag holds the state, a set
 * with nobody waiting is kept for the next wait.
 */
#include "plat_event.h"

#include <pthread.h>
#include <time.h>

#include <new>

namespace plat {

struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool set;
  bool manual;
};

Event* event_create(bool initially_set, bool manual_reset) {
  Event* e = new (std::nothrow) Event;
  if (!e) return nullptr;
  pthread_mutex_init(&e->mutex, nullptr);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // Must match the clock event_wait reads for its deadline; the default would be CLOCK_REALTIME.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&e->cond, &ca);
  pthread_condattr_destroy(&ca);
  e->set = initially_set;
  e->manual = manual_reset;
  return e;
}

void event_destroy(Event* e) {
  if (!e) return;
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
  delete e;
}

void event_set(Event* e) {
  if (!e) return;
  pthread_mutex_lock(&e->mutex);
  e->set = true;
  // A manual event releases every waiter; an automatic one only the first.
  if (e->manual)
    pthread_cond_broadcast(&e->cond);
  else
    pthread_cond_signal(&e->cond);
  pthread_mutex_unlock(&e->mutex);
}

void event_reset(Event* e) {
  if (!e) return;
  pthread_mutex_lock(&e->mutex);
  e->set = false;
  pthread_mutex_unlock(&e->mutex);
}

bool event_wait(Event* e, int64_t timeout_ms) {
  if (!e) return false;
  timespec deadline{};
  if (timeout_ms >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (timeout_ms % 1000) * 1000000;
    // A timespec needs tv_nsec below one second. 1500 ms from 10.7 s gives 11 s and 1200000000 ns,
    // carried to 12.2 s.
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
  }
  pthread_mutex_lock(&e->mutex);
  bool timed_out = false;
  // Rechecked after each wake-up, which may be spurious or come after another waiter took an
  // automatic event.
  while (!e->set && !timed_out) {
    if (timeout_ms < 0)
      pthread_cond_wait(&e->cond, &e->mutex);
    else
      timed_out = pthread_cond_timedwait(&e->cond, &e->mutex, &deadline) != 0 && !e->set;
  }
  const bool got = e->set;
  if (got && !e->manual) e->set = false;
  pthread_mutex_unlock(&e->mutex);
  return got;
}

}  // namespace plat
