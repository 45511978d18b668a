// One indexed header packed into three 32-bit words:
//   word 1: id (bits 24-31), value offset from the header start (16-23),
//           header offset from the message start (0-15);
//   word 2: line length (16-31), value length (0-15);
//   word 3: name length (0-15; 0 means not recorded).
#pragma once
#include <stdint.h>

struct TKHdrDescriptor {
  uint32_t word1;
  uint32_t word2;
  uint32_t word3;

  static TKHdrDescriptor Make(int id, int header_offset, int line_length, int name_length, int value_offset,
                              int value_length) {
    TKHdrDescriptor d;
    d.word1 = (static_cast<uint32_t>(id & 0xff) << 24) | (static_cast<uint32_t>(value_offset & 0xff) << 16) |
              static_cast<uint32_t>(header_offset & 0xffff);
    d.word2 = (static_cast<uint32_t>(line_length & 0xffff) << 16) | static_cast<uint32_t>(value_length & 0xffff);
    d.word3 = static_cast<uint32_t>(name_length & 0xffff);
    return d;
  }
  int Id() const { return static_cast<int>(word1 >> 24); }
  int ValueOffset() const { return static_cast<int>((word1 >> 16) & 0xff); }
  int HeaderOffset() const { return static_cast<int>(word1 & 0xffff); }
  int LineLength() const { return static_cast<int>(word2 >> 16); }
  int ValueLength() const { return static_cast<int>(word2 & 0xffff); }
  int NameLength() const { return static_cast<int>(word3 & 0xffff); }
};

static_assert(sizeof(TKHdrDescriptor) == 12, "a header descriptor is three 32-bit words");
