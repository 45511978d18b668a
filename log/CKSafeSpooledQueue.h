// CKSafeSpooledQueue<T>: a CKSafeQueue of packed blocks ({length, data}) that spills
// to files when its ring is full, so that a burst of any size keeps bounded memory.
// Spilled elements come back oldest first: the spill files in the order written,
// then the elements not yet written to a file.
//
// Spill file "<base>-<n>.qsp": per element a lead byte 0xFF, the length as a 4-byte
// big-endian number, then the bytes. Every operation runs under the spool lock.
#pragma once
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "CKSafeQueue.h"
#include "common2/src/base/cmn_os.h"
#include "common2/src/base/cmn_names.h"
#include "platform/fs/plat_file.h"

// Flag: the queue owns the elements' data and frees it.
#define CKSPOOL_OWNS_DATA 2
#define CKSPOOL_CHUNK_SIZE 1000
#define CKSPOOL_MAX_NODES 102400
#define CKSPOOL_BASE_MAX 2048

struct TKSSQueuePackedData {
  int length;
  void* data;
};

template <class T>
class CKSafeSpooledQueue : public CKSafeQueue<T> {
  using Base = CKSafeQueue<T>;

 public:
  struct ElementNode {
    ElementNode* next;
    ElementNode* previous;
    T element;
  };
  // A doubly linked list of elements with a reserve of free nodes.
  struct ElementList {
    ElementNode* first = nullptr;
    ElementNode* last = nullptr;
    int count = 0;
  };

  CKSafeSpooledQueue()
      : m_flags(0), m_chunk_size(CKSPOOL_CHUNK_SIZE), m_files_written(0), m_files_read(0),
        m_spilled(0), m_reserve(nullptr), m_reserve_count(0), m_node_total(0),
        m_spool_ready(false), m_active(false) {
    m_base[0] = 0;
    m_not_empty.handle = nullptr;
  }
  ~CKSafeSpooledQueue() override { Clear(); }

  // 0, or -1. The ring holds max(capacity, 2) - 1 elements before spilling.
  int Init(int capacity, const char* name, int flags) {
    Clear();
    if (capacity < 2) capacity = 2;
    if (Base::Init(capacity) != 0) return -1;
    m_flags = flags;
    if (cmn_guid_name(m_base, name ? name : "spool", sizeof m_base) < 0) {
      Base::Clear();
      return -1;
    }
    if (cmn_sem_init(&m_not_empty, nullptr, 0, 1) != 0) {
      Base::Clear();
      return -1;
    }
    cmn_mutex_init(&m_spool_lock, nullptr);
    m_spool_ready = true;
    for (int i = 0; i < CKSPOOL_CHUNK_SIZE; ++i) {
      ElementNode* n = static_cast<ElementNode*>(malloc(sizeof(ElementNode)));
      if (!n) break;
      ++m_node_total;
      Release(n);
    }
    m_active = true;
    return 0;
  }

  // Elements in the ring and spilled.
  int Count() {
    if (!m_spool_ready) return 0;
    cmn_mutex_lock(&m_spool_lock);
    const int n = Base::Count() + m_spilled;
    cmn_mutex_unlock(&m_spool_lock);
    return n;
  }
  bool SpoolingActive() const { return m_active; }
  int FilesWritten() const { return m_files_written; }
  int InMemory() const { return Base::Count(); }
  int WriteListCount() const { return m_write_list.count; }
  const char* BaseName() const { return m_base; }
  void SetChunkSize(int n) { m_chunk_size = n > 0 ? n : CKSPOOL_CHUNK_SIZE; }

  // 0, or -1 when the element is refused; a refused element is disposed (its data
  // freed when the queue owns it), so the caller never frees it again.
  int Push(const T& element) {
    if (!m_active) {
      T refused = element;
      Dispose(refused);
      return -1;
    }
    cmn_mutex_lock(&m_spool_lock);
    int result = 0;
    if (Base::Count() + 1 == Base::m_capacity) {
      if (m_write_list.count >= m_chunk_size) WriteChunk();
      if (Append(&m_write_list, element) == 0)
        ++m_spilled;
      else
        result = -1;
    } else {
      Base::PutNode(element);
      if (Base::Count() == 1) cmn_sem_post(&m_not_empty);
    }
    cmn_mutex_unlock(&m_spool_lock);
    return result;
  }

