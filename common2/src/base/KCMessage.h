// Writes one packed message straight into a KCRawMessage buffer, attribute by
// attribute in the order they are added: byte 0 the count, bytes 1 to 4 the type.
// The buffer and used length are the message to send. One thread at a time.
#pragma once
#include <stdint.h>

#include "KCRawMessage.h"
#include "kvlist.h"

class KCMessage : public KCRawMessage {
 public:
  KCMessage(int32_t type, void* memory, int size);
  ~KCMessage() override;

  // Each add answers the new used length, or 0 (message unchanged) when no room
  // could be made.
  uint32_t add_int(int32_t id, int32_t number);
  uint32_t add_long(int32_t id, int64_t number);
  uint32_t add_string(int32_t id, const char* text);
  uint32_t add_string_len(int32_t id, const void* bytes, int length);
  uint32_t add_binary(int32_t id, const void* data, int length);
  // The list's binary form: below 65536 bytes a "b" block that is exactly the form,
  // else a "B" binary.
  uint32_t add_kvlist(int32_t id, TKVList* list);

  // Appends a big-endian 32-bit value; room must have been made.
  void put_u32(uint32_t value);

 private:
  // Room for an attribute of need bytes after the header; false when none.
  bool make_room(int64_t need);
  void put_u8(uint32_t value);
  void put_u16(uint32_t value);
  void put_bytes(const void* bytes, uint32_t n);
  uint32_t added();
};
