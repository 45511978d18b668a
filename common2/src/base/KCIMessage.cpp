/*
 * Decodes a packed message: a count byte, a four-byte big-endian type, then attributes made of a
 * four-byte id, a one-letter tag and a payload. unpack walks the bytes once and passes what it
 * decodes to store, which indexes it by id; the numeric, string and binary getters then answer
 * from that index through lookup and check_type. dup_string and get_kvlist search the index
 * directly and so report nothing. Reports go through error, which raises a flag that a later
 * unpack does not clear.
 */
#include "KCIMessage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "msg.h"
#include "tmalloc.h"

namespace {

uint32_t get_be16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }

// The bytes are joined by shifts, so neither the host's byte order nor the alignment of p matters.
// The casts keep a top byte of 0x80 or more from overflowing a signed int.
uint32_t get_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Valid only for string, bstring and binary entries; in a 64-bit entry data holds half of the
// number, not an address.
const unsigned char* bytes_of(const KCIMessageAttr* a) {
  return reinterpret_cast<const unsigned char*>(a->data);
}

bool is_binary(int32_t type) { return type == MSG_ATTR_BSTRING || type == MSG_ATTR_BINARY; }

}  // namespace

KCIMessage::KCIMessage(const void* buffer, int length)
    : m_type(0), m_overflow_count(0), m_buffer(nullptr), m_length(length), m_error(0) {
  unpack(buffer, length);
}

// The first attribute with an id wins: a repeat in the slots is reported and dropped, while a
// repeat in the overflow table is kept but stays hidden behind the first, where find_overflow
// stops. Id 255 takes a slot, id 256 the table.
void KCIMessage::store(const KCIMessageAttr& attr) {
  // Ids compare unsigned, so negative ones take the overflow table.
  if (uint32_t(attr.id) < uint32_t(kSlots)) {
    KCIMessageAttr& slot = m_slots[attr.id];
    if (slot.type == -1) {
      slot = attr;
    } else if (is_binary(attr.type)) {
      error("Duplicate attribute\n");
    } else {
      error("Duplicate attribute %d\n", attr.id);
    }
    return;
  }
  // A full table loses the attribute but does not stop unpack, which can still return 0; only the
  // error flag and the report tell of the loss.
  if (m_overflow_count >= kOverflow) {
    error("Can't unpack message, no space\n");
    return;
  }
  m_overflow[m_overflow_count++] = attr;
}

int KCIMessage::unpack(const void* buffer, int length) {
  m_buffer = static_cast<const unsigned char*>(buffer);
  m_length = length;
  m_type = 0;
  m_overflow_count = 0;
  // Only the type tells an empty slot, and all-ones bytes make it -1.
  memset(m_slots, 0xFF, sizeof m_slots);
  // Only -1 lifts the bounds; another negative length counts as a length and fails the test for
  // the five header bytes.
  const bool bounded = length != -1;
  if (!m_buffer || (bounded && length < 5)) {
    error("unpack_message: bad message length %d\n", length);
    return -1;
  }
  const unsigned char* b = m_buffer;
  const int64_t end = length;
  const uint32_t count = b[0];
  m_type = int32_t(get_be32(b + 1));
  int64_t pos = 5;
  // With a length every field must lie within it; with -1 the sender is trusted.
  auto fits = [&](int64_t n) { return !bounded || end - pos >= n; };
  // With a length the count byte is ignored, so a message of 260 attributes, whose count wrapped
  // to 4, is still read whole; with -1 only 4 would be read.
  for (uint32_t read = 0; bounded ? pos < end : read < count; ++read) {
    const int64_t start = pos;
    if (!fits(5)) {
      error("unpack_message: bad attr length @%d\n", int(start));
      return -1;
    }
    KCIMessageAttr attr{-1, int32_t(get_be32(b + pos)), 0, 0, 0};
    const unsigned char tag = b[pos + 4];
    pos += 5;
    bool ok = true;
    // A failed fits leaves the switch with ok false, before the payload is read, and the shared
    // report below names the offset where the attribute began.
    switch (tag) {
      case 'i':
        ok = fits(4);
        if (!ok) break;
        attr.type = MSG_ATTR_INT;
        attr.value = int32_t(get_be32(b + pos));
        pos += 4;
        break;
      case 'l': {
        ok = fits(8);
        if (!ok) break;
        uint64_t v;
        msg_swap64(b + pos, &v);
        attr.type = MSG_ATTR_LONG;
        attr.data = intptr_t(uint32_t(v));
        attr.high = int32_t(uint32_t(v >> 32));
        pos += 8;
        break;
      }
      case 's':
      case 'S': {
        const int width = tag == 's' ? 2 : 4;
        ok = fits(width);
        if (!ok) break;
        const uint32_t n = width == 2 ? get_be16(b + pos) : get_be32(b + pos);
        // Lengths are kept in an int32_t, so one with the top bit set would turn negative there
        // and upset the getters' signed comparisons.
        if (n & 0x80000000u) {
          error("unpack_message: bad string_attrib length %d\n", int32_t(n));
          return -1;
        }
        pos += width;
        ok = fits(n);
        if (!ok) break;
        attr.type = MSG_ATTR_STRING;
        attr.value = int32_t(n);
        attr.data = reinterpret_cast<intptr_t>(b + pos);
        pos += n;
        break;
      }
      case 'b': {
        ok = fits(2);
        if (!ok) break;
        // For three data bytes the block is 00 05 and the data: value becomes 5 and data points at
        // the 00, so get_bstring answers all 5 bytes and get_binary the last 3.
        const uint32_t n = get_be16(b + pos);
        // The block length counts its own two bytes.
        ok = n >= 2 && fits(n);
        if (!ok) break;
        attr.type = MSG_ATTR_BSTRING;
        attr.value = int32_t(n);
        attr.data = reinterpret_cast<intptr_t>(b + pos);
        pos += n;
        break;
      }
      case 'B': {
        ok = fits(4);
        if (!ok) break;
        const uint32_t n = get_be32(b + pos);
        if (n & 0x80000000u) {
          error("unpack_message: bad binary_attrib length %d\n", int32_t(n));
          return -1;
        }
        pos += 4;
        ok = fits(n);
        if (!ok) break;
        attr.type = MSG_ATTR_BINARY;
        attr.value = int32_t(n);
        attr.data = reinterpret_cast<intptr_t>(b + pos);
        pos += n;
        break;
      }
      default:
        error("unpack_message: bad attr_type 0x%x @%d\n", tag, int(pos));
        return -1;
    }
    if (!ok) {
      error("unpack_message: bad attr length @%d\n", int(start));
      return -1;
    }
    store(attr);
  }
  return 0;
}

