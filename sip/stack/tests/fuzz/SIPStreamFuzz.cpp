// Fuzz target: bytes received on a stream (TCP or TLS) framed into messages as the
// transport manager does: parse, deliver, go on after the message's length, and keep
// the rest when a message is incomplete. The bytes arrive in two pieces, split where
// the first byte says, so that a message also completes from a kept rest.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "common2/src/base/tests/fuzz/fuzz_check.h"
#include "message/CKSIPWMessage.h"

namespace {

// Frames what it can of the bytes; answers how many bytes it took.
size_t frame(CKSIPWMessage& parser, std::vector<char>& bytes) {
  char* work = bytes.data();
  int length = static_cast<int>(bytes.size());
  size_t taken = 0;
  while (length > 0) {
    int state = parser.ParseReceived(work, length, false);
    if (state == KSIP_STATE_INCOMPLETE) break;
    bool framed = state == KSIP_STATE_PARSED || parser.RefusedInFrame();
    if (!framed) {
      taken = bytes.size();  // the rest cannot be framed: the connection is closed
      break;
    }
    int consumed = static_cast<int>(parser.MessageStart() - work) + parser.MessageLength();
    FUZZ_CHECK(consumed > 0 && consumed <= length, "consumed %d of %d", consumed, length);
    bool more = parser.HasMoreData();
    parser.Reset();
    taken += static_cast<size_t>(consumed);
    if (!more) {
      taken = bytes.size();
      break;
    }
    work += consumed;
    length -= consumed;
  }
  parser.Reset();
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static CKSIPWMessage* parser = new CKSIPWMessage();
  size_t split = size > 1 ? 1 + data[0] % (size - 1) : 1;
  std::vector<char> first(data + 1, data + split);
  size_t taken = first.empty() ? 0 : frame(*parser, first);
  std::vector<char> rest(first.begin() + static_cast<long>(taken), first.end());
  rest.insert(rest.end(), data + split, data + size);
  if (!rest.empty()) frame(*parser, rest);
  return 0;
}
