// The start of every key-value list test: an owning pointer to a list, a list's text
// form and a list read from its text form. Needs commonlib, so only the tests of
// commonlib and of the libraries above it use it.
#pragma once
#include <stdlib.h>

#include <memory>
#include <string>

#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"

namespace xkv_test {

struct ListDeleter {
  void operator()(XKVList* l) const { xkvlist_free(l); }
};
using List = std::unique_ptr<XKVList, ListDeleter>;

// "" for a list that has no text form.
inline std::string text_of(XKVList* list) {
  char* t = xkvlist_to_text(list);
  std::string s = t ? t : "";
  free(t);
  return s;
}

inline List parse(const char* text) { return List(xkvlist_from_text(text)); }

}  // namespace xkv_test
