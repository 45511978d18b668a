/*
 * Builds spool file names in a caller's buffer, failing with an empty text when one does not fit,
 * and answers a constant version.
 */
#include "cmn_names.h"

#include <stdio.h>

extern "C" {

int cmn_spool_file_name(char* buffer, const char* prefix, long number, size_t size) {
  if (!buffer || size == 0) return -1;
  int n = snprintf(buffer, size, "%s-%ld.qsp", prefix ? prefix : "", number);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    *buffer = '\0';
    return -1;
  }
  return n;
}

const char* cmn_util_version(void) { return "0.1.0.0 MT"; }

}  // extern "C"
