// Value helpers over GUIDs (ksip_uuid_t: a 32-bit word, two 16-bit words, eight bytes)
// used by the identifier functions.
#pragma once
#include <stdint.h>

#include "common2/src/base/ksip_uuid.h"

extern "C" {

// 2 for a null pointer, else all 16 bytes 0 and 0.
int ksip_uuid_clear(ksip_uuid_t* guid);
// 1 when all 16 bytes are 0 (a null pointer counts as nil), else 0.
int ksip_uuid_is_nil(const ksip_uuid_t* guid);
// -1, 0 or 1 by the 32-bit word, then the two 16-bit words, then the eight bytes, all
// unsigned; a null pointer orders as the nil GUID.
int ksip_uuid_compare(const ksip_uuid_t* a, const ksip_uuid_t* b);
// The 16-bit GUID hash modulo n; 0 when n is 0.
int ksip_uuid_hash_mod(const ksip_uuid_t* guid, unsigned n);
// Result code of a system status of GUID creation: 0 success, 5 local-only (1739),
// 4 no address (1824), 1 anything else.
int ksip_uuid_map_status(int status);

}  // extern "C"
