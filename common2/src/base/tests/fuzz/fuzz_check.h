// What the fuzz targets share: a check that aborts (so that libFuzzer keeps the input)
// and the input as an exactly sized NUL-terminated text.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#define FUZZ_CHECK(condition, ...)                              \
  do {                                                          \
    if (!(condition)) {                                         \
      fprintf(stderr, "fuzz check failed: %s\n", #condition);   \
      fprintf(stderr, __VA_ARGS__);                             \
      fprintf(stderr, "\n");                                    \
      abort();                                                  \
    }                                                           \
  } while (0)

namespace fuzz {

// The bytes up to the first NUL and a NUL, in a buffer of exactly that size, so that
// AddressSanitizer sees a read past the end of the text.
inline std::vector<char> text(const uint8_t* data, size_t size) {
  size_t n = strnlen(reinterpret_cast<const char*>(data), size);
  std::vector<char> t(data, data + n);
  t.push_back('\0');
  return t;
}

}  // namespace fuzz
