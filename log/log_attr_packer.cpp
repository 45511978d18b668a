/*
 * Builds a block of name/value pairs in one growing buffer, and parses such a block into a table
 * of pointers. Adding writes each pair at the write position, which starts behind four bytes kept
 * free for the header. Finishing fills in that header from the current position and pair count, so
 * it has to run after the last add and before the block is read. A reset rewinds the position but
 * keeps the buffer and its grown size.
 */
#include "log_attr_packer.h"

#include <stdlib.h>
#include <string.h>

#include "log_codes.h"

namespace {

const int kHeader = 4;
const int kInitialCapacity = 1024;
const int kBlockMax = 0xFFFF;

bool valid(const TLogAttrPacker* p) { return p && p->magic == LOG_ATTR_PACKER_MAGIC; }

void put16(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}

// The cast keeps the shift unsigned: bytes 1 and 2 give 256 + 2 = 258.
uint32_t get16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }

// Bytes in use, header included, so a fresh or reset packer answers 4.
int used(const TLogAttrPacker* p) { return int(p->pos - p->block); }

}  // namespace

extern "C" {

int log_attr_packer_create(TLogAttrPacker** out) {
  if (!out) return LOG_ERR_BAD_ARGUMENT;
  TLogAttrPacker* p = static_cast<TLogAttrPacker*>(calloc(1, sizeof(TLogAttrPacker)));
  unsigned char* block = static_cast<unsigned char*>(malloc(kInitialCapacity));
  // Either allocation may have failed; free accepts null, so one branch releases whichever
  // succeeded.
  if (!p || !block) {
    free(p);
    free(block);
    return LOG_ERR_NO_MEMORY;
  }
  p->magic = LOG_ATTR_PACKER_MAGIC;
  p->block = block;
  p->capacity = kInitialCapacity;
  p->pos = block + kHeader;
  *out = p;
  return LOG_OK;
}

int log_attr_packer_add(TLogAttrPacker* p, const char* name, const char* value) {
  if (!valid(p) || !name || !value) return LOG_ERR_BAD_ARGUMENT;
  const size_t name_len = strlen(name);
  const size_t value_len = strlen(value);
  if (name_len > LOG_ATTR_TEXT_MAX || value_len > LOG_ATTR_TEXT_MAX) return LOG_ERR_BAD_ARGUMENT;
  const int n = int(name_len) + 1;
  const int v = int(value_len) + 1;
  // The 5 covers the type byte and two 16-bit sizes. For "a" and "b", n and v are 2, so the pair
  // takes 9 bytes and a block holding just that pair is 13 long.
  const int need = n + v + 5;
  // The 16-bit length field cannot describe a longer block; readers would reject it.
  if (used(p) + need > kBlockMax) return LOG_ERR_NO_MEMORY;
  if (p->capacity - used(p) < need) {
    // Growing by half the capacity plus both texts leaves room for the 5 extra bytes too: 1024
    // with n = v = 2 becomes 1540.
    const int capacity = p->capacity + n + v + p->capacity / 2;
    unsigned char* block = static_cast<unsigned char*>(malloc(size_t(capacity)));
    if (!block) return LOG_ERR_NO_MEMORY;
    // The offset is taken while pos still points into the old buffer; used() would be meaningless
    // once block is replaced.
    const int u = used(p);
    memcpy(block, p->block, size_t(u));
    free(p->block);
    p->block = block;
    p->pos = block + u;
    p->capacity = capacity;
  }
  unsigned char* w = p->pos;
  *w++ = 0;
  put16(w, uint32_t(n));
  w += 2;
  memcpy(w, name, size_t(n));
  w += n;
  put16(w, uint32_t(v));
  w += 2;
  memcpy(w, value, size_t(v));
  w += v;
  p->pos = w;
  p->count++;
  return LOG_OK;
}

int log_attr_packer_finish(TLogAttrPacker* p, const void** block, int* length) {
  if (!valid(p) || !block || !length) return LOG_ERR_BAD_ARGUMENT;
  put16(p->block, uint32_t(used(p)));
  put16(p->block + 2, uint32_t(p->count));
  *block = p->block;
  *length = used(p);
  return LOG_OK;
}

int log_attr_packer_reset(TLogAttrPacker* p) {
  if (!valid(p)) return LOG_ERR_BAD_ARGUMENT;
  p->count = 0;
  p->pos = p->block + kHeader;
  return LOG_OK;
}

int log_attr_packer_destroy(TLogAttrPacker* p) {
  if (!valid(p)) return LOG_ERR_BAD_ARGUMENT;
  free(p->block);
  p->block = nullptr;
  p->magic = 0;
  free(p);
  return LOG_OK;
}

int log_attr_unpack(const void* bytes, int length, TLogAttrTable** out) {
  if (!out || !bytes || length <= 3) return LOG_ERR_BAD_ARGUMENT;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  if (int(get16(b)) != length) return LOG_ERR_BAD_ARGUMENT;
  const int count = int(get16(b + 2));
  TLogAttrTable* t = static_cast<TLogAttrTable*>(
      malloc(sizeof(TLogAttrTable) + sizeof(TLogAttrPair) * size_t(count)));
  if (!t) return LOG_ERR_NO_MEMORY;
  t->count = count;
  int pos = kHeader;
  // Each text must end, NUL included, within the block.
  auto text = [&](const char** where) {
    // Checks run in reading order: two bytes for the size, then a size of at least 1, so the index
    // of the closing NUL cannot fall before the text.
    if (length - pos < 2) return false;
    const int size = int(get16(b + pos));
    pos += 2;
    if (size < 1 || length - pos < size || b[pos + size - 1] != 0) return false;
    *where = reinterpret_cast<const char*>(b + pos);
    pos += size;
    return true;
  };
  for (int i = 0; i < count; ++i) {
    // The bound comes first, so a pair count larger than the data is rejected before a type byte
    // is read past the end.
    if (pos >= length || b[pos] != 0) {
      free(t);
      return LOG_ERR_BAD_ARGUMENT;
    }
    ++pos;
    if (!text(&t->pairs[i].name) || !text(&t->pairs[i].value)) {
      free(t);
      return LOG_ERR_BAD_ARGUMENT;
    }
  }
  *out = t;
  return LOG_OK;
}

int log_attr_table_free(TLogAttrTable* table) {
  if (!table) return LOG_ERR_BAD_ARGUMENT;
  free(table);
  return LOG_OK;
}

}  // extern "C"
