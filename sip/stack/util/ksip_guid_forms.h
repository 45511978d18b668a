// The forms of a GUID beside commonlib's ksip_uuid_create and ksip_uuid_to_string:
// reading the text form back, the 16-byte network-order form and the 16-bit hash.
// Result codes: 0 ok, 2 for a null argument or a malformed text.
#pragma once
#include <stdint.h>

#include "common2/src/base/ksip_uuid.h"

#define KSIP_UUID_BYTES 16

extern "C" {

// A null text gives the nil GUID and 0. Otherwise the 11 fields of the 8-4-4-4-12 form
// must all be read, and the variant byte must not be of the reserved kind 111: else 2.
int ksip_uuid_from_string(ksip_uuid_t* uuid, const char* text);
// The network-order form (fields big-endian, then the eight bytes); 16, or 0 when the
// capacity is below 16.
int ksip_uuid_to_bytes(const ksip_uuid_t* uuid, uint8_t* bytes, int capacity);
// The reverse; 16, or 0 when the length is below 16 or an argument is null.
int ksip_uuid_from_bytes(ksip_uuid_t* uuid, const uint8_t* bytes, int length);
// The 16-bit GUID hash (see ksip_uuid_hash_mod).
int ksip_uuid_hash(const ksip_uuid_t* uuid);

}  // extern "C"
