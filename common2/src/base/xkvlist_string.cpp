/*
 * Builds CKSString text from key-value lists in a growing buffer that starts on the stack. An
 * XKVList is walked with its own cursor, so a caller in the middle of iterating that list loses
 * its place, and each pair's tag picks the punctuation around it. A TKVList is read through its
 * links and left unchanged, in a fixed layout. Nested lists append to the same buffer, which
 * text_of turns into the result and frees.
 */
#include "xkvlist_string.h"

#include <stdio.h>
#include <string.h>

#include "tbuf.h"

namespace {

// Short texts never touch the heap.
const int kStackText = 1024;

inline int type_of(const XKVPair* p) { return static_cast<int>(p->type & 0x0F); }
inline int kind_of(const XKVPair* p) { return static_cast<int>((p->type >> 4) & 0x07); }
inline int tag_of(const XKVPair* p) { return static_cast<int>((p->type >> 8) & 0xFF); }

// strchr also finds the terminating zero, so without the first test an untagged pair would match
// every set.
bool tag_in(int tag, const char* set) { return tag != 0 && strchr(set, tag) != nullptr; }

void put_char(tbuf_t* b, char c) {
  if (b->free > 0) {
    *b->pos++ = c;
    --b->free;
  } else {
    // On a full buffer the character goes to tbuf_grow instead of being stored here; the unsigned
    // cast keeps bytes from 128 up from turning negative.
    tbuf_grow(b, static_cast<unsigned char>(c));
  }
}

void put_text(tbuf_t* b, const char* s) {
  for (; *s; ++s) put_char(b, *s);
}

// The text in quote characters, a backslash before each quote character inside.
void put_quoted(tbuf_t* b, const char* s, char quote) {
  put_char(b, quote);
  for (; *s; ++s) {
    if (*s == quote) put_char(b, '\\');
    put_char(b, *s);
  }
  put_char(b, quote);
}

void put_bytes(tbuf_t* b, const unsigned char* bytes, int n) {
  if (!bytes || n < 0) n = 0;
  tbuf_printf(b, "[%d]", n);
  for (int i = 0; i < n; ++i) tbuf_printf(b, "%02X", bytes[i]);
}

CKSString text_of(tbuf_t* b) {
  // The length is passed along, so no terminator is needed, and the string must be built before
  // tbuf_free gives the buffer up.
  CKSString s(b->data, static_cast<int>(b->pos - b->data));
  tbuf_free(b);
  return s;
}

void put_double(tbuf_t* b, double value, int tag) {
  // A tag from 1 to 9 is the number of decimals, so tag 2 builds the format %.2f; other tags use
  // the six decimals of %f.
  if (tag >= 1 && tag <= 9) {
    char format[8];
    snprintf(format, sizeof format, "%%.%df", tag);
    tbuf_printf(b, format, value);
  } else {
    tbuf_printf(b, "%f", value);
  }
  // Trailing zeros go, but one stays after the point.
  while (b->pos - b->data > 2 && b->pos[-1] == '0' && b->pos[-2] == '0') {
    // Moving pos back must be matched in free. The test on two zeros leaves the last one: 2.500000
    // becomes 2.50 and 2.000000 becomes 2.0.
    --b->pos;
    ++b->free;
  }
}

void string_body(tbuf_t* b, XKVList* list);

void put_pair(tbuf_t* b, XKVPair* p, bool first) {
  int t = tag_of(p);
  // The separator in front of a pair comes from that pair's own tag, not from the one before it.
  if (!first) put_char(b, tag_in(t, "|+;") ? static_cast<char>(t) : ',');
  char sign = tag_in(t, "/-:") ? static_cast<char>(t) : '=';
  // The quote _ means that string values go out bare: with tag / the key a and text b read a/b,
  // with tag ' they read a='b' and with no tag a="b".
  char quote = tag_in(t, "/-:") ? '_' : tag_in(t, "_'") ? static_cast<char>(t) : '"';
  if (kind_of(p) == XKV_KEY_INT) {
    tbuf_printf(b, "%d", p->int_key);
  } else if (kind_of(p) == XKV_KEY_TEXT) {
    // Quotes keep the text key 12 apart from the integer key 12, and make an empty key visible.
    if (!p->key[0] || (p->key[0] >= '0' && p->key[0] <= '9'))
      put_quoted(b, p->key, quote);
    else
      put_text(b, p->key);
  } else {
    return;
  }
  int type = type_of(p);
  if (type == XKV_EMPTY) return;
  put_char(b, sign);
  switch (type) {
    case XKV_STRING:
      if (quote == '_')
        put_text(b, p->value.text ? p->value.text : "");
      else
        put_quoted(b, p->value.text ? p->value.text : "", quote);
      break;
    case XKV_INT:
      tbuf_printf(b, "%d", p->value.i32);
      break;
    case XKV_BINARY:
      put_bytes(b, p->value.bytes, p->length);
      break;
    case XKV_LIST:
      put_char(b, '(');
      if (p->value.list) string_body(b, p->value.list);
      put_char(b, ')');
      break;
    case XKV_UNICODE:
      put_text(b, "L\"(NYI)\"");
      break;
    case XKV_INT64:
      put_text(b, "0x000aDEAD");
      break;
    case XKV_DOUBLE:
      put_double(b, p->value.d, t);
      break;
    default:
      break;
  }
}

void string_body(tbuf_t* b, XKVList* list) {
  if (xkvlist_rewind(list) < 0) return;  // corrupt: nothing
  bool first = true;
  for (XKVPair* p = xkvlist_next(list); p; p = xkvlist_next(list)) {
    put_pair(b, p, first);
    first = false;
  }
}

// The key as kvlist_to_string writes it: quoted only when it begins with a digit.
void put_tkv_key(tbuf_t* b, const char* key) {
  if (!key) key = "";
  if (key[0] >= '0' && key[0] <= '9')
    put_quoted(b, key, '"');
  else
    put_text(b, key);
}

void tkv_text(tbuf_t* b, const TKVList* list) {
  put_char(b, '(');
  for (const TKVPair* p = list->first; p; p = p->next) {
    if (p != list->first) put_char(b, ',');
    put_tkv_key(b, p->key);
    put_char(b, '=');
    switch (p->type) {
      case KVLIST_TEXT:
        put_quoted(b, p->value ? static_cast<const char*>(p->value) : "", '"');
        break;
      case KVLIST_INT:
        tbuf_printf(b, "%d", kvpair_int_value(p));
        break;
      case KVLIST_BINARY:
        put_bytes(b, static_cast<const unsigned char*>(p->value), p->length);
        break;
      case KVLIST_LIST:
        if (p->value)
          tkv_text(b, static_cast<const TKVList*>(p->value));
        else
          put_text(b, "()");
        break;
      case KVLIST_UNICODE: {
        put_text(b, "L\"");
        const char16_t* u = static_cast<const char16_t*>(p->value);
        for (; u && *u; ++u) {
          // Four fixed digits keep a following hex character out of the escape; a quote becomes
          // \0022.
          if (*u >= 256 || *u == u'\\' || *u == u'"')
            tbuf_printf(b, "\\%04X", static_cast<unsigned int>(*u));
          else
            put_char(b, static_cast<char>(*u));
        }
        put_char(b, '"');
        break;
      }
      default:
        break;
    }
  }
  put_char(b, ')');
}

}  // namespace

CKSString xkvlist_string_body(XKVList* list) {
  char memory[kStackText];
  tbuf_t b;
  tbuf_init(&b, memory, sizeof memory, 1);
  if (list) string_body(&b, list);
  return text_of(&b);
}

// An empty list and a corrupt one both come out as (), because string_body adds nothing for
// either.
CKSString xkvlist_to_string(XKVList* list) {
  if (!list) return CKSString("NULL");
  char memory[kStackText];
  tbuf_t b;
  tbuf_init(&b, memory, sizeof memory, 1);
  put_char(&b, '(');
  string_body(&b, list);
  put_char(&b, ')');
  return text_of(&b);
}

CKSString kvlist_to_string(const TKVList* list) {
  if (!list) return CKSString("NULL");
  char memory[kStackText];
  tbuf_t b;
  tbuf_init(&b, memory, sizeof memory, 1);
  tkv_text(&b, list);
  return text_of(&b);
}
