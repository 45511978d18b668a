/*
 * Translates method names to ids and back through two parallel arrays indexed by id; an unknown
 * name gives 0, and an id out of range gives the name of id 0.
 */
#include "ksip_method.h"

#include <string.h>

static const char* const kMethodNames[KSIP_METHOD_COUNT] = {
    "UNKNOWN", "ACK",    "BYE",       "CANCEL",  "OPTIONS", "REGISTER", "INVITE",  "INFO",
    "REFER",   "NOTIFY", "SUBSCRIBE", "MESSAGE", "PRACK",   "SERVICE",  "UPDATE",  "PUBLISH",
};

// Must stay in step with kMethodNames; its extremes, 3 and 9, are the bounds ksip_method_id
// checks.
static const unsigned char kMethodLengths[KSIP_METHOD_COUNT] = {7, 3, 3, 6, 7, 8, 6, 4,
                                                                5, 6, 9, 7, 5, 7, 6, 7};

extern "C" {

int ksip_method_id(const char* text, int length) {
  if (!text || length < 3 || length > 9) return 0;
  // Few enough names that a length and first-letter filter beats any hashing.
  for (int id = 1; id < KSIP_METHOD_COUNT; ++id) {
    // Length 6 fits four names; the first letter then leaves only INVITE for "INVITE".
    if (kMethodLengths[id] == length && kMethodNames[id][0] == text[0] &&
        memcmp(kMethodNames[id] + 1, text + 1, static_cast<size_t>(length - 1)) == 0)
      return id;
  }
  return 0;
}

const char* ksip_method_name(int id) {
  if (id < 0 || id >= KSIP_METHOD_COUNT) return kMethodNames[0];
  return kMethodNames[id];
}

}  // extern "C"
