// Fuzz target: arbitrary bytes through the control API's JSON reader; a body it accepts
// is written again (both switches off) and read back, and must give the same list. The
// differences the formats allow count as equal: a member text true/True/TRUE comes back
// as true (false likewise), and a nested list that is empty comes back as no list
// ("[]"). The writer's other modes must give text the reader accepts, and the
// Key/Value array reader and the member lookup take the same bytes without harm.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "app/httpapi/ks_json.h"

namespace {

bool truthy(const char* s, const char* word) {
  if (!strcmp(s, word)) return true;
  std::string first(word), all(word);
  first[0] = static_cast<char>(first[0] - 'a' + 'A');
  for (char& c : all) c = static_cast<char>(c - 'a' + 'A');
  return first == s || all == s;
}

bool empty_list(XKVPair* p) {
  XKVList* l = xkvpair_list(p);
  return !l || xkvlist_count(l) == 0;
}

bool same(XKVList* a, XKVList* b, bool members);

bool same_value(XKVPair* a, XKVPair* b, bool member) {
  const int ta = xkvpair_type(a);
  const int tb = xkvpair_type(b);
  if (ta != tb) return false;
  switch (ta) {
    case XKV_STRING: {
      const char* x = xkvpair_string(a);
      const char* y = xkvpair_string(b);
      x = x ? x : "";
      y = y ? y : "";
      if (!strcmp(x, y)) return true;
      return member && ((truthy(x, "true") && !strcmp(y, "true")) || (truthy(x, "false") && !strcmp(y, "false")));
    }
    case XKV_INT: return xkvpair_int(a) == xkvpair_int(b);
    case XKV_LIST:
      if (empty_list(a) || empty_list(b)) return empty_list(a) && empty_list(b);
      // Nested lists go out as Key/Value arrays, whose values are written by their own rule.
      return same(xkvpair_list(a), xkvpair_list(b), false);
    default: return false;
  }
}

bool same(XKVList* a, XKVList* b, bool members) {
  XKVPair* p = a->first;
  XKVPair* q = b->first;
  for (; p && q; p = p->next, q = q->next) {
    const char* kp = xkvpair_key(p);
    const char* kq = xkvpair_key(q);
    if (strcmp(kp ? kp : "", kq ? kq : "") != 0) return false;
    if (!same_value(p, q, members)) return false;
  }
  return !p && !q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const int length = static_cast<int>(size);
  bool error = false;
  XKVList* first = ks_json_parse(text, length, &error);
  if (!error) {
    const CKSString written = ks_json_write(first, false, false);
    bool again = false;
    XKVList* second = ks_json_parse(written.GetString(), written.GetLength(), &again);
    if (again || !same(first, second, true)) abort();
    xkvlist_free(second);
    for (int mode = 1; mode < 4; ++mode) {
      const CKSString other = ks_json_write(first, (mode & 1) != 0, (mode & 2) != 0);
      bool refused = false;
      xkvlist_free(ks_json_parse(other.GetString(), other.GetLength(), &refused));
      if (refused) abort();
    }
    bool member = false;
    (void)ks_json_get_member(first, "value", KS_JSON_INT, &member);
  }
  xkvlist_free(first);
  bool kv_error = false;
  xkvlist_free(ks_json_parse_kv_array(text, length, &kv_error));
  if (ks_json_depth() != 0) abort();
  return 0;
}
