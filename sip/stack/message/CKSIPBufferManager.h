// The stack's text-buffer allocator: every buffer comes from the C heap and is held
// through a counted CKXPtr<char>. Its nine size-class pools only exist for the
// counters (which therefore read 0). One per stack instance, on the stack's thread.
#pragma once
#include <stdint.h>

#include "util/CKXBufferPool.h"
#include "util/CKXPtr.h"

#define KSIP_BUFFER_CLASSES 9

class CKSIPBufferManager : public CKXAllocator<char> {
 public:
  CKSIPBufferManager();
  char* Allocate(int size) override;
  void Free(char* buffer) override;
  ~CKSIPBufferManager() override;
  // A new buffer of size bytes in out (count 1, this manager as allocator); out is
  // empty when no memory could be had.
  virtual CKXPtr<char>& AllocBuffer(CKXPtr<char>& out, int size);

  // Size classes 16, 32, 64, 128, 248, 504, 1016, 2040, 4080.
  static int ClassSize(int index);
  int32_t BytesInUse(int index) const;

 private:
  CKXBufferPool<KSIP_PAGE_SIZE> m_pools[KSIP_BUFFER_CLASSES];
};
