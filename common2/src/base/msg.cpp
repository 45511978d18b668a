/*
 * Builds, reads, copies and serialises typed messages whose attributes hang off the message as a
 * chain, newest first. The add functions cut the attribute record and its data from the message's
 * own memory, so lookups answer pointers that stay valid until msg_free releases everything at
 * once. A bucket index kept beside the chain lets most lookups skip the scan, and whatever changes
 * the chain must keep the two in step. Packing walks the chain into a big-endian byte form with a
 * five-byte head; unpacking checks that form and feeds it back through the same add functions.
 */
#include "msg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "cmn_log.h"
#include "cmn_pool.h"
#include "tmalloc.h"

namespace {

// A message and everything it holds live in one block from the "message" pool: the
// message, a small index of the newest attribute per id bucket, and an area from which
// its attributes and their blocks are cut. What does not fit goes to further blocks
// chained to the message; all of it is freed with the message. Building or reading a
// message of a dozen fields thus costs one allocation, not one or two per field.
const size_t kIndexSize = 16;  // buckets of ids (id & 15)
const size_t kAreaSize = 768;  // the whole body stays a small allocation
const size_t kSpareSize = 1024;

// Header of an extra memory block; the usable bytes start after it, at the header's size rounded
// up to 16. Both size and used count only those usable bytes, not the header.
struct Spare {
  Spare* next;
  size_t size;
  size_t used;
};

// Pieces are cut from area front to back and are not returned one by one. The used field stays a
// multiple of 16 and at most kAreaSize, which keeps the subtraction in message_alloc from
// wrapping.
struct MsgBody {
  msg_t msg;  // first: a msg_t* is the body's address
  Spare* spares;
  uint32_t used;
  // An empty slot means that no attribute of the chain falls into the bucket. Ids 3 and 19 share
  // bucket 3, so a slot's id has to be compared before the slot is trusted.
  msg_attr_t* index[kIndexSize];  // the newest attribute of its bucket, or null
  alignas(16) unsigned char area[kAreaSize];
};

MsgBody* body_of(const msg_t* m) { return reinterpret_cast<MsgBody*>(const_cast<msg_t*>(m)); }

cmn_pool_t* message_pool() {
  static cmn_pool_t* pool = cmn_pool_named("message", sizeof(MsgBody));
  return pool;
}

// Rounds up to a multiple of 16: 1 becomes 16, 16 stays 16, 17 becomes 32.
size_t round_up(size_t n) { return (n + 15) & ~size_t(15); }

// Memory that lives as long as the message.
void* message_alloc(msg_t* m, size_t n) {
  MsgBody* b = body_of(m);
  n = round_up(n);
  // The area is tried first even when spares exist, so a small request can still fill its tail
  // after a larger one had to go elsewhere.
  if (n <= kAreaSize - b->used) {
    void* p = b->area + b->used;
    b->used += uint32_t(n);
    return p;
  }
  // Only the leading spare is tried; free room in those behind it is not looked at again.
  Spare* s = b->spares;
  if (s && n <= s->size - s->used) {
    void* p = reinterpret_cast<unsigned char*>(s) + round_up(sizeof(Spare)) + s->used;
    s->used += n;
    return p;
  }
  // A request above kSpareSize gets a block of exactly its own size, which is full from the start.
  const size_t size = n > kSpareSize ? n : kSpareSize;
  s = static_cast<Spare*>(tmalloc(round_up(sizeof(Spare)) + size));
  s->size = size;
  s->used = n;
  // A spare that is nearly full stays behind the new one only when the new one is
  // made for one large block; otherwise the new one takes the lead.
  if (b->spares && size == n && b->spares->size - b->spares->used >= kSpareSize / 4) {
    // Example: the leading spare has 512 of its 1024 bytes free and a 4096-byte block arrives. The
    // new spare goes second, so later small requests still use the 512 bytes. With only 128 free
    // the new spare would take the lead.
    s->next = b->spares->next;
    b->spares->next = s;
  } else {
    s->next = b->spares;
    b->spares = s;
  }
  return reinterpret_cast<unsigned char*>(s) + round_up(sizeof(Spare));
}

// Copies n bytes into the message's memory, so the caller's buffer need not outlive the call.
void* message_dup(msg_t* m, const void* bytes, size_t n) {
  void* p = message_alloc(m, n);
  if (n) memcpy(p, bytes, n);
  return p;
}

// Reads byte by byte, so the position needs no alignment and the host's byte order does not
// matter.
uint32_t get_be16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }

