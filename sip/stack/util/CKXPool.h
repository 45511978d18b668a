// A pool of equal-sized blocks carved from pages of PageSize bytes of blocks (followed
// by a link to the previous page and the page's number). Pages are taken one at a time
// and only freed by the destructor; blocks are recycled through a free list. Unlocked:
// the stack uses it from its one thread.
//
// A free block holds the link to the next free block in its first four bytes, as a
// 32-bit (page number, block number) code rather than an address, so that 4-byte
// blocks stay possible with 64-bit pointers.
#pragma once
#include <stdint.h>

#include "CKXPoolBase.h"

template <int PageSize>
class CKXPool : public CKXPoolBase {
 public:
  // Block size rounded up to a multiple of 4 (at least 4); grows by
  // initial_count / blocks-per-page pages when that is at least 1.
  CKXPool(int block_size, int initial_count);
  ~CKXPool() override;
  CKXPool(const CKXPool&) = delete;
  CKXPool& operator=(const CKXPool&) = delete;

  int Grow(int pages) override;
  // A block, or null when no page could be added.
  void* Allocate();
  void Free(void* block);

  int BlockSize() const { return m_blockSize; }
  int BlocksPerPage() const { return m_blocksPerPage; }
  int BlocksOut() const { return m_out; }
  int PageCount() const { return m_pageCount; }
  int FreeBlocks() const { return m_pageCount * m_blocksPerPage - m_out; }

 private:
  static const int kBlockBits = 11;  // 8176 / 4 = 2044 blocks fit below 2048

  void* BlockOf(uint32_t link) const;
  uint32_t LinkOf(void* block) const;
  int PageOf(void* block) const;

  uint32_t m_freeList = 0;     // link code of the first free block, 0 for none
  int32_t m_out = 0;           // blocks handed out
  int32_t m_requestedSize;
  void* m_pages = nullptr;     // newest page; each page links to the previous one
  int32_t m_blockSize;
  int32_t m_blocksPerPage;
  // Page addresses by number, to decode free-list links; grows with the pages only.
  char** m_pageTable = nullptr;
  int32_t m_pageCount = 0;
  int32_t m_pageTableSize = 0;
};

#define KSIP_PAGE_SIZE 8176
extern template class CKXPool<KSIP_PAGE_SIZE>;
