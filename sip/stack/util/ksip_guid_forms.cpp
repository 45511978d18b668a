/*
 * Converts GUIDs from text and to and from 16 network-order bytes, and gives their full hash. The
 * text reader reports a status code, whereas the byte functions return the number of bytes
 * handled, with 0 for failure.
 */
#include "ksip_guid_forms.h"

#include "ksip_guid.h"

#include <stdio.h>
#include <string.h>

extern "C" {

int ksip_uuid_from_string(ksip_uuid_t* uuid, const char* text) {
  if (!uuid) return 2;
  if (!text) {
    memset(uuid, 0, sizeof *uuid);
    return 0;
  }
  // Parsed into temporaries of the types sscanf expects, so a refused text leaves the caller's
  // GUID untouched.
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int fields = sscanf(text, "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                      &b[4], &b[5], &b[6], &b[7]);
  if (fields != 11) return 2;
  // Variants 0xx (NCS), 10x (RFC 4122) and 110 (Microsoft); 111 is reserved.
  if ((b[0] & 0xE0) == 0xE0) return 2;
  uuid->data1 = static_cast<uint32_t>(d1);
  uuid->data2 = static_cast<uint16_t>(d2);
  uuid->data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) uuid->data4[i] = static_cast<uint8_t>(b[i]);
  return 0;
}

int ksip_uuid_to_bytes(const ksip_uuid_t* uuid, uint8_t* bytes, int capacity) {
  if (!uuid || !bytes || capacity < KSIP_UUID_BYTES) return 0;
  // Shifts make the order independent of the host: 0x12345678 is written as 12 34 56 78.
  bytes[0] = static_cast<uint8_t>(uuid->data1 >> 24);
  bytes[1] = static_cast<uint8_t>(uuid->data1 >> 16);
  bytes[2] = static_cast<uint8_t>(uuid->data1 >> 8);
  bytes[3] = static_cast<uint8_t>(uuid->data1);
  bytes[4] = static_cast<uint8_t>(uuid->data2 >> 8);
  bytes[5] = static_cast<uint8_t>(uuid->data2);
  bytes[6] = static_cast<uint8_t>(uuid->data3 >> 8);
  bytes[7] = static_cast<uint8_t>(uuid->data3);
  memcpy(bytes + 8, uuid->data4, 8);
  return KSIP_UUID_BYTES;
}

int ksip_uuid_from_bytes(ksip_uuid_t* uuid, const uint8_t* bytes, int length) {
  if (!uuid || !bytes || length < KSIP_UUID_BYTES) return 0;
  // Each byte is widened to 32 bits first, because shifting a promoted int by 24 could reach its
  // sign bit.
  uuid->data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  uuid->data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  uuid->data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  memcpy(uuid->data4, bytes + 8, 8);
  return KSIP_UUID_BYTES;
}

// A null pointer hashes like the nil GUID, giving 0.
int ksip_uuid_hash(const ksip_uuid_t* uuid) {
  // Every hash value lies below 255 * 256, so the remainder is the hash itself.
  return ksip_uuid_hash_mod(uuid, 65536);
}

}  // extern "C"
