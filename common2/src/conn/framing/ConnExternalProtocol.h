// An application's own framing: the application fills a protocol descriptor with
// handlers, and this port calls them to cut the received stream into packets, to encode
// what goes out, and to set up and tear down its per-connection state. Bytes of an
// incomplete packet are kept between inputs. Runs under the connection's lock.
#pragma once
#include <stdint.h>

#include "ConnProtocol.h"
#include "conn_protocol.h"

// The buffer that the encoded-size handler's output must fit.
#define EXT_ENCODE_BUFFER 16384

class ConnExternalProtocol : public ConnProtocol {
 public:
  // The descriptor is the application's and stays in its hands.
  ConnExternalProtocol(ConnPort* owner, protocol* descriptor);
  ~ConnExternalProtocol() override;

  const char* GetName() override;
  int Listen(const CONN_ADDRESS* local, int backlog, int mode) override;
  int RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) override;
  int Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  int HandleInput(void* data, int length, CONN_ADDRESS* address, int flags) override;
  int Clone(ConnPort** result) override;
  int Configure(XKVList* params) override;
  int Detach() override;
  int Attach() override;

  protocol* descriptor;
  char* remainder;
  int32_t remainderCapacity;
  int32_t remainderLength;
  bool initialised;

 protected:
  ConnExternalProtocol(const ConnExternalProtocol& other);

 private:
  int Initialise();
  void Dispose();
  int KeepRest(const char* rest, int length, int announced);
  int FreeRemainder();
  int Refuse(int status);
  int InitialiseOrClose(const char* direction);
};

extern "C" {
// Makes the class available to the stack assembly; 0.
int conn_register_external_protocol(void);
}
