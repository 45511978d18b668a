// Fuzz target: an SDP body read by the SDP message object, as a received message's
// body is, in a buffer of its exact size.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "message/CKSDPMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  CKSDPMessage sdp;
  sdp.Parse(text.empty() ? nullptr : text.data(), static_cast<int>(text.size()));
  sdp.Clear();
  std::vector<char> again(data, data + size);
  sdp.Parse(again.empty() ? nullptr : again.data(), static_cast<int>(again.size()));
  return 0;
}
