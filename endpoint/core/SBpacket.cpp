/*
 * Keeps one byte range in one of three states: borrowed from the caller, copied to the heap, or
 * held by a received queue node. m_data points at the current storage, and m_copy and m_node are
 * not set together, so the destructor can release both without asking which applies. Assign builds
 * a node that WrapNode can later take over. The C functions below work on plain bytes and share no
 * state with the class.
 */
#include "SBpacket.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/tbuf.h"
#include "common2/src/base/tmalloc.h"

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};

// The source address takes the 32 bytes of a received buffer's sender.
static_assert(sizeof(SmIPaddr) <= sizeof(conn_queue_node::peer), "a sender fits the source address");

}  // namespace

// Null data or a length of 0 or less gives an empty packet.
SBpacket::SBpacket(const uint8_t* data, int length)
    : m_data(data), m_length(data && length > 0 ? length : 0), m_node(nullptr), m_copy(nullptr) {
  m_source.SetIPv4(kLoopback, 0);
}

SBpacket::~SBpacket() {
  free(m_copy);
  if (m_node) conn_queue_free_node(m_node);
}

void SBpacket::MakeOwnCopy() {
  // A second copy would lose the pointer to the first, and a node's bytes are owned already.
  if (m_node || m_copy || m_length <= 0) return;
  m_copy = static_cast<uint8_t*>(tmemdup(m_data, static_cast<size_t>(m_length)));
  m_data = m_copy;
}

void SBpacket::WrapNode(conn_queue_node* node) {
  // Wrapping the node already held must stop here: going on would free it and then read from it.
  if (!node || node == m_node) return;
  free(m_copy);
  m_copy = nullptr;
  if (m_node) conn_queue_free_node(m_node);
  m_node = node;
  m_data = reinterpret_cast<const uint8_t*>(node->data);
  m_length = node->data && node->length > 0 ? node->length : 0;
  // Nodes without a sender (queued locally) keep the loopback source.
  if (!m_source.Assign(node->peer)) m_source.SetIPv4(kLoopback, 0);
}

void SBpacket::Assign(conn_queue_node* node, const uint8_t* bytes, int length) {
  if (!node) return;
  // Earlier contents are wiped without being freed, so the node must not own a buffer on entry.
  memset(node, 0, sizeof *node);
  if (length < 0 || !bytes) length = 0;
  node->data = static_cast<char*>(tmalloc(static_cast<size_t>(length) + 1));
  if (length) memcpy(node->data, bytes, static_cast<size_t>(length));
  node->length = length;
  sockaddr_in source;
  memset(&source, 0, sizeof source);
  source.sin_family = AF_INET;
  memcpy(&source.sin_addr, kLoopback, 4);
  memcpy(node->peer, &source, sizeof source);
  node->peer_length = static_cast<int32_t>(sizeof source);
}

extern "C" {

char* ks_strndup(const char* text, int length) {
  if (!text || length <= 0) return nullptr;
  char* copy = static_cast<char*>(tmalloc(static_cast<size_t>(length) + 1));
  memcpy(copy, text, static_cast<size_t>(length));
  copy[length] = '\0';
  return copy;
}

// Short lines are padded so the characters line up: 20 bytes give a full line, then one with 4 hex
// pairs and 12 blanks. With max_lines 1, the last 4 bytes become "\n...".
void ks_hex_dump(tbuf_t* out, const uint8_t* bytes, int length, int max_lines) {
  if (!out || !bytes || length <= 0) return;
  int offset = 0;
  for (int line = 0; line < max_lines && offset < length; ++line) {
    const int n = length - offset < 16 ? length - offset : 16;
    tbuf_printf(out, "\n  ");
    for (int i = 0; i < n; ++i) tbuf_printf(out, "%02X ", bytes[offset + i]);
    for (int i = n; i < 16; ++i) tbuf_printf(out, "   ");
    for (int i = 0; i < n; ++i) {
      const uint8_t c = bytes[offset + i];
      tbuf_printf(out, "%c", c < 32 || c > 126 ? '.' : static_cast<char>(c));
    }
    offset += n;
  }
  if (offset < length) tbuf_printf(out, "\n...");
}

void ks_log_hex(const uint8_t* bytes, int length, int max_lines) {
  char memory[1024];
  tbuf_t out;
  tbuf_init(&out, memory, sizeof memory, 1);
  ks_hex_dump(&out, bytes, length, max_lines);
  cmn_log(0, "%s\n", out.data);
  tbuf_free(&out);
}

}  // extern "C"
