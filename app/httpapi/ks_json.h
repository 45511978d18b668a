// The control API's own JSON reader and writer over XKVList. The writer turns a list
// of typed pairs into one JSON object; the reader takes a compact object (no white
// space between tokens) into a list, checking every value to its end, so that braces
// inside strings stay text and nothing may follow the object. Numbers follow RFC 8259:
// a whole number without a point that fits an int becomes an integer (5e2 is 500), any
// other number keeps its text; null reads as a list pair without a list, which the
// writer writes null again. Arrays have two shapes: Key/Value objects, which become a
// nested list, and strings, which stay as their raw bracketed text. Strings are escaped
// on the way out and decoded on the way in (names too), so that texts from peers and
// devices reach the client unchanged.
//
// Main-loop thread only: the writer's depth counter is process-wide.
#pragma once

#include "common2/src/base/CKSString.h"
#include "common2/src/base/xkvlist.h"

// Kinds asked of ks_json_get_member; text and list count as one.
enum { KS_JSON_STRING = XKV_STRING, KS_JSON_INT = XKV_INT, KS_JSON_LIST = XKV_LIST };

// "{}" for no list ("" when empty_text is set). Object mode writes empty texts as null
// and the lists of the outermost object as objects; key-list mode writes other lists
// as arrays of their keys.
CKSString ks_json_write(XKVList* list, bool object_mode, bool key_list_mode, bool empty_text = false);
// The list's pairs as [{"Key":"k","Value":v},...].
CKSString ks_json_write_kv_array(XKVList* list);
// The list's keys as ["a","b",...].
CKSString ks_json_write_key_array(XKVList* list);

// Always a new list (the caller frees it); *error is set when the text is not accepted,
// and the list then holds what was read before the fault.
XKVList* ks_json_parse(const char* text, int length, bool* error);
XKVList* ks_json_parse(const char* text, bool* error);
// The text between an array's brackets: {"Key":k,"Value":v},... into a new list.
XKVList* ks_json_parse_kv_array(const char* text, int length, bool* error);

// The member of that kind, or none with *error set (nothing is done when it is set
// already). The pair belongs to the list.
XKVPair* ks_json_get_member(XKVList* list, const char* name, int kind, bool* error);
// One member of a parsed text, as a detached copy (xkvpair_free); none on any fault.
XKVPair* ks_json_parse_member(const char* text, const char* name, int kind);

// The writer's nesting depth (0 between writes).
int ks_json_depth();
