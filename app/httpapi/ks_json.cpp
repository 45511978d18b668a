#include "ks_json.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

int g_depth = 0;

// Bodies are at most 64 KiB; the nesting bound keeps a hostile body of braces from
// recursing deep into the stack.
const int kMaxNesting = 32;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when it is not one.
int utf8_sequence(const unsigned char* p, int n) {
  const unsigned char c = p[0];
  int count = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    count = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    count = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    count = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < count) return 0;
  for (int i = 1; i < count; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((count == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (count == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return count;
}

// A JSON string: quote, backslash and control characters escaped; a byte that is not
// part of valid UTF-8 goes out as the code point of the same value.
void put_string(std::string& out, const char* text) {
  out += '"';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
  int n = static_cast<int>(strlen(reinterpret_cast<const char*>(p)));
  char escape[8];
  for (int i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
      }
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (int k = utf8_sequence(p + i, n - i)) {
      out.append(reinterpret_cast<const char*>(p + i), k);
      i += k;
    } else {
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++i;
    }
  }
  out += '"';
}

bool is_true_text(const char* s) { return !strcmp(s, "true") || !strcmp(s, "True") || !strcmp(s, "TRUE"); }
bool is_false_text(const char* s) { return !strcmp(s, "false") || !strcmp(s, "False") || !strcmp(s, "FALSE"); }

// Digits, one point, digits: a decimal number a Key/Value value may carry bare. Both
// sides need a digit and the leading zero rule holds, so that what goes out bare is a
// JSON number.
bool is_decimal_text(const char* s) {
  const char* dot = strchr(s, '.');
  if (!dot || dot == s || !dot[1]) return false;
  // JSON allows no leading zero before other digits.
  if (s[0] == '0' && dot != s + 1) return false;
  for (const char* p = s; *p; ++p)
    if (p != dot && !is_digit(*p)) return false;
  return true;
}

void put_int(std::string& out, int v) {
  char b[16];
  snprintf(b, sizeof b, "%d", v);
  out += b;
}
void put_double(std::string& out, double v) {
  char b[64];
  snprintf(b, sizeof b, "%f", v);
  out += b;
}

void write_kv_array(std::string& out, XKVList* list);
void write_key_array(std::string& out, XKVList* list);
void write_object(std::string& out, XKVList* list, bool object_mode, bool key_list_mode);

// The value of one Key/Value element.
void write_kv_value(std::string& out, XKVPair* pair) {
  switch (xkvpair_type(pair)) {
    case XKV_STRING:
    case XKV_EMPTY: {
      const char* s = xkvpair_string(pair);
      if (!s) s = "";
      // The text null stays a string: a bare null reads back as no value.
      if (!strcmp(s, "true") || !strcmp(s, "false") || is_decimal_text(s))
        out += s;
      else
        put_string(out, s);
      break;
    }
    case XKV_INT: put_int(out, xkvpair_int(pair)); break;
    case XKV_DOUBLE: put_double(out, xkvpair_double(pair)); break;
    case XKV_INT64: out += std::to_string(static_cast<long long>(xkvpair_int64(pair))); break;
    case XKV_LIST:
      if (XKVList* nested = xkvpair_list(pair))
        write_kv_array(out, nested);
      else
        out += "null";
      break;
    default: out += "null";
  }
}

void write_kv_array(std::string& out, XKVList* list) {
  out += '[';
  bool first = true;
  for (XKVPair* p = list->first; p; p = p->next) {
    const char* key = xkvpair_key(p);
    if (!key) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"Key\":";
    put_string(out, key);
    out += ",\"Value\":";
    write_kv_value(out, p);
    out += '}';
  }
  out += ']';
}

void write_key_array(std::string& out, XKVList* list) {
  out += '[';
  bool first = true;
  for (XKVPair* p = list->first; p; p = p->next) {
    const char* key = xkvpair_key(p);
    if (!key) continue;
    if (!first) out += ',';
    first = false;
    put_string(out, key);
  }
  out += ']';
}

void write_member_value(std::string& out, XKVPair* pair, bool object_mode, bool key_list_mode) {
  switch (xkvpair_type(pair)) {
    case XKV_STRING:
    case XKV_EMPTY: {
      const char* s = xkvpair_string(pair);
      if (!s) s = "";
      if (is_true_text(s))
        out += "true";
      else if (is_false_text(s))
        out += "false";
      else if (!*s && object_mode)
        out += "null";
      else
        put_string(out, s);
      break;
    }
    case XKV_INT: put_int(out, xkvpair_int(pair)); break;
    case XKV_DOUBLE: put_double(out, xkvpair_double(pair)); break;
    case XKV_INT64: out += std::to_string(static_cast<long long>(xkvpair_int64(pair))); break;
    case XKV_LIST: {
      XKVList* nested = xkvpair_list(pair);
      if (!nested)
        out += "null";
      else if (object_mode && g_depth == 1)
        write_object(out, nested, true, key_list_mode);
      else if (key_list_mode)
        write_key_array(out, nested);
      else
        write_kv_array(out, nested);
      break;
    }
    default: out += "null";
  }
}

void write_object(std::string& out, XKVList* list, bool object_mode, bool key_list_mode) {
  ++g_depth;
  out += '{';
  bool first = true;
  xkvlist_rewind(list);  // a packed list turns into pairs here
  for (XKVPair* p = list->first; p; p = p->next) {
    const char* key = xkvpair_key(p);
    if (!key || !*key) continue;
    if (!first) out += ',';
    first = false;
    put_string(out, key);
    out += ':';
    write_member_value(out, p, object_mode, key_list_mode);
  }
  out += '}';
  --g_depth;
}

// ---- reader ------------------------------------------------------------------------
//
// A recursive descent over the whole text: every value is checked to its end (strings
// with their escapes, numbers by RFC 8259's grammar), so a brace or bracket inside a
// string never ends an object, and nothing may follow the outer object.

struct Reader {
  const char* s;
  int end;
};

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool hex4(const char* p, int available, uint32_t* out) {
  if (available < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
  }
  *out = v;
  return true;
}

// The string whose opening quote is at *pos: decoded into out, *pos after the closing
// quote. False on a missing quote, a bad escape, a NUL or bytes that are not UTF-8
// (the writer would give such bytes back as other characters).
bool read_string(const Reader& r, int* pos, std::string& out) {
  int i = *pos + 1;
  while (i < r.end) {
    const char c = r.s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\0') return false;
    if (static_cast<unsigned char>(c) >= 0x80) {
      const int k = utf8_sequence(reinterpret_cast<const unsigned char*>(r.s + i), r.end - i);
      if (!k) return false;
      out.append(r.s + i, static_cast<size_t>(k));
      i += k;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= r.end) return false;
    const char e = r.s[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(r.s + i, r.end - i, &cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (i + 6 > r.end || r.s[i] != '\\' || r.s[i + 1] != 'u' || !hex4(r.s + i + 2, r.end - i - 2, &low) ||
              low < 0xDC00 || low > 0xDFFF)
            return false;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        // A NUL would cut the text short.
        if (cp == 0) return false;
        append_utf8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return false;
}

// A number by RFC 8259 from *pos ('-' or a digit): *pos after it, false when it breaks
// the grammar (a leading zero before digits, a point or exponent without digits).
bool scan_number(const Reader& r, int* pos) {
  int i = *pos;
  if (i < r.end && r.s[i] == '-') ++i;
  if (i >= r.end || !is_digit(r.s[i])) return false;
  if (r.s[i] == '0') {
    ++i;
  } else {
    while (i < r.end && is_digit(r.s[i])) ++i;
  }
  if (i < r.end && r.s[i] == '.') {
    ++i;
    if (i >= r.end || !is_digit(r.s[i])) return false;
    while (i < r.end && is_digit(r.s[i])) ++i;
  }
  if (i < r.end && (r.s[i] == 'e' || r.s[i] == 'E')) {
    ++i;
    if (i < r.end && (r.s[i] == '+' || r.s[i] == '-')) ++i;
    if (i >= r.end || !is_digit(r.s[i])) return false;
    while (i < r.end && is_digit(r.s[i])) ++i;
  }
  *pos = i;
  return true;
}

// The value of a number without a point (digits, optional exponent) when it is a whole
// number within int; false otherwise (the number then stays text).
bool whole_number(const char* p, int n, int* out) {
  int i = 0;
  const bool negative = p[0] == '-';
  if (negative) ++i;
  std::string digits;
  for (; i < n && is_digit(p[i]); ++i)
    if (!digits.empty() || p[i] != '0') digits += p[i];
  if (i < n && p[i] == '.') return false;
  long exponent = 0;
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    const bool down = i < n && p[i] == '-';
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    for (; i < n && is_digit(p[i]); ++i)
      if (exponent < 1000000) exponent = exponent * 10 + (p[i] - '0');
    if (down) exponent = -exponent;
  }
  if (digits.empty()) {
    *out = 0;
    return true;
  }
  // Fraction digits that a negative exponent makes must all be zeros.
  while (exponent < 0) {
    if (digits.back() != '0') return false;
    digits.pop_back();
    ++exponent;
  }
  if (static_cast<long>(digits.size()) + exponent > 10) return false;
  digits.append(static_cast<size_t>(exponent), '0');
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

bool skip_value(const Reader& r, int* pos, int depth);

// A compact array or object from its opening bracket, checked and skipped.
bool skip_container(const Reader& r, int* pos, int depth, char close) {
  if (depth >= kMaxNesting) return false;
  int i = *pos + 1;
  if (i < r.end && r.s[i] == close) {
    *pos = i + 1;
    return true;
  }
  while (i < r.end) {
    if (close == '}') {
      std::string name;
      if (r.s[i] != '"' || !read_string(r, &i, name)) return false;
      if (i >= r.end || r.s[i] != ':') return false;
      ++i;
    }
    if (!skip_value(r, &i, depth + 1)) return false;
    if (i >= r.end) return false;
    if (r.s[i] == close) {
      *pos = i + 1;
      return true;
    }
    if (r.s[i] != ',') return false;
    ++i;
  }
  return false;
}

bool skip_value(const Reader& r, int* pos, int depth) {
  if (*pos >= r.end) return false;
  const char c = r.s[*pos];
  if (c == '"') {
    std::string ignored;
    return read_string(r, pos, ignored);
  }
  if (c == '-' || is_digit(c)) return scan_number(r, pos);
  if (c == '{') return skip_container(r, pos, depth, '}');
  if (c == '[') return skip_container(r, pos, depth, ']');
  for (const char* word : {"true", "false", "null"}) {
    const int n = static_cast<int>(strlen(word));
    if (r.end - *pos >= n && strncmp(r.s + *pos, word, static_cast<size_t>(n)) == 0) {
      *pos += n;
      return true;
    }
  }
  return false;
}

bool read_object(const Reader& r, int* pos, XKVList* list, int depth);

// Key/Value objects from the '[' at *pos up to its ']': pairs k -> v into list.
bool read_kv_array(const Reader& r, int* pos, XKVList* list, int depth) {
  if (depth >= kMaxNesting) return false;
  int i = *pos + 1;
  while (i < r.end) {
    if (r.s[i] != '{') return false;
    XKVList* element = xkvlist_new();
    const bool read = read_object(r, &i, element, depth + 1);
    int flag = 0;
    XKVPair* key = read ? xkvlist_find(element, "Key", &flag) : nullptr;
    XKVPair* value = read ? xkvlist_find(element, "Value", &flag) : nullptr;
    const bool ok = key && xkvpair_type(key) == XKV_STRING && value;
    if (ok) {
      const char* k = xkvpair_string(key);
      switch (xkvpair_type(value)) {
        case XKV_STRING: xkvlist_add_string(list, k, xkvpair_string(value)); break;
        case XKV_INT: xkvlist_add_int(list, k, xkvpair_int(value)); break;
        case XKV_LIST:
          if (XKVList* nested = xkvpair_list(value)) {
            xkvlist_add_list_ref(list, k, xkvlist_copy(nested));
          } else {
            xkvlist_add_list(list, k, nullptr);
          }
          break;
        default: break;
      }
    }
    xkvlist_free(element);
    if (!ok || i >= r.end) return false;
    if (r.s[i] == ']') {
      *pos = i + 1;
      return true;
    }
    if (r.s[i] != ',') return false;
    ++i;
  }
  return false;
}

// One member's value at *pos, added to list under name.
bool read_member_value(const Reader& r, int* pos, XKVList* list, const char* name, int depth) {
  if (*pos >= r.end) return false;
  const int start = *pos;
  const char c = r.s[start];
  if (c == '"') {
    std::string text;
    if (!read_string(r, pos, text)) return false;
    xkvlist_add_string(list, name, text.c_str());
    return true;
  }
  if (c == '-' || is_digit(c)) {
    if (!scan_number(r, pos)) return false;
    int v = 0;
    // A whole number without a point in range is an integer; the rest keeps its text.
    if (!memchr(r.s + start, '.', static_cast<size_t>(*pos - start)) && whole_number(r.s + start, *pos - start, &v))
      xkvlist_add_int(list, name, v);
    else
      xkvlist_add_string(list, name, std::string(r.s + start, static_cast<size_t>(*pos - start)).c_str());
    return true;
  }
  if (c == 't' || c == 'f' || c == 'n') {
    if (!skip_value(r, pos, depth)) return false;
    // null is "no value": read back it is written null again.
    if (c == 'n')
      xkvlist_add_list(list, name, nullptr);
    else
      xkvlist_add_string(list, name, c == 't' ? "true" : "false");
    return true;
  }
  if (c == '{') {
    if (depth >= kMaxNesting) return false;
    XKVList* nested = xkvlist_new();
    xkvlist_add_list_ref(list, name, nested);
    return read_object(r, pos, nested, depth + 1);
  }
  if (c != '[') return false;
  if (start + 1 < r.end && r.s[start + 1] == ']') {
    *pos = start + 2;
    xkvlist_add_list(list, name, nullptr);
    return true;
  }
  const char first = start + 1 < r.end ? r.s[start + 1] : 0;
  if (first == '{') {
    XKVList* nested = xkvlist_new();
    xkvlist_add_list_ref(list, name, nested);
    return read_kv_array(r, pos, nested, depth);
  }
  if (!skip_value(r, pos, depth)) return false;
  // Too short to hold an element of either shape.
  if (*pos - start == 3) return false;
  if (first != '"') return true;  // an array of another shape: no pair
  // Strings only, kept as the raw text between the brackets.
  int i = start + 1;
  while (i < *pos - 1) {
    std::string ignored;
    if (r.s[i] != '"' || !read_string(r, &i, ignored)) return false;
    if (r.s[i] == ',') ++i;
  }
  xkvlist_add_string(list, name, std::string(r.s + start + 1, static_cast<size_t>(*pos - start - 2)).c_str());
  return true;
}

// The object whose '{' is at *pos: its members into list, *pos after its '}'.
bool read_object(const Reader& r, int* pos, XKVList* list, int depth) {
  int i = *pos + 1;
  if (i < r.end && r.s[i] == '}') {
    *pos = i + 1;
    return true;
  }
  while (i < r.end) {
    std::string name;
    if (r.s[i] != '"' || !read_string(r, &i, name) || name.empty()) return false;
    if (i >= r.end || r.s[i] != ':') return false;
    ++i;
    if (!read_member_value(r, &i, list, name.c_str(), depth)) return false;
    if (i >= r.end) return false;
    if (r.s[i] == '}') {
      *pos = i + 1;
      return true;
    }
    if (r.s[i] != ',') return false;
    ++i;
  }
  return false;
}

}  // namespace

CKSString ks_json_write(XKVList* list, bool object_mode, bool key_list_mode, bool empty_text) {
  if (!list) return empty_text ? CKSString() : CKSString("{}");
  std::string out;
  write_object(out, list, object_mode, key_list_mode);
  return CKSString(out.data(), static_cast<int>(out.size()));
}

// An array written from the list's start by write; "[]" without a list.
static CKSString write_array(XKVList* list, void (*write)(std::string&, XKVList*)) {
  std::string out;
  if (list) {
    xkvlist_rewind(list);
    write(out, list);
  } else {
    out = "[]";
  }
  return CKSString(out.data(), static_cast<int>(out.size()));
}

CKSString ks_json_write_kv_array(XKVList* list) { return write_array(list, write_kv_array); }

CKSString ks_json_write_key_array(XKVList* list) { return write_array(list, write_key_array); }

XKVList* ks_json_parse(const char* text, int length, bool* error) {
  bool ignored = false;
  if (!error) error = &ignored;
  if (!text) length = 0;
  int b = 0;
  int e = length;
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  XKVList* list = xkvlist_new();
  const Reader r{text, e};
  int pos = b;
  // One object and nothing after it.
  if (b >= e || text[b] != '{' || !read_object(r, &pos, list, 0) || pos != e) *error = true;
  return list;
}

XKVList* ks_json_parse(const char* text, bool* error) {
  return ks_json_parse(text, text ? static_cast<int>(strlen(text)) : 0, error);
}

XKVList* ks_json_parse_kv_array(const char* text, int length, bool* error) {
  bool ignored = false;
  if (!error) error = &ignored;
  XKVList* list = xkvlist_new();
  const size_t n = text && length > 0 ? static_cast<size_t>(length) : 0;
  const std::string bracketed = "[" + std::string(text ? text : "", n) + "]";
  const Reader r{bracketed.data(), static_cast<int>(bracketed.size())};
  int pos = 0;
  if (!read_kv_array(r, &pos, list, 0) || pos != r.end) *error = true;
  return list;
}

XKVPair* ks_json_get_member(XKVList* list, const char* name, int kind, bool* error) {
  if (*error) return nullptr;
  int flag = 0;
  XKVPair* pair = list ? xkvlist_find(list, name, &flag) : nullptr;
  if (!pair) {
    *error = true;
    return nullptr;
  }
  const int type = xkvpair_type(pair);
  const bool textual = type == XKV_STRING || type == XKV_LIST;
  const bool wanted_textual = kind == KS_JSON_STRING || kind == KS_JSON_LIST;
  if (wanted_textual ? !textual : type != kind) {
    *error = true;
    return nullptr;
  }
  return pair;
}

XKVPair* ks_json_parse_member(const char* text, const char* name, int kind) {
  bool error = false;
  XKVList* list = ks_json_parse(text, &error);
  XKVPair* pair = error ? nullptr : ks_json_get_member(list, name, kind, &error);
  XKVPair* copy = pair ? xkvpair_copy(pair) : nullptr;
  xkvlist_free(list);
  return copy;
}

int ks_json_depth() { return g_depth; }
