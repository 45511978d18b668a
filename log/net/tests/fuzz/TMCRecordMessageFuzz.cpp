// Fuzz target: received bytes through the record's zero-copy reader, bounded by their
// length.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "common2/src/base/tests/fuzz/fuzz_check.h"
#include "log/net/TMCRecord.h"

// Holds the reader to two rules after a successful read: payload_length is not negative, and
// payload is non-null exactly when the length is positive. The strlen walks text to its
// terminator, so one lying outside the exact-size copy shows up.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);
  TMCRecord* r = tmc_record_new();
  if (!r) return 0;
  if (tmc_record_from_message(r, exact.empty() ? nullptr : exact.data(), int(exact.size())) == 0) {
    FUZZ_CHECK(r->payload_length >= 0, "payload length %d", r->payload_length);
    FUZZ_CHECK((r->payload_length > 0) == (r->payload != nullptr), "payload %d", r->payload_length);
    if (r->text) (void)strlen(r->text);
  }
  tmc_record_free(r);
  return 0;
}
