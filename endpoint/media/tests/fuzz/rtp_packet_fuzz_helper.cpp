// Fuzz target: arbitrary bytes as a received RTP packet, parsed with two telephone-event
// types, printed both ways, its codec data located, then its marker and payload changed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common2/src/base/tbuf.h"
#include "common2/src/base/tmalloc.h"
#include "core/KSeptBase.h"
#include "media/RTPpacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535 || size < 1) return 0;
  // The first byte picks the telephone-event type and the switches; the rest is the packet.
  const uint8_t control = data[0];
  ks_dtmf_log_filter = (control & 0x80) != 0;
  conn_queue_node* node = static_cast<conn_queue_node*>(tmalloc(sizeof(conn_queue_node)));
  SBpacket::Assign(node, data + 1, static_cast<int>(size - 1));
  RTPpacket* packet = rtp_packet_parse(node, (control & 1) ? 101 : -1);
  if (!packet) {
    conn_queue_free_node(node);
    return 0;
  }
  char memory[256];
  tbuf_t out;
  tbuf_init(&out, memory, sizeof memory, 1);
  packet->Print(&out, (control & 2) != 0, control & 0x7F, (control & 4) ? "name" : nullptr);
  const int at = packet->CodecDataOffset();
  if (at >= 0 && at > packet->Length()) abort();
  packet->SetMarker((control & 8) != 0);
  // Longer than the payload, from inside the packet: the reallocating path.
  packet->SetPayload(packet->Length(), packet->Data());
  packet->SetPayload(packet->payload_length / 2, packet->Payload() + packet->payload_length / 4);
  packet->Print(&out, (control & 2) == 0, -1, nullptr);
  tbuf_free(&out);
  delete packet;
  return 0;
}