uint32_t get_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void put_be16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void put_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Meaningful only for the types has_block accepts; for the numeric types value holds the number
// itself, and the result must not be dereferenced.
unsigned char* block_of(const msg_attr_t* a) {
  return reinterpret_cast<unsigned char*>(a->value);
}

// Bytes of the owned block of a string, bstring or binary attribute.
size_t block_size(const msg_attr_t* a) {
  switch (a->type) {
    case MSG_ATTR_STRING: return strlen(reinterpret_cast<const char*>(block_of(a))) + 1;
    case MSG_ATTR_BSTRING: return get_be16(block_of(a));
    case MSG_ATTR_BINARY: return 4 + size_t(get_be32(block_of(a)));
    default: return 0;
  }
}

// Tells which attributes point to separate memory; the others are completely copied by copying the
// record.
bool has_block(int32_t type) {
  return type == MSG_ATTR_STRING || type == MSG_ATTR_BSTRING || type == MSG_ATTR_BINARY;
}

bool valid_type(int32_t type) { return type >= MSG_ATTR_INT && type <= MSG_ATTR_BINARY; }

// Puts the attribute at the head of the chain and makes it its bucket's newest, which keeps both
// in agreement. For a block type, value must already point into memory of this same message. The
// message must not be null; callers check that.
void add_attr(msg_t* m, int32_t id, int32_t type, intptr_t value, int32_t high) {
  msg_attr_t* a = static_cast<msg_attr_t*>(message_alloc(m, sizeof(msg_attr_t)));
  a->id = id;
  a->type = type;
  a->value = value;
  a->high = high;
  a->next = m->attributes;
  m->attributes = a;
  // The unsigned cast keeps negative ids in range: -1 falls into bucket 15.
  body_of(m)->index[uint32_t(id) % kIndexSize] = a;
}

// Wire size of one attribute, or -1 for a type that has no wire form.
int64_t attr_packed_size(const msg_attr_t* a) {
  switch (a->type) {
    case MSG_ATTR_INT: return 9;
    case MSG_ATTR_STRING: {
      int64_t n = int64_t(strlen(reinterpret_cast<const char*>(block_of(a))));
      return n <= 65535 ? n + 7 : n + 9;
    }
    // The block's length already covers its own two bytes, so only id and tag are added.
    case MSG_ATTR_BSTRING: return int64_t(get_be16(block_of(a))) + 5;
    case MSG_ATTR_LONG: return 13;
    case MSG_ATTR_BINARY: return int64_t(get_be32(block_of(a))) + 9;
    default: return -1;
  }
}

