/*
 * Renders a key-value list for people to read, as an indented dump or as XML-like elements. Both
 * forms first unpack the list in place, so printing turns a packed list into its linked form, and
 * then walk the pairs from first through next. Nested lists recurse with a larger indent, and a
 * list that cannot be unpacked yields a corruption mark in place of its pairs.
 */
#include "xkvlist_print.h"

#include <stdint.h>

#include "cmn_log.h"
#include "xkvlist_pack.h"

namespace {

// The type word packs three fields: bits 0 to 3 hold the value type, bits 4 to 6 the key kind and
// bits 8 to 15 the tag. For example 0x0312 gives type 2, kind 1 and tag 3.
inline int type_of(const XKVPair* p) { return static_cast<int>(p->type & 0x0F); }
inline int kind_of(const XKVPair* p) { return static_cast<int>((p->type >> 4) & 0x07); }
inline int tag_of(const XKVPair* p) { return static_cast<int>((p->type >> 8) & 0xFF); }

// A null buffer or a length of zero or less counts as no bytes, so the loop in put_bytes never
// reads through a null pointer.
int binary_count(const XKVPair* p) { return p->length > 0 && p->value.bytes ? p->length : 0; }

void put_bytes(FILE* file, const XKVPair* p) {
  int n = binary_count(p);
  cmn_fprintf(file, "[%d]", n);
  for (int i = 0; i < n; ++i) cmn_fprintf(file, "%02X", p->value.bytes[i]);
}

// The cast to unsigned comes before the shift so that a negative value brings in zeros; -1 gives
// FFFFFFFF for each half.
unsigned int high_half(int64_t v) { return static_cast<unsigned int>(static_cast<uint64_t>(v) >> 32); }
unsigned int low_half(int64_t v) { return static_cast<unsigned int>(static_cast<uint64_t>(v)); }

void xml_key(FILE* file, const XKVPair* p, const char* text_format, const char* int_format) {
  if (kind_of(p) == XKV_KEY_INT)
    cmn_fprintf(file, int_format, p->int_key);
  else
    cmn_fprintf(file, text_format, p->key);
}

}  // namespace

