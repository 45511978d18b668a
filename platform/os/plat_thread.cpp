/*
 * Runs threads detached and lets an owner wait for one through a shared, counted record. The
 * running thread and the handle's owner hold one reference each, and whoever lets go last deletes
 * the record, so either may finish first. The helpers that set nice value, priority and name act
 * on the calling thread.
 */
#include "plat_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>

namespace plat {

struct Thread {
  ThreadEntry entry;
  void* arg;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int refs = 2;  // the running thread and the handle's owner
};

namespace {
void release(Thread* t) {
  bool last;
  {
    std::lock_guard<std::mutex> g(t->mutex);
    // The result is kept in a local because the mutex lives inside the record: it must be unlocked
    // before the delete.
    last = --t->refs == 0;
  }
  if (last) delete t;
}

void* trampoline(void* p) {
  Thread* t = static_cast<Thread*>(p);
  t->entry(t->arg);
  {
    std::lock_guard<std::mutex> g(t->mutex);
    t->done = true;
  }
  // The record cannot vanish here, even if the joiner has already returned, because this thread's
  // reference is dropped only below.
  t->done_cv.notify_all();
  release(t);
  return nullptr;
}
}  // namespace

int thread_create(Thread** out, ThreadEntry entry, void* arg, size_t stack_size) {
  if (!entry) return EINVAL;
  if (out) *out = nullptr;
  Thread* t = new (std::nothrow) Thread;
  if (!t) return ENOMEM;
  if (!out) t->refs = 1;  // nobody will join: the thread alone releases it
  t->entry = entry;
  t->arg = arg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size) {
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc) {
      pthread_attr_destroy(&attr);
      delete t;
      return rc;
    }
  }
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, t);
  pthread_attr_destroy(&attr);
  if (rc) {
    // The trampoline never ran, so no one else holds the record and the count can be ignored.
    delete t;
    return rc;
  }
  // The new thread may already be running, or even be done, before this store, so entry must not
  // rely on *out being filled in.
  if (out) *out = t;
  return 0;
}

int thread_join(Thread* t) {
  if (!t) return -1;
  {
    std::unique_lock<std::mutex> g(t->mutex);
    // The flag also covers a thread that ended before the join, whose notification nobody heard.
    t->done_cv.wait(g, [t] { return t->done; });
  }
  // Gives up the owner's reference; the handle must not be used after this.
  release(t);
  return 0;
}

size_t thread_stack_size_of_self() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

namespace {

// gettid is a system call; log lines ask for it on every write. 0 means not asked yet.
thread_local int32_t t_thread_id = 0;

// A forked child runs on as the forking thread under a new id: forget the parent's.
void forget_thread_id_in_child() { t_thread_id = 0; }

const bool g_fork_hook = pthread_atfork(nullptr, nullptr, forget_thread_id_in_child) == 0;

}  // namespace

int32_t thread_id() {
  int32_t id = t_thread_id;
  if (id == 0) {
    (void)g_fork_hook;
    id = static_cast<int32_t>(syscall(SYS_gettid));
    t_thread_id = id;
  }
  return id;
}

int thread_set_own_nice(int nice) {
  // On Linux a thread id given to PRIO_PROCESS changes that thread only.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id()), nice) != 0) return errno;
  return 0;
}

int thread_set_own_priority_highest() {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  if (param.sched_priority < 0) return errno;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

int thread_set_own_name(const char* name) {
  if (!name) return EINVAL;
  char cut[16];
  snprintf(cut, sizeof(cut), "%s", name);
  return pthread_setname_np(pthread_self(), cut);
}

void sleep_ms(uint32_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the remaining time back into ts, so a
  // signal does not restart the whole sleep.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int processor_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace plat
