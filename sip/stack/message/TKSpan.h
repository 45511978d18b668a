// A span: a pointer into an object's text and a length. A null pointer means absent.
// Spans never own memory.
#pragma once
#include <stdint.h>

struct TKSpan {
  char* ptr = nullptr;
  int32_t len = 0;

  TKSpan() {}
  TKSpan(char* p, int32_t n) : ptr(p), len(n) {}
  bool IsSet() const { return ptr != nullptr; }
  void Clear() {
    ptr = nullptr;
    len = 0;
  }
  // The same span moved by the distance between two copies of a text.
  TKSpan Rebased(const char* from, char* to) const {
    return ptr ? TKSpan(to + (ptr - from), len) : TKSpan();
  }
};
