/*
 * Hands out text buffers straight from malloc and takes them back with free. AllocBuffer puts a
 * fresh buffer into the caller's counted pointer and names this manager as the allocator to return
 * it to. No allocation or release touches the pools; they are only read, through BytesInUse, for
 * callers and for the level-4 trace line.
 */
#include "CKSIPBufferManager.h"

#include <stdlib.h>

#include "util/ksip_trace.h"

// The order and the values must match the pool constructors below, because ClassSize and
// BytesInUse take the same index for both.
static const int kClassSizes[KSIP_BUFFER_CLASSES] = {16, 32, 64, 128, 248, 504, 1016, 2040, 4080};

CKSIPBufferManager::CKSIPBufferManager()
    : m_pools{CKXBufferPool<KSIP_PAGE_SIZE>(16),   CKXBufferPool<KSIP_PAGE_SIZE>(32),
              CKXBufferPool<KSIP_PAGE_SIZE>(64),   CKXBufferPool<KSIP_PAGE_SIZE>(128),
              CKXBufferPool<KSIP_PAGE_SIZE>(248),  CKXBufferPool<KSIP_PAGE_SIZE>(504),
              CKXBufferPool<KSIP_PAGE_SIZE>(1016), CKXBufferPool<KSIP_PAGE_SIZE>(2040),
              CKXBufferPool<KSIP_PAGE_SIZE>(4080)} {}

CKSIPBufferManager::~CKSIPBufferManager() {}

int CKSIPBufferManager::ClassSize(int index) {
  return index >= 0 && index < KSIP_BUFFER_CLASSES ? kClassSizes[index] : 0;
}

int32_t CKSIPBufferManager::BytesInUse(int index) const {
  return index >= 0 && index < KSIP_BUFFER_CLASSES ? m_pools[index].BytesInUse() : 0;
}

// A negative size never reaches malloc, where the cast to size_t would make it a huge request; it
// ends in the same null return as exhausted memory.
char* CKSIPBufferManager::Allocate(int size) {
  // malloc(0) may answer null; a zero-length buffer still needs an address.
  char* buffer = size >= 0 ? static_cast<char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1)) : nullptr;
  if (!buffer) {
    ksip_trace1("ksip:BUFFMNGR: ERROR - Failed to allocated %d bytes from HEAP\n", size);
    return nullptr;
  }
  if (ksip_trace_on(4)) ksip_trace4("ksip:BUFFMNGR: (HEAP) >> 0x%p [%d]\n", static_cast<void*>(buffer), size);
  return buffer;
}

void CKSIPBufferManager::Free(char* buffer) {
  if (ksip_trace_on(4)) ksip_trace4("ksip:BUFFMNGR: << 0x%p (HEAP)\n", static_cast<void*>(buffer));
  free(buffer);
}

CKXPtr<char>& CKSIPBufferManager::AllocBuffer(CKXPtr<char>& out, int size) {
  // The old buffer is let go before the new one is requested, so out has lost it even when the
  // allocation fails.
  out.Release();
  char* buffer = Allocate(size);
  // A buffer that Attach refuses has no owner, so it must be freed here or it would leak.
  if (buffer && out.Attach(buffer, this) != 0) Free(buffer);
  if (ksip_trace_on(4))
    ksip_trace4("ksip:BUFFMNGR: {%d=%d,%d=%d,%d=%d,%d=%d,%d=%d,%d=%d,%d=%d,%d=%d,%d=%d}\n", kClassSizes[0],
                BytesInUse(0), kClassSizes[1], BytesInUse(1), kClassSizes[2], BytesInUse(2), kClassSizes[3],
                BytesInUse(3), kClassSizes[4], BytesInUse(4), kClassSizes[5], BytesInUse(5), kClassSizes[6],
                BytesInUse(6), kClassSizes[7], BytesInUse(7), kClassSizes[8], BytesInUse(8));
  return out;
}