const KCIMessageAttr* KCIMessage::find_overflow(int32_t id) const {
  for (int i = 0; i < m_overflow_count; ++i)
    if (m_overflow[i].id == id) return &m_overflow[i];
  return nullptr;
}

const KCIMessageAttr* KCIMessage::find_attr(int32_t id) const {
  if (uint32_t(id) < uint32_t(kSlots)) return m_slots[id].type == -1 ? nullptr : &m_slots[id];
  return find_overflow(id);
}

// 0 with the attribute of the id; -3 (reported) for a missing out argument, -1
// (reported) for an absent id.
int KCIMessage::lookup(int32_t id, const char* getter, const char* param, const void* out,
                       const KCIMessageAttr** attr) {
  if (!out) {
    error("invalid %s param %s, attr_id %d\n", getter, param, id);
    return -3;
  }
  *attr = find_attr(id);
  if (*attr) return 0;
  error("attr not found %d\n", id);
  return -1;
}

// Returns 0 or -2, so a getter can chain it after lookup and write its out argument only when both
// gave 0.
int KCIMessage::check_type(const KCIMessageAttr* a, int32_t expected) {
  if (a->type == expected) return 0;
  error("invalid attr %d type, expected %d, present %d\n", a->id, expected, a->type);
  return -2;
}

int KCIMessage::get_int(int32_t id, int32_t* value) {
  const KCIMessageAttr* a = nullptr;
  int r = lookup(id, "get_int", "value", value, &a);
  if (r == 0) r = check_type(a, MSG_ATTR_INT);
  if (r == 0) *value = a->value;
  return r;
}

int KCIMessage::get_int(int32_t id, uint32_t* value) {
  const KCIMessageAttr* a = nullptr;
  int r = lookup(id, "get_int", "value", value, &a);
  if (r == 0) r = check_type(a, MSG_ATTR_INT);
  if (r == 0) *value = uint32_t(a->value);
  return r;
}

int KCIMessage::get_long(int32_t id, int64_t* value) {
  const KCIMessageAttr* a = nullptr;
  int r = lookup(id, "get_long", "value", value, &a);
  if (r == 0) r = check_type(a, MSG_ATTR_LONG);
  // Both halves pass through uint32_t so that no sign bits spill into the other half: 5000000000
  // is stored as high 1 and data 0x2A05F200 and joins back to the same number.
  if (r == 0) *value = int64_t((uint64_t(uint32_t(a->high)) << 32) | uint32_t(a->data));
  return r;
}

