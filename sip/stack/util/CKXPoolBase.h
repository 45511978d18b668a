// The interface of the stack's fixed-block pools.
#pragma once

class CKXPoolBase {
 public:
  virtual ~CKXPoolBase() {}
  // Adds n pages of blocks; 0, or -1 when the system allocator failed.
  virtual int Grow(int pages) = 0;
};
