// An append-only list of records in chunks of N: the first chunk is held inline,
// further chunks come from the C allocator one at a time and are kept for reuse when
// the list is cleared; the destructor frees them.
#pragma once
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

template <class T, int N>
class CKChunkList {
 public:
  struct Chunk {
    T items[N];
    Chunk* next;
  };

  // A read position: chunk, slot within it and index number.
  struct Cursor {
    const Chunk* chunk = nullptr;
    int32_t slot = 0;
    int32_t index = -1;
  };

  CKChunkList() { m_inline.next = nullptr; }
  ~CKChunkList() { FreeChunks(m_inline.next); }
  CKChunkList(const CKChunkList&) = delete;
  CKChunkList& operator=(const CKChunkList&) = delete;

  // 0, or -1 when a new chunk cannot be allocated.
  int Append(const T& item) {
    if (m_used == N) {
      if (!m_current->next) {
        Chunk* chunk = static_cast<Chunk*>(malloc(sizeof(Chunk)));
        if (!chunk) return -1;
        chunk->next = nullptr;
        m_current->next = chunk;
      }
      m_current = m_current->next;
      m_used = 0;
      m_write = m_current->items;
    }
    *m_write++ = item;
    ++m_used;
    ++m_total;
    return 0;
  }

  // Empties the list; extra chunks stay linked for reuse.
  void ClearKeep() {
    m_total = 0;
    m_used = 0;
    m_current = &m_inline;
    m_write = m_inline.items;
  }

  // Copies the records of other (allocating chunks as needed); -1 on lack of memory.
  int CopyFrom(const CKChunkList& other) {
    ClearKeep();
    const Chunk* from = &other.m_inline;
    int32_t left = other.m_total;
    while (left > 0 && from) {
      int32_t n = left < N ? left : N;
      for (int32_t i = 0; i < n; ++i)
        if (Append(from->items[i]) != 0) return -1;
      left -= n;
      from = from->next;
    }
    return 0;
  }

  const T* First(Cursor& cursor) const { return Seek(cursor, 0); }
  const T* Next(Cursor& cursor) const {
    if (cursor.index < 0 || cursor.index + 1 >= m_total) return nullptr;
    ++cursor.index;
    if (++cursor.slot == N) {
      cursor.chunk = cursor.chunk->next;
      cursor.slot = 0;
    }
    return &cursor.chunk->items[cursor.slot];
  }
  const T* Seek(Cursor& cursor, int32_t index) const {
    if (index < 0 || index >= m_total) return nullptr;
    const Chunk* chunk = &m_inline;
    for (int32_t skip = index / N; skip > 0; --skip) chunk = chunk->next;
    cursor.chunk = chunk;
    cursor.slot = index % N;
    cursor.index = index;
    return &chunk->items[cursor.slot];
  }

  int32_t Count() const { return m_total; }
  int32_t Capacity() const { return N; }
  // Chunks linked behind the inline one (used or kept for reuse).
  int32_t ExtraChunks() const {
    int32_t n = 0;
    for (const Chunk* c = m_inline.next; c; c = c->next) ++n;
    return n;
  }

 private:
  static void FreeChunks(Chunk* chunk) {
    while (chunk) {
      Chunk* next = chunk->next;
      free(chunk);
      chunk = next;
    }
  }

  int32_t m_total = 0;
  int32_t m_used = 0;
  Chunk m_inline;
  Chunk* m_current = &m_inline;
  T* m_write = m_inline.items;
};
