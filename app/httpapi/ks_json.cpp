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
// sides need a digit, so that what goes out bare is a JSON number.
bool is_decimal_text(const char* s) {
  const char* dot = strchr(s, '.');
  if (!dot || dot == s || !dot[1]) return false;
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
      if (!strcmp(s, "null") || !strcmp(s, "true") || !strcmp(s, "false") || is_decimal_text(s))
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

struct Reader {
  const char* s;
  int end;
  int nesting;
};

XKVList* parse_object(const char* text, int length, bool* error, int nesting);
XKVList* parse_kv_array(const char* text, int length, bool* error, int nesting);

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
// quote. False on a missing quote or a bad escape.
bool read_string(const Reader& r, int* pos, std::string& out) {
  int i = *pos + 1;
  while (i < r.end) {
    const char c = r.s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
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

// Index of the bracket that closes the one at pos (same kind counted), or -1.
int matching(const Reader& r, int pos, char open, char close) {
  int level = 0;
  for (int i = pos; i < r.end; ++i) {
    if (r.s[i] == open) {
      ++level;
    } else if (r.s[i] == close) {
      if (--level == 0) return i;
    }
  }
  return -1;
}

// A decimal conversion that ignores what follows the digits and saturates.
int decimal(const char* p, int n) {
  int64_t v = 0;
  for (int i = 0; i < n && is_digit(p[i]); ++i) {
    v = v * 10 + (p[i] - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int>(v);
}

// The members of one object's inner text, from r.s[0] to r.s[r.end].
void parse_members(const Reader& r, XKVList* list, bool* error) {
  int pos = 0;
  bool first = true;
  while (!*error && pos < r.end) {
    if (!first) {
      if (r.s[pos] != ',') {
        *error = true;
        return;
      }
      ++pos;
    }
    first = false;
    if (pos >= r.end || r.s[pos] != '"') {
      *error = true;
      return;
    }
    int close = -1;
    for (int i = pos + 1; i + 1 < r.end; ++i) {
      if (r.s[i] == '"' && r.s[i + 1] == ':') {
        close = i;
        break;
      }
    }
    if (close <= pos + 1) {
      *error = true;
      return;
    }
    const std::string name(r.s + pos + 1, static_cast<size_t>(close - pos - 1));
    pos = close + 2;
    if (pos >= r.end) {
      *error = true;
      return;
    }
    const char c = r.s[pos];
    if (c == '"') {
      std::string text;
      if (!read_string(r, &pos, text)) {
        *error = true;
        return;
      }
      xkvlist_add_string(list, name.c_str(), text.c_str());
    } else if (is_digit(c)) {
      int stop = pos;
      while (stop < r.end && r.s[stop] != ',') ++stop;
      const char* p = r.s + pos;
      const int n = stop - pos;
      if (memchr(p, '.', static_cast<size_t>(n)))
        xkvlist_add_string(list, name.c_str(), std::string(p, static_cast<size_t>(n)).c_str());
      else
        xkvlist_add_int(list, name.c_str(), decimal(p, n));
      pos = stop;
    } else if (c == 't' || c == 'f' || c == 'n') {
      const char* word = c == 't' ? "true" : (c == 'f' ? "false" : "null");
      const int n = static_cast<int>(strlen(word));
      if (r.end - pos < n || strncmp(r.s + pos, word, static_cast<size_t>(n)) != 0) {
        *error = true;
        return;
      }
      xkvlist_add_string(list, name.c_str(), c == 'n' ? "" : word);
      pos += n;
    } else if (c == '{') {
      const int stop = matching(r, pos, '{', '}');
      if (stop < 0 || r.nesting >= kMaxNesting) {
        *error = true;
        return;
      }
      XKVList* nested = parse_object(r.s + pos, stop - pos + 1, error, r.nesting + 1);
      xkvlist_add_list_ref(list, name.c_str(), nested);
      pos = stop + 1;
    } else if (c == '[') {
      const int stop = matching(r, pos, '[', ']');
      const int n = stop - pos + 1;  // the bracketed text
      if (stop < 0 || n == 3) {
        *error = true;
        return;
      }
      if (n == 2) {
        xkvlist_add_list(list, name.c_str(), nullptr);
      } else if (r.s[pos + 1] == '"') {
        if (r.s[stop - 1] != '"') {
          *error = true;
          return;
        }
        xkvlist_add_string(list, name.c_str(), std::string(r.s + pos + 1, static_cast<size_t>(n - 2)).c_str());
      } else if (r.s[pos + 1] == '{') {
        if (r.nesting >= kMaxNesting) {
          *error = true;
          return;
        }
        XKVList* nested = parse_kv_array(r.s + pos + 1, n - 2, error, r.nesting + 1);
        xkvlist_add_list_ref(list, name.c_str(), nested);
      }
      pos = stop + 1;
    } else {
      *error = true;
      return;
    }
  }
}

XKVList* parse_object(const char* text, int length, bool* error, int nesting) {
  XKVList* list = xkvlist_new();
  if (length < 2 || text[0] != '{' || text[length - 1] != '}') {
    *error = true;
    return list;
  }
  Reader r{text + 1, length - 2, nesting};
  parse_members(r, list, error);
  return list;
}

XKVList* parse_kv_array(const char* text, int length, bool* error, int nesting) {
  XKVList* list = xkvlist_new();
  if (length < 2 || text[0] != '{' || text[length - 1] != '}') {
    *error = true;
    return list;
  }
  int pos = 0;
  while (!*error && pos < length) {
    const char c = text[pos];
    if (c == ',') {
      ++pos;
      continue;
    }
    if (c != '{') {
      *error = true;
      break;
    }
    const char* close = static_cast<const char*>(memchr(text + pos, '}', static_cast<size_t>(length - pos)));
    const int n = close ? static_cast<int>(close - (text + pos)) + 1 : 0;
    if (n <= 3) {
      *error = true;
      break;
    }
    bool bad = false;
    XKVList* element = parse_object(text + pos, n, &bad, nesting);
    int flag = 0;
    XKVPair* key = xkvlist_find(element, "Key", &flag);
    XKVPair* value = xkvlist_find(element, "Value", &flag);
    if (bad || !key || xkvpair_type(key) != XKV_STRING || !value) {
      *error = true;
    } else {
      const char* k = xkvpair_string(key);
      switch (xkvpair_type(value)) {
        case XKV_STRING: xkvlist_add_string(list, k, xkvpair_string(value)); break;
        case XKV_INT: xkvlist_add_int(list, k, xkvpair_int(value)); break;
        case XKV_LIST: xkvlist_add_list(list, k, xkvpair_list(value)); break;
        default: break;
      }
    }
    xkvlist_free(element);
    pos += n;
  }
  return list;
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
  return parse_object(text ? text + b : "", e - b, error, 0);
}

XKVList* ks_json_parse(const char* text, bool* error) {
  return ks_json_parse(text, text ? static_cast<int>(strlen(text)) : 0, error);
}

XKVList* ks_json_parse_kv_array(const char* text, int length, bool* error) {
  bool ignored = false;
  if (!error) error = &ignored;
  return parse_kv_array(text ? text : "", text ? length : 0, error, 0);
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
