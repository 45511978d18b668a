// A binary min-heap of record pointers, used from index 1. Each record carries its key
// in `due` and its position in `heapIndex` (0 when not in the heap). Equal keys are
// never swapped, so records of one key leave in the order the keys were made. The
// array keeps each record's key beside its pointer (taken at Push; a record's key does
// not change while it is in the heap), so sifting compares within the array and
// touches a record only to note where it moved. No lock: the owner's lock guards it.
#pragma once
#include <stdlib.h>
#include <string.h>

template <class T, class K>
class ConnPriorityQueue {
 public:
  ConnPriorityQueue()
      : heap(static_cast<Entry*>(calloc(kInitialCapacity, sizeof(Entry)))), top(0), capacity(heap ? kInitialCapacity : 0) {}
  virtual ~ConnPriorityQueue() { free(heap); }
  ConnPriorityQueue(const ConnPriorityQueue&) = delete;
  ConnPriorityQueue& operator=(const ConnPriorityQueue&) = delete;

  // False when the array cannot grow; the record is then not in the heap.
  bool Push(T* record) {
    if (top + 1 >= capacity && !Grow()) return false;
    ++top;
    heap[top] = Entry{Key(record), record};
    record->heapIndex = top;
    SiftUp(top);
    return true;
  }

  T* Pop() {
    if (top == 0) return nullptr;
    T* root = heap[1].record;
    heap[1] = heap[top];
    heap[1].record->heapIndex = 1;
    heap[top] = Entry{};
    --top;
    if (top > 0) SiftDown(1);
    root->heapIndex = 0;
    return root;
  }

  // Takes a record out from anywhere: the last one fills the hole and moves up or down,
  // which leaves the same order of keys as lifting the record to the root and popping.
  void Remove(T* record) {
    int index = record->heapIndex;
    if (index < 1 || index > top || heap[index].record != record) return;
    const Entry last = heap[top];
    heap[top] = Entry{};
    --top;
    record->heapIndex = 0;
    if (last.record == record) return;
    heap[index] = last;
    last.record->heapIndex = index;
    if (index > 1 && last.key < heap[index / 2].key)
      SiftUp(index);
    else
      SiftDown(index);
  }

  T* Top() const { return top > 0 ? heap[1].record : nullptr; }
  int Size() const { return top; }
  int Capacity() const { return capacity; }

  void SiftUp(int index) {
    const Entry moving = heap[index];
    while (index > 1) {
      int parent = index / 2;
      if (!(moving.key < heap[parent].key)) break;
      Place(index, heap[parent]);
      index = parent;
    }
    Place(index, moving);
  }

  void SiftDown(int index) {
    const Entry moving = heap[index];
    for (;;) {
      int child = index * 2;
      if (child > top) break;
      if (child + 1 <= top && heap[child + 1].key < heap[child].key) ++child;
      if (!(heap[child].key < moving.key)) break;
      Place(index, heap[child]);
      index = child;
    }
    Place(index, moving);
  }

 protected:
  static const int kInitialCapacity = 128;

  static K Key(const T* record) { return static_cast<K>(record->due); }

  struct Entry {
    K key;
    T* record;
  };

  void Place(int index, const Entry& entry) {
    heap[index] = entry;
    entry.record->heapIndex = index;
  }

  // The array doubles when the count reaches its length.
  bool Grow() {
    int bigger = capacity > 0 ? capacity * 2 : kInitialCapacity;
    Entry* grown = static_cast<Entry*>(calloc(static_cast<size_t>(bigger), sizeof(Entry)));
    if (!grown) return false;
    if (heap) memcpy(grown, heap, static_cast<size_t>(capacity) * sizeof(Entry));
    free(heap);
    heap = grown;
    capacity = bigger;
    return true;
  }

  Entry* heap;
  int top;
  int capacity;
};
