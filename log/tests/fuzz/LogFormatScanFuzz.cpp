// Fuzz target: a catalogue message text through the format scanner; every conversion
// the scanner accepts runs through the format engine with the arguments it names.
#include <stddef.h>
#include <stdint.h>

#include "log/tests/fuzz/log_fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> t = fuzz::text(data, size);
  log_fuzz::check_agreement(t.data(), 7);
  return 0;
}