// One reader for both entry points: by_count follows the count byte, otherwise the
// attributes run to the end of the length. Every field is checked against the
// length before it is read.
msg_t* read_message(const void* buffer, int length, bool by_count) {
  // The fixed head is one count byte and a four-byte type, so a message without attributes is 5
  // bytes long.
  if (!buffer || length < 5) return nullptr;
  const unsigned char* b = static_cast<const unsigned char*>(buffer);
  const int64_t end = length;
  const uint32_t count = b[0];
  msg_t* m = msg_new(int32_t(get_be32(b + 1)));
  int64_t pos = 5;
  // When counting, bytes after the last counted attribute are ignored. Otherwise the count byte is
  // ignored and the loop has to land exactly on the end. Attributes are prepended as they are
  // read, so the chain runs opposite to the wire order.
  for (uint32_t read = 0; by_count ? read < count : pos < end; ++read) {
    // Covers the id and the tag; each case then checks its own payload.
    if (end - pos < 5) goto bad;
    {
      const int32_t id = int32_t(get_be32(b + pos));
      const unsigned char tag = b[pos + 4];
      pos += 5;
      switch (tag) {
        case 'i':
          if (end - pos < 4) goto bad;
          msg_add_int(m, id, int32_t(get_be32(b + pos)));
          pos += 4;
          break;
        case 'l': {
          if (end - pos < 8) goto bad;
          uint64_t v;
          // The wire holds the number big-endian; v receives it in host order and is split into
          // the two halves msg_add_long takes.
          msg_swap64(b + pos, &v);
          msg_add_long(m, id, int32_t(uint32_t(v)), int32_t(uint32_t(v >> 32)));
          pos += 8;
          break;
        }
        case 's':
        case 'S': {
          const int width = tag == 's' ? 2 : 4;
          if (end - pos < width) goto bad;
          const uint32_t n = width == 2 ? get_be16(b + pos) : get_be32(b + pos);
          // Lengths with the top bit set would turn negative in the int the add function takes, so
          // they are refused before the cast.
          if (n & 0x80000000u) {
            cmn_log(0, "unpack_message: bad string_attrib length %d\n", int32_t(n));
            goto bad;
          }
          pos += width;
          if (end - pos < int64_t(n)) goto bad;
          msg_add_string_len(m, id, b + pos, int(n));
          pos += n;
          break;
        }
        case 'b': {
          if (end - pos < 2) goto bad;
          const uint32_t n = get_be16(b + pos);
          // The block length counts its own two bytes.
          if (n < 2 || end - pos < int64_t(n)) goto bad;
          // The position still points at the length bytes, since they are part of the block that
          // is copied.
          msg_add_bstring(m, id, b + pos);
          pos += n;
          break;
        }
        case 'B': {
          if (end - pos < 4) goto bad;
          const uint32_t n = get_be32(b + pos);
          if (n & 0x80000000u) {
            cmn_log(0, "unpack_message: bad binary_attrib length %d\n", int32_t(n));
            goto bad;
          }
          pos += 4;
          if (end - pos < int64_t(n)) goto bad;
          // The add function picks the stored type by size, so a 'B' field of at most 65533 bytes
          // is held as a bstring.
          msg_add_binary(m, id, b + pos, int(n));
          pos += n;
          break;
        }
        default:
          cmn_log(0, "unpack_message: bad attr_type 0x%x @%d\n", tag, int(pos));
          goto bad;
      }
    }
  }
  return m;
bad:
  // Also releases the attributes read so far, so a failed read leaves nothing for the caller to
  // free.
  msg_free(m);
  return nullptr;
}

}  // namespace

