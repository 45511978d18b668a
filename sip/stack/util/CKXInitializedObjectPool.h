// A last-in first-out stack of pre-constructed objects kept in chunks of N pointers.
// Objects are created N at a time and destroyed only with the pool; a chunk emptied by
// Take moves to a spare list rather than being freed. One thread.
#pragma once
#include <stdint.h>
#include <stdlib.h>

#include "CKXAllocator.h"

template <class T, int N>
class CKXInitializedObjectPool : public CKXAllocator<T> {
 public:
  struct Chunk {
    T* items[N];
    Chunk* next;
  };

  // Adds count / N chunks of new objects.
  explicit CKXInitializedObjectPool(int count) { AddChunks(count / N); }
  CKXInitializedObjectPool(const CKXInitializedObjectPool&) = delete;
  CKXInitializedObjectPool& operator=(const CKXInitializedObjectPool&) = delete;

  // The pool's allocator role: Allocate takes, Free puts back.
  T* Allocate(int size) override { return Take(); }
  void Free(T* object) override { Put(object); }

  // The next available object; null only when no memory is left for a new chunk.
  virtual T* Take() {
    if (!m_cursor && AddChunk() != 0) return nullptr;
    T* object = *m_cursor;
    ++m_index;
    if (m_index < N) {
      ++m_cursor;
    } else {
      Chunk* exhausted = m_current;
      m_current = exhausted->next;
      exhausted->next = m_spare;
      m_spare = exhausted;
      m_index = 0;
      m_cursor = m_current ? m_current->items : nullptr;
    }
    return object;
  }

  virtual void Put(T* object) { Push(object); }
  virtual T* CreateObject() { return new (std::nothrow) T(); }
  virtual void DestroyObject(T* object) { delete object; }
  // Adds count / N full chunks; the number added.
  virtual int Grow(int count) { return AddChunks(count / N); }

  ~CKXInitializedObjectPool() override {
    while (m_spare) {
      Chunk* next = m_spare->next;
      free(m_spare);
      m_spare = next;
    }
    int first = m_index;
    for (Chunk* chunk = m_current; chunk;) {
      for (int i = first; i < N; ++i) DestroyObject(chunk->items[i]);
      Chunk* next = chunk->next;
      free(chunk);
      chunk = next;
      first = 0;
    }
  }

  virtual int Reserve(int count) { return Grow(count); }

  int Index() const { return m_index; }
  int Capacity() const { return m_capacity; }
  int ChunkCount() const {
    int n = 0;
    for (Chunk* c = m_current; c; c = c->next) ++n;
    return n;
  }
  int SpareCount() const {
    int n = 0;
    for (Chunk* c = m_spare; c; c = c->next) ++n;
    return n;
  }

 private:
  void Push(T* object) {
    if (m_index > 0) {
      --m_index;
      --m_cursor;
    } else {
      Chunk* chunk = m_spare;
      if (chunk)
        m_spare = chunk->next;
      else
        chunk = static_cast<Chunk*>(malloc(sizeof(Chunk)));
      if (!chunk) {
        // No room to keep it: the object goes instead of being lost.
        DestroyObject(object);
        return;
      }
      chunk->next = m_current;
      m_current = chunk;
      m_index = N - 1;
      m_cursor = &chunk->items[N - 1];
    }
    *m_cursor = object;
  }

  // Pushes one chunk of new objects. Behind the current chunk every chunk must be full,
  // so while the current one is partly taken the new objects go in one by one.
  int AddChunk() {
    if (m_cursor && m_index > 0) {
      for (int i = 0; i < N; ++i) {
        T* object = CreateObject();
        if (!object) return -1;
        Push(object);
      }
      return 0;
    }
    Chunk* chunk = static_cast<Chunk*>(malloc(sizeof(Chunk)));
    if (!chunk) return -1;
    for (int i = 0; i < N; ++i) {
      chunk->items[i] = CreateObject();
      if (!chunk->items[i]) {
        while (i-- > 0) DestroyObject(chunk->items[i]);
        free(chunk);
        return -1;
      }
    }
    chunk->next = m_current;
    m_current = chunk;
    m_index = 0;
    m_cursor = chunk->items;
    return 0;
  }

  int AddChunks(int chunks) {
    int added = 0;
    while (added < chunks && AddChunk() == 0) ++added;
    return added;
  }

  int32_t m_capacity = N;
  Chunk* m_spare = nullptr;
  Chunk* m_current = nullptr;
  T** m_cursor = nullptr;
  int32_t m_index = 0;
};
