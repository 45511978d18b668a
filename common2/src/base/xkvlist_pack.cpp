/*
 * Converts lists between linked pairs and two packed byte forms. Each form has a reader, a sizer
 * and a writer that share one layout and must change together. Readers collect pairs in a Chain,
 * and a list takes them over only once its whole form has read, so a failed read leaves it as it
 * was. xkvlist_pack sizes a list before its consuming write, which takes pairs out of the list as
 * it goes. Sizing or writing a list packed in the other form first turns it into linked pairs, so
 * these calls can change the list and free its buffer.
 */
#include "xkvlist_pack.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tmalloc.h"
#include "xkvlist_text.h"

namespace {

// The second form opens with these two bytes and closes with the end byte, so an empty list is C5
// 60 ED. The end byte cannot be mistaken for a pair: read as a type byte, its low four bits give
// 13, above the highest value type.
const unsigned char kForm2Magic0 = 0xC5;
const unsigned char kForm2Magic1 = 0x60;
const unsigned char kForm2End = 0xED;
const unsigned char kSignByte = 0xFF;
// A double takes at most 24 characters ("-1.2345678901234567e-308", seventeen digits
// when sixteen do not read back as the same value): one length byte, the characters
// and the NUL make 26.
const int kDoubleBound = 26;

// The type word packs three fields: 0x0513 means value type 3 (nested list), key kind 1 (integer
// key) and tag 5.
inline int type_of(const XKVPair* p) { return static_cast<int>(p->type & 0x0F); }
inline int kind_of(const XKVPair* p) { return static_cast<int>((p->type >> 4) & 0x07); }
inline int tag_of(const XKVPair* p) { return static_cast<int>((p->type >> 8) & 0xFF); }
inline bool is_packed(const XKVList* l) { return (l->mode & XKVLIST_MODE_PACKED) != 0; }
// A packed list that holds no bytes (cleared, or never given any) is an empty list.
inline bool holds_bytes(const XKVList* l) { return l->buffer != nullptr && l->used > 0; }

void put_be16(unsigned char* p, unsigned int v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void put_be32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

void put_be64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

unsigned int get_be16(const unsigned char* p) { return (static_cast<unsigned int>(p[0]) << 8) | p[1]; }

uint32_t get_be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t get_be64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Measures up to the first NUL and does not use the stored length, so a missing text counts as
// empty.
int text_length(const XKVPair* p) { return p->value.text ? static_cast<int>(strlen(p->value.text)) : 0; }

// Counts units up to the first zero unit, whatever the stored length says; sizers and writers both
// use this count and so agree.
int unit_count(const XKVPair* p) {
  int n = 0;
  if (p->value.unicode)
    while (p->value.unicode[n]) ++n;
  return n;
}

int binary_length(const XKVPair* p) { return p->length > 0 && p->value.bytes ? p->length : 0; }

// One byte stops at 126, not 127, because the last byte of a number carries 0x80: 127 in one byte
// would be 0xFF, the sign byte. It is written as 00 FF instead.
int uvarint_size(uint32_t m) {
  if (m <= 126) return 1;
  if (m <= 0x3FFF) return 2;
  if (m <= 0x1FFFFF) return 3;
  if (m <= 0x0FFFFFFF) return 4;
  return 5;
}

// Writes seven bits a byte, highest group first, and marks the last byte with 0x80. For example
// 300 is 2 * 128 + 44, so it becomes 02 AC.
int write_uvarint(unsigned char* out, uint32_t m) {
  int k = uvarint_size(m);
  for (int i = 0; i < k; ++i) out[i] = static_cast<unsigned char>((m >> (7 * (k - 1 - i))) & 0x7F);
  out[k - 1] |= 0x80;
  return k;
}

// The pairs a reader builds, kept apart from the list until the whole form has read.
struct Chain {
  XKVPair* first = nullptr;
  XKVPair* last = nullptr;

  void add(XKVPair* p) {
    p->previous = last;
    p->next = nullptr;
    if (last)
      last->next = p;
    else
      first = p;
    last = p;
  }

  // Frees the pairs of a failed read. The next pointer is saved first because the pair is gone
  // after xkvpair_free.
  void discard() {
    XKVPair* p = first;
    while (p) {
      XKVPair* next = p->next;
      p->next = p->previous = nullptr;
      xkvpair_free(p);
      p = next;
    }
    first = last = nullptr;
  }

  // Hands the pairs to the list, overwriting its links without freeing anything, so the list must
  // hold no pairs of its own. The cursor goes back to before the first pair.
  void install(XKVList* list) {
    for (XKVPair* p = first; p; p = p->next) p->owner = list;
    list->first = first;
    list->last = last;
    list->cursor = nullptr;
  }
};

// The key bytes need no NUL in the packed form; one is added here. The type word is set to the
// bare value type, which also means text key and no tag, so a caller adds a tag afterwards.
XKVPair* pair_with_key(const unsigned char* key, int n, int type) {
  XKVPair* p = xkvpair_alloc(n);
  memcpy(p->key, key, static_cast<size_t>(n));
  p->key[n] = 0;
  p->type = static_cast<unsigned int>(type);
  return p;
}

// Joins two bytes, high byte first, into each unit and allocates one unit more for the terminating
// zero. The count handed back leaves out that terminator.
char16_t* read_units(const unsigned char* b, int bytes, int* units) {
  int n = bytes / 2;  // an odd last byte carries no unit
  char16_t* u = static_cast<char16_t*>(tmalloc((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
  for (int i = 0; i < n; ++i) u[i] = static_cast<char16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  u[n] = 0;
  *units = n;
  return u;
}

char* copy_text(const unsigned char* b, int n) {
  char* t = static_cast<char*>(tmalloc(static_cast<size_t>(n) + 1));
  memcpy(t, b, static_cast<size_t>(n));
  t[n] = 0;
  return t;
}

// Nesting deeper than this is not followed: the nested value becomes an empty list, as
// in the text form, so that a hostile buffer can neither exhaust the stack of the
// reader and the writers nor make each level copy the levels below it.
const int kMaxPackedDepth = 200;

int read_form1(const unsigned char* b, int used, Chain* chain, int depth);
int read_form2(const unsigned char* b, int used, Chain* chain, int depth);

// A nested list read at once into linked pairs, without a copy of its bytes. One that
// does not read is kept as a packed copy, which reports itself corrupt when used, as
// it did before nested lists were read eagerly.
XKVList* nested_list(const unsigned char* v, int n, unsigned int mode, int depth) {
  // The outermost form is read at depth 0, so 200 levels of nested lists below it are followed and
  // a list on the 201st comes back empty. The enclosing read still succeeds.
  if (depth >= kMaxPackedDepth) return xkvlist_new();
  Chain chain;
  int r = mode == XKVLIST_MODE_FORM1 ? read_form1(v, n, &chain, depth + 1) : read_form2(v, n, &chain, depth + 1);
  // A bad nested value does not fail the list around it. A value of zero bytes also lands here,
  // and xkvlist_from_packed turns it into a packed list without bytes, which counts as empty.
  if (r < 0) {
    chain.discard();
    return xkvlist_from_packed(v, n, mode);
  }
  XKVList* list = xkvlist_new();
  chain.install(list);
  return list;
}

// ---- first form ----

int read_form1(const unsigned char* b, int used, Chain* chain, int depth) {
  // The header is two 16-bit numbers: the total size including the header, then the pair count.
  // Each pair is a type byte, a 16-bit key length, the key, a value length and the value.
  if (used < 4) return -1;
  unsigned int total = get_be16(b);
  // A form longer than 65535 bytes cannot state its size in 16 bits and stores 0, so a total of 0
  // is accepted only at such sizes.
  if (!(static_cast<int>(total) == used || (total == 0 && used > 65535))) return -1;
  unsigned int count = get_be16(b + 2);
  int pos = 4;
  // Maps the form's own value codes to the types in memory. They differ at the end: code 4 is
  // UTF-16 here, while 4 in memory is the key-only type, which this form does not have.
  static const int kMemoryType[5] = {XKV_STRING, XKV_INT, XKV_BINARY, XKV_LIST, XKV_UNICODE};
  for (unsigned int i = 0; i < count; ++i) {
    if (used - pos < 5) return -1;
    unsigned int t = b[pos];
    if (t & 0x70) return -1;
    unsigned int code = t & 0x0F;
    if (code > 4) return -1;
    int klen = static_cast<int>(get_be16(b + pos + 1));
    pos += 3;
    if (klen > used - pos) return -1;
    const unsigned char* key = b + pos;
    pos += klen;
    // The top bit of the type byte selects a four-byte value length in place of a two-byte one.
    int field = (t & 0x80) ? 4 : 2;
    if (used - pos < field) return -1;
    uint32_t m = field == 4 ? get_be32(b + pos) : get_be16(b + pos);
    pos += field;
    // Compared as unsigned, so a four-byte length above INT_MAX is refused before the cast to int.
    if (m > static_cast<uint32_t>(used - pos)) return -1;
    int n = static_cast<int>(m);
    const unsigned char* v = b + pos;
    // The last check that can fail for this pair. No return lies between creating the pair and
    // adding it to the chain, so a failed read cannot lose one.
    if (code == 1 && n != 4) return -1;
    XKVPair* p = pair_with_key(key, klen, kMemoryType[code]);
    switch (code) {
      case 0:
        p->value.text = copy_text(v, n);
        // The text may hold a NUL inside; the stored length then ends there, so a five-byte value
        // with a NUL third gets length 2.
        p->length = static_cast<int>(strlen(p->value.text));
        break;
      case 1:
        p->value.i32 = static_cast<int32_t>(get_be32(v));
        p->length = 4;
        break;
      case 2:
        p->value.bytes = n > 0 ? static_cast<unsigned char*>(tmemdup(v, static_cast<size_t>(n))) : nullptr;
        p->length = n;
        break;
      case 3:
        p->value.list = nested_list(v, n, XKVLIST_MODE_FORM1, depth);
        break;
      default:
        p->value.unicode = read_units(v, n, &p->length);
        break;
    }
    chain->add(p);
    pos += n;
  }
  // The counted pairs must use up the form exactly; leftover bytes make it corrupt.
  return pos == used ? 1 : -1;
}

// Checks everything the first form cannot hold; the form's size or -1.
int64_t size_form1(XKVList* list);

// Key-only, 64-bit integer and double values have no code in the first form, so they give -1 and
// the whole list is refused.
int64_t value_size_form1(XKVPair* p) {
  switch (type_of(p)) {
    case XKV_STRING:
      return text_length(p);
    case XKV_INT:
      return 4;
    case XKV_BINARY:
      return binary_length(p);
    case XKV_LIST:
      return size_form1(p->value.list);
    case XKV_UNICODE:
      return 2 * static_cast<int64_t>(unit_count(p));
    default:
      return -1;
  }
}

int64_t size_form1(XKVList* list) {
  if (!list) return 4;
  if (is_packed(list)) {
    // A list already in this form is measured by its bytes without reading them. One in the other
    // form is unpacked for good, and if it is corrupt the sizing fails.
    if (list->mode == XKVLIST_MODE_FORM1 && holds_bytes(list)) return list->used;
    if (xkvlist_unpack(list, 1) < 0) return -1;
  }
  int64_t total = 4;
  int count = 0;
  for (XKVPair* p = list->first; p; p = p->next) {
    if (kind_of(p) != XKV_KEY_TEXT || tag_of(p) != 0) return -1;
    size_t klen = strlen(p->key);
    // Key length and pair count each go into a 16-bit field, so 65535 is the limit for both.
    if (klen > 65535 || ++count > 65535) return -1;
    int64_t m = value_size_form1(p);
    if (m < 0 || m > INT_MAX) return -1;
    // Type byte and key length take 3 bytes, then come the key, the value length and the value.
    // One integer under the key "ab" makes 4 + 3 + 2 + 2 + 4 = 15 bytes in all.
    total += 3 + static_cast<int64_t>(klen) + (m > 65535 ? 4 : 2) + m;
    if (total > INT_MAX) return -1;
  }
  return total;
}

int write_form1(XKVList* list, unsigned char* b, int size, int consume) {
  if (!b || size < 0) return -1;
  if (!list || (is_packed(list) && !holds_bytes(list))) {
    if (size < 4) return -1;
    put_be16(b, 4);
    put_be16(b + 2, 0);
    return 4;
  }
  if (is_packed(list)) {
    // Bytes already in this form are copied as they stand and the list stays packed, even when
    // consume is set.
    if (list->mode == XKVLIST_MODE_FORM1) {
      if (list->used > size) return -1;
      memcpy(b, list->buffer, static_cast<size_t>(list->used));
      return list->used;
    }
    if (xkvlist_unpack(list, 1) < 0) return -1;
  }
  // Everything the form cannot hold, and a lack of room, is refused before anything is
  // written or consumed.
  int64_t total = size_form1(list);
  if (total < 0 || total > size) return -1;
  // The pairs are counted before the loop because a consuming write empties the list, while the
  // count is put into the header last.
  int count = 0;
  for (XKVPair* p = list->first; p; p = p->next) ++count;
  int pos = 4;
  XKVPair* p = list->first;
  while (p) {
    // The next pair is taken now, since a consuming write removes p before the loop moves on.
    XKVPair* next = p->next;
    if (kind_of(p) != XKV_KEY_TEXT || tag_of(p) != 0) return -1;
    int type = type_of(p);
    int code;
    switch (type) {
      case XKV_STRING: code = 0; break;
      case XKV_INT: code = 1; break;
      case XKV_BINARY: code = 2; break;
      case XKV_LIST: code = 3; break;
      case XKV_UNICODE: code = 4; break;
      default: return -1;
    }
    size_t klen = strlen(p->key);
    int64_t m = value_size_form1(p);
    if (klen > 65535 || m < 0 || m > INT_MAX) return -1;
    int field = m > 65535 ? 4 : 2;
    int64_t need = 3 + static_cast<int64_t>(klen) + field + m;
    if (need > size - pos) return -1;
    b[pos] = static_cast<unsigned char>(code | (field == 4 ? 0x80 : 0));
    put_be16(b + pos + 1, static_cast<unsigned int>(klen));
    pos += 3;
    memcpy(b + pos, p->key, klen);
    pos += static_cast<int>(klen);
    // This picks two or four bytes by the same 65535 limit that set the flag in the type byte; the
    // two tests must stay alike or the reader would misplace the value.
    pos += xkvlist_write_len16(b + pos, static_cast<int>(m));
    unsigned char* v = b + pos;
    switch (type) {
      case XKV_STRING:
        memcpy(v, p->value.text, static_cast<size_t>(m));
        break;
      case XKV_INT:
        put_be32(v, static_cast<uint32_t>(p->value.i32));
        break;
      case XKV_BINARY:
        if (m > 0) memcpy(v, p->value.bytes, static_cast<size_t>(m));
        break;
      case XKV_LIST:
        // The length field is already written, so the nested form has to fill exactly m bytes.
        if (write_form1(p->value.list, v, static_cast<int>(m), consume) != m) return -1;
        break;
      default:
        xkvlist_write_utf16be(v, p->value.unicode, static_cast<int>(m / 2));
        break;
    }
    pos += static_cast<int>(m);
    if (consume) xkvlist_remove_pair(list, p);
    p = next;
  }
  put_be16(b, pos > 65535 ? 0 : static_cast<unsigned int>(pos));
  put_be16(b + 2, static_cast<unsigned int>(count));
  return pos;
}

// ---- second form ----

// Reads a non-negative length that must leave `need_after` more bytes (n + need_after)
// inside the buffer.
int read_length(const unsigned char** pos, const unsigned char* end, int need_after, int* n) {
  // The reader accepts negative numbers, which make no sense as lengths, so they are turned down
  // here.
  if (xkvlist_read_varint(pos, end, n) < 0 || *n < 0) return -1;
  if (static_cast<int64_t>(*n) + need_after > end - *pos) return -1;
  return 0;
}

int read_form2(const unsigned char* b, int used, Chain* chain, int depth) {
  if (used < 2 || b[0] != kForm2Magic0 || b[1] != kForm2Magic1) return -1;
  const unsigned char* pos = b + 2;
  const unsigned char* end = b + used;
  // Reading stops at the end byte or at the end of the buffer, and bytes after the end byte are
  // not looked at.
  while (pos < end && *pos != kForm2End) {
    unsigned int t = *pos++;
    unsigned int tag = 0;
    // The top bit of the type byte says that a tag byte follows; it is cleared so that kind and
    // type can be taken from the rest.
    if (t & 0x80) {
      if (pos >= end) return -1;
      tag = *pos++;
      t &= 0x7F;
    }
    int kind = static_cast<int>((t >> 4) & 0x07);
    int type = static_cast<int>(t & 0x0F);
    if (type > XKV_DOUBLE) return -1;
    XKVPair* p;
    if (kind == XKV_KEY_TEXT) {
      int n;
      // The length leaves out the NUL after the key, so one more byte must be there and must be
      // zero.
      if (read_length(&pos, end, 1, &n) < 0 || pos[n] != 0) return -1;
      p = pair_with_key(pos, n, type);
      pos += n + 1;
    } else if (kind == XKV_KEY_INT) {
      int key;
      if (xkvlist_read_varint(&pos, end, &key) < 0) return -1;
      p = xkvpair_alloc(0);
      p->int_key = key;
      p->type = static_cast<unsigned int>(type) | (XKV_KEY_INT << 4);
    } else {
      return -1;
    }
    p->type |= tag << 8;
    chain->add(p);  // from here on a failure frees it with the rest
    int n = 0;
    switch (type) {
      case XKV_STRING:
        if (read_length(&pos, end, 1, &n) < 0 || pos[n] != 0) return -1;
        p->value.text = copy_text(pos, n);
        p->length = static_cast<int>(strlen(p->value.text));
        pos += n + 1;
        break;
      case XKV_INT:
        if (xkvlist_read_varint(&pos, end, &p->value.i32) < 0) return -1;
        p->length = 4;
        break;
      case XKV_BINARY:
        if (read_length(&pos, end, 0, &n) < 0) return -1;
        p->value.bytes = n > 0 ? static_cast<unsigned char*>(tmemdup(pos, static_cast<size_t>(n))) : nullptr;
        p->length = n;
        pos += n;
        break;
      case XKV_LIST:
        if (read_length(&pos, end, 0, &n) < 0) return -1;
        p->value.list = nested_list(pos, n, XKVLIST_MODE_FORM2, depth);
        pos += n;
        break;
      case XKV_EMPTY:
        break;
      case XKV_UNICODE:
        if (read_length(&pos, end, 0, &n) < 0) return -1;
        p->value.unicode = read_units(pos, n, &p->length);
        pos += n;
        break;
      case XKV_INT64:
        if (end - pos < 8) return -1;
        p->value.i64 = static_cast<int64_t>(get_be64(pos));
        p->length = 8;
        pos += 8;
        break;
      default: {
        if (read_length(&pos, end, 1, &n) < 0 || pos[n] != 0) return -1;
        char* text = copy_text(pos, n);
        // strtod may set errno for a number out of range; the caller's errno is put back so that
        // reading a list does not disturb it.
        int saved = errno;
        p->value.d = strtod(text, nullptr);
        errno = saved;
        free(text);
        p->length = 8;
        pos += n + 1;
        break;
      }
    }
  }
  return 1;
}

// Gives an upper bound, not the exact size: nested lists and doubles are counted at their largest.
// The writer returns the true length.
int64_t size_form2(XKVList* list) {
  if (!list) return 3;
  if (is_packed(list)) {
    if (list->mode == XKVLIST_MODE_FORM2 && holds_bytes(list)) return list->used;
    if (xkvlist_unpack(list, 1) < 0) return -1;
  }
  int64_t total = 3;
  for (XKVPair* p = list->first; p; p = p->next) {
    total += tag_of(p) ? 2 : 1;
    if (kind_of(p) == XKV_KEY_TEXT) {
      int n = static_cast<int>(strlen(p->key));
      total += n + xkvlist_varint_size(n) + 1;
    } else if (kind_of(p) == XKV_KEY_INT) {
      total += xkvlist_varint_size(p->int_key);
    } else {
      return -1;
    }
    switch (type_of(p)) {
      case XKV_STRING: {
        int n = text_length(p);
        total += n + xkvlist_varint_size(n) + 1;
        break;
      }
      case XKV_INT:
        total += xkvlist_varint_size(p->value.i32);
        break;
      case XKV_BINARY: {
        int n = binary_length(p);
        total += xkvlist_varint_size(n) + n;
        break;
      }
      case XKV_LIST: {
        int64_t nested = size_form2(p->value.list);
        if (nested < 0) return -1;
        // Five bytes is the longest length field a non-negative int can need, and the writer may
        // pad the field up to the width that its free space calls for.
        total += nested + 5;
        break;
      }
      case XKV_EMPTY:
        break;
      case XKV_UNICODE: {
        int64_t bytes = 2 * static_cast<int64_t>(unit_count(p));
        if (bytes > INT_MAX) return -1;
        total += xkvlist_varint_size(static_cast<int>(bytes)) + bytes;
        break;
      }
      case XKV_INT64:
        total += 8;
        break;
      case XKV_DOUBLE:
        total += kDoubleBound;
        break;
      default:
        return -1;
    }
    if (total > INT_MAX) return -1;
  }
  return total;
}

// Writes a counted block (length then bytes, then an optional NUL) when it fits.
bool put_counted(unsigned char* b, int size, int* pos, const void* bytes, int n, bool nul) {
  // The NUL is not part of the counted length: "abc" becomes 83 61 62 63 00. When the block does
  // not fit, nothing is written and the position stays put.
  int64_t need = xkvlist_varint_size(n) + static_cast<int64_t>(n) + (nul ? 1 : 0);
  if (need > size - *pos) return false;
  *pos += xkvlist_write_varint(b + *pos, n);
  if (n > 0) memcpy(b + *pos, bytes, static_cast<size_t>(n));
  *pos += n;
  if (nul) b[(*pos)++] = 0;
  return true;
}

bool put_varint(unsigned char* b, int size, int* pos, int v) {
  if (xkvlist_varint_size(v) > size - *pos) return false;
  *pos += xkvlist_write_varint(b + *pos, v);
  return true;
}

// Room is checked pair by pair, not up front as in write_form1. With consume set, pairs written
// before a failure have already left the list, so a consuming caller should size the list first,
// as xkvlist_pack does.
int write_form2(XKVList* list, unsigned char* b, int size, int consume) {
  if (!b || size < 0) return -1;
  if (!list || (is_packed(list) && !holds_bytes(list))) {
    if (size < 3) return -1;
    b[0] = kForm2Magic0;
    b[1] = kForm2Magic1;
    b[2] = kForm2End;
    return 3;
  }
  if (is_packed(list)) {
    if (list->mode == XKVLIST_MODE_FORM2) {
      if (list->used > size) return -1;
      memcpy(b, list->buffer, static_cast<size_t>(list->used));
      return list->used;
    }
    if (xkvlist_unpack(list, 1) < 0) return -1;
  }
  if (size < 2) return -1;
  b[0] = kForm2Magic0;
  b[1] = kForm2Magic1;
  int pos = 2;
  XKVPair* p = list->first;
  while (p) {
    XKVPair* next = p->next;
    int kind = kind_of(p);
    int type = type_of(p);
    int tag = tag_of(p);
    if ((kind != XKV_KEY_TEXT && kind != XKV_KEY_INT) || type > XKV_DOUBLE) return -1;
    if ((tag ? 2 : 1) > size - pos) return -1;
    b[pos++] = static_cast<unsigned char>(type | (kind << 4) | (tag ? 0x80 : 0));
    if (tag) b[pos++] = static_cast<unsigned char>(tag);
    if (kind == XKV_KEY_TEXT) {
      if (!put_counted(b, size, &pos, p->key, static_cast<int>(strlen(p->key)), true)) return -1;
    } else if (!put_varint(b, size, &pos, p->int_key)) {
      return -1;
    }
    switch (type) {
      case XKV_STRING:
        if (!put_counted(b, size, &pos, p->value.text, text_length(p), true)) return -1;
        break;
      case XKV_INT:
        if (!put_varint(b, size, &pos, p->value.i32)) return -1;
        break;
      case XKV_BINARY:
        if (!put_counted(b, size, &pos, p->value.bytes, binary_length(p), false)) return -1;
        break;
      case XKV_LIST: {
        // The nested form goes r bytes further on, r being the length field that the
        // free space would need; the field is then padded with leading zero bytes.
        int free_space = size - pos;
        // The nested size is unknown until it is written, so room is kept for the largest length
        // possible here. The padding depends on the free space, so one list can give different
        // bytes in buffers of different sizes.
        int r = xkvlist_varint_size(free_space);
        if (r > free_space) return -1;
        int n = write_form2(p->value.list, b + pos + r, free_space - r, consume);
        if (n < 0) return -1;
        int k = xkvlist_varint_size(n);
        // Leading zero bytes add nothing to a number. With 1000 bytes free, r is 2; an empty
        // nested list takes 3 bytes, so the field becomes 00 83. The length n is below the free
        // space, so k cannot exceed r.
        memset(b + pos, 0, static_cast<size_t>(r - k));
        xkvlist_write_varint(b + pos + r - k, n);
        pos += r + n;
        break;
      }
      case XKV_EMPTY:
        break;
      case XKV_UNICODE: {
        int units = unit_count(p);
        int64_t bytes = 2 * static_cast<int64_t>(units);
        if (bytes > INT_MAX) return -1;
        int need = xkvlist_varint_size(static_cast<int>(bytes));
        if (need + bytes > size - pos) return -1;
        pos += xkvlist_write_varint(b + pos, static_cast<int>(bytes));
        pos += xkvlist_write_utf16be(b + pos, p->value.unicode, units);
        break;
      }
      case XKV_INT64:
        if (8 > size - pos) return -1;
        put_be64(b + pos, static_cast<uint64_t>(p->value.i64));
        pos += 8;
        break;
      default: {
        char text[40];
        // Doubles travel as decimal text and come back through strtod; 64-bit integers above have
        // a fixed eight bytes.
        int n = xkvlist_double_digits(text, sizeof text, p->value.d);
        if (!put_counted(b, size, &pos, text, n, true)) return -1;
        break;
      }
    }
    if (consume) xkvlist_remove_pair(list, p);
    p = next;
  }
  if (pos >= size) return -1;
  b[pos++] = kForm2End;
  return pos;
}

// A missing list has a size too, that of an empty form: 4 bytes in the first and 3 in the second.
int size_in(XKVList* list, unsigned int mode) {
  int64_t s = mode == XKVLIST_MODE_FORM1 ? size_form1(list) : size_form2(list);
  return s < 0 || s > INT_MAX ? -1 : static_cast<int>(s);
}

// The normalised packed mode, or 0 for a linked or refused one.
unsigned int packed_mode(unsigned int mode) {
  int m = xkvlist_check_mode(mode);
  if (m < 0 || (static_cast<unsigned int>(m) & XKVLIST_MODE_PACKED) == 0) return 0;
  return static_cast<unsigned int>(m);
}

}  // namespace

extern "C" {

int xkvlist_varint_size(int value) {
  if (value < 0) return 1 + uvarint_size(0u - static_cast<uint32_t>(value));
  return uvarint_size(static_cast<uint32_t>(value));
}

// A negative number is the sign byte and then its magnitude, so -1 is FF 81. Negating as unsigned
// also handles INT_MIN, whose magnitude does not fit an int.
int xkvlist_write_varint(unsigned char* out, int value) {
  if (value < 0) {
    out[0] = kSignByte;
    return 1 + write_uvarint(out + 1, 0u - static_cast<uint32_t>(value));
  }
  return write_uvarint(out, static_cast<uint32_t>(value));
}

// Moves the position and stores the value only on success; on -1 both are as before.
int xkvlist_read_varint(const unsigned char** pos, const unsigned char* end, int* value) {
  const unsigned char* p = *pos;
  bool negative = false;
  // Each sign byte flips the sign, so two of them cancel out. A magnitude never begins with 0xFF
  // as written by write_uvarint, which keeps this loop from eating into it.
  while (p < end && *p == kSignByte) {
    negative = !negative;
    ++p;
  }
  uint64_t v = 0;
  for (;;) {
    if (p >= end) return -1;
    unsigned int byte = *p++;
    v = (v << 7) | (byte & 0x7F);
    // Checked after each byte, so the 64-bit value cannot overflow however long the number runs.
    // The limit 0x80000000 is the magnitude of INT_MIN; the test after the loop allows it for
    // negative numbers only.
    if (v > 0x80000000u) return -1;
    if (byte & 0x80) break;
  }
  if (!negative && v > 0x7FFFFFFFu) return -1;
  *value = negative ? static_cast<int>(0u - static_cast<uint32_t>(v)) : static_cast<int>(v);
  *pos = p;
  return 0;
}

int xkvlist_write_len16(unsigned char* out, int value) {
  if (value > 65535) {
    put_be32(out, static_cast<uint32_t>(value));
    return 4;
  }
  put_be16(out, static_cast<unsigned int>(value));
  return 2;
}

int xkvlist_write_utf16be(unsigned char* out, const char16_t* units, int count) {
  for (int i = 0; i < count; ++i) put_be16(out + 2 * i, units[i]);
  return 2 * count;
}

int xkvlist_size_210000(XKVList* list) { return size_in(list, XKVLIST_MODE_FORM1); }
int xkvlist_size_240000(XKVList* list) { return size_in(list, XKVLIST_MODE_FORM2); }

int xkvlist_pack_210000(XKVList* list, unsigned char* buffer, int size, int consume) {
  return write_form1(list, buffer, size, consume);
}

int xkvlist_pack_240000(XKVList* list, unsigned char* buffer, int size, int consume) {
  return write_form2(list, buffer, size, consume);
}

// On failure the list stays packed with its buffer untouched, and the same call will fail again.
// With free_buffer 0 the buffer is merely let go, for bytes the list does not own.
int xkvlist_unpack(XKVList* list, int free_buffer) {
  if (!list) return -1;
  if (!is_packed(list)) return 1;
  Chain chain;
  if (holds_bytes(list)) {
    int r = list->mode == XKVLIST_MODE_FORM1 ? read_form1(list->buffer, list->used, &chain, 0)
                                             : read_form2(list->buffer, list->used, &chain, 0);
    if (r < 0) {
      chain.discard();
      return -1;
    }
  }
  if (free_buffer) free(list->buffer);
  list->buffer = nullptr;
  list->capacity = list->used = 0;
  list->mode = XKVLIST_MODE_LINKED;
  chain.install(list);
  return 1;
}

// The returned buffer belongs to the list, so the caller must not free it. It is lost once the
// list is unpacked, which also happens when its size in the other form is asked for.
unsigned char* xkvlist_pack(XKVList* list, unsigned int mode, int* length) {
  if (length) *length = 0;
  unsigned int m = packed_mode(mode);
  if (!list || !m) return nullptr;
  if (list->mode == m && holds_bytes(list)) {
    if (length) *length = list->used;
    return list->buffer;
  }
  int size = size_in(list, m);  // refuses what the form cannot hold, before any change
  if (size < 0) return nullptr;
  if (is_packed(list) && xkvlist_unpack(list, 1) < 0) return nullptr;
  // The allocation is at least the minimum packed size, since an empty form takes only 3 or 4
  // bytes; used holds the real length, which may be less than the computed size.
  int capacity = size < XKVLIST_MIN_PACKED_SIZE ? XKVLIST_MIN_PACKED_SIZE : size;
  unsigned char* buffer = static_cast<unsigned char*>(tcalloc(1, static_cast<size_t>(capacity)));
  int n = m == XKVLIST_MODE_FORM1 ? write_form1(list, buffer, size, 1) : write_form2(list, buffer, size, 1);
  if (n < 0) {
    free(buffer);
    return nullptr;
  }
  // The list is cleared while it is still linked, before the new buffer is attached, so clearing
  // cannot touch that buffer.
  xkvlist_clear(list);
  list->mode = m;
  list->buffer = buffer;
  list->capacity = capacity;
  list->used = n;
  if (length) *length = n;
  return buffer;
}

int xkvlist_packed_size(XKVList* list, unsigned int mode) {
  unsigned int m = packed_mode(mode);
  if (!m) return -1;
  return size_in(list, m);
}

// Writes without consuming, so linked pairs stay in the list. The result is the number of bytes
// written, or -1 for a linked mode, a missing buffer or too little room.
int xkvlist_pack_into(XKVList* list, unsigned int mode, void* buffer, int size) {
  unsigned int m = packed_mode(mode);
  if (!m || !buffer || size < 0) return -1;
  unsigned char* b = static_cast<unsigned char*>(buffer);
  if (m == XKVLIST_MODE_FORM1) {
    return write_form1(list, b, size, 0);
  }
  return write_form2(list, b, size, 0);
}

XKVList* xkvlist_from_packed(const void* bytes, int length, unsigned int mode) {
  bool parse = (mode & XKVLIST_MODE_PARSE) != 0;
  // The parse bit is an instruction to this function and not part of a list mode, so it is taken
  // off before the mode is normalised.
  unsigned int m = packed_mode(mode & ~XKVLIST_MODE_PARSE);
  if (!m || (!bytes && length > 0)) return nullptr;
  if (length <= 0) {
    if (parse) return xkvlist_new();
    return xkvlist_new_ex(m, XKVLIST_MIN_PACKED_SIZE);
  }
  XKVList* list = xkvlist_new_ex(m, XKVLIST_NO_BUFFER);
  if (parse) {
    // Read in place: the caller's bytes are neither copied nor kept.
    list->buffer = static_cast<unsigned char*>(const_cast<void*>(bytes));
    list->used = list->capacity = length;
    if (xkvlist_unpack(list, 0) < 0) {
      // The list is detached from the caller's bytes before it is freed, because a list owns its
      // buffer and these bytes are not its own.
      list->buffer = nullptr;
      xkvlist_free(list);
      return nullptr;
    }
    return list;
  }
  // The bytes are copied without being checked; a corrupt form shows up only when the list is
  // first unpacked.
  int capacity = length < XKVLIST_MIN_PACKED_SIZE ? XKVLIST_MIN_PACKED_SIZE : length;
  list->buffer = static_cast<unsigned char*>(tcalloc(1, static_cast<size_t>(capacity)));
  memcpy(list->buffer, bytes, static_cast<size_t>(length));
  list->capacity = capacity;
  list->used = length;
  return list;
}

}  // extern "C"
