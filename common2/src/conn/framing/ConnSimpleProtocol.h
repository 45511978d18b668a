// Length framing of a stream connection: every message goes with a 4-byte big-endian
// length; messages above 16380 bytes go as an extension header followed by chunks of at
// most 16380 bytes. Sits directly below the connection; complete messages go up as
// requests. The base of the keep-alive protocol, which adds control packets that the
// receiver tells apart by their first 4 bytes. Runs under the connection's lock.
#pragma once
#include <stdint.h>

#include "ConnProtocol.h"

// The largest message carried in one frame, and the largest frame length accepted.
#define SIMPLE_MAX_FRAME 16380
#define SIMPLE_MAX_FRAME_LENGTH 16383
// Size of an extension header frame and its marker.
#define SIMPLE_EXTENSION_LENGTH 28
#define SIMPLE_EXTENSION_MARKER "$PACKET EXTENSION V1.00$"
#define SIMPLE_HEADER_BUFFER 256

class ConnSimpleProtocol : public ConnProtocol {
 public:
  explicit ConnSimpleProtocol(ConnPort* owner);
  ~ConnSimpleProtocol() override;

  const char* GetName() override;
  int Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  int HandleInput(void* data, int length, CONN_ADDRESS* address, int flags) override;
  int Clone(ConnPort** result) override;

  // Added operations, in order. The total length of a control packet that begins with
  // these bytes, 0 for an ordinary length.
  virtual int GetControlSize(const unsigned char* header, int count);
  // A complete control packet; 0 or a status.
  virtual int HandleControl(const unsigned char* packet, int length);

  // Receive states.
  enum { RX_HEADER = 0, RX_BODY = 1, RX_CONTROL = 2, RX_FAILED = -1 };
  int ReceiveState() const { return rxState; }

 protected:
  ConnSimpleProtocol(const ConnSimpleProtocol& other);

 private:
  // Runs the bytes through the receive states; 0, or non-zero when the input is bad.
  int Consume(const unsigned char* data, int length, int flags);
  int CompleteFrame(int flags);
  // Announced total of an extension header: 0 or non-zero when refused.
  int StartExtended(uint32_t total);
  void ResetReceive();
  int SendExtended(const conn_iobuf_t* buffers, int count, uint64_t total, const CONN_ADDRESS* destination);

  unsigned char header[SIMPLE_HEADER_BUFFER + 4];
  char* message;
  int32_t rxState;
  int32_t headerCount;
  uint32_t frameCount;
  uint32_t frameLength;
  uint32_t messageCount;
  uint32_t messageSize;
};

extern "C" {
// Makes the class available to the stack assembly; 0.
int conn_register_simple_protocol(void);
}
