/*
 * Draws sixteen random bytes into a GUID record, stamps version and variant over them, and prints
 * the record as text.
 */
#include "ksip_uuid.h"

#include <stdio.h>
#include <string.h>

#include "platform/os/plat_random.h"

extern "C" {

int ksip_uuid_create(ksip_uuid_t* uuid) {
  if (!uuid) return 2;
  uint8_t bytes[16];
  if (plat::random_bytes(bytes, sizeof bytes) != 0) return 1;
  // Built high byte first, so the text shows the drawn bytes in order on any host.
  uuid->data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
                bytes[3];
  uuid->data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  // Version 4 in the top nibble of the third field, variant 10xx in the first of the
  // eight bytes.
  uuid->data3 = static_cast<uint16_t>((((bytes[6] & 0x0F) | 0x40) << 8) | bytes[7]);
  memcpy(uuid->data4, bytes + 8, 8);
  // Six random bits survive: 0xFF becomes 0xBF and 0x00 becomes 0x80.
  uuid->data4[0] = static_cast<uint8_t>((uuid->data4[0] & 0x3F) | 0x80);
  return 0;
}

int ksip_uuid_to_string(const ksip_uuid_t* uuid, char* output) {
  if (!uuid || !output) return 2;
  const uint8_t* d = uuid->data4;
  snprintf(output, KSIP_UUID_TEXT_SIZE, "%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X",
           static_cast<unsigned>(uuid->data1), static_cast<unsigned>(uuid->data2),
           static_cast<unsigned>(uuid->data3), d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
  return 0;
}

}  // extern "C"
