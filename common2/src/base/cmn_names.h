// Unique and numbered names: GUID names, spool file names and the library's version.
#pragma once
#include <stddef.h>

// A spool base name is at most 2048 characters; with "-", a 64-bit number, ".qsp" and
// the terminator the whole name fits in this many bytes.
#define CMN_SPOOL_NAME_SIZE 2080

extern "C" {

// "<prefix>-<GUID>" within size bytes; answers what tbuf_snprintf answers (negative
// when the name does not fit).
int cmn_guid_name(char* buffer, const char* prefix, int size);
// "<prefix>-<number>.qsp". Callers that give no size promise CMN_SPOOL_NAME_SIZE bytes;
// a name that does not fit leaves an empty text. Answers its length, or -1.
int cmn_spool_file_name(char* buffer, const char* prefix, long number,
                        size_t size = CMN_SPOOL_NAME_SIZE);
// Four dot-separated numbers, a blank and "MT".
const char* cmn_util_version(void);

}  // extern "C"
