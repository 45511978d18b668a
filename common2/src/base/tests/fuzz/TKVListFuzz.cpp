// Fuzz target: a TKVList's text form and binary form; each writer must give back
// what was read. The first byte chooses: even the text form, odd the binary form.
#include <stddef.h>
#include <stdint.h>

#include "common2/src/base/kvlist.h"
#include "common2/src/base/tests/fuzz/fuzz_check.h"

namespace {

std::string text_of(const TKVList* list) {
  char* t = kvlist_to_text(list);
  std::string s = t ? t : "";
  free(t);
  return s;
}

std::vector<uint8_t> packed(TKVList* list) {
  int n = kvlist_packed_size(list);
  std::vector<uint8_t> b(static_cast<size_t>(n > 0 ? n : 0));
  // The size comes first, to allocate the buffer; a size or result of zero or less gives an empty
  // vector.
  int written = n > 0 ? kvlist_pack_into(list, b.data(), n) : 0;
  b.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    std::vector<char> t = fuzz::text(data + 1, size - 1);
    TKVList* list = kvlist_from_text(t.data());
    std::string once = text_of(list);
    TKVList* back = kvlist_from_text(once.c_str());
    // Compared with the first writing, not with the input, which may spell the same list
    // differently.
    FUZZ_CHECK(text_of(back) == once, "%s\n%s", once.c_str(), text_of(back).c_str());
    kvlist_free(back);
    kvlist_free(list);
  } else {
    // Holds exactly the bytes after the choosing one, so a read past the end leaves the
    // allocation, where a memory checker can notice it.
    std::vector<uint8_t> exact(data + 1, data + size);
    TKVList* list = kvlist_unpack(exact.empty() ? nullptr : exact.data(), static_cast<int>(exact.size()));
    // Bytes that do not unpack are a normal outcome; what does unpack has to survive packing.
    if (list) {
      std::string text = text_of(list);
      std::vector<uint8_t> again = packed(list);
      TKVList* back = kvlist_unpack(again.data(), static_cast<int>(again.size()));
      FUZZ_CHECK(back != nullptr, "%s", text.c_str());
      FUZZ_CHECK(text_of(back) == text, "%s\n%s", text.c_str(), text_of(back).c_str());
      // Beyond equal text, the second packing has to give the same bytes as the first.
      FUZZ_CHECK(packed(back) == again, "%s", text.c_str());
      kvlist_free(back);
      kvlist_free(list);
    }
  }
  return 0;
}
