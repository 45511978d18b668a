/*
 * Clears, compares and hashes GUIDs by value. A null input is treated as the nil GUID by the test,
 * comparison and hash, while clearing reports it as an error. The hash first lays the fields out
 * in a fixed byte order, so the result does not depend on the host's byte order.
 */
#include "ksip_guid.h"

#include <string.h>

static const ksip_uuid_t kNil = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// The 16 bytes in the record's in-memory order of the original platform: the three
// words least significant byte first, then the eight bytes.
static void bytes_of(const ksip_uuid_t* g, uint8_t out[16]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(g->data1 >> (8 * i));
  out[4] = static_cast<uint8_t>(g->data2);
  out[5] = static_cast<uint8_t>(g->data2 >> 8);
  out[6] = static_cast<uint8_t>(g->data3);
  out[7] = static_cast<uint8_t>(g->data3 >> 8);
  memcpy(out + 8, g->data4, 8);
}

// Fletcher-style sums over the bytes taken as signed, in 16-bit arithmetic.
static unsigned guid_hash(const ksip_uuid_t* g) {
  uint8_t b[16];
  bytes_of(g ? g : &kNil, b);
  // Both sums are cut back to 16 bits at each step; wider variables would change the hash once a
  // sum overflows.
  int16_t c0 = 0, c1 = 0;
  for (uint8_t byte : b) {
    c0 = static_cast<int16_t>(c0 + static_cast<int8_t>(byte));
    c1 = static_cast<int16_t>(c1 + c0);
  }
  int x = (-static_cast<int>(c1)) % 255;
  // The remainder of a negative number is negative or zero in C++, so this brings it into 0 to
  // 254.
  if (x < 0) x += 255;
  int y = (static_cast<int>(c1) - static_cast<int>(c0)) % 255;
  if (y < 0) y += 255;
  // With data1 equal to 1 and the rest zero, c0 is 1 and c1 is 16, so x is 239, y is 15 and the
  // hash is 4079.
  return static_cast<unsigned>(y * 256 + x);
}

extern "C" {

int ksip_uuid_clear(ksip_uuid_t* guid) {
  if (!guid) return 2;
  *guid = kNil;
  return 0;
}

int ksip_uuid_is_nil(const ksip_uuid_t* guid) {
  if (!guid) return 1;
  return guid->data1 == 0 && guid->data2 == 0 && guid->data3 == 0 &&
                 memcmp(guid->data4, kNil.data4, sizeof(guid->data4)) == 0
             ? 1
             : 0;
}

int ksip_uuid_compare(const ksip_uuid_t* a, const ksip_uuid_t* b) {
  if (!a) a = &kNil;
  if (!b) b = &kNil;
  if (a->data1 != b->data1) return a->data1 < b->data1 ? -1 : 1;
  if (a->data2 != b->data2) return a->data2 < b->data2 ? -1 : 1;
  if (a->data3 != b->data3) return a->data3 < b->data3 ? -1 : 1;
  for (int i = 0; i < 8; ++i)
    if (a->data4[i] != b->data4[i]) return a->data4[i] < b->data4[i] ? -1 : 1;
  return 0;
}

int ksip_uuid_hash_mod(const ksip_uuid_t* guid, unsigned n) {
  // Guards the remainder below against division by zero.
  if (n == 0) return 0;
  return static_cast<int>(guid_hash(guid) % n);
}

int ksip_uuid_map_status(int status) {
  switch (status) {
    case 0: return 0;
    case 1739: return 5;
    case 1824: return 4;
    default: return 1;
  }
}

}  // extern "C"
