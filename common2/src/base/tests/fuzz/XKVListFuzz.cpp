// Fuzz target: an XKVList's text form and both packed forms (read lazily and in
// place), its dump and XML print; each form's writer must give back what it read.
// The first byte chooses the form: 0 text, 1 second packed form, 2 first packed form.
#include <stddef.h>
#include <stdint.h>

#include "common2/src/base/tests/fuzz/fuzz_check.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_pack.h"
#include "common2/src/base/xkvlist_print.h"
#include "common2/src/base/xkvlist_string.h"
#include "common2/src/base/xkvlist_text.h"

namespace {

std::string text_of(XKVList* list) {
  char* t = xkvlist_to_text(list);
  std::string s = t ? t : "";
  free(t);
  return s;
}

void print_all(XKVList* list) {
  static FILE* sink = fopen("/dev/null", "w");
  xkvlist_dump(sink, list, 0);
  xkvlist_print_xml(sink, list, "l");
  CKSString s = xkvlist_to_string(list);
  (void)s;
}

void check_text(const uint8_t* data, size_t size) {
  std::vector<char> t = fuzz::text(data, size);
  XKVList* list = xkvlist_from_text(t.data());
  std::string once = text_of(list);
  FUZZ_CHECK(xkvlist_text_size(list) >= static_cast<int>(once.size()), "%s", once.c_str());
  XKVList* back = xkvlist_from_text(once.c_str());
  std::string twice = text_of(back);
  // What the writer wrote reads back as the same list.
  FUZZ_CHECK(once == twice, "%s\n%s", once.c_str(), twice.c_str());
  print_all(back);
  xkvlist_free(back);
  xkvlist_free(list);
}

void check_packed(const uint8_t* data, size_t size, unsigned int mode) {
  int length = static_cast<int>(size);
  std::vector<uint8_t> exact(data, data + size);
  XKVList* parsed = xkvlist_from_packed(exact.data(), length, mode | XKVLIST_MODE_PARSE);
  XKVList* lazy = xkvlist_from_packed(exact.data(), length, mode);
  int count = xkvlist_count(lazy);
  FUZZ_CHECK((count >= 0) == (parsed != nullptr), "lazy %d", count);
  std::string text = text_of(lazy);
  print_all(lazy);
  if (parsed) {
    FUZZ_CHECK(text_of(parsed) == text, "%s", text.c_str());
    // Written in the same form and read again: the same list.
    int n = xkvlist_packed_size(parsed, mode);
    if (n >= 0) {
      std::vector<uint8_t> again(static_cast<size_t>(n));
      int written = xkvlist_pack_into(parsed, mode, again.data(), n);
      FUZZ_CHECK(written >= 0 && written <= n, "written %d of %d", written, n);
      XKVList* reread = xkvlist_from_packed(again.data(), written, mode | XKVLIST_MODE_PARSE);
      FUZZ_CHECK(reread != nullptr, "%s", text.c_str());
      FUZZ_CHECK(text_of(reread) == text, "%s\n%s", text.c_str(), text_of(reread).c_str());
      xkvlist_free(reread);
    }
    // And into the other form when it can hold the list.
    unsigned int other = mode == XKVLIST_MODE_FORM1 ? XKVLIST_MODE_FORM2 : XKVLIST_MODE_FORM1;
    XKVList* copy = xkvlist_copy(parsed);
    if (xkvlist_pack(copy, other, nullptr)) FUZZ_CHECK(text_of(copy) == text, "%s", text.c_str());
    xkvlist_free(copy);
    xkvlist_free(parsed);
  }
  xkvlist_free(lazy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: check_text(data + 1, size - 1); break;
    case 1: check_packed(data + 1, size - 1, XKVLIST_MODE_FORM2); break;
    default: check_packed(data + 1, size - 1, XKVLIST_MODE_FORM1); break;
  }
  return 0;
}
