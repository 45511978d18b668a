/*
 * Computes a file's CRC-32 without its line-end bytes and compares it with the hexadecimal digits
 * at the file's start. The check reads the file twice, first for the body and then for the digits.
 */
#include "lms_crc.h"

#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include "common2/src/base/cmn_number.h"

extern "C" {

int64_t lms_file_crc32(const char* path, int skip) {
  if (!path) return -1;
  FILE* f = fopen(path, "rb");
  if (!f) return -1;
  if (skip > 0 && fseek(f, skip, SEEK_SET) != 0) {
    fclose(f);
    return -1;
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  unsigned char buffer[8192];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
    // Feed the runs between line-end bytes.
    size_t start = 0;
    // i goes one past the last byte so that a run reaching the buffer's end is fed too; crc
    // carries over to the next read.
    for (size_t i = 0; i <= n; ++i) {
      if (i == n || buffer[i] == '\r' || buffer[i] == '\n') {
        if (i > start) crc = crc32(crc, buffer + start, uInt(i - start));
        start = i + 1;
      }
    }
  }
  fclose(f);
  // An untouched register reads 0 once inverted.
  if (crc == 0) return -1;
  // As a 64-bit value, 0xFFFFFFFF stays distinct from the -1 for failure.
  return int64_t(crc & 0xFFFFFFFFu);
}

int lms_check_crc(const char* path) {
  const int64_t crc = lms_file_crc32(path, LMS_CRC_SKIP);
  if (crc < 0) return 0;
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  char text[9];
  const size_t n = fread(text, 1, 8, f);
  fclose(f);
  text[n] = 0;
  return int64_t(cmn_strtoul(text, 16)) == crc ? 1 : 0;
}

}  // extern "C"
