// CKBoundedRing<T>: a fixed ring that any number of threads fill and empty without a
// lock. Each slot carries a turn number that says whose turn it is (a pusher's or a
// popper's), so a thread claims a position with one compare-and-swap and publishes
// its slot with one store; neither side ever reads another thread's memory that could
// have been freed, and positions never repeat, so there is no ABA to fear. It never
// blocks: TryPush answers false when full and TryPop when empty.
#pragma once
#include <stdint.h>

#include <atomic>
#include <new>

template <class T>
class CKBoundedRing {
 public:
  CKBoundedRing() : m_slots(nullptr), m_capacity(0), m_push_at(0), m_pop_at(0) {}
  ~CKBoundedRing() { delete[] m_slots; }
  CKBoundedRing(const CKBoundedRing&) = delete;
  CKBoundedRing& operator=(const CKBoundedRing&) = delete;

  // Builds an empty ring of capacity slots; false when memory runs out. Not while in use.
  bool Init(int capacity) {
    Free();
    if (capacity <= 0) return false;
    m_slots = new (std::nothrow) Slot[size_t(capacity)];
    if (!m_slots) return false;
    for (int i = 0; i < capacity; ++i) m_slots[i].turn.store(uint64_t(i), std::memory_order_relaxed);
    m_capacity = uint64_t(capacity);
    m_push_at.store(0, std::memory_order_relaxed);
    m_pop_at.store(0, std::memory_order_relaxed);
    return true;
  }

  void Free() {
    delete[] m_slots;
    m_slots = nullptr;
    m_capacity = 0;
  }

  bool Ready() const { return m_slots != nullptr; }
  int Capacity() const { return int(m_capacity); }

  bool TryPush(const T& element) {
    if (!m_slots) return false;
    uint64_t at = m_push_at.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = m_slots[at % m_capacity];
      const uint64_t turn = slot.turn.load(std::memory_order_acquire);
      const int64_t ahead = int64_t(turn - at);
      if (ahead == 0) {
        if (m_push_at.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
          slot.element = element;
          slot.turn.store(at + 1, std::memory_order_release);
          return true;
        }
      } else if (ahead < 0) {
        return false;  // the slot still holds the element of a lap ago: full
      } else {
        at = m_push_at.load(std::memory_order_relaxed);
      }
    }
  }

  bool TryPop(T* element) {
    if (!m_slots) return false;
    uint64_t at = m_pop_at.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = m_slots[at % m_capacity];
      const uint64_t turn = slot.turn.load(std::memory_order_acquire);
      const int64_t ahead = int64_t(turn - (at + 1));
      if (ahead == 0) {
        if (m_pop_at.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
          *element = slot.element;
          slot.turn.store(at + m_capacity, std::memory_order_release);
          return true;
        }
      } else if (ahead < 0) {
        return false;  // not yet published: empty (or a pusher is mid-way)
      } else {
        at = m_pop_at.load(std::memory_order_relaxed);
      }
    }
  }

  // Elements claimed and not yet taken; a pusher mid-way counts already.
  int Size() const {
    const uint64_t pushed = m_push_at.load(std::memory_order_acquire);
    const uint64_t popped = m_pop_at.load(std::memory_order_acquire);
    return pushed > popped ? int(pushed - popped) : 0;
  }

 private:
  struct Slot {
    std::atomic<uint64_t> turn{0};
    T element{};
  };

  Slot* m_slots;
  uint64_t m_capacity;
  // Apart, so that pushers and poppers do not share a cache line.
  alignas(64) std::atomic<uint64_t> m_push_at;
  alignas(64) std::atomic<uint64_t> m_pop_at;
};