  int Pop(T* element) {
    if (!m_active || !element || cmn_sem_wait(&m_not_empty) != 0) return -1;
    cmn_mutex_lock(&m_spool_lock);
    Base::TakeNode(element);
    if (m_spilled > 0) {
      T next;
      if (Refill(&next)) Base::PutNode(next);
    }
    if (Base::Count() > 0) cmn_sem_post(&m_not_empty);
    cmn_mutex_unlock(&m_spool_lock);
    return 0;
  }

  // Empties list (disposing what it held), waits for an element, then moves every
  // element in memory to it, oldest first, and refills memory from the spill. The
  // count moved, or -1. Take the elements with TakeFrom.
  int PopAll(ElementList* list) {
    if (!m_active || !list) return -1;
    cmn_mutex_lock(&m_spool_lock);
    FreeList(list);
    cmn_mutex_unlock(&m_spool_lock);
    if (cmn_sem_wait(&m_not_empty) != 0) return -1;
    cmn_mutex_lock(&m_spool_lock);
    int moved = 0;
    T element;
    while (Base::Count() > 0) {
      Base::TakeNode(&element);
      if (Append(list, element) != 0) break;  // disposed: the node reserve is spent
      ++moved;
    }
    while (m_spilled > 0 && Base::Count() + 1 < Base::m_capacity) {
      if (!Refill(&element)) break;
      Base::PutNode(element);
    }
    if (Base::Count() > 0) cmn_sem_post(&m_not_empty);
    cmn_mutex_unlock(&m_spool_lock);
    return moved;
  }

  // The first element of a list from PopAll; false when it is empty.
  bool TakeFrom(ElementList* list, T* element) {
    if (!m_spool_ready || !list || !element) return false;
    cmn_mutex_lock(&m_spool_lock);
    const bool taken = TakeFirst(list, element);
    cmn_mutex_unlock(&m_spool_lock);
    return taken;
  }

  void Clear() override {
    if (m_spool_ready) {
      cmn_mutex_lock(&m_spool_lock);
      m_active = false;
      FreeList(&m_write_list);
      FreeList(&m_read_list);
      while (m_reserve) {
        ElementNode* n = m_reserve;
        m_reserve = n->next;
        free(n);
      }
      m_reserve_count = 0;
      m_node_total = 0;
      for (int i = m_files_read; i < m_files_written; ++i) RemoveFile(i);
      m_files_read = m_files_written = m_spilled = 0;
      cmn_mutex_unlock(&m_spool_lock);
      cmn_mutex_destroy(&m_spool_lock);
      cmn_sem_destroy(&m_not_empty);
      m_not_empty.handle = nullptr;
      m_spool_ready = false;
    }
    m_active = false;
    Base::Clear();
  }

  void Dispose(T& element) override {
    if (m_flags & CKSPOOL_OWNS_DATA) free(element.data);
    element.data = nullptr;
  }

  // The spill file of number n.
  void FileName(int n, char* buffer, size_t size) { cmn_spool_file_name(buffer, m_base, n, size); }

  // One element to an open spill file; 0 or -1.
  virtual int WriteElementToFile(int fd, const T& element) {
    unsigned char header[5];
    const uint32_t length = uint32_t(element.length);
    header[0] = 0xFF;
    header[1] = uint8_t(length >> 24);
    header[2] = uint8_t(length >> 16);
    header[3] = uint8_t(length >> 8);
    header[4] = uint8_t(length);
    if (plat::file_write_all(fd, header, 5) != 0) return -1;
    return plat::file_write_all(fd, element.data, size_t(element.length));
  }
  // The next element of a spill file; 0, or -1 at the end or a damaged header.
  virtual int ReadElementFromFile(int fd, T* element) {
    unsigned char header[5];
    if (plat::file_read_full(fd, header, 5) != 5 || header[0] != 0xFF) return -1;
    const uint32_t length = uint32_t(header[1]) << 24 | uint32_t(header[2]) << 16 |
                            uint32_t(header[3]) << 8 | header[4];
    if (length == 0 || length >= CKSPOOL_MAX_NODES) return -1;
    void* data = malloc(length);
    if (!data) return -1;
    if (plat::file_read_full(fd, data, length) != long(length)) {
      free(data);
      return -1;
    }
    element->length = int(length);
    element->data = data;
    return 0;
  }

