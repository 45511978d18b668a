// The integrity check of catalogue files: line 1 holds 8 hexadecimal digits, the
// CRC-32 (zlib's) of every byte after the first 9, carriage returns and line feeds
// left out, so that changing line ends keeps a file valid.
#pragma once
#include <stdint.h>

#define LMS_CRC_SKIP 9

extern "C" {

// The CRC over the bytes after the first skip, or -1 when the file does not open or
// nothing changed the register (an empty body, for instance).
int64_t lms_file_crc32(const char* path, int skip);
// 1 when the file's first 8 characters give its CRC, else 0.
int lms_check_crc(const char* path);

}  // extern "C"
