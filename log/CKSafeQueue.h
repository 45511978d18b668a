// CKSafeQueue<T>: a bounded ring of 8-byte-pair elements between any number of
// pushers and poppers. Push blocks while the ring is full and Pop while it is empty;
// the ring is allocated once by Init, so pushing and popping allocate nothing. A
// consumer that keeps up takes what has gathered with PopBatch, one wait for many.
#pragma once
#include <stdlib.h>

#include <atomic>

#include "common2/src/base/cmn_os.h"

#define CKSAFEQUEUE_MAX_CAPACITY 102400
#define CKSAFEQUEUE_DEFAULT_CAPACITY 2048

template <class T>
class CKSafeQueue {
 public:
  struct Node {
    Node* next;
    T element;
  };

  CKSafeQueue()
      : m_ring(nullptr), m_write(nullptr), m_read(nullptr), m_capacity(0), m_count(0),
        m_pushed(0), m_popped(0), m_ready(false) {
    m_free_slots.handle = nullptr;
    m_items.handle = nullptr;
  }
  virtual ~CKSafeQueue() { CKSafeQueue::Clear(); }
  CKSafeQueue(const CKSafeQueue&) = delete;
  CKSafeQueue& operator=(const CKSafeQueue&) = delete;

  // 0, or -1 with nothing built. A capacity <= 0 or above the maximum becomes 2048.
  int Init(int capacity) {
    Clear();
    if (capacity <= 0 || capacity > CKSAFEQUEUE_MAX_CAPACITY) capacity = CKSAFEQUEUE_DEFAULT_CAPACITY;
    m_ring = static_cast<Node*>(calloc(size_t(capacity) + 1, sizeof(Node)));
    if (!m_ring) return -1;
    for (int i = 0; i <= capacity; ++i) m_ring[i].next = &m_ring[i == capacity ? 0 : i + 1];
    m_write = m_read = m_ring;
    m_capacity = capacity;
    cmn_mutex_init(&m_write_lock, nullptr);
    cmn_mutex_init(&m_read_lock, nullptr);
    m_ready = true;
    if (cmn_sem_init(&m_free_slots, nullptr, capacity, capacity) != 0 ||
        cmn_sem_init(&m_items, nullptr, 0, capacity) != 0) {
      Clear();
      return -1;
    }
    return 0;
  }

  int Capacity() const { return m_capacity; }
  int Count() const { return m_count.load(); }
  int Pending() const { return m_pushed.load() - m_popped.load(); }
  virtual void Dispose(T&) {}

  int Push(const T& element) {
    if (!m_ring || cmn_sem_wait(&m_free_slots) != 0) return -1;
    cmn_mutex_lock(&m_write_lock);
    m_write->element = element;
    m_write = m_write->next;
    ++m_count;
    ++m_pushed;
    cmn_mutex_unlock(&m_write_lock);
    cmn_sem_post(&m_items);
    return 0;
  }

  int Pop(T* element) {
    if (!m_ring || !element || cmn_sem_wait(&m_items) != 0) return -1;
    cmn_mutex_lock(&m_read_lock);
    *element = m_read->element;
    m_read = m_read->next;
    --m_count;
    ++m_popped;
    cmn_mutex_unlock(&m_read_lock);
    cmn_sem_post(&m_free_slots);
    return 0;
  }

  // Waits for at least one element, then takes up to max of those there are in one go:
  // the number taken, or -1 (no ring, no room given, or the wait failed).
  int PopBatch(T* elements, int max) {
    if (!m_ring || !elements || max <= 0) return -1;
    const int n = plat::semaphore_wait_up_to(m_items.handle, max);
    if (n <= 0) return -1;
    cmn_mutex_lock(&m_read_lock);
    for (int i = 0; i < n; ++i) {
      elements[i] = m_read->element;
      m_read = m_read->next;
    }
    m_count -= n;
    m_popped += n;
    cmn_mutex_unlock(&m_read_lock);
    cmn_sem_post_n(&m_free_slots, n);
    return n;
  }

  virtual void Clear() {
    if (m_ring) {
      while (m_read != m_write) {
        Dispose(m_read->element);
        m_read = m_read->next;
      }
      free(m_ring);
    }
    if (m_ready) {
      if (m_free_slots.handle) cmn_sem_destroy(&m_free_slots);
      if (m_items.handle) cmn_sem_destroy(&m_items);
      cmn_mutex_destroy(&m_write_lock);
      cmn_mutex_destroy(&m_read_lock);
    }
    m_free_slots.handle = nullptr;
    m_items.handle = nullptr;
    m_ring = m_write = m_read = nullptr;
    m_capacity = 0;
    m_count = 0;
    m_pushed = 0;
    m_popped = 0;
    m_ready = false;
  }

 protected:
  // The spooled queue drives the ring under its own lock, without the semaphores.
  void PutNode(const T& element) {
    m_write->element = element;
    m_write = m_write->next;
    ++m_count;
    ++m_pushed;
  }
  void TakeNode(T* element) {
    *element = m_read->element;
    m_read = m_read->next;
    --m_count;
    ++m_popped;
  }

  Node* m_ring;
  Node* m_write;
  Node* m_read;
  int m_capacity;
  std::atomic<int> m_count;
  std::atomic<int> m_pushed;  // one writer side each, so Pending needs no lock
  std::atomic<int> m_popped;
  cmn_sem_t m_free_slots;
  cmn_sem_t m_items;
  cmn_mutex_t m_write_lock;
  cmn_mutex_t m_read_lock;
  bool m_ready;
};
