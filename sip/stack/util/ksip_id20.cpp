/*
 * Makes, advances and converts 20-byte identifiers held in caller buffers, keeping no state
 * between calls. Advancing touches the four counter bytes until they run out, then falls back to
 * creation. The two text functions are inverses and work on four independent blocks, 5 bytes
 * against 8 characters.
 */
#include "ksip_id20.h"

#include <string.h>

#include "ksip_guid_forms.h"

static const char kBase32Hex[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

// Alphabet position of a character, -1 for any other.
static int base32hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'V') return c - 'A' + 10;
  return -1;
}

extern "C" {

int ksip_id20_create(uint8_t* id) {
  if (!id) return -1;
  // Clears the counter, which the GUID copy does not reach; if no GUID can be made, the buffer
  // stays all zero.
  memset(id, 0, KSIP_ID20_BYTES);
  ksip_uuid_t uuid;
  if (ksip_uuid_create(&uuid) != 0) return -1;
  ksip_uuid_to_bytes(&uuid, id, KSIP_UUID_BYTES);
  return 0;
}

int ksip_id20_next(uint8_t* id) {
  if (!id) return -1;
  uint32_t counter = (uint32_t{id[16]} << 24) | (uint32_t{id[17]} << 16) | (uint32_t{id[18]} << 8) | id[19];
  if (counter == 0xFFFFFFFFu) return ksip_id20_create(id);
  ++counter;
  id[16] = static_cast<uint8_t>(counter >> 24);
  id[17] = static_cast<uint8_t>(counter >> 16);
  id[18] = static_cast<uint8_t>(counter >> 8);
  id[19] = static_cast<uint8_t>(counter);
  return 0;
}

int ksip_id20_to_text(const uint8_t* id, char* text, int capacity) {
  if (!id || !text || capacity <= KSIP_ID20_TEXT_LENGTH) return -1;
  for (int block = 0; block < 4; ++block) {
    uint64_t bits = 0;
    for (int i = 0; i < 5; ++i) bits = (bits << 8) | id[block * 5 + i];
    // Takes 5 bits at a time from the top of the 40: bytes 00 00 00 00 21 give "00000011".
    for (int i = 0; i < 8; ++i) text[block * 8 + i] = kBase32Hex[(bits >> (35 - 5 * i)) & 0x1F];
  }
  text[KSIP_ID20_TEXT_LENGTH] = '\0';
  return 0;
}

int ksip_id20_from_text(const char* text, uint8_t* id) {
  if (!text || !id) return -1;
  if (strnlen(text, KSIP_ID20_TEXT_LENGTH + 1) != KSIP_ID20_TEXT_LENGTH) return -1;
  // Decoding into a local leaves id untouched when a later character is invalid.
  uint8_t out[KSIP_ID20_BYTES];
  for (int block = 0; block < 4; ++block) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
      int v = base32hex_value(text[block * 8 + i]);
      if (v < 0) return -1;
      bits = (bits << 5) | static_cast<uint64_t>(v);
    }
    for (int i = 0; i < 5; ++i) out[block * 5 + i] = static_cast<uint8_t>(bits >> (32 - 8 * i));
  }
  memcpy(id, out, KSIP_ID20_BYTES);
  return 0;
}

}  // extern "C"