// Returns the text length without the NUL. A size of zero or less is handed to lookup as a missing
// argument and gives -3.
int KCIMessage::get_string(int32_t id, char* memory, int size) {
  const KCIMessageAttr* a = nullptr;
  int r = lookup(id, "get_string", "str or size", size > 0 ? memory : nullptr, &a);
  if (r == 0) r = check_type(a, MSG_ATTR_STRING);
  if (r != 0) return r;
  // The NUL needs a byte too, so a text of 8 bytes needs a size of at least 9; nothing is cut
  // short to fit.
  if (a->value >= size) {
    error("string attr %d too long, expected %d present %d\n", id, a->value, size);
    return -4;
  }
  if (a->value) memcpy(memory, bytes_of(a), size_t(a->value));
  memory[a->value] = '\0';
  return a->value;
}

// Returns the data length, which may be 0, or a negative code. The pointer leads into the received
// buffer, past the length field in the case of a bstring.
int KCIMessage::get_binary(int32_t id, const unsigned char** data) {
  const KCIMessageAttr* a = nullptr;
  int r = lookup(id, "get_binary", "data", data, &a);
  if (r != 0) return r;
  if (a->type == MSG_ATTR_BINARY) {
    *data = bytes_of(a);
    return a->value;
  }
  if (a->type == MSG_ATTR_BSTRING) {
    *data = bytes_of(a) + 2;
    return a->value - 2;
  }
  // Neither binary type matched, so this check fails, reports the mismatch and gives -2.
  return check_type(a, MSG_ATTR_BSTRING);
}

// Copies the first size bytes and accepts longer data. An absent id, a wrong type and empty data
// all end as -5, even for size 0, after any report get_binary made itself.
int KCIMessage::get_binary_exact(int32_t id, void* memory, int size) {
  if (!memory || size < 0) {
    error("invalid %s param %s, attr_id %d\n", "get_binary_exact", "data", id);
    return -3;
  }
  const unsigned char* data = nullptr;
  const int n = get_binary(id, &data);
  if (n <= 0 || n < size) {
    error("data attr %d size mismatch, expected %d present %d\n", id, size, n > 0 ? n : 0);
    return -5;
  }
  if (size) memcpy(memory, data, size_t(size));
  return 0;
}

int KCIMessage::get_bstring(int32_t id, const unsigned char** data) {
  const KCIMessageAttr* a = nullptr;
  int r = lookup(id, "get_bstring", "data", data, &a);
  if (r == 0) r = check_type(a, MSG_ATTR_BSTRING);
  if (r != 0) return r;
  *data = bytes_of(a);
  return a->value;
}

int KCIMessage::get_attr_type(int32_t id, int32_t* type) {
  const KCIMessageAttr* a = nullptr;
  int r = lookup(id, "get_attr_type", "type", type, &a);
  if (r == 0) *type = a->type;
  return r;
}

// The copy gets its own NUL because the received text carries none. The fallback is duplicated as
// well, so the caller frees the result the same way in both cases.
char* KCIMessage::dup_string(int32_t id, const char* fallback) {
  const KCIMessageAttr* a = find_attr(id);
  if (!a || a->type != MSG_ATTR_STRING) return tstrdup(fallback);
  char* s = static_cast<char*>(tmalloc(size_t(a->value) + 1));
  if (a->value) memcpy(s, bytes_of(a), size_t(a->value));
  s[a->value] = '\0';
  return s;
}

unsigned char* KCIMessage::get_kvlist_packed(int32_t id) {
  const unsigned char* data = nullptr;
  const int n = get_binary(id, &data);
  if (n <= 0) return nullptr;
  // A small list travels as a bstring whose block is the list's whole form, length
  // field included; the copy keeps that field so that it can be parsed again.
  const KCIMessageAttr* a = find_attr(id);
  // a cannot be null here, since get_binary has just found the same id.
  if (a->type == MSG_ATTR_BSTRING)
    return static_cast<unsigned char*>(tmemdup(bytes_of(a), size_t(a->value)));
  return static_cast<unsigned char*>(tmemdup(data, size_t(n)));
}

TKVList* KCIMessage::get_kvlist(int32_t id) {
  if (!m_buffer) return nullptr;
  const KCIMessageAttr* a = find_attr(id);
  // A bstring entry is the whole block, which is the form with its own length.
  if (!a || !is_binary(a->type)) return nullptr;
  return kvlist_unpack(bytes_of(a), a->value);
}

// The flag is raised before printing, so it holds whatever a subclass's printer does. That printer
// receives args already started and must leave va_end to this method.
void KCIMessage::error(const char* format, ...) {
  m_error = 1;
  va_list args;
  va_start(args, format);
  print_error(args, format);
  va_end(args);
}

void KCIMessage::print_error(va_list args, const char* format) { vfprintf(stderr, format, args); }
