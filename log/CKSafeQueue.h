// CKSafeQueue<T>: a bounded ring of 8-byte-pair elements between any number of
// pushers and poppers. Elements cross without a lock: a push or a pop is one claim on
// the ring (CKBoundedRing). Only a pusher facing a full ring or a popper facing an
// empty one waits, on a condition, until the other side makes room or adds; the other
// side looks for such waiters after each operation and takes the lock only when there
// are some. The ring is allocated once by Init, so pushing and popping allocate
// nothing. A consumer that keeps up takes what has gathered with PopBatch, one wait
// for many.
#pragma once
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "CKBoundedRing.h"

#define CKSAFEQUEUE_MAX_CAPACITY 102400
#define CKSAFEQUEUE_DEFAULT_CAPACITY 2048

template <class T>
class CKSafeQueue {
 public:
  CKSafeQueue() : m_capacity(0), m_push_waiters(0), m_pop_waiters(0) {}
  virtual ~CKSafeQueue() { CKSafeQueue::Clear(); }
  CKSafeQueue(const CKSafeQueue&) = delete;
  CKSafeQueue& operator=(const CKSafeQueue&) = delete;

  // 0, or -1 with nothing built. A capacity <= 0 or above the maximum becomes 2048.
  int Init(int capacity) {
    Clear();
    if (capacity <= 0 || capacity > CKSAFEQUEUE_MAX_CAPACITY) capacity = CKSAFEQUEUE_DEFAULT_CAPACITY;
    if (!m_ring.Init(capacity)) return -1;
    m_capacity = capacity;
    return 0;
  }

  int Capacity() const { return m_capacity; }
  // The pushed and popped totals are the ring's positions: one writer side each.
  int Count() const { return m_ring.Size(); }
  int Pending() const { return m_ring.Size(); }
  virtual void Dispose(T&) {}

  // Waits (without time-out) while the ring is full.
  int Push(const T& element) {
    if (!m_ring.Ready()) return -1;
    if (!m_ring.TryPush(element)) {
      std::unique_lock<std::mutex> lock(m_wait_lock);
      m_push_waiters.fetch_add(1);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      while (!m_ring.TryPush(element)) m_room.wait(lock);
      m_push_waiters.fetch_sub(1);
    }
    WakeWaiters(m_pop_waiters, m_items);
    return 0;
  }

  // Waits (without time-out) while the ring is empty.
  int Pop(T* element) {
    if (!m_ring.Ready() || !element) return -1;
    WaitForOne(element);
    WakeWaiters(m_push_waiters, m_room);
    return 0;
  }

  // Waits for at least one element, then takes up to max of those there are in one go:
  // the number taken, or -1 (no ring or no room given).
  int PopBatch(T* elements, int max) {
    if (!m_ring.Ready() || !elements || max <= 0) return -1;
    WaitForOne(&elements[0]);
    int n = 1;
    while (n < max && m_ring.TryPop(&elements[n])) ++n;
    WakeWaiters(m_push_waiters, m_room);
    return n;
  }

  // Not while other threads use the queue.
  virtual void Clear() {
    T element;
    while (m_ring.TryPop(&element)) Dispose(element);
    m_ring.Free();
    m_capacity = 0;
  }

 protected:
  // The spooled queue drives the ring under its own lock, never past its capacity.
  void PutNode(const T& element) { m_ring.TryPush(element); }
  void TakeNode(T* element) { m_ring.TryPop(element); }

  int m_capacity;

 private:
  void WaitForOne(T* element) {
    if (m_ring.TryPop(element)) return;
    std::unique_lock<std::mutex> lock(m_wait_lock);
    m_pop_waiters.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (!m_ring.TryPop(element)) m_items.wait(lock);
    m_pop_waiters.fetch_sub(1);
  }

  // After a push or pop: a waiter of the other side either saw the change before it
  // slept or is counted here (the fences order both looks), and it sleeps under the
  // lock taken here, so the notice cannot fall between its look and its sleep.
  void WakeWaiters(std::atomic<int>& waiters, std::condition_variable& cond) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiters.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> lock(m_wait_lock);
    cond.notify_all();
  }

  CKBoundedRing<T> m_ring;
  std::atomic<int> m_push_waiters;
  std::atomic<int> m_pop_waiters;
  std::mutex m_wait_lock;
  std::condition_variable m_room;
  std::condition_variable m_items;
};
