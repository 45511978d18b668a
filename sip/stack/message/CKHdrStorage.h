// The header index of a message: descriptors of every header, in order, in chunks of
// 30 (the first inline). Offsets count from the message start.
#pragma once
#include <stdint.h>

#include "util/CKChunkList.h"
#include "TKHdrDescriptor.h"

// A read position with the decoded descriptor.
struct TKHdrCursor {
  CKChunkList<TKHdrDescriptor, 30>::Cursor position;
  int32_t id = 0;
  int32_t header_offset = 0;
  int32_t name_length = 0;
  int32_t value_offset = 0;
  int32_t line_length = 0;
  int32_t value_length = 0;
};

class CKHdrStorage : public CKChunkList<TKHdrDescriptor, 30> {
 public:
  // 0, or -1 when a new chunk cannot be allocated.
  int Add(int id, int header_offset, int line_length, int name_length, int value_offset, int value_length);
  int AddWithoutName(int id, int header_offset, int line_length, int value_offset, int value_length);
  // 0, or -1 when there is no such descriptor.
  int First(TKHdrCursor& cursor) const;
  int Next(TKHdrCursor& cursor) const;
  int Seek(TKHdrCursor& cursor, int index) const;
  // 0, or -1 when other is missing or memory runs out.
  int CopyFrom(const CKHdrStorage* other);
  void Clear() { ClearKeep(); }

 private:
  static int Decode(const TKHdrDescriptor* d, TKHdrCursor& cursor);
};
