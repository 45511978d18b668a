// Fuzz target: arbitrary bytes as a received compound RTCP packet, parsed, queried and
// printed.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/tbuf.h"
#include "common2/src/base/tmalloc.h"
#include "media/RTCPpacket.h"

namespace {
// Returns 0 without formatting anything, so the lines logged while parsing arbitrary input are
// dropped.
int quiet(void*, int, const char*, va_list) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  cmn_set_log_callback(nullptr, quiet);
  conn_queue_node* node = static_cast<conn_queue_node*>(tmalloc(sizeof(conn_queue_node)));
  SBpacket::Assign(node, data, static_cast<int>(size));
  RTCPpacket packet(node);
  uint32_t ssrc = 0;
  // An RTCP header keeps its SSRC in bytes 4 to 7, copied here without a byte swap. Input shorter
  // than 8 bytes leaves ssrc at 0, and the queries below then repeat the lookup for 0.
  if (size >= 8) memcpy(&ssrc, data + 4, 4);
  packet.SenderInfo();
  packet.FindReportBlock(0);
  packet.FindReportBlock(ssrc);
  packet.HasBye(0);
  packet.HasBye(ssrc);
  packet.FindFeedback(0, 0xFFFFFFFFu);
  packet.HasFeedback(ssrc, 0x8002u);
  char memory[256];
  tbuf_t out;
  tbuf_init(&out, memory, sizeof memory, 1);
  packet.Print(&out);
  tbuf_free(&out);
  return 0;
}
