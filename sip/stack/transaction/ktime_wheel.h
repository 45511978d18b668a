// A slotted timer wheel: one list of entries per slot of one resolution, a current
// slot that Tick fires and advances, and recycled entries. The option bit 0 of a wheel
// tells the handlers attached to it to use the connection library's timers instead.
// Stack thread only.
#pragma once
#include <stdint.h>

class ktime_wheel_handler;

#define KTIME_WHEEL_USE_LIB_TIMERS 0x1u

typedef void (*ktime_wheel_callback)(intptr_t value);

struct ktime_wheel_entry {
  int slot;
  ktime_wheel_callback callback;
  intptr_t value;
  ktime_wheel_handler* handler;
  unsigned long id;
  ktime_wheel_entry* prev;
  ktime_wheel_entry* next;
};

// A doubly linked list of entries.
struct ktime_wheel_list {
  ktime_wheel_entry* head = nullptr;
  ktime_wheel_entry* tail = nullptr;
  int count = 0;

  void PushHead(ktime_wheel_entry* e);
  void Unlink(ktime_wheel_entry* e);
  ktime_wheel_entry* PopHead();
};

class ktime_wheel {
 public:
  ktime_wheel() {}
  ktime_wheel(const ktime_wheel&) = delete;
  ktime_wheel& operator=(const ktime_wheel&) = delete;
  virtual ~ktime_wheel();

  // 1; a wheel that has slots already stays as it is. 0 for a resolution, maximum or
  // growth step that gives no usable wheel, or when memory runs out.
  int Init(int maximum_ms, int resolution_ms, int growth_step);
  // Null without slots, above the maximum, for a negative timeout or without memory.
  ktime_wheel_entry* AddEntry(int ms, ktime_wheel_handler* handler, ktime_wheel_callback callback, intptr_t value);
  // 1, or 0 for a null entry or one outside the slots.
  int RemoveEntry(ktime_wheel_entry* entry);
  // Fires the current slot and advances; the number of entries fired.
  int Tick();
  int MemoryUsage() const;

  void SetOptions(unsigned options) { m_options = options; }
  unsigned GetOptions() const { return m_options; }
  int GetSlotCount() const { return m_slotCount; }
  int GetResolution() const { return m_resolution; }
  int GetCurrentSlot() const { return m_currentSlot; }
  int GetEntriesAllocated() const { return m_entriesAllocated; }
  bool HasSlots() const { return m_slots != nullptr; }

 protected:
  // Puts growth-step new entries on the free list; false when none could be had.
  bool Grow();

  unsigned m_options = 0;
  int m_slotCount = 0;
  int m_maximum = 0;
  int m_resolution = 0;
  ktime_wheel_list* m_slots = nullptr;
  int m_currentSlot = 0;
  ktime_wheel_list m_free;
  int m_entriesAllocated = 0;
  int m_growthStep = 0;
  // Blocks of entries, freed with the wheel.
  struct Block {
    Block* next;
    ktime_wheel_entry* entries;
  };
  Block* m_blocks = nullptr;
  // Entries of the slot being fired that have not fired yet.
  ktime_wheel_list m_due;
  static const int kFiring = -1;
  static const int kFree = -2;
};
