/*
 * Runs timeouts on a ring of slots, each holding a list of entries. Init sizes the ring and must
 * succeed before AddEntry can file an entry ahead of the current slot; Tick empties the current
 * slot, calls what its entries name and steps on, so time is measured purely in Ticks. Entries
 * circulate between the free list, a slot and the due list, and their slot field tells RemoveEntry
 * which list holds them.
 */
#include "ktime_wheel.h"

#include <new>

#include "ktime_wheel_handler.h"

void ktime_wheel_list::PushHead(ktime_wheel_entry* e) {
  e->prev = nullptr;
  e->next = head;
  if (head)
    head->prev = e;
  else
    tail = e;
  head = e;
  ++count;
}

// The entry must be in this very list: at either end it is this list's head or tail that gets
// rewritten, and count drops unchecked.
void ktime_wheel_list::Unlink(ktime_wheel_entry* e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    tail = e->prev;
  e->prev = e->next = nullptr;
  --count;
}

ktime_wheel_entry* ktime_wheel_list::PopHead() {
  ktime_wheel_entry* e = head;
  if (e) Unlink(e);
  return e;
}

ktime_wheel::~ktime_wheel() {
  delete[] m_slots;
  // Blocks own the entries, so pending ones are freed too, without firing.
  while (m_blocks) {
    Block* b = m_blocks;
    m_blocks = b->next;
    delete[] b->entries;
    delete b;
  }
}

int ktime_wheel::Init(int maximum_ms, int resolution_ms, int growth_step) {
  if (m_slots) return 1;
  if (resolution_ms <= 0 || maximum_ms < 0 || growth_step <= 0) return 0;
  // With 1000 ms at 100 ms this makes 11 slots, for distances 0 to 10.
  int count = maximum_ms / resolution_ms + 1;
  m_slots = new (std::nothrow) ktime_wheel_list[count];
  if (!m_slots) return 0;
  m_slotCount = count;
  m_maximum = maximum_ms;
  m_resolution = resolution_ms;
  m_currentSlot = 0;
  m_growthStep = growth_step;
  Grow();
  return 1;
}

bool ktime_wheel::Grow() {
  Block* b = new (std::nothrow) Block;
  if (!b) return false;
  b->entries = new (std::nothrow) ktime_wheel_entry[m_growthStep]();
  if (!b->entries) {
    delete b;
    return false;
  }
  b->next = m_blocks;
  m_blocks = b;
  for (int i = 0; i < m_growthStep; ++i) {
    b->entries[i].slot = kFree;
    m_free.PushHead(&b->entries[i]);
  }
  m_entriesAllocated += m_growthStep;
  return true;
}

ktime_wheel_entry* ktime_wheel::AddEntry(int ms, ktime_wheel_handler* handler, ktime_wheel_callback callback,
                                         intptr_t value) {
  if (!m_slots || ms < 0 || ms > m_maximum) return nullptr;
  // Rounds down: with 11 slots of 100 ms and current slot 5, 350 ms gives n = 3 and slot 9, fired
  // by the fifth Tick.
  int n = ms / m_resolution;
  // One slot less when wrapping, so that the longest timeout never lands in the slot
  // about to fire.
  int slot = m_currentSlot + n + 1 < m_slotCount ? m_currentSlot + n + 1 : (m_currentSlot + n) % m_slotCount;
  if (!m_free.head && !Grow()) return nullptr;
  ktime_wheel_entry* e = m_free.PopHead();
  e->slot = slot;
  e->callback = callback;
  e->value = value;
  e->handler = handler;
  e->id = 0;
  m_slots[slot].PushHead(e);
  return e;
}

int ktime_wheel::RemoveEntry(ktime_wheel_entry* entry) {
  if (!entry || !m_slots) return 0;
  // A free entry matches neither case, so removing it again returns 0; once AddEntry has reused
  // it, an old pointer would cancel the new timer.
  if (entry->slot == kFiring)
    m_due.Unlink(entry);
  else if (entry->slot >= 0 && entry->slot < m_slotCount)
    m_slots[entry->slot].Unlink(entry);
  else
    return 0;
  entry->slot = kFree;
  entry->handler = nullptr;
  entry->callback = nullptr;
  m_free.PushHead(entry);
  return 1;
}

int ktime_wheel::Tick() {
  if (!m_slots) return 0;
  // The slot's entries move to a list of their own before any fires, so that a
  // callback may cancel the others or add timers (even to this slot) safely.
  ktime_wheel_list& slot = m_slots[m_currentSlot];
  m_due = slot;
  slot = ktime_wheel_list();
  for (ktime_wheel_entry* e = m_due.head; e; e = e->next) e->slot = kFiring;
  int fired = 0;
  // The entry is recycled before its call, hence the copies: a callback that adds a timer may get
  // this same entry back.
  while (ktime_wheel_entry* e = m_due.PopHead()) {
    ktime_wheel_handler* handler = e->handler;
    ktime_wheel_callback callback = e->callback;
    intptr_t value = e->value;
    unsigned long id = e->id;
    e->slot = kFree;
    e->handler = nullptr;
    e->callback = nullptr;
    m_free.PushHead(e);
    ++fired;
    if (callback)
      callback(value);
    else if (handler)
      handler->OnWheelExpiry(id, static_cast<int>(value));
  }
  m_currentSlot = m_currentSlot + 1 < m_slotCount ? m_currentSlot + 1 : 0;
  return fired;
}

int ktime_wheel::MemoryUsage() const {
  if (!m_slots) return 0;
  int entries = 0;
  // Only entries waiting in slots count, not free or due ones.
  for (int i = 0; i < m_slotCount; ++i) entries += m_slots[i].count;
  return static_cast<int>(m_slotCount * sizeof(ktime_wheel_list) + entries * sizeof(ktime_wheel_entry));
}
