// A binary min-heap of record pointers, used from index 1. Each record carries its key
// in `due` and its position in `heapIndex` (0 when not in the heap). Equal keys are
// never swapped, so records of one key leave in the order the keys were made. No lock:
// the owner's lock guards it.
#pragma once
#include <stdlib.h>
#include <string.h>

template <class T, class K>
class ConnPriorityQueue {
 public:
  ConnPriorityQueue() : heap(static_cast<T**>(calloc(kInitialCapacity, sizeof(T*)))), top(0), capacity(heap ? kInitialCapacity : 0) {}
  virtual ~ConnPriorityQueue() { free(heap); }
  ConnPriorityQueue(const ConnPriorityQueue&) = delete;
  ConnPriorityQueue& operator=(const ConnPriorityQueue&) = delete;

  // False when the array cannot grow; the record is then not in the heap.
  bool Push(T* record) {
    if (top + 1 >= capacity && !Grow()) return false;
    ++top;
    heap[top] = record;
    record->heapIndex = top;
    SiftUp(top);
    return true;
  }

  T* Pop() {
    if (top == 0) return nullptr;
    T* root = heap[1];
    heap[1] = heap[top];
    heap[1]->heapIndex = 1;
    heap[top] = nullptr;
    --top;
    if (top > 0) SiftDown(1);
    root->heapIndex = 0;
    return root;
  }

  // Takes a record out from anywhere: the last one fills the hole and moves up or down,
  // which leaves the same order of keys as lifting the record to the root and popping.
  void Remove(T* record) {
    int index = record->heapIndex;
    if (index < 1 || index > top || heap[index] != record) return;
    T* last = heap[top];
    heap[top] = nullptr;
    --top;
    record->heapIndex = 0;
    if (last == record) return;
    heap[index] = last;
    last->heapIndex = index;
    if (index > 1 && Key(last) < Key(heap[index / 2]))
      SiftUp(index);
    else
      SiftDown(index);
  }

  T* Top() const { return top > 0 ? heap[1] : nullptr; }
  int Size() const { return top; }
  int Capacity() const { return capacity; }

  void SiftUp(int index) {
    while (index > 1) {
      int parent = index / 2;
      if (!(Key(heap[index]) < Key(heap[parent]))) break;
      Swap(index, parent);
      index = parent;
    }
  }

  void SiftDown(int index) {
    for (;;) {
      int child = index * 2;
      if (child > top) break;
      if (child + 1 <= top && Key(heap[child + 1]) < Key(heap[child])) ++child;
      if (!(Key(heap[child]) < Key(heap[index]))) break;
      Swap(index, child);
      index = child;
    }
  }

 protected:
  static const int kInitialCapacity = 128;

  static K Key(const T* record) { return static_cast<K>(record->due); }

  void Swap(int a, int b) {
    T* t = heap[a];
    heap[a] = heap[b];
    heap[b] = t;
    heap[a]->heapIndex = a;
    heap[b]->heapIndex = b;
  }

  // The array doubles when the count reaches its length.
  bool Grow() {
    int bigger = capacity > 0 ? capacity * 2 : kInitialCapacity;
    T** grown = static_cast<T**>(calloc(static_cast<size_t>(bigger), sizeof(T*)));
    if (!grown) return false;
    if (heap) memcpy(grown, heap, static_cast<size_t>(capacity) * sizeof(T*));
    free(heap);
    heap = grown;
    capacity = bigger;
    return true;
  }

  T** heap;
  int top;
  int capacity;
};
