// Fuzz target: received bytes through the packed-message reader and the record's list
// reader, as the management client's input path takes them.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "common2/src/base/msg.h"
#include "common2/src/base/tests/fuzz/fuzz_check.h"
#include "log/net/TMCRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read past the end is a read past the block.
  std::vector<uint8_t> exact(data, data + size);
  msg_t* m = unpack_message(exact.empty() ? nullptr : exact.data(), int(exact.size()));
  if (!m) return 0;
  TMCRecord* r = tmc_record_new();
  if (r && tmc_record_from_kvlist(m, r) == 0) {
    FUZZ_CHECK(r->payload_length >= 0, "payload length %d", r->payload_length);
    FUZZ_CHECK((r->payload_length > 0) == (r->payload != nullptr), "payload %d", r->payload_length);
    if (r->text) (void)strlen(r->text);
    // What was read packs again.
    const int size_again = tmc_record_packed_size(r);
    FUZZ_CHECK(size_again > 0, "packed size %d", size_again);
  }
  tmc_record_free(r);
  msg_free(m);
  return 0;
}