extern "C" {

void xkvlist_print_named(FILE* file, XKVList* list, const char* name) {
  cmn_fprintf(file, "%s = ", name ? name : "");
  xkvlist_dump(file, list, 0);
}

void xkvlist_dump(FILE* file, XKVList* list, int indent) {
  if (!list) {
    cmn_fprintf(file, "NULL\n");
    return;
  }
  if (xkvlist_unpack(list, 1) < 0) {
    cmn_fprintf(file, "**Corrupted[%x]**", list->mode);
    return;
  }
  cmn_fprintf(file, "(\n");
  for (XKVPair* p = list->first; p; p = p->next) xkvpair_dump(file, p, indent + 2);
  // A width of 0 would still print the one space of the argument, so the outermost closing bracket
  // takes a branch of its own.
  if (indent)
    cmn_fprintf(file, "%*s)\n", indent, " ");
  else
    cmn_fprintf(file, ")\n");
}

void xkvpair_dump(FILE* file, XKVPair* p, int indent) {
  if (!p) return;
  cmn_fprintf(file, "%*s", indent, " ");
  if (kind_of(p) == XKV_KEY_INT)
    cmn_fprintf(file, "%d", p->int_key);
  else if (kind_of(p) == XKV_KEY_TEXT)
    cmn_fprintf(file, "\"%s\"", p->key);
  if (tag_of(p))
    cmn_fprintf(file, " @%d = ", tag_of(p));
  else
    cmn_fprintf(file, " = ");
  switch (type_of(p)) {
    case XKV_STRING:
      cmn_fprintf(file, "\"%s\"\n", p->value.text ? p->value.text : "");
      break;
    case XKV_INT:
      cmn_fprintf(file, "%d\n", p->value.i32);
      break;
    case XKV_BINARY:
      put_bytes(file, p);
      cmn_fprintf(file, "\n");
      break;
    case XKV_LIST:
      xkvlist_dump(file, p->value.list, indent);
      break;
    case XKV_EMPTY:
      cmn_fprintf(file, "..empty..\n");
      break;
    case XKV_UNICODE:
      cmn_fprintf(file, "L\"");
      if (p->value.unicode)
        for (const char16_t* u = p->value.unicode; *u; ++u) {
          // Units from 256 up do not fit one char and are written in hex, as \x4E2D; the backslash
          // becomes \x5C so that it cannot be taken for the start of an escape.
          if (*u >= 256 || *u == u'\\')
            cmn_fprintf(file, "\\x%X", static_cast<unsigned int>(*u));
          else
            cmn_fprintf(file, "%c", static_cast<int>(*u));
        }
      cmn_fprintf(file, "\"\n");
      break;
    case XKV_INT64:
      cmn_fprintf(file, "%08X%08X\n", high_half(p->value.i64), low_half(p->value.i64));
      break;
    case XKV_DOUBLE:
      cmn_fprintf(file, "%.16g\n", p->value.d);
      break;
    default:
      cmn_fprintf(file, "\n");
      break;
  }
}

void xkvlist_print_xml(FILE* file, XKVList* list, const char* name) {
  if (!name) name = "";
  if (list) xkvlist_unpack(list, 1);  // a corrupt list is shown by the body
  if (xkvlist_is_empty(list)) {
    cmn_fprintf(file, "<%s/>\n", name);
    return;
  }
  cmn_fprintf(file, "<%s>\n", name);
  xkvlist_print_xml_body(file, list, 2);
  cmn_fprintf(file, "</%s>\n", name);
}

void xkvlist_print_xml_body(FILE* file, XKVList* list, int indent) {
  if (!list) return;
  if (xkvlist_unpack(list, 1) < 0) {
    cmn_fprintf(file, "**Corrupted[%x]**", list->mode);
    return;
  }
  for (XKVPair* p = list->first; p; p = p->next) {
    cmn_fprintf(file, "%*s", indent, " ");
    if (type_of(p) == XKV_EMPTY) {
      // A pair without a value is one self-closed element, and the continue skips the closing tag
      // at the end of the loop.
      xml_key(file, p, "<%s/>\n", "<#%d/>\n");
      continue;
    }
    // The start tag is left open here because a nonzero tag still adds its _type; integer key 5
    // with tag 3 gives #5 _type=3 between the angle brackets.
    xml_key(file, p, "<%s", "<#%d");
    if (tag_of(p))
      cmn_fprintf(file, " _type=%d>", tag_of(p));
    else
      cmn_fprintf(file, ">");
    switch (type_of(p)) {
      case XKV_STRING:
        cmn_fprintf(file, "%s", p->value.text ? p->value.text : "");
        break;
      case XKV_INT:
        cmn_fprintf(file, "%d", p->value.i32);
        break;
      case XKV_BINARY:
        put_bytes(file, p);
        break;
      case XKV_LIST:
        cmn_fprintf(file, "\n");
        xkvlist_print_xml_body(file, p->value.list, indent + 2);
        cmn_fprintf(file, "%*s", indent, " ");
        break;
      case XKV_UNICODE:
        if (p->value.unicode)
          for (const char16_t* u = p->value.unicode; *u; ++u) {
            if (*u >= 256 || *u == u'&' || *u == u'<')
              cmn_fprintf(file, "&x%X;", static_cast<unsigned int>(*u));
            else
              cmn_fprintf(file, "%c", static_cast<int>(*u));
          }
        break;
      case XKV_INT64:
        cmn_fprintf(file, "0x%08X%08X", high_half(p->value.i64), low_half(p->value.i64));
        break;
      case XKV_DOUBLE:
        cmn_fprintf(file, "%.16g", p->value.d);
        break;
      default:
        break;
    }
    xml_key(file, p, "</%s>\n", "</#%d>\n");
  }
}

}  // extern "C"
