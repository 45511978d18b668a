/*
 * Builds the packed form that KCIMessage reads, appending tagged big-endian attributes at m_used
 * behind a count byte and a type. An add calls make_room first, since that may replace the block,
 * then writes through the put helpers, which check nothing, and ends with added. Adds return the
 * bytes used so far, or 0 when nothing was added.
 */
#include "KCMessage.h"

#include <stdlib.h>
#include <string.h>

#include "msg.h"

namespace {
constexpr uint32_t kHeaderSize = 5;
}  // namespace

KCMessage::KCMessage(int32_t type, void* memory, int size) : KCRawMessage(memory, size) {
  // A caller's block too small for the header moves to the heap at once; when no
  // memory can be had at all the message stays without a header and takes no adds.
  if (m_capacity < int32_t(kHeaderSize) && !grow(int(kHeaderSize) - m_capacity)) return;
  m_used = 0;
  put_u8(0);
  put_u32(uint32_t(type));
}

KCMessage::~KCMessage() = default;

// The sum is taken in 64 bits so that it cannot wrap before the INT32_MAX test. An exact fit grows
// too: with 5 bytes used and a capacity of 14, a need of 9 calls grow.
bool KCMessage::make_room(int64_t need) {
  if (m_used < kHeaderSize) return false;
  if (int64_t(m_used) + need > INT32_MAX) return false;
  if (int64_t(m_used) + need >= m_capacity && !grow(int(need))) return false;
  return true;
}

void KCMessage::put_u8(uint32_t value) { m_buffer[m_used++] = static_cast<unsigned char>(value); }

void KCMessage::put_u16(uint32_t value) {
  unsigned char* p = m_buffer + m_used;
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value);
  m_used += 2;
}

void KCMessage::put_u32(uint32_t value) {
  unsigned char* p = m_buffer + m_used;
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
  m_used += 4;
}

void KCMessage::put_bytes(const void* bytes, uint32_t n) {
  if (n) memcpy(m_buffer + m_used, bytes, n);
  m_used += n;
}

// The count byte wraps from 255 to 0, like the count of the C writer.
uint32_t KCMessage::added() {
  ++m_buffer[0];
  return m_used;
}

// Nine bytes: four of id, one of tag, four of number.
uint32_t KCMessage::add_int(int32_t id, int32_t number) {
  if (!make_room(9)) return 0;
  put_u32(uint32_t(id));
  put_u8('i');
  put_u32(uint32_t(number));
  return added();
}

uint32_t KCMessage::add_long(int32_t id, int64_t number) {
  if (!make_room(13)) return 0;
  put_u32(uint32_t(id));
  put_u8('l');
  msg_swap64(&number, m_buffer + m_used);
  // msg_swap64 wrote straight into the block, so the position is moved by hand.
  m_used += 8;
  return added();
}

uint32_t KCMessage::add_string(int32_t id, const char* text) {
  if (!text) return 0;
  const size_t n = strlen(text);
  if (n > size_t(INT32_MAX)) return 0;
  return add_string_len(id, text, int(n));
}

uint32_t KCMessage::add_string_len(int32_t id, const void* bytes, int length) {
  if (length < 0 || (!bytes && length > 0)) return 0;
  // Nine covers the id, the tag and the wider length field; the 's' form uses two bytes less.
  if (!make_room(int64_t(length) + 9)) return 0;
  put_u32(uint32_t(id));
  if (length < 65536) {
    put_u8('s');
    put_u16(uint32_t(length));
  } else {
    put_u8('S');
    put_u32(uint32_t(length));
  }
  put_bytes(bytes, uint32_t(length));
  return added();
}

uint32_t KCMessage::add_binary(int32_t id, const void* data, int length) {
  if (length < 0 || (!data && length > 0)) return 0;
  if (!make_room(int64_t(length) + 9)) return 0;
  put_u32(uint32_t(id));
  // The 16-bit field counts itself, so 65533 bytes give 65535, the largest it can hold, and 65534
  // bytes need 'B'.
  if (length < 65534) {
    put_u8('b');
    put_u16(uint32_t(length) + 2);
  } else {
    put_u8('B');
    put_u32(uint32_t(length));
  }
  put_bytes(data, uint32_t(length));
  return added();
}

uint32_t KCMessage::add_kvlist(int32_t id, TKVList* list) {
  if (!list) return 0;
  int length = 0;
  unsigned char* form = static_cast<unsigned char*>(kvlist_pack(list, &length));
  if (!form) return 0;
  // The form's own leading length becomes the bstring block length.
  const uint32_t used = length < 65536 ? add_binary(id, form + 2, length - 2) : add_binary(id, form, length);
  free(form);
  return used;
}
