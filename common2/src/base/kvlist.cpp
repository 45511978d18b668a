/*
 * Keeps ordered lists of typed key-value pairs and converts them to and from a binary form and a
 * text form. A pair is built detached, given its value and then linked at the tail. A list owns
 * its pairs, and a list pair owns its nested list, so copying, freeing, sizing and writing
 * recurse. Each form has a size function that mirrors its writer, and memory is allocated from
 * that size, so a change to a form has to be made in both. An integer is held in the value pointer
 * itself and is never freed.
 */
#include "kvlist.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmn_pool.h"
#include "cmn_text.h"
#include "tmalloc.h"

namespace {

// The binary form has two bytes for a key's length, so a longer key could not be written.
constexpr int kMaxKey = 65535;
// Nesting bound of both parsers: forms come from peers, and every level costs stack.
constexpr int kMaxDepth = 64;

// ---- records ----

cmn_pool_t* pool_for(const char* name, size_t size) {
  cmn_pool_t* pool = cmn_pool_named(name, size);
  // A pool whose size another user fixed smaller cannot hold our records.
  return pool && pool->element_size >= size ? pool : nullptr;
}

cmn_pool_t* list_pool() {
  // Looked up once and kept, even when null: get_record and put_record must make the same choice
  // between pool and heap for a record's whole life.
  static cmn_pool_t* pool = pool_for("kvlist", sizeof(TKVList));
  return pool;
}

cmn_pool_t* pair_pool() {
  static cmn_pool_t* pool = pool_for("kvpair", sizeof(TKVPair));
  return pool;
}

// Clearing gives a new list null ends and a null cursor, and a new pair a null value and zero
// length, which the Unicode branches rely on for an empty value.
void* get_record(cmn_pool_t* pool, size_t size) {
  void* record = pool ? cmn_pool_get(pool) : tmalloc(size);
  memset(record, 0, size);
  return record;
}

void put_record(cmn_pool_t* pool, void* record) {
  if (pool)
    cmn_pool_put(pool, record);
  else
    free(record);
}

TKVList* new_list() { return static_cast<TKVList*>(get_record(list_pool(), sizeof(TKVList))); }

void free_pairs(TKVList* list) {
  TKVPair* p = list->first;
  while (p) {
    // The link is read before kvpair_free releases the record that holds it.
    TKVPair* next = p->next;
    kvpair_free(p);
    p = next;
  }
  list->first = list->cursor = list->last = nullptr;
}

// Leaves the cursor alone. A new list, or one walked to its end, has a null cursor, so kvlist_next
// answers null until kvlist_rewind is called, even after additions.
void link_tail(TKVList* list, TKVPair* pair) {
  pair->next = nullptr;
  pair->previous = list->last;
  if (list->last)
    list->last->next = pair;
  else
    list->first = pair;
  list->last = pair;
}

// A detached pair with a copy of the key, or null when the key cannot be held.
TKVPair* new_pair(const char* key, int key_length, int type) {
  // A null key of length 0 is accepted and becomes the empty key.
  if (key_length < 0 || key_length > kMaxKey || (!key && key_length > 0)) return nullptr;
  TKVPair* pair = static_cast<TKVPair*>(get_record(pair_pool(), sizeof(TKVPair)));
  pair->type = type;
  pair->key = static_cast<char*>(tmalloc(static_cast<size_t>(key_length) + 1));
  if (key_length) memcpy(pair->key, key, static_cast<size_t>(key_length));
  pair->key[key_length] = '\0';
  return pair;
}

// Without a list the pair stays detached and belongs to the caller.
TKVPair* attach(TKVList* list, TKVPair* pair) {
  if (list && pair) link_tail(list, pair);
  return pair;
}

int key_length_of(const char* key) {
  size_t n = strlen(key);
  return n > static_cast<size_t>(kMaxKey) ? -1 : static_cast<int>(n);
}

// An empty key has length 0 and one that is too long has -1, so the test for more than 0 refuses
// both.
bool valid_key(const char* key) { return key && *key && key_length_of(key) > 0; }

size_t unit_count(const char16_t* units) {
  size_t n = 0;
  while (units[n]) ++n;
  return n;
}

// ---- binary form ----

inline void put16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline unsigned get16(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }
inline uint32_t get32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// For a nested list this is the size stored in its pair, which goes stale when the nested list
// changes; kvlist_packed_size refreshes it and has to run before write_form.
int value_size(const TKVPair* pair) { return pair->type == KVLIST_INT ? 4 : pair->length; }

// Layout, numbers high byte first: total size (2), pair count (2), then per pair the type (1), key
// length (2), key, value length (2 or 4) and value. A list with one integer under "a" takes 4 + 1
// + 2 + 1 + 2 + 4 = 14 bytes.
unsigned char* write_form(const TKVList* list, unsigned char* out) {
  unsigned char* start = out;
  unsigned count = 0;
  out += 4;
  for (const TKVPair* p = list->first; p; p = p->next) {
    int k = static_cast<int>(strlen(p->key));
    int n = value_size(p);
    // A value of 70000 bytes does not fit a two-byte length, so the top bit of the type byte
    // announces a four-byte one; unpack_form tests the same bit.
    bool wide = n > 0xFFFF;
    *out++ = static_cast<unsigned char>((p->type & 0x7F) | (wide ? 0x80 : 0));
    put16(out, static_cast<unsigned>(k));
    out += 2;
    memcpy(out, p->key, static_cast<size_t>(k));
    out += k;
    if (wide) {
      put32(out, static_cast<uint32_t>(n));
      out += 4;
    } else {
      put16(out, static_cast<unsigned>(n));
      out += 2;
    }
    switch (p->type) {
      case KVLIST_INT:
        put32(out, static_cast<uint32_t>(static_cast<int32_t>(reinterpret_cast<intptr_t>(p->value))));
        out += 4;
        break;
      case KVLIST_LIST:
        // The length written above came from the pair, so the recursion must produce exactly that
        // many bytes or the reader loses its place.
        out = write_form(static_cast<const TKVList*>(p->value), out);
        break;
      case KVLIST_UNICODE: {
        const char16_t* u = static_cast<const char16_t*>(p->value);
        for (int i = 0; i < n / 2; ++i, out += 2) put16(out, u[i]);
        break;
      }
      default:
        if (n) memcpy(out, p->value, static_cast<size_t>(n));
        out += n;
        break;
    }
    ++count;
  }
  size_t total = static_cast<size_t>(out - start);
  // The total is known only now, so its place was left free at the start. One beyond 65535 is
  // written as 0; such a form can be read only by kvlist_unpack, which is given the length.
  put16(start, total > 0xFFFF ? 0 : static_cast<unsigned>(total));
  put16(start + 2, count & 0xFFFF);
  return out;
}

// Reads up to count pairs within len bytes; the total at the front is not consulted. A pair cut
// short frees the list and answers null, while bytes that end exactly between two pairs end the
// list normally, even if count promised more.
TKVList* unpack_form(const unsigned char* m, size_t len, int depth) {
  if (!m || len < 4) return nullptr;
  unsigned count = get16(m + 2);
  size_t pos = 4;
  unsigned read = 0;
  TKVList* list = new_list();
  while (read < count && pos < len) {
    // pos never passes len, so the subtraction cannot wrap, whereas adding a peer's 32-bit length
    // to pos could where size_t has 32 bits.
    if (len - pos < 3) goto malformed;
    {
      unsigned type = m[pos];
      size_t k = get16(m + pos + 1);
      pos += 3;
      if (len - pos < k) goto malformed;
      const char* key = reinterpret_cast<const char*>(m + pos);
      pos += k;
      size_t field = (type & 0x80) ? 4 : 2;
      if (len - pos < field) goto malformed;
      size_t n = field == 4 ? get32(m + pos) : get16(m + pos);
      pos += field;
      if (len - pos < n) goto malformed;
      const unsigned char* value = m + pos;
      pos += n;
      ++read;
      int ki = static_cast<int>(k);
      int ni = static_cast<int>(n);  // n <= len, which the caller gave as an int
      switch (type & 0x7F) {
        case KVLIST_TEXT:
        case KVLIST_BINARY:
          kvpair_new(list, key, ki, static_cast<int>(type & 0x7F), value, ni);
          break;
        case KVLIST_INT:
          // Four bytes are read, so a shorter value makes the form malformed; in a longer one the
          // rest is ignored.
          if (n < 4) goto malformed;
          // Passing through int32_t restores the sign: FF FF FF FE becomes -2.
          kvpair_new(list, key, ki, KVLIST_INT,
                     reinterpret_cast<const void*>(static_cast<intptr_t>(static_cast<int32_t>(get32(value)))), 4);
          break;
        case KVLIST_LIST: {
          // A nested form that does not read (or nests too deep) drops its pair only.
          TKVList* nested = depth < kMaxDepth ? unpack_form(value, n, depth + 1) : nullptr;
          // This cannot refuse the nested list: a two-byte length keeps the key within kMaxKey,
          // and nested is a new list, so it always finds an owner.
          if (nested) kvpair_new_list_ref(list, key, ki, nested);
          break;
        }
        case KVLIST_UNICODE: {
          // An odd last byte is dropped: five bytes give two units and a stored length of 4.
          size_t units = n / 2;
          TKVPair* pair = new_pair(key, ki, KVLIST_UNICODE);
          if (units) {
            char16_t* u = static_cast<char16_t*>(tmalloc((units + 1) * sizeof(char16_t)));
            for (size_t i = 0; i < units; ++i) u[i] = static_cast<char16_t>(get16(value + 2 * i));
            u[units] = 0;
            pair->value = u;
          }
          pair->length = static_cast<int>(2 * units);
          attach(list, pair);
          break;
        }
        default:
          break;  // types this list does not know are skipped
      }
    }
  }
  return list;
malformed:
  kvlist_free(list);
  return nullptr;
}

// ---- text form ----

bool unit_escaped(char16_t u) { return u >= 256 || u == '\\' || u == '"' || u == 0; }

size_t text_pairs_size(const TKVList* list);

// Bytes of the list's written form, "(" and ")" included.
size_t text_needed(const TKVList* list) {
  size_t n = text_pairs_size(list);
  // The last pair has no separator after it, so one is taken off; an empty list has none to take
  // off and needs just the 2 brackets.
  return 2 + n - (list->first ? 1 : 0);
}

// Every pair and one separator after each.
size_t text_pairs_size(const TKVList* list) {
  size_t n = 0;
  for (const TKVPair* p = list->first; p; p = p->next) {
    // The 3 covers two quotes and "=", the 1 the separator. For ("a"=5) that is 1 + 3 + 1 and one
    // digit, 6 in all, and text_needed makes it 2 + 6 - 1 = 7.
    n += cmn_escaped_length(p->key, '"') + 3 + 1;
    switch (p->type) {
      case KVLIST_TEXT:
        n += cmn_escaped_length(static_cast<const char*>(p->value), '"') + 2;
        break;
      case KVLIST_INT:
        n += static_cast<size_t>(cmn_int_digits(static_cast<int>(reinterpret_cast<intptr_t>(p->value)), 10));
        break;
      case KVLIST_BINARY:
        // Two bytes 0A FF are written as [2]0AFF: 2 brackets, 1 digit and 4 hexadecimal digits.
        n += 2 + static_cast<size_t>(cmn_int_digits(p->length, 10)) + 2 * static_cast<size_t>(p->length);
        break;
      case KVLIST_LIST:
        n += text_needed(static_cast<const TKVList*>(p->value));
        break;
      case KVLIST_UNICODE: {
        n += 3;
        const char16_t* u = static_cast<const char16_t*>(p->value);
        for (int i = 0; i < p->length / 2; ++i) n += unit_escaped(u[i]) ? 5 : 1;
        break;
      }
      default:
        break;
    }
  }
  return n;
}

const char kHex[] = "0123456789ABCDEF";

char* put_quoted(char* out, const char* text) {
  *out++ = '"';
  out = cmn_escape(out, text ? text : "", '"');
  *out++ = '"';
  return out;
}

// Answers the position after ")" and writes no terminator, so that a nested list can be written
// straight into its parent's text.
char* write_list_text(const TKVList* list, char* out) {
  *out++ = '(';
  for (const TKVPair* p = list->first; p; p = p->next) {
    if (p != list->first) *out++ = ',';
    out = put_quoted(out, p->key);
    *out++ = '=';
    switch (p->type) {
      case KVLIST_TEXT:
        out = put_quoted(out, static_cast<const char*>(p->value));
        break;
      case KVLIST_INT:
        // The terminator that sprintf adds falls where the next "," or ")" goes, so it needs no
        // room of its own.
        out += sprintf(out, "%d", static_cast<int>(reinterpret_cast<intptr_t>(p->value)));
        break;
      case KVLIST_BINARY: {
        out += sprintf(out, "[%d]", p->length);
        const unsigned char* b = static_cast<const unsigned char*>(p->value);
        for (int i = 0; i < p->length; ++i) {
          *out++ = kHex[b[i] >> 4];
          *out++ = kHex[b[i] & 15];
        }
        break;
      }
      case KVLIST_LIST:
        out = write_list_text(static_cast<const TKVList*>(p->value), out);
        break;
      case KVLIST_UNICODE: {
        *out++ = 'L';
        *out++ = '"';
        const char16_t* u = static_cast<const char16_t*>(p->value);
        for (int i = 0; i < p->length / 2; ++i) {
          if (unit_escaped(u[i])) {
            *out++ = '\\';
            // Four digits with leading zeros, highest first: a quote becomes \0022. The fixed
            // width keeps a following letter or digit from being read as part of the unit.
            for (int shift = 12; shift >= 0; shift -= 4) *out++ = kHex[(u[i] >> shift) & 15];
          } else {
            *out++ = static_cast<char>(u[i]);
          }
        }
        *out++ = '"';
        break;
      }
      default:
        break;
    }
  }
  *out++ = ')';
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_quote(char c) { return c == '"' || c == '\''; }

enum TokenKind { kInteger, kBinary, kNested, kUnicode, kQuoted, kBare };

// The writer's negative integers: a minus sign and digits, and then the pair ends.
bool negative_integer(const char* p) {
  if (*p != '-' || !is_digit(p[1])) return false;
  for (++p; is_digit(*p);) ++p;
  return *p == '\0' || *p == ',' || *p == ')' || *p == ' ' || *p == '\t';
}

// One or two characters decide. A bare word may start with L, since only L directly followed by a
// quote means Unicode.
TokenKind classify(const char* p) {
  if (is_digit(*p)) return kInteger;
  if (*p == '[') return kBinary;
  if (*p == '(') return kNested;
  if (*p == 'L' && is_quote(p[1])) return kUnicode;
  if (is_quote(*p)) return kQuoted;
  return kBare;
}

// Decimal digits (optional blanks and sign first, as atoi reads them), saturated to int.
int read_int(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  long long v = 0;
  for (; is_digit(*p); ++p) {
    // Once past INT_MAX the value stops growing, so a long number cannot overflow, but its digits
    // are still consumed. 99999999999 gives INT_MAX, and -2147483648 comes out exactly.
    if (v <= INT_MAX) v = v * 10 + (*p - '0');
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// A quoted or bare text token, unescaped into a new heap text; p moves past it.
char* read_text(const char*& p, int* length) {
  const char* start;
  const char* end;
  // A backslash and the character after it are stepped over together, so an escaped quote does not
  // end the token. A backslash just before the terminator counts alone, which keeps p inside the
  // text. A missing closing quote ends the token at the end of the text.
  if (is_quote(*p)) {
    char q = *p++;
    start = p;
    while (*p && *p != q) p += (*p == '\\' && p[1]) ? 2 : 1;
    end = p;
    if (*p) ++p;
  } else {
    start = p;
    while (*p && *p != ')' && *p != ',' && *p != '=') p += (*p == '\\' && p[1]) ? 2 : 1;
    end = p;
  }
  // Sized for the raw token, so cmn_unescape must not make the text longer than its source.
  char* text = static_cast<char*>(tmalloc(static_cast<size_t>(end - start) + 1));
  char* e = cmn_unescape(text, start, end);
  *e = '\0';
  *length = static_cast<int>(e - text);
  return text;
}

// "[" count "]" then letters and digits, two per byte. The count is the peer's word only:
// a pair never holds more bytes than there are digits for.
void read_binary(const char*& p, TKVList* list, const char* key, int key_length) {
  ++p;  // "["
  int count = read_int(p);
  while (*p && *p != ']' && *p != ')' && *p != ',') ++p;
  if (*p == ']') ++p;
  const char* digits = p;
  while (is_alnum(*p)) ++p;
  // An odd digit count is rounded up and the missing low half reads as 0: "[5]ABC" has room for
  // two bytes, so the count of 5 drops to 2 and the bytes are AB C0.
  size_t available = (static_cast<size_t>(p - digits) + 1) / 2;
  size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  if (n > available) n = available;
  unsigned char* bytes = n ? static_cast<unsigned char*>(tmalloc(n)) : nullptr;
  for (size_t i = 0; i < n; ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = 2 * i + 1 < static_cast<size_t>(p - digits) ? hex_value(digits[2 * i + 1]) : 0;
    // The digit run takes in letters and digits alike, so that p gets past the whole token; a
    // letter that is not hexadecimal counts as 0.
    bytes[i] = static_cast<unsigned char>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
  }
  TKVPair* pair = new_pair(key, key_length, KVLIST_BINARY);
  // The key was too long to hold. The pair is dropped, but p is already past the value, so the
  // caller goes on with the next pair.
  if (!pair) {
    free(bytes);
    return;
  }
  pair->value = bytes;
  pair->length = static_cast<int>(n);
  attach(list, pair);
}

// L"..." or L'...': a backslash and up to four hexadecimal digits make one unit, every other
// byte the unit of its value.
void read_unicode(const char*& p, TKVList* list, const char* key, int key_length) {
  char q = p[1];
  p += 2;
  const char* start = p;
  while (*p && *p != q) ++p;
  const char* end = p;
  if (*p) ++p;
  size_t units = 0;
  // Each unit uses up at least one source byte, so one unit per byte and a terminator is enough.
  char16_t* u = static_cast<char16_t*>(tmalloc((static_cast<size_t>(end - start) + 1) * sizeof(char16_t)));
  for (const char* s = start; s < end;) {
    if (*s == '\\') {
      ++s;
      unsigned v = 0;
      // Stops early at a character that is not hexadecimal: \41z gives unit 0x41 and then "z", and
      // a backslash without digits gives unit 0.
      for (int i = 0; i < 4 && s < end && hex_value(*s) >= 0; ++i, ++s) v = v * 16 + static_cast<unsigned>(hex_value(*s));
      u[units++] = static_cast<char16_t>(v);
    } else {
      u[units++] = static_cast<unsigned char>(*s++);
    }
  }
  u[units] = 0;
  TKVPair* pair = new_pair(key, key_length, KVLIST_UNICODE);
  // An empty value is stored as a null pointer with length 0, the same shape kvpair_new gives it.
  if (!pair || !units) {
    free(u);
    u = nullptr;
  }
  if (!pair) return;
  pair->value = u;
  pair->length = static_cast<int>(2 * units);
  attach(list, pair);
}

// Reads pairs until ")" (consumed) or the end. *stopped is set when a key is not a text or
// the nesting is too deep; the enclosing lists then end as well.
TKVList* parse_list(const char*& p, int depth, bool* stopped) {
  // The opening bracket is optional, so a bare "a=1,b=2" reads as a list too; the end of the text
  // closes open lists like ")".
  if (*p == '(') ++p;
  TKVList* list = new_list();
  for (;;) {
    if (*p == ')') {
      ++p;
      return list;
    }
    if (!*p) return list;
    TokenKind kind = classify(p);
    // p stays on the offending character, which is the position kvlist_parse_text reports, and the
    // pairs read so far are kept. A key that starts with a digit ends up here unless it is quoted.
    if (kind != kQuoted && kind != kBare) {
      *stopped = true;
      return list;
    }
    int key_length = 0;
    char* key = read_text(p, &key_length);
    // A key without "=" gets an empty text: in "(a,b=1)" the value of "a" is read at the comma,
    // where a bare token has no characters.
    if (*p == '=') ++p;
    // classify would call "-5" a bare text, so the minus sign is checked first; "-5x" fails that
    // check and stays a text.
    switch (negative_integer(p) ? kInteger : classify(p)) {
      case kInteger: {
        int v = read_int(p);
        kvpair_new(list, key, key_length, KVLIST_INT, KVLIST_INT_VALUE(v), 4);
        break;
      }
      case kBinary:
        read_binary(p, list, key, key_length);
        break;
      case kNested: {
        if (depth >= kMaxDepth) {
          *stopped = true;
          free(key);
          return list;
        }
        TKVList* nested = parse_list(p, depth + 1, stopped);
        // A key that is too long makes the call refuse, and nested then still belongs to this
        // function.
        if (!kvpair_new_list_ref(list, key, key_length, nested)) kvlist_free(nested);
        break;
      }
      case kUnicode:
        read_unicode(p, list, key, key_length);
        break;
      default: {
        int length = 0;
        char* text = read_text(p, &length);
        kvpair_new(list, key, key_length, KVLIST_TEXT, text, length);
        free(text);
        break;
      }
    }
    free(key);
    // Tested after the nested list was attached, so a stop deep inside still leaves its partial
    // lists reachable from the outermost one and they are freed with it.
    if (*stopped) return list;
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
  }
}

// The size comes from the form's first two bytes, so the memory must really hold that many.
// Anything up to 3 is refused, including the 0 that write_form stores for an oversized form.
TKVList* parse_packed(const void* memory) {
  if (!memory) return nullptr;
  unsigned n = get16(static_cast<const unsigned char*>(memory));
  if (n <= 3) return nullptr;
  return unpack_form(static_cast<const unsigned char*>(memory), n, 0);
}

// Answers a new block: null when a cannot be read or the result exceeds 65535 bytes, and a plain
// copy of a when b cannot be read. The lists made on the way are released here.
void* combine_packed(const void* a, const void* b, int (*apply)(TKVList*, const TKVList*)) {
  TKVList* la = parse_packed(a);
  if (!la) return nullptr;
  TKVList* lb = parse_packed(b);
  if (!lb) {
    kvlist_free(la);
    return kvlist_dup_packed(a);
  }
  apply(la, lb);
  void* out = kvlist_pack_small(la);
  kvlist_free(la);
  kvlist_free(lb);
  return out;
}

}  // namespace

extern "C" {

// ---- lists and pairs ----

TKVList* kvlist_new(void) { return new_list(); }

// A deep copy, as kvpair_new copies nested lists through this function again. The copy's cursor
// starts out null.
TKVList* kvlist_copy(const TKVList* list) {
  if (!list) return nullptr;
  TKVList* copy = new_list();
  for (const TKVPair* p = list->first; p; p = p->next) kvlist_append_copy(copy, p);
  return copy;
}

int kvlist_free(TKVList* list) {
  if (!list) return -1;
  free_pairs(list);
  put_record(list_pool(), list);
  return 1;
}

int kvlist_destroy(TKVList* list) { return kvlist_free(list) == 1 ? 0 : -1; }

int kvlist_clear(TKVList* list) {
  if (!list) return -1;
  free_pairs(list);
  return 1;
}

int kvlist_add_string(TKVList* list, const char* key, const char* text) {
  if (!list || !valid_key(key) || !text) return -1;
  size_t n = strlen(text);
  if (n > INT_MAX) return -1;
  return kvpair_new(list, key, key_length_of(key), KVLIST_TEXT, text, static_cast<int>(n)) ? 1 : -1;
}

int kvlist_add_int(TKVList* list, const char* key, int number) {
  if (!list || !valid_key(key)) return -1;
  return kvpair_new(list, key, key_length_of(key), KVLIST_INT, KVLIST_INT_VALUE(number), 4) ? 1 : -1;
}

int kvlist_add_binary(TKVList* list, const char* key, const void* bytes, int length) {
  if (!list || !valid_key(key) || !bytes || length < 0) return -1;
  return kvpair_new(list, key, key_length_of(key), KVLIST_BINARY, bytes, length) ? 1 : -1;
}

int kvlist_add_list(TKVList* list, const char* key, const TKVList* nested) {
  if (!list || !valid_key(key) || !nested) return -1;
  return kvpair_new(list, key, key_length_of(key), KVLIST_LIST, nested, 0) ? 1 : -1;
}

// On 1 the list owns nested and frees it with the pair; on -1 nested still belongs to the caller.
int kvlist_add_list_ref(TKVList* list, const char* key, TKVList* nested) {
  // A list holding itself would never end.
  if (!list || !valid_key(key) || !nested || nested == list) return -1;
  return kvpair_new_list_ref(list, key, key_length_of(key), nested) ? 1 : -1;
}

int kvlist_add_unicode(TKVList* list, const char* key, const char16_t* units) {
  if (!list || !valid_key(key) || !units) return -1;
  size_t n = unit_count(units);
  // The length is kept in bytes as an int, two for each unit.
  if (n > INT_MAX / 2) return -1;
  return kvpair_new(list, key, key_length_of(key), KVLIST_UNICODE, units, static_cast<int>(2 * n)) ? 1 : -1;
}

// Answers 0 on success where the other adders answer 1, and accepts an empty key. For Unicode,
// length counts units and is doubled to bytes here.
int kvlist_add_typed(TKVList* list, const char* key, int type, const void* value, int length) {
  if (!list || !key) return -1;
  int k = key_length_of(key);
  if (k < 0) return -1;
  if (type == KVLIST_UNICODE) {
    if (length < 0 || length > INT_MAX / 2) return -1;
    length *= 2;
  }
  if (type == KVLIST_LIST && value == list) return -1;
  return kvpair_new(list, key, k, type, value, length) ? 0 : -1;
}

// Checks its input before allocating, then copies the value, so the caller keeps its own. For
// integers and lists the length argument is ignored. The pair belongs to list, or to the caller
// when list is null.
TKVPair* kvpair_new(TKVList* list, const char* key, int key_length, int type, const void* value, int length) {
  if (type < 0 || type > KVLIST_UNICODE) return nullptr;
  if (type != KVLIST_INT && type != KVLIST_LIST && (length < 0 || (!value && length > 0))) return nullptr;
  if (type == KVLIST_LIST && !value) return nullptr;
  TKVPair* pair = new_pair(key, key_length, type);
  if (!pair) return nullptr;
  switch (type) {
    case KVLIST_TEXT: {
      char* text = static_cast<char*>(tmalloc(static_cast<size_t>(length) + 1));
      if (length) memcpy(text, value, static_cast<size_t>(length));
      // The source needs no terminator: length bytes are taken and one is added.
      text[length] = '\0';
      pair->value = text;
      pair->length = length;
      break;
    }
    case KVLIST_INT:
      pair->value = const_cast<void*>(value);
      pair->length = 4;
      break;
    case KVLIST_BINARY:
      pair->value = tmemdup(value, static_cast<size_t>(length));
      pair->length = length;
      break;
    case KVLIST_LIST: {
      TKVList* copy = kvlist_copy(static_cast<const TKVList*>(value));
      pair->value = copy;
      // Right only until the nested list changes; kvlist_packed_size sets it again before packing.
      pair->length = kvlist_packed_size(copy);
      break;
    }
    case KVLIST_UNICODE: {
      size_t units = static_cast<size_t>(length) / 2;
      if (units) {
        char16_t* u = static_cast<char16_t*>(tmalloc((units + 1) * sizeof(char16_t)));
        memcpy(u, value, units * sizeof(char16_t));
        u[units] = 0;
        pair->value = u;
      }
      pair->length = static_cast<int>(2 * units);
      break;
    }
  }
  return attach(list, pair);
}

// Unlike kvpair_new this takes nested itself instead of a copy. On null nothing was taken, and the
// caller must still free nested.
TKVPair* kvpair_new_list_ref(TKVList* list, const char* key, int key_length, TKVList* nested) {
  if (!nested || nested == list) return nullptr;
  TKVPair* pair = new_pair(key, key_length, KVLIST_LIST);
  if (!pair) return nullptr;
  pair->value = nested;
  pair->length = kvlist_packed_size(nested);
  return attach(list, pair);
}

TKVPair* kvlist_append_copy(TKVList* list, const TKVPair* pair) {
  if (!list || !pair || pair->type < 0 || pair->type > KVLIST_UNICODE) return nullptr;
  int k = pair->key ? static_cast<int>(strlen(pair->key)) : 0;
  return kvpair_new(list, pair->key, k, pair->type, pair->value, pair->length);
}

int kvlist_append_all(TKVList* target, const TKVList* source) {
  if (!target) return -1;
  // Appending a list to itself would never finish, because each copy lands at the tail the loop is
  // walking towards.
  if (!source || source == target) return 0;
  for (const TKVPair* p = source->first; p; p = p->next) kvlist_append_copy(target, p);
  return 1;
}

int kvlist_update_all(TKVList* target, const TKVList* source) {
  if (!target) return -1;
  // Updating a list from itself leaves it as it is (deleting first would lose every pair).
  if (!source || source == target) return 0;
  // The deletions are finished before the first copy is appended, so a key that occurs twice in
  // source keeps both pairs: (a=1,b=2) updated with (a=3,a=4) gives (b=2,a=3,a=4).
  for (const TKVPair* p = source->first; p; p = p->next) kvlist_delete(target, p->key);
  return kvlist_append_all(target, source);
}

// Removes each pair with this exact key, not just the first. The next link is read beforehand
// because unlinking clears it.
int kvlist_delete(TKVList* list, const char* key) {
  if (!list || !key) return 0;
  int removed = 0;
  TKVPair* p = list->first;
  while (p) {
    TKVPair* next = p->next;
    if (strcmp(p->key, key) == 0) {
      kvlist_unlink(list, p);
      kvpair_free(p);
      removed = 1;
    }
    p = next;
  }
  return removed;
}

// The pair leaves the list and belongs to the caller, who ends it with kvpair_free.
TKVPair* kvlist_take(TKVList* list, const char* key) {
  TKVPair* p = kvlist_find_any(list, key, nullptr);
  if (p) kvlist_unlink(list, p);
  return p;
}

int kvlist_unlink(TKVList* list, TKVPair* pair) {
  if (!list || !pair) return -1;
  // The cursor must not be left on a pair that is no longer in the list.
  if (list->cursor == pair) list->cursor = pair->next;
  // The ends are moved only when they point at this pair, so a detached pair, whose links are both
  // null, leaves the list as it was.
  if (pair->previous)
    pair->previous->next = pair->next;
  else if (list->first == pair)
    list->first = pair->next;
  if (pair->next)
    pair->next->previous = pair->previous;
  else if (list->last == pair)
    list->last = pair->previous;
  pair->next = pair->previous = nullptr;
  return 1;
}

// Does not touch the neighbours, so a pair still in a list has to be unlinked first. An integer
// has no memory behind its value pointer, hence its own case.
int kvpair_free(TKVPair* pair) {
  if (!pair) return -1;
  switch (pair->type) {
    case KVLIST_INT:
      break;
    case KVLIST_LIST:
      kvlist_free(static_cast<TKVList*>(pair->value));
      break;
    default:
      free(pair->value);
      break;
  }
  free(pair->key);
  put_record(pair_pool(), pair);
  return 1;
}

int kvlist_rewind(TKVList* list) {
  if (!list) return -1;
  list->cursor = list->first;
  return 1;
}

// The cursor moves on before the pair is answered, so the caller may delete that pair and
// continue. There is one cursor in each list, so two walks over the same list disturb each other.
TKVPair* kvlist_next(TKVList* list) {
  if (!list || !list->cursor) return nullptr;
  TKVPair* p = list->cursor;
  list->cursor = p->next;
  return p;
}

int kvlist_set_pool_limits(int lists, int pairs) {
  if (lists < 0 || pairs < 0) return -1;
  cmn_pool_set_limit(list_pool(), lists);
  cmn_pool_set_limit(pair_pool(), pairs);
  return 1;
}

// ---- lookups ----

TKVPair* kvlist_find(const TKVList* list, const char* key, int* found) {
  // The found codes of the lookups: -1 for a null list or key, 0 for no match, 1 for a match.
  if (found) *found = (list && key) ? 0 : -1;
  if (!list || !key) return nullptr;
  for (TKVPair* p = list->first; p; p = p->next) {
    // This lookup ignores letter case, while kvlist_find_any, kvlist_find_typed and kvlist_delete
    // compare exactly, so it can find a pair that those miss.
    if (cmn_stricmp(key, p->key) == 0) {
      if (found) *found = 1;
      return p;
    }
  }
  return nullptr;
}

TKVPair* kvlist_find_any(const TKVList* list, const char* key, int* found) {
  return kvlist_find_typed(list, key, -1, found);
}

TKVPair* kvlist_find_typed(const TKVList* list, const char* key, int type, int* found) {
  if (found) *found = (list && key) ? 0 : -1;
  if (!list || !key) return nullptr;
  for (TKVPair* p = list->first; p; p = p->next) {
    // Type -1 accepts any type. Otherwise a pair with the right key but another type is passed
    // over, and a later one can still match.
    if ((type == -1 || p->type == type) && strcmp(key, p->key) == 0) {
      if (found) *found = 1;
      return p;
    }
  }
  return nullptr;
}

// A missing key and a stored 0 both answer 0; only found tells them apart.
int kvlist_get_int(const TKVList* list, const char* key, int* found) {
  TKVPair* p = kvlist_find_typed(list, key, KVLIST_INT, found);
  return p ? static_cast<int>(reinterpret_cast<intptr_t>(p->value)) : 0;
}

// Points into the pair, so it is valid only until the pair is freed.
char* kvlist_get_string(const TKVList* list, const char* key, int* found) {
  TKVPair* p = kvlist_find_typed(list, key, KVLIST_TEXT, found);
  return p ? static_cast<char*>(p->value) : nullptr;
}

void* kvlist_get_binary(const TKVList* list, const char* key, int* found) {
  TKVPair* p = kvlist_find_typed(list, key, KVLIST_BINARY, found);
  return p ? p->value : nullptr;
}

TKVList* kvlist_get_list(const TKVList* list, const char* key, int* found) {
  TKVPair* p = kvlist_find_typed(list, key, KVLIST_LIST, found);
  return p ? static_cast<TKVList*>(p->value) : nullptr;
}

char16_t* kvlist_get_unicode(const TKVList* list, const char* key, int* found) {
  TKVPair* p = kvlist_find_typed(list, key, KVLIST_UNICODE, found);
  return p ? static_cast<char16_t*>(p->value) : nullptr;
}

int kvpair_type_of(const TKVPair* pair) { return pair ? pair->type : -1; }
const char* kvpair_key(const TKVPair* pair) { return pair ? pair->key : nullptr; }
int kvpair_int_value(const TKVPair* pair) {
  return pair ? static_cast<int>(reinterpret_cast<intptr_t>(pair->value)) : -1;
}
void* kvpair_value(const TKVPair* pair) { return pair ? pair->value : nullptr; }
int kvpair_length(const TKVPair* pair) { return pair ? pair->length : 0; }

// ---- binary form ----

int kvlist_packed_size(TKVList* list) {
  if (!list) return 0;
  long long size = 4;
  for (TKVPair* p = list->first; p; p = p->next) {
    // Stores the fresh size in the nested pair, which write_form reads later; this is why the
    // function takes a list it may change.
    if (p->type == KVLIST_LIST) p->length = kvlist_packed_size(static_cast<TKVList*>(p->value));
    long long n = value_size(p);
    // The 5 is the type byte and two two-byte lengths; a value above 65535 bytes needs 2 more for
    // its wide length. A nested size already held at INT_MAX pushes the outer sum past it, so the
    // limit carries up to the outermost list.
    size += static_cast<long long>(strlen(p->key)) + n + 5 + (n > 0xFFFF ? 2 : 0);
  }
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

// Uses the stored nested sizes and checks no room, so kvlist_packed_size has to be called first,
// with no change to the list in between.
int kvlist_write_packed(const TKVList* list, void* memory) {
  if (!list || !memory) return 0;
  unsigned char* start = static_cast<unsigned char*>(memory);
  return static_cast<int>(write_form(list, start) - start);
}

void* kvlist_pack(TKVList* list, int* length) {
  if (length) *length = 0;
  if (!list) return nullptr;
  int size = kvlist_packed_size(list);
  if (size == INT_MAX) return nullptr;  // beyond what the lengths can describe
  void* memory = tmalloc(static_cast<size_t>(size));
  int written = kvlist_write_packed(list, memory);
  if (length) *length = written;
  return memory;
}

void* kvlist_pack_small(TKVList* list) {
  // Up to this size the leading total is a real number, so kvlist_from_packed and
  // kvlist_dup_packed can read the block without a separate length.
  if (!list || kvlist_packed_size(list) > 0xFFFF) return nullptr;
  return kvlist_pack(list, nullptr);
}

int kvlist_pack_into(TKVList* list, void* memory, int room) {
  if (!list || !memory) return 0;
  int size = kvlist_packed_size(list);
  // Checked before the first byte is written, so an answer of 0 leaves the memory untouched.
  if (size > room || size == INT_MAX) return 0;
  return kvlist_write_packed(list, memory);
}

TKVList* kvlist_unpack(const void* memory, int length) {
  if (!memory || length < 4) return nullptr;
  return unpack_form(static_cast<const unsigned char*>(memory), static_cast<size_t>(length), 0);
}

TKVList* kvlist_from_packed(const void* memory) { return parse_packed(memory); }

void* kvlist_dup_packed(const void* memory) {
  if (!memory) return nullptr;
  unsigned n = get16(static_cast<const unsigned char*>(memory));
  if (n <= 3) return nullptr;
  return tmemdup(memory, n);
}

// Keeps the pairs of both forms, so a key may then occur twice; kvlist_update_packed lets the
// pairs of b replace those of a with the same key.
void* kvlist_merge_packed(const void* a, const void* b) { return combine_packed(a, b, kvlist_append_all); }

void* kvlist_update_packed(const void* a, const void* b) { return combine_packed(a, b, kvlist_update_all); }

// ---- text form ----

char* kvlist_to_text(const TKVList* list) {
  // A copy on the heap rather than a literal, so the caller releases it like other answers.
  if (!list) return tstrdup("NULL");
  char* text = static_cast<char*>(tmalloc(static_cast<size_t>(kvlist_text_size(list)) + 1));
  *kvlist_write_text(list, text) = '\0';
  return text;
}

int kvlist_text_size(const TKVList* list) {
  if (!list) return 4;
  // Counts a separator after the last pair too, so a list with pairs is written one character
  // shorter than this: 8 against 7 for ("a"=5). The terminator is not included.
  size_t n = 2 + text_pairs_size(list);
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

char* kvlist_write_text(const TKVList* list, char* memory) {
  if (!memory) return nullptr;
  if (!list) {
    memcpy(memory, "NULL", 4);
    return memory + 4;
  }
  return write_list_text(list, memory);
}

TKVList* kvlist_from_text(const char* text) { return kvlist_parse_text(text, nullptr); }

TKVList* kvlist_parse_text(const char* text, const char** end) {
  // Without a text the answer is an empty list, not null, and the caller has to free it all the
  // same.
  if (!text) {
    if (end) *end = nullptr;
    return new_list();
  }
  const char* p = text;
  bool stopped = false;
  // The parsers move p by reference, so afterwards it stands behind the closing bracket or where
  // reading stopped.
  TKVList* list = parse_list(p, 0, &stopped);
  if (end) *end = p;
  return list;
}

}  // extern "C"
