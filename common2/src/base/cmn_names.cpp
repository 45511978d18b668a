/*
 * Formats names from a prefix and either a fresh GUID or a number, treating a null prefix as empty
 * text.
 */
#include "cmn_names.h"

#include <stdio.h>

#include "ksip_uuid.h"
#include "tbuf.h"

extern "C" {

int cmn_guid_name(char* buffer, const char* prefix, int size) {
  ksip_uuid_t uuid = {};
  ksip_uuid_create(&uuid);  // on failure the all-zero GUID still gives a well-formed name
  char text[KSIP_UUID_TEXT_SIZE];
  ksip_uuid_to_string(&uuid, text);
  return tbuf_snprintf(buffer, size, "%s-%s", prefix ? prefix : "", text);
}

int cmn_spool_file_name(char* buffer, const char* prefix, long number, size_t size) {
  if (!buffer || size == 0) return -1;
  int n = snprintf(buffer, size, "%s-%ld.qsp", prefix ? prefix : "", number);
  // snprintf answers the length the full name needs, so a result equal to size already means that
  // the last character was lost to the terminator.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    *buffer = '\0';
    return -1;
  }
  return n;
}

const char* cmn_util_version(void) { return "0.1.0.0 MT"; }

}  // extern "C"