extern "C" {

void msg_set_pool_limits(int messages, int attributes) {
  // One negative limit leaves both pools unchanged.
  if (messages < 0 || attributes < 0) return;
  cmn_pool_set_limit(message_pool(), messages);
  // Attributes live inside their message now; the pool keeps its limit for other users.
  cmn_pool_set_limit(cmn_pool_named("attribute", sizeof(msg_attr_t)), attributes);
}

// Only the bookkeeping is initialised; the area keeps whatever bytes it had, so each piece cut
// from it must be written before it is read.
msg_t* msg_new(int32_t type) {
  // Without the pool (its record size fixed smaller by an earlier user) from the heap.
  cmn_pool_t* pool = message_pool();
  MsgBody* b = static_cast<MsgBody*>(pool ? cmn_pool_get(pool) : tmalloc(sizeof(MsgBody)));
  b->msg.type = type;
  b->msg.attributes = nullptr;
  b->spares = nullptr;
  b->used = 0;
  memset(b->index, 0, sizeof b->index);
  return &b->msg;
}

// Attributes and their blocks need no walk of their own: they lie in the body or in a spare. Every
// attribute or data pointer obtained from the message ends here.
void msg_free(msg_t* message) {
  if (!message) return;
  MsgBody* b = body_of(message);
  while (b->spares) {
    // The link lives inside the block being freed, so it has to be read first.
    Spare* next = b->spares->next;
    free(b->spares);
    b->spares = next;
  }
  cmn_pool_put(message_pool(), b);
}

// Makes an independent copy: records are duplicated and blocks copied into the new message's
// memory. The tail pointer is used because add_attr would prepend and so reverse the order,
// changing which of several equal ids is found first. A null message or an unknown type gives
// null.
msg_t* msg_copy(const msg_t* message) {
  if (!message) return nullptr;
  msg_t* copy = msg_new(message->type);
  msg_attr_t** tail = &copy->attributes;  // the copy keeps the chain order
  MsgBody* b = body_of(copy);
  for (const msg_attr_t* a = message->attributes; a; a = a->next) {
    if (!valid_type(a->type)) {
      cmn_log(0, "msg_copy: bad attribute type\n");
      msg_free(copy);
      return nullptr;
    }
    msg_attr_t* c = static_cast<msg_attr_t*>(message_alloc(copy, sizeof(msg_attr_t)));
    *c = *a;
    // The record was copied whole, including a link into the source's chain, which must not stay
    // in the copy.
    c->next = nullptr;
    if (has_block(a->type))
      c->value = reinterpret_cast<intptr_t>(message_dup(copy, block_of(a), block_size(a)));
    *tail = c;
    tail = &c->next;
    // Oldest last: the first one seen of a bucket is its newest.
    msg_attr_t*& slot = b->index[uint32_t(c->id) % kIndexSize];
    if (!slot) slot = c;
  }
  return copy;
}

void msg_add_int(msg_t* message, int32_t id, int32_t number) {
  if (message) add_attr(message, id, MSG_ATTR_INT, number, 0);
}

// The low half goes through an unsigned type so that its sign does not spread into the upper bits
// of value; high is kept apart.
void msg_add_long(msg_t* message, int32_t id, int32_t low, int32_t high) {
  if (message) add_attr(message, id, MSG_ATTR_LONG, intptr_t(uint32_t(low)), high);
}

void msg_add_string(msg_t* message, int32_t id, const char* text) {
  if (message && text) add_attr(message, id, MSG_ATTR_STRING,
                                reinterpret_cast<intptr_t>(message_dup(message, text, strlen(text) + 1)), 0);
}

// Takes text without a terminator and adds one. A zero byte inside is stored, but readers that
// measure the text, packing included, stop there. Length 0 gives an empty string, even with null
// bytes.
void msg_add_string_len(msg_t* message, int32_t id, const void* bytes, int length) {
  if (!message || length < 0 || (!bytes && length > 0)) return;
  char* s = static_cast<char*>(message_alloc(message, size_t(length) + 1));
  if (length) memcpy(s, bytes, size_t(length));
  s[length] = '\0';
  add_attr(message, id, MSG_ATTR_STRING, reinterpret_cast<intptr_t>(s), 0);
}

void msg_add_int_as_string(msg_t* message, int32_t id, int32_t number) {
  // Room for the longest case, "-2147483648", which needs 12 bytes with its terminator.
  char text[16];
  snprintf(text, sizeof text, "%d", number);
  msg_add_string(message, id, text);
}

// The block starts with a big-endian length that counts itself: 00 05 followed by three data
// bytes. The caller must have that many bytes readable, as nothing else bounds the copy.
void msg_add_bstring(msg_t* message, int32_t id, const void* block) {
  if (!message || !block) return;
  const uint32_t n = get_be16(static_cast<const unsigned char*>(block));
  if (n < 2) return;  // not a block: its length must count its own two bytes
  add_attr(message, id, MSG_ATTR_BSTRING, reinterpret_cast<intptr_t>(message_dup(message, block, n)), 0);
}

// Data comes without any length prefix and the prefix is added here; the type stored depends on
// the size, so readers should accept both through msg_get_binary or msg_attr_data.
void msg_add_binary(msg_t* message, int32_t id, const void* data, int length) {
  if (!message || length < 0 || (!data && length > 0)) return;
  unsigned char* block;
  int32_t type;
  // A bstring's 16-bit length includes its own 2 bytes, so 65533 data bytes give 65535, the
  // largest value that fits. From 65534 on the four-byte form is needed.
  if (length > 65533) {
    block = static_cast<unsigned char*>(message_alloc(message, size_t(length) + 4));
    put_be32(block, uint32_t(length));
    memcpy(block + 4, data, size_t(length));
    type = MSG_ATTR_BINARY;
  } else {
    block = static_cast<unsigned char*>(message_alloc(message, size_t(length) + 2));
    put_be16(block, uint32_t(length) + 2);
    if (length) memcpy(block + 2, data, size_t(length));
    type = MSG_ATTR_BSTRING;
  }
  add_attr(message, id, type, reinterpret_cast<intptr_t>(block), 0);
}

void msg_add_kvlist(msg_t* message, int32_t id, TKVList* list) {
  if (!message || !list) return;
  int length = 0;
  unsigned char* form = static_cast<unsigned char*>(kvlist_pack(list, &length));
  if (!form) return;
  // A form below 65536 bytes starts with its own length, so it is a bstring block
  // already: the attribute holds it as it is.
  if (length < 65536 && get_be16(form) == uint32_t(length))
    add_attr(message, id, MSG_ATTR_BSTRING, reinterpret_cast<intptr_t>(message_dup(message, form, size_t(length))), 0);
  else
    msg_add_binary(message, id, form, length);
  // The packed form was copied into the message, so the temporary one is released here.
  free(form);
}

// Finds the newest attribute with the id, whatever its type. If another id is the bucket's newest,
// or the slot is empty, the chain is scanned from its head. The result belongs to the message.
msg_attr_t* msg_find_attr(const msg_t* message, int32_t id) {
  if (!message) return nullptr;
  // The bucket's newest attribute is the newest of its id when the ids match.
  msg_attr_t* newest = body_of(message)->index[uint32_t(id) % kIndexSize];
  if (newest && newest->id == id) return newest;
  for (msg_attr_t* a = message->attributes; a; a = a->next)
    if (a->id == id) return a;
  return nullptr;
}

// Unlinks only the newest attribute with the id; an older one with the same id becomes visible to
// lookups. The removed record keeps its contents and its link until the message is freed.
void msg_remove_attr(msg_t* message, int32_t id) {
  if (!message) return;
  for (msg_attr_t** link = &message->attributes; *link; link = &(*link)->next) {
    if ((*link)->id != id) continue;
    msg_attr_t* a = *link;
    *link = a->next;
    // Its memory goes with the message; the bucket's newest is looked up again.
    msg_attr_t*& slot = body_of(message)->index[uint32_t(id) % kIndexSize];
    if (slot == a) {
      slot = nullptr;
      // The search can start behind the removed attribute: it was the bucket's newest, so nothing
      // ahead of it in the chain belongs to the bucket.
      for (msg_attr_t* o = a->next; o; o = o->next)
        if (uint32_t(o->id) % kIndexSize == uint32_t(id) % kIndexSize) {
          slot = o;
          break;
        }
    }
    return;
  }
}

// Answers -1 for a missing attribute or another type, which a stored -1 cannot be told apart from.
int32_t msg_get_int(const msg_t* message, int32_t id) {
  const msg_attr_t* a = msg_find_attr(message, id);
  return a && a->type == MSG_ATTR_INT ? int32_t(a->value) : -1;
}

int64_t msg_get_long(const msg_t* message, int32_t id) {
  const msg_attr_t* a = msg_find_attr(message, id);
  if (!a || a->type != MSG_ATTR_LONG) return -1;
  // Joins the halves without sign extension of the low one: high 1 and low 2 give 4294967298.
  return int64_t((uint64_t(uint32_t(a->high)) << 32) | uint32_t(a->value));
}

const char* msg_get_string(const msg_t* message, int32_t id) {
  const msg_attr_t* a = msg_find_attr(message, id);
  return a && a->type == MSG_ATTR_STRING ? reinterpret_cast<const char*>(block_of(a)) : nullptr;
}

const unsigned char* msg_get_bstring(const msg_t* message, int32_t id) {
  const msg_attr_t* a = msg_find_attr(message, id);
  return a && a->type == MSG_ATTR_BSTRING ? block_of(a) : nullptr;
}

// Serves both block forms, without their length prefix. A missing id or another type gives null
// and length -1; length itself may be null.
const unsigned char* msg_get_binary(const msg_t* message, int32_t id, int* length) {
  const msg_attr_t* a = msg_find_attr(message, id);
  if (length) *length = msg_attr_length(a);
  return msg_attr_data(a);
}

// Answers a pointer into the attribute's own block, behind the 4- or 2-byte length. Strings and
// numbers are logged and give null.
const unsigned char* msg_attr_data(const msg_attr_t* attribute) {
  if (!attribute) return nullptr;
  switch (attribute->type) {
    case MSG_ATTR_BINARY: return block_of(attribute) + 4;
    case MSG_ATTR_BSTRING: return block_of(attribute) + 2;
    default:
      cmn_log(0, "message(1) attr '%d', invalid type '%d'\n", attribute->id, attribute->type);
      return nullptr;
  }
}

int msg_attr_length(const msg_attr_t* attribute) {
  if (!attribute) return -1;
  switch (attribute->type) {
    case MSG_ATTR_BINARY: return int(get_be32(block_of(attribute)));
    case MSG_ATTR_BSTRING: return int(get_be16(block_of(attribute))) - 2;
    default:
      cmn_log(0, "message(2) attr '%d', invalid type '%d'\n", attribute->id, attribute->type);
      return -1;
  }
}

// A bstring is unpacked from its first byte, because the list's own leading length doubles as the
// block's length (see msg_add_kvlist). In a binary the four length bytes come before the list and
// are skipped.
TKVList* msg_attr_kvlist(const msg_attr_t* attribute) {
  if (!attribute) return nullptr;
  const unsigned char* block = block_of(attribute);
  switch (attribute->type) {
    case MSG_ATTR_BSTRING: return kvlist_unpack(block, int(get_be16(block)));
    case MSG_ATTR_BINARY: return kvlist_unpack(block + 4, int(get_be32(block)));
    default: return nullptr;
  }
}

TKVList* msg_get_kvlist(const msg_t* message, int32_t id) {
  return msg_attr_kvlist(msg_find_attr(message, id));
}

// Goes through the add functions, so the target gets its own copy of the data and the attribute
// becomes its newest. A null argument counts as nothing to do and answers 0; only an unknown type
// gives -1.
int msg_attr_copy_into(const msg_attr_t* attribute, msg_t* target) {
  if (!attribute || !target) return 0;
  switch (attribute->type) {
    case MSG_ATTR_INT: msg_add_int(target, attribute->id, int32_t(attribute->value)); return 0;
    case MSG_ATTR_STRING:
      msg_add_string(target, attribute->id, reinterpret_cast<const char*>(block_of(attribute)));
      return 0;
    case MSG_ATTR_LONG:
      msg_add_long(target, attribute->id, int32_t(attribute->value), attribute->high);
      return 0;
    case MSG_ATTR_BSTRING:
    case MSG_ATTR_BINARY:
      // Prefix stripped here, added again there: a bstring holds at most 65533 data bytes, so it
      // stays a bstring.
      msg_add_binary(target, attribute->id, msg_attr_data(attribute), msg_attr_length(attribute));
      return 0;
    default: return -1;
  }
}

// Answers 0 also when the id is not found, so the result does not tell whether something was
// copied.
int msg_copy_attr(const msg_t* source, msg_t* target, int32_t id) {
  const msg_attr_t* a = msg_find_attr(source, id);
  return a && target ? msg_attr_copy_into(a, target) : 0;
}

// Each copy is prepended, so the copied attributes stand in the target in reverse order, ahead of
// those it already had. After -1 the ones copied before the unknown type remain in the target.
int msg_copy_attrs(const msg_t* source, msg_t* target) {
  if (!source || !target) return 0;
  int copied = 0;
  for (const msg_attr_t* a = source->attributes; a; a = a->next) {
    if (msg_attr_copy_into(a, target) < 0) return -1;
    ++copied;
  }
  return copied;
}

void msg_iter_init(msg_t* message, msg_iter_t* iterator) {
  if (!iterator) return;
  iterator->message = message;
  iterator->next = message ? message->attributes : nullptr;
}

msg_attr_t* msg_iter_next(msg_iter_t* iterator) {
  if (!iterator || !iterator->next) return nullptr;
  msg_attr_t* a = iterator->next;
  // Steps on before the attribute is handed out, so the caller may remove that attribute and
  // continue iterating.
  iterator->next = a->next;
  return a;
}

// Converts between host order and big-endian in either direction, since reversing twice restores
// the value. Both sides are copied bytewise, so neither pointer needs alignment.
void msg_swap64(const void* bytes, void* value) {
  // 1: little-endian host, 2: big-endian host; found once.
  static std::atomic<int> order{0};
  // Relaxed access is enough: threads that race here each compute the same answer, and no other
  // data depends on it.
  int o = order.load(std::memory_order_relaxed);
  if (o == 0) {
    const uint16_t probe = 1;
    unsigned char first;
    memcpy(&first, &probe, 1);
    o = first ? 1 : 2;
    order.store(o, std::memory_order_relaxed);
  }
  unsigned char in[8], out[8];
  memcpy(in, bytes, 8);
  for (int i = 0; i < 8; ++i) out[i] = o == 1 ? in[7 - i] : in[i];
  memcpy(value, out, 8);
}

// Buffer size pack_message needs: 5 for the head plus each attribute. One int and the string "abc"
// give 5 + 9 + 10 = 24. Types without a wire form add nothing, and the sum is capped at INT32_MAX.
int msg_packed_size(const msg_t* message) {
  if (!message) return 0;
  int64_t size = 5;
  for (const msg_attr_t* a = message->attributes; a; a = a->next) {
    const int64_t n = attr_packed_size(a);
    if (n > 0) size += n;
  }
  return size > INT32_MAX ? INT32_MAX : int(size);
}

// Answers the bytes written, or 0 for null arguments, too little room or an unknown type; after 0
// the buffer may already hold part of the message. Attributes are written in chain order, newest
// first.
int pack_message(const msg_t* message, void* buffer, int size) {
  if (!message || !buffer || size < 5) return 0;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  put_be32(out + 1, uint32_t(message->type));
  int64_t room = int64_t(size) - 5;
  int64_t pos = 5;
  uint32_t count = 0;
  for (const msg_attr_t* a = message->attributes; a; a = a->next, ++count) {
    if (!valid_type(a->type)) {
      cmn_log(0, "pack_message: bad attribute type\n");
      return 0;
    }
    // The whole attribute is charged against the room before its first byte is written, so the
    // writes below need no checks.
    room -= attr_packed_size(a);
    if (room < 0) return 0;
    put_be32(out + pos, uint32_t(a->id));
    pos += 4;
    // For the numeric types this is no real address, and their cases do not use it.
    const unsigned char* block = block_of(a);
    switch (a->type) {
      case MSG_ATTR_INT:
        out[pos++] = 'i';
        put_be32(out + pos, uint32_t(a->value));
        pos += 4;
        break;
      case MSG_ATTR_STRING: {
        const size_t n = strlen(reinterpret_cast<const char*>(block));
        if (n <= 65535) {
          out[pos++] = 's';
          put_be16(out + pos, uint32_t(n));
          pos += 2;
        } else {
          out[pos++] = 'S';
          put_be32(out + pos, uint32_t(n));
          pos += 4;
        }
        memcpy(out + pos, block, n);
        pos += int64_t(n);
        break;
      }
      case MSG_ATTR_BSTRING: {
        const size_t n = get_be16(block);
        out[pos++] = 'b';
        // The block already has its wire form, big-endian length included, so it is copied as it
        // is; the binary case below does the same with its four-byte length.
        memcpy(out + pos, block, n);
        pos += int64_t(n);
        break;
      }
      case MSG_ATTR_LONG: {
        out[pos++] = 'l';
        const uint64_t v = (uint64_t(uint32_t(a->high)) << 32) | uint32_t(a->value);
        msg_swap64(&v, out + pos);
        pos += 8;
        break;
      }
      case MSG_ATTR_BINARY: {
        const size_t n = 4 + size_t(get_be32(block));
        out[pos++] = 'B';
        memcpy(out + pos, block, n);
        pos += int64_t(n);
        break;
      }
    }
  }
  // The count is known only after the walk, so the first byte is filled in last.
  out[0] = static_cast<unsigned char>(count);
  if (count > 255) {
    cmn_log(0, "The number of attributes in the message more then 255, this could cause the problems\n");
    cmn_log(0, "To avoid that use msg_unpack0 at receive side and set msg_pack_mode to MSG_PACK_MODE_ENHANCED\n");
  }
  return int(pos);
}

// Reads as many attributes as the count byte says. Null means a malformed or short buffer;
// otherwise the caller owns the message and releases it with msg_free.
msg_t* unpack_message(const void* buffer, int length) { return read_message(buffer, length, true); }

// Reads attributes until the length is used up, so it is not bound to the 255 a count byte can
// express. The length must be exact, as trailing bytes are parsed as a further attribute.
msg_t* msg_unpack0(const void* buffer, int length) { return read_message(buffer, length, false); }

}  // extern "C"
