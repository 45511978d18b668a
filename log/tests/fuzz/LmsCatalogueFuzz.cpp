// Fuzz target: a catalogue file (after its CRC line) through the catalogue parser in
// each of its modes, then every accepted message text through the scanner and the
// engine.
#include <stddef.h>
#include <stdint.h>

#include "log/LmsParser.h"
#include "log/tests/fuzz/log_fuzz_engine.h"

namespace {

class QuietParser : public LmsParser {
 public:
  QuietParser(FILE* stream, bool strict, bool lenient) : LmsParser(stream, "fuzz.lms", strict, lenient) {}
  void Print(const char*, va_list) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);
  for (int mode = 0; mode < 4; ++mode) {
    FILE* f = fmemopen(exact.empty() ? nullptr : exact.data(), exact.size(), "r");
    if (!f) f = fopen("/dev/null", "r");
    QuietParser parser(f, mode & 1, mode & 2);
    fclose(f);
    if (mode != 0) continue;
    for (int i = 0; i < parser.Count(); ++i) {
      const LmsEntry& e = parser.Entries()[i];
      FUZZ_CHECK(e.format != nullptr && e.name != nullptr && e.priority != nullptr, "entry %d", i);
      log_fuzz::check_agreement(e.format, 7);
    }
  }
  return 0;
}
