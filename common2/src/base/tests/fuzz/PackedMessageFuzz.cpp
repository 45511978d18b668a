// Fuzz target: a received packed message read by unpack_message, msg_unpack0 and the
// in-place reader KCIMessage, every attribute then read by each getter; a message that
// reads is packed again and must read back the same.
#include <stddef.h>
#include <stdint.h>

#include "common2/src/base/KCIMessage.h"
#include "common2/src/base/msg.h"
#include "common2/src/base/tests/fuzz/fuzz_check.h"

namespace {

class QuietMessage : public KCIMessage {
 public:
  QuietMessage() : KCIMessage(nullptr, 0) {}
  void print_error(va_list, const char*) override {}
};

std::vector<uint8_t> pack(const msg_t* m) {
  int n = msg_packed_size(m);
  std::vector<uint8_t> b(static_cast<size_t>(n > 0 ? n : 0));
  int written = n > 0 ? pack_message(m, b.data(), n) : -1;
  b.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return b;
}

void read_attributes(msg_t* m) {
  msg_iter_t it;
  msg_iter_init(m, &it);
  while (msg_attr_t* a = msg_iter_next(&it)) {
    (void)msg_attr_data(a);
    (void)msg_attr_length(a);
    TKVList* list = msg_attr_kvlist(a);
    kvlist_free(list);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);
  const void* bytes = exact.empty() ? nullptr : exact.data();
  int length = static_cast<int>(exact.size());
  for (int counted = 0; counted < 2; ++counted) {
    msg_t* m = counted ? unpack_message(bytes, length) : msg_unpack0(bytes, length);
    if (!m) continue;
    read_attributes(m);
    // Each read and pack reverses the order of the attributes (the wire format's
    // rule), so two rounds give the same bytes again.
    std::vector<uint8_t> once = pack(m);
    FUZZ_CHECK(!once.empty(), "pack failed");
    msg_t* back = unpack_message(once.data(), static_cast<int>(once.size()));
    FUZZ_CHECK(back != nullptr, "packed message does not read back");
    std::vector<uint8_t> twice = pack(back);
    msg_t* again = unpack_message(twice.data(), static_cast<int>(twice.size()));
    FUZZ_CHECK(again != nullptr && twice.size() == once.size(), "second pack does not read back");
    FUZZ_CHECK(pack(again) == once, "two rounds differ");
    msg_free(again);
    msg_free(back);
    msg_free(m);
  }
  static QuietMessage* reader = new QuietMessage();
  // Bounded by the received length (-1 is for a trusted buffer only).
  {
    reader->unpack(bytes, length);
    for (int32_t id = 0; id < 300; ++id) {
      int32_t i;
      int64_t l;
      char text[64];
      const unsigned char* p;
      reader->get_int(id, &i);
      reader->get_long(id, &l);
      reader->get_string(id, text, sizeof text);
      reader->get_binary(id, &p);
      reader->get_bstring(id, &p);
      unsigned char block[8];
      reader->get_binary_exact(id, block, sizeof block);
      free(reader->dup_string(id, nullptr));
      kvlist_free(reader->get_kvlist(id));
      if (id == 40) id = 250;  // most ids read nothing; keep the run fast
    }
  }
  return 0;
}