 private:
  ElementNode* Take() {
    if (m_reserve) {
      ElementNode* n = m_reserve;
      m_reserve = n->next;
      --m_reserve_count;
      return n;
    }
    if (m_node_total >= CKSPOOL_MAX_NODES) return nullptr;
    ElementNode* n = static_cast<ElementNode*>(malloc(sizeof(ElementNode)));
    if (n) ++m_node_total;
    return n;
  }
  void Release(ElementNode* n) {
    n->next = m_reserve;
    m_reserve = n;
    ++m_reserve_count;
  }
  int Append(ElementList* list, const T& element) {
    ElementNode* n = Take();
    if (!n) {
      Dispose(const_cast<T&>(element));
      return -1;
    }
    n->element = element;
    n->next = nullptr;
    n->previous = list->last;
    if (list->last)
      list->last->next = n;
    else
      list->first = n;
    list->last = n;
    ++list->count;
    return 0;
  }
  bool TakeFirst(ElementList* list, T* element) {
    ElementNode* n = list->first;
    if (!n) return false;
    list->first = n->next;
    if (list->first)
      list->first->previous = nullptr;
    else
      list->last = nullptr;
    --list->count;
    *element = n->element;
    Release(n);
    return true;
  }
  // Frees the data (when owned) and empties the list; the count of freed elements.
  int FreeList(ElementList* list) {
    int n = 0;
    T element;
    while (TakeFirst(list, &element)) {
      Dispose(element);
      ++n;
    }
    return n;
  }
  void RemoveFile(int n) {
    char path[CMN_SPOOL_NAME_SIZE];
    FileName(n, path, sizeof path);
    plat::file_remove(path);
  }

  // The write list to the next spill file; a failed file loses its chunk.
  void WriteChunk() {
    char path[CMN_SPOOL_NAME_SIZE];
    FileName(m_files_written, path, sizeof path);
    const int fd = plat::file_create_private(path);
    bool good = fd >= 0;
    for (ElementNode* n = m_write_list.first; good && n; n = n->next)
      good = WriteElementToFile(fd, n->element) == 0;
    plat::file_close(fd);
    if (good) {
      ++m_files_written;
    } else {
      if (fd >= 0) plat::file_remove(path);
    }
    const int dropped = FreeList(&m_write_list);
    if (!good) m_spilled -= dropped;
  }

  // The oldest spilled element; false when there is none left.
  bool Refill(T* element) {
    while (m_read_list.count == 0 && m_files_read < m_files_written) {
      char path[CMN_SPOOL_NAME_SIZE];
      FileName(m_files_read, path, sizeof path);
      const int fd = plat::file_open_read(path);
      int read = 0;
      T e;
      while (fd >= 0 && read < m_chunk_size && ReadElementFromFile(fd, &e) == 0) {
        Append(&m_read_list, e);
        ++read;
      }
      plat::file_close(fd);
      if (read != m_chunk_size) {
        FreeList(&m_read_list);
        m_spilled -= m_chunk_size;
      }
      ++m_files_read;
      plat::file_remove(path);
    }
    if (m_read_list.count == 0) {
      // The unwritten spill moves over in order.
      m_read_list = m_write_list;
      m_write_list = ElementList();
    }
    if (!TakeFirst(&m_read_list, element)) return false;
    --m_spilled;
    return true;
  }

  char m_base[CKSPOOL_BASE_MAX + 1];
  int m_flags;
  int m_chunk_size;
  ElementList m_write_list;
  ElementList m_read_list;
  int m_files_written;
  int m_files_read;
  int m_spilled;
  ElementNode* m_reserve;
  int m_reserve_count;
  int m_node_total;
  cmn_mutex_t m_spool_lock;
  cmn_sem_t m_not_empty;
  bool m_spool_ready;
  bool m_active;
};
