// The packet buffer that signalling and media pass around: a byte range with its length
// and source address that either borrows caller memory, owns a copy, or owns a buffer
// received by the connection library (and hands it back when it dies). Beside it: a
// counted-string copy and a hexadecimal dump with its log form.
//
// A packet belongs to one thread at a time.
#pragma once
#include <stdint.h>

#include "common2/src/conn/ports/conn_queue.h"
#include "SmIPaddr.h"

struct tbuf_s;

class SBpacket {
 public:
  // Borrows the bytes; the source is 127.0.0.1 port 0.
  SBpacket(const uint8_t* data, int length);
  virtual ~SBpacket();
  SBpacket(const SBpacket&) = delete;
  SBpacket& operator=(const SBpacket&) = delete;

  // A borrowed packet copies its bytes, so that later changes to the caller's memory no
  // longer show; a packet that owns its bytes already is left alone.
  virtual void MakeOwnCopy();

  // Takes over a received buffer: its bytes, length and sender address. A packet that
  // owned something before gives it up first.
  void WrapNode(conn_queue_node* node);
  // Fills a node as if its bytes had been received: a fresh heap copy, the length,
  // source 127.0.0.1 port 0, every other field 0 and no successor.
  static void Assign(conn_queue_node* node, const uint8_t* bytes, int length);

  const uint8_t* Data() const { return m_data; }
  int Length() const { return m_length; }
  const SmIPaddr& Source() const { return m_source; }
  bool OwnsCopy() const { return m_copy != nullptr; }
  bool WrapsNode() const { return m_node != nullptr; }

 protected:
  const uint8_t* m_data;
  int m_length;
  conn_queue_node* m_node;  // owned
  uint8_t* m_copy;          // owned
  SmIPaddr m_source;
};

extern "C" {

// A new NUL-terminated copy (free() it); null for a null text or a length of 0.
char* ks_strndup(const char* text, int length);
// Appends up to max_lines lines of 16 bytes ("\n  " hex digits, then the characters),
// and "\n..." when bytes are left over.
void ks_hex_dump(struct tbuf_s* out, const uint8_t* bytes, int length, int max_lines);
// The dump written through the common library's sink (id 0: information).
void ks_log_hex(const uint8_t* bytes, int length, int max_lines);

}  // extern "C"
