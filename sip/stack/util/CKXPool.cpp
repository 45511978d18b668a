/*
 * Hands out equal-sized memory blocks from large pages and recycles them through a list threaded
 * through the free blocks themselves. Allocate pops the list head and calls Grow when the list is
 * empty; Free pushes the block back as the new head, so the last block freed is the first reused.
 * BlockOf and LinkOf convert between addresses and 32-bit link codes, using the page table in one
 * direction and the page trailer in the other.
 */
#include "CKXPool.h"

#include <stdlib.h>
#include <string.h>

#include "ksip_trace.h"

static_assert(KSIP_PAGE_SIZE / 4 < 2048, "block numbers must fit the free-list link");

template <int PageSize>
CKXPool<PageSize>::CKXPool(int block_size, int initial_count) : m_requestedSize(block_size) {
  // A block must hold a four-byte link while it is free. A request of 10 becomes 12, which gives
  // 681 blocks in an 8176-byte page.
  int size = block_size < 4 ? 4 : (block_size + 3) / 4 * 4;
  if (size > PageSize) size = PageSize;
  m_blockSize = size;
  m_blocksPerPage = PageSize / size;
  // The division rounds down, so an initial count below one page allocates nothing until the first
  // Allocate.
  int pages = initial_count > 0 ? initial_count / m_blocksPerPage : 0;
  if (pages >= 1) Grow(pages);
}

template <int PageSize>
CKXPool<PageSize>::~CKXPool() {
  void* page = m_pages;
  while (page) {
    void* previous;
    // The link lies inside the page, so it has to be read before the page is freed.
    memcpy(&previous, static_cast<char*>(page) + PageSize, sizeof(previous));
    free(page);
    page = previous;
  }
  free(m_pageTable);
}

template <int PageSize>
void* CKXPool<PageSize>::BlockOf(uint32_t link) const {
  // Codes are stored plus one so that 0 can mean an empty list. Link 4102 gives code 4101: page 2,
  // block 5.
  uint32_t code = link - 1;
  return m_pageTable[code >> kBlockBits] + (code & ((1u << kBlockBits) - 1)) * static_cast<uint32_t>(m_blockSize);
}

// Pages are allocated on a power-of-two boundary large enough for the blocks and a
// trailer (link to the previous page, page number), so a block finds its page by masking.
static constexpr size_t page_span(size_t page_size) {
  size_t span = 1;
  while (span < page_size + sizeof(void*) + sizeof(uint32_t)) span <<= 1;
  return span;
}

template <int PageSize>
int CKXPool<PageSize>::PageOf(void* block) const {
  // Works for an address anywhere in the page, because aligned_alloc in Grow uses the same span as
  // alignment: 8192 for 8176-byte pages.
  uintptr_t base = reinterpret_cast<uintptr_t>(block) & ~(uintptr_t(page_span(PageSize)) - 1);
  uint32_t number;
  memcpy(&number, reinterpret_cast<char*>(base) + PageSize + sizeof(void*), sizeof(number));
  return static_cast<int>(number);
}

template <int PageSize>
uint32_t CKXPool<PageSize>::LinkOf(void* block) const {
  // The block must come from this pool, since its page number indexes this pool's table.
  int page = PageOf(block);
  uint32_t index = static_cast<uint32_t>(static_cast<char*>(block) - m_pageTable[page]) / static_cast<uint32_t>(m_blockSize);
  return ((static_cast<uint32_t>(page) << kBlockBits) | index) + 1;
}

template <int PageSize>
int CKXPool<PageSize>::Grow(int pages) {
  for (int p = 0; p < pages; ++p) {
    // Keeps page numbers within 21 bits and stops the plus one in a link from wrapping to 0.
    if (m_pageCount >= (1 << (32 - kBlockBits)) - 1) return -1;
    if (m_pageCount == m_pageTableSize) {
      int size = m_pageTableSize ? m_pageTableSize * 2 : 8;
      char** table = static_cast<char**>(realloc(m_pageTable, sizeof(char*) * static_cast<size_t>(size)));
      // On failure the old table stays valid, and pages added earlier in this call remain usable.
      if (!table) return -1;
      m_pageTable = table;
      m_pageTableSize = size;
    }
    char* page = static_cast<char*>(aligned_alloc(page_span(PageSize), page_span(PageSize)));
    if (!page) return -1;
    uint32_t number = static_cast<uint32_t>(m_pageCount);
    memcpy(page + PageSize, &m_pages, sizeof(m_pages));
    memcpy(page + PageSize + sizeof(void*), &number, sizeof(number));
    m_pages = page;
    m_pageTable[m_pageCount++] = page;
    // Blocks chained in address order, the last one onto the previous free list.
    for (int k = 0; k < m_blocksPerPage; ++k) {
      uint32_t next = k + 1 < m_blocksPerPage ? ((number << kBlockBits) | static_cast<uint32_t>(k + 1)) + 1 : m_freeList;
      memcpy(page + k * m_blockSize, &next, sizeof(next));
    }
    m_freeList = (number << kBlockBits) + 1;
  }
  return 0;
}

template <int PageSize>
void* CKXPool<PageSize>::Allocate() {
  // The result is not needed: the list head tested next shows whether a block was gained.
  if (!m_freeList) Grow(1);
  if (!m_freeList) return nullptr;
  void* block = BlockOf(m_freeList);
  // The next link must be taken now, before the caller overwrites the block.
  memcpy(&m_freeList, block, sizeof(m_freeList));
  ++m_out;
  if (ksip_trace_on(5)) ksip_trace5("ksip:CKXPOOL[0x%p]:(%d): >> 0x%p\n", static_cast<void*>(this), m_out, block);
  return block;
}

template <int PageSize>
void CKXPool<PageSize>::Free(void* block) {
  if (!block) return;
  --m_out;
  if (ksip_trace_on(5)) ksip_trace5("ksip:CKXPOOL[0x%p]:(%d): << 0x%p\n", static_cast<void*>(this), m_out, block);
  uint32_t link = LinkOf(block);
  memcpy(block, &m_freeList, sizeof(m_freeList));
  m_freeList = link;
}

template class CKXPool<KSIP_PAGE_SIZE>;
