#include "KsXML.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "common2/src/base/cmn_text.h"
#include "common2/src/base/tbuf.h"

namespace {

struct KindRow {
  const char* element;
  const char* opening;
  const char* closing;  // null: only the empty-element form exists
  unsigned children;    // bit (1 << kind) per admitted child kind
};

constexpr unsigned bit(int kind) { return 1u << kind; }

// One row per kind; the reader, the writer and the error texts all use it.
const KindRow kKinds[] = {
    {"", "", nullptr, 0},
    {"Container", "<Container", "</Container>", bit(KsXML::kConnectivity) | bit(KsXML::kSettings)},
    {"Connectivity", "<Connectivity", nullptr, 0},
    {"settings", "<settings", "</settings>", bit(KsXML::kDomain)},
    {"domain", "<domain", "</domain>", bit(KsXML::kSection)},
    {"section", "<section", "</section>", bit(KsXML::kSection) | bit(KsXML::kSetting)},
    {"setting", "<setting", nullptr, 0},
};
constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const char kRootStart[] = "<SipEndpoint xmlns=\"" KS_XML_NAMESPACE "\">";
const char kRootEnd[] = "</SipEndpoint>";
const int kMeasureLimit = 32767;
const int kMaxIndent = 46;

bool is_space(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\0'; }

void skip_space(KsXML::Cursor& c) {
  while (c.n > 0 && is_space(*c.p)) {
    ++c.p;
    --c.n;
  }
}

void advance(KsXML::Cursor& c, int count) {
  c.p += count;
  c.n -= count;
}

bool starts_with(const KsXML::Cursor& c, const char* text) {
  const int n = static_cast<int>(strlen(text));
  return c.n >= n && memcmp(c.p, text, static_cast<size_t>(n)) == 0;
}

// Exact search within the cursor from offset start; the offset or -1.
int find(const KsXML::Cursor& c, const char* text, int start) {
  const int n = static_cast<int>(strlen(text));
  for (int i = start; i + n <= c.n; ++i)
    if (c.p[i] == text[0] && memcmp(c.p + i, text, static_cast<size_t>(n)) == 0) return i;
  return -1;
}

// The dialect's pattern match: a blank in the pattern needs one or more white-space
// characters, any other character may be preceded by white space and matches without
// regard to case. The cursor moves only when the whole pattern matched. Leading white
// space is dropped either way; trailing white space stays, so that a list whose last
// element is followed by white space ends with an empty node.
bool match(KsXML::Cursor& c, const char* pattern) {
  skip_space(c);
  KsXML::Cursor t = c;
  for (const char* q = pattern; *q; ++q) {
    if (*q == ' ') {
      if (t.n == 0 || !is_space(*t.p)) return false;
      skip_space(t);
      continue;
    }
    skip_space(t);
    if (t.n == 0 || tolower(static_cast<unsigned char>(*t.p)) != tolower(static_cast<unsigned char>(*q))) return false;
    advance(t, 1);
  }
  c = t;
  return true;
}

KsXML* error_node(const char* error, const KsXML::Cursor& rest) {
  KsXML* node = new KsXML(KsXML::kEmpty, nullptr);
  node->error = error;
  if (rest.n > 0) node->unparsed = CKSString(rest.p, rest.n);
  return node;
}

// Attributes up to ">" or "/>". On any malformed attribute the element gets none and
// the cursor stays, so that the element then fails to complete.
XKVList* read_attributes(KsXML::Cursor& c) {
  if (starts_with(c, ">") || starts_with(c, "/>")) return nullptr;
  KsXML::Cursor s = c;
  XKVList* list = xkvlist_new();
  for (;;) {
    skip_space(s);
    if (s.n == 0 || starts_with(s, ">") || starts_with(s, "/>")) break;
    int eq = -1;
    for (int i = 1; i < s.n; ++i)
      if (s.p[i] == '=') {
        eq = i;
        break;
      }
    if (eq < 0 || eq > s.n - 3 || s.p[eq + 1] != '"') {
      xkvlist_free(list);
      return nullptr;
    }
    int close = -1;
    for (int i = eq + 2; i < s.n; ++i)
      if (s.p[i] == '"') {
        close = i;
        break;
      }
    if (close < 0) {
      xkvlist_free(list);
      return nullptr;
    }
    int name_end = eq;
    while (name_end > 0 && is_space(s.p[name_end - 1])) --name_end;
    // The list keeps names and values as NUL-terminated texts: one with a NUL inside
    // would be cut there, and the tree would no longer say what the file says.
    if (memchr(s.p, '\0', static_cast<size_t>(close)) != nullptr) {
      xkvlist_free(list);
      return nullptr;
    }
    CKSString key(s.p, name_end);
    CKSString text(s.p + eq + 2, close - eq - 2);
    xkvlist_add_string(list, key, text);
    advance(s, close + 1);
  }
  c = s;
  return list;
}

// Where the tag that starts at from ends: the offset after its ">" (a ">" inside a
// quoted value does not count), and whether it is the empty-element form "/>". -1 when
// the tag does not end.
int tag_end(const KsXML::Cursor& c, int from, bool* empty_element) {
  bool quoted = false;
  for (int i = from; i < c.n; ++i) {
    if (c.p[i] == '"') quoted = !quoted;
    if (c.p[i] != '>' || quoted) continue;
    *empty_element = i > from && c.p[i - 1] == '/';
    return i + 1;
  }
  return -1;
}

// The content of an element of this kind, which the cursor enters right after ">":
// up to the closing text that pairs with it (one level of same-kind nesting). A nested
// element of the same kind in the empty-element form has no closing text to pair.
bool find_content(KsXML::Cursor& c, int kind, KsXML::Cursor& content) {
  skip_space(c);
  const char* opening = kKinds[kind].opening;
  const char* closing = kKinds[kind].closing;
  int p = 0;
  for (;;) {
    const int end = find(c, closing, p);
    if (end < 0) return false;
    const int inner = find(c, opening, p);
    if (inner >= 0 && inner < end) {
      bool empty_element = false;
      const int after = tag_end(c, inner, &empty_element);
      p = empty_element && after <= end ? after : end + 1;
      continue;
    }
    content.p = c.p;
    content.n = end;
    advance(c, end + static_cast<int>(strlen(closing)));
    return true;
  }
}

void append_child(KsXML* parent, KsXML* node) {
  node->parent = parent;
  node->prev = parent->last;
  if (parent->last)
    parent->last->next = node;
  else
    parent->child = node;
  parent->last = node;
}

// Parses elements until the input ends or an empty or error node was appended.
// With a parent the nodes become its children; without one the first is answered.
KsXML* parse_list(KsXML::Cursor c, unsigned admitted, KsXML* parent) {
  KsXML* first = nullptr;
  KsXML* tail = nullptr;
  while (c.n > 0) {
    KsXML* node = KsXML::ParseElement(c, admitted);
    if (parent) {
      append_child(parent, node);
    } else {
      node->prev = tail;
      if (tail)
        tail->next = node;
      else
        first = node;
      tail = node;
    }
    if (node->kind == KsXML::kEmpty) break;
  }
  return parent ? parent->child : first;
}

bool contains_nocase(const char* text, const char* word) {
  const size_t n = strlen(word);
  for (const char* p = text; *p; ++p)
    if (strncasecmp(p, word, n) == 0) return true;
  return false;
}

bool ends_with_nocase(const char* text, const char* word) {
  const size_t a = strlen(text);
  const size_t b = strlen(word);
  return a >= b && strcasecmp(text + a - b, word) == 0;
}

// An HTTP proxy value with its user and password replaced ("http://*****@host:3128").
CKSString mask_proxy_credentials(const char* value) {
  CKSString text(value);
  const int scheme = text.Find("://");
  const int start = scheme >= 0 ? scheme + 3 : 0;
  int end = text.Find('/', start);
  if (end < 0) end = text.GetLength();
  int at = -1;
  for (int i = start; i < end; ++i)
    if (text[i] == '@') at = i;
  if (at < 0) return text;
  return text.Left(start) + "*****" + text.Mid(at);
}

void put_indent(tbuf_t* out, int indent) { tbuf_printf(out, "%*s", indent, ""); }

// The value as the dump shows it for a setting or attribute of that name.
CKSString masked_value(const char* name, const char* value) {
  if (KsXML::IsSecretName(name)) return CKSString("*****");
  if (name && cmn_stricmp(name, "http_proxy") == 0) return mask_proxy_credentials(value);
  return CKSString(value);
}

// masked: the dump, which hides secret values; false for the XML form.
void put_attributes(tbuf_t* out, XKVList* attributes, bool masked) {
  if (!attributes) return;
  for (XKVPair* p = attributes->first; p; p = p->next) {
    if (xkvpair_key_kind(p) != XKV_KEY_TEXT) continue;
    const CKSString text = xkvpair_type(p) == XKV_INT ? CKSString::Sprintf("%d", xkvpair_int(p))
                                                      : CKSString(xkvpair_string(p));
    tbuf_printf(out, " %s=\"%s\"", xkvpair_key(p),
                masked ? masked_value(xkvpair_key(p), text).GetString() : text.GetString());
  }
}

// The value between the quotes after `key="` inside [begin, end) of a tag; false if none.
bool quoted(const std::string& tag, const char* key, size_t& start, size_t& length) {
  const std::string pattern = std::string(key) + "=\"";
  for (size_t at = tag.find(pattern); at != std::string::npos; at = tag.find(pattern, at + 1)) {
    if (at > 0 && !is_space(tag[at - 1])) continue;
    start = at + pattern.size();
    const size_t close = tag.find('"', start);
    if (close == std::string::npos) return false;
    length = close - start;
    return true;
  }
  return false;
}

// Text that did not parse can still hold settings: their secret values are masked too.
CKSString mask_unparsed(const CKSString& text) {
  std::string s(text.GetString(), static_cast<size_t>(text.GetLength()));
  size_t from = 0;
  for (;;) {
    const size_t open = s.find('<', from);
    if (open == std::string::npos) break;
    size_t close = s.find('>', open);
    if (close == std::string::npos) close = s.size();
    std::string tag = s.substr(open, close - open);
    size_t ns = 0, nl = 0, vs = 0, vl = 0;
    if (quoted(tag, "name", ns, nl) && quoted(tag, "value", vs, vl)) {
      const std::string name = tag.substr(ns, nl);
      const std::string value = tag.substr(vs, vl);
      const CKSString shown = masked_value(name.c_str(), value.c_str());
      if (value != shown.GetString()) {
        tag.replace(vs, vl, shown.GetString());
        s.replace(open, close - open, tag);
        close = open + tag.size();
      }
    }
    from = close;
  }
  return CKSString(s.c_str());
}

}  // namespace

KsXML::KsXML(int node_kind, XKVList* node_attributes)
    : kind(node_kind),
      name(nullptr),
      value(nullptr),
      ivalue(-1),
      attributes(node_attributes),
      child(nullptr),
      prev(nullptr),
      parent(nullptr),
      last(nullptr),
      next(nullptr) {
  RefreshNameValue();
}

KsXML::~KsXML() {
  if (prev) prev->next = nullptr;
  if (parent) {
    if (parent->child == this) parent->child = nullptr;
    parent->last = prev;
  }
  // Following siblings one after another, so that a long list needs no deep recursion.
  KsXML* n = next;
  next = nullptr;
  while (n) {
    KsXML* after = n->next;
    n->next = nullptr;
    n->prev = nullptr;
    n->parent = nullptr;
    delete n;
    n = after;
  }
  if (child) {
    child->parent = nullptr;
    delete child;
  }
  xkvlist_free(attributes);
}

void KsXML::RefreshNameValue() {
  name = attributes ? xkvlist_get_string(attributes, "name", nullptr) : nullptr;
  value = attributes ? xkvlist_get_string(attributes, "value", nullptr) : nullptr;
}

KsXML* KsXML::ParseDocument(const char* text, int length) {
  if (!text) text = "";
  if (length < 0) length = static_cast<int>(strnlen(text, kMeasureLimit));
  Cursor c{text, length};
  if (c.n > 3 && static_cast<unsigned char>(c.p[0]) == 0xEF && static_cast<unsigned char>(c.p[1]) == 0xBB &&
      static_cast<unsigned char>(c.p[2]) == 0xBF)
    advance(c, 3);
  if (!match(c, kDeclaration)) return error_node("not a valid XML", Cursor{nullptr, 0});
  if (!match(c, kRootStart)) return error_node("valid <SipEndpoint> tag not found", Cursor{nullptr, 0});
  int end = c.n;
  while (end > 0 && is_space(c.p[end - 1])) --end;
  const int tail = static_cast<int>(strlen(kRootEnd));
  if (end < tail || memcmp(c.p + end - tail, kRootEnd, static_cast<size_t>(tail)) != 0)
    return error_node("valid <SipEndpoint> tag not found", Cursor{nullptr, 0});
  c.n = end - tail;
  if (c.n == 0) return nullptr;
  return parse_list(c, bit(kContainer), nullptr);
}

KsXML* KsXML::ParseElement(Cursor& c, unsigned admitted) {
  skip_space(c);
  while (starts_with(c, "<!--")) {
    const int end = find(c, "-->", 4);
    if (end < 0) {
      KsXML* node = error_node("non-closed comment tag", c);
      advance(c, c.n);
      return node;
    }
    advance(c, end + 3);
    skip_space(c);
  }
  if (c.n == 0) return new KsXML(kEmpty, nullptr);

  Cursor t = c;
  int found = 0;
  for (int k = 1; k < kKindCount && !found; ++k)
    if ((admitted & bit(k)) && match(t, kKinds[k].opening)) found = k;
  if (found) {
    XKVList* attributes = read_attributes(t);
    KsXML* node = new KsXML(found, attributes);
    if (kKinds[found].closing) {
      Cursor u = t;
      Cursor content{nullptr, 0};
      if (match(u, ">") && find_content(u, found, content)) {
        parse_list(content, kKinds[found].children, node);
        c = u;
        return node;
      }
    }
    if (match(t, "/>")) {
      c = t;
      return node;
    }
    delete node;
  }
  CKSString expected("could not parse, expected");
  for (int k = 1; k < kKindCount; ++k)
    if (admitted & bit(k)) {
      expected += " ";
      expected += kKinds[k].opening;
    }
  KsXML* node = error_node(expected, found ? t : c);
  advance(c, c.n);
  return node;
}

KsXML* KsXML::FindSibling(KsXML* node, const char* wanted) {
  for (KsXML* n = node; n; n = n->next)
    if (n->name && cmn_stricmp(n->name, wanted) == 0) return n;
  return nullptr;
}

KsXML* KsXML::FindChild(KsXML* node, const char* wanted) {
  if (!node) return nullptr;
  KsXML* n = node->child;
  while (n) {
    if (n->kind == kSettings) {
      n = n->child;
      continue;
    }
    if (n->name && cmn_stricmp(n->name, wanted) == 0) return n;
    n = n->next;
  }
  return nullptr;
}

KsXML* KsXML::FindNext(KsXML* node) {
  if (!node) return nullptr;
  if (node->kind == kConnectivity) {
    for (KsXML* n = node->next; n; n = n->next)
      if (n->kind == kConnectivity) return n;
    return nullptr;
  }
  if (!node->name) return nullptr;
  for (KsXML* n = node->next; n; n = n->next)
    if (n->name && cmn_stricmp(n->name, node->name) == 0) return n;
  return nullptr;
}

const char* KsXML::GetValue(KsXML* node, const char* wanted) {
  if (!node || !wanted) return nullptr;
  if (node->kind == kConnectivity) return node->attributes ? xkvlist_get_string(node->attributes, wanted, nullptr) : nullptr;
  for (KsXML* n = node->child; n; n = n->next)
    if (n->name && cmn_stricmp(n->name, wanted) == 0) return n->value;
  return nullptr;
}

namespace {

// Leading decimal digits as atoi reads them, held to the int range.
int leading_number(const char* text) {
  long long v = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

}  // namespace

int KsXML::GetInt(KsXML* node, const char* wanted, int fallback) {
  if (!node || !wanted) return fallback;
  if (node->kind == kConnectivity) {
    const char* text = node->attributes ? xkvlist_get_string(node->attributes, wanted, nullptr) : nullptr;
    if (!text) return -1;
    // atoi's reading, held to the int range.
    const long long v = strtoll(text, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
  }
  for (KsXML* n = node->child; n; n = n->next) {
    if (!n->name || !n->value || cmn_stricmp(n->name, wanted) != 0) continue;
    if (n->ivalue >= 0) return n->ivalue;
    if (n->value[0] >= '0' && n->value[0] <= '9') {
      n->ivalue = leading_number(n->value);
      return n->ivalue;
    }
  }
  return fallback;
}

const char* KsXML::NodeValue(const KsXML* node) { return node ? node->value : nullptr; }

KsXML* KsXML::AddChild(KsXML* node, const char* child_name, int child_kind) {
  if (!node) return nullptr;
  if (node->kind == kContainer) {
    // Into the Container's settings node, made when there is none. A domain added under
    // another kind of first child (the empty node a comment leaves) could not be found.
    KsXML* settings = nullptr;
    for (KsXML* n = node->child; n && !settings; n = n->next)
      if (n->kind == kSettings) settings = n;
    if (!settings) {
      settings = new KsXML(kSettings, nullptr);
      append_child(node, settings);
    }
    return AddChild(settings, child_name, child_kind);
  }
  XKVList* attributes = xkvlist_new();
  if (child_name) xkvlist_add_string(attributes, "name", child_name);
  KsXML* n = new KsXML(child_kind, attributes);
  append_child(node, n);
  return n;
}

KsXML* KsXML::SetValue(KsXML* node, const char* setting, const char* text, int number) {
  if (!node) return nullptr;
  KsXML* n = FindChild(node, setting);
  if (!n) n = AddChild(node, setting, kSetting);
  if (!n->attributes) n->attributes = xkvlist_new();
  xkvlist_delete(n->attributes, "value");
  if (text) xkvlist_add_string(n->attributes, "value", text);
  n->RefreshNameValue();
  n->ivalue = number;
  return n;
}

bool KsXML::IsSecretName(const char* setting) {
  if (!setting) return false;
  return contains_nocase(setting, "password") || contains_nocase(setting, "pswd") ||
         contains_nocase(setting, "secret") || contains_nocase(setting, "token") ||
         ends_with_nocase(setting, "key") || cmn_stricmp(setting, "jwt-token") == 0;
}

void KsXML::Print(const KsXML* node, tbuf_s* out, int indent, bool xml) {
  if (!node || !out) return;
  if (indent > kMaxIndent) indent = kMaxIndent;
  if (indent < 0) indent = 0;
  const KindRow& row = kKinds[node->kind >= 0 && node->kind < kKindCount ? node->kind : 0];
  if (xml) {
    if (node->kind == kEmpty) return;
    put_indent(out, indent);
    tbuf_printf(out, "%s", row.opening);
    put_attributes(out, node->attributes, false);
    if (node->child && row.closing) {
      tbuf_printf(out, ">\n");
      for (const KsXML* c = node->child; c; c = c->next) Print(c, out, indent + 2, xml);
      put_indent(out, indent);
      tbuf_printf(out, "%s\n", row.closing);
    } else {
      tbuf_printf(out, "/>\n");
    }
    return;
  }
  put_indent(out, indent);
  if (node->name && node->value) {
    tbuf_printf(out, "%s = \"%s\"\n", node->name, masked_value(node->name, node->value).GetString());
  } else if (node->kind == kEmpty) {
    tbuf_printf(out, "<NULL>\n");
  } else {
    tbuf_printf(out, "%s", row.opening);
    put_attributes(out, node->attributes, true);
    tbuf_printf(out, ">\n");
  }
  for (const KsXML* c = node->child; c; c = c->next) Print(c, out, indent + 2, xml);
  if (!node->unparsed.IsEmpty()) {
    tbuf_printf(out, "----unparsed-begin----");
    if (!node->error.IsEmpty()) tbuf_printf(out, "(%s)----", node->error.GetString());
    tbuf_printf(out, "\n%s\n-----unparsed-end-----\n", mask_unparsed(node->unparsed).GetString());
  }
}

CKSString KsXML::WriteDocument(const KsXML* first, int indent, bool xml) {
  char memory[1024];
  tbuf_t out;
  tbuf_init(&out, memory, sizeof memory, 1);
  if (xml) tbuf_printf(&out, "%s\n%s\n", kDeclaration, kRootStart);
  for (const KsXML* n = first; n; n = n->next) Print(n, &out, indent, xml);
  if (xml) tbuf_printf(&out, "%s\n", kRootEnd);
  CKSString text(out.data, static_cast<int>(out.pos - out.data));
  tbuf_free(&out);
  return text;
}
