// The protocol of a newly accepted stream until the peer's first four bytes show what
// it speaks: simple framing or the keep-alive protocol puts a keep-alive protocol in its
// place (which then gets those bytes), a hello probe gets a short description of the
// server, a statistics probe is ignored and anything else is refused. Runs under the
// connection's lock.
#pragma once
#include "ConnProtocol.h"

// Longest hello answer.
#define SETUP_HELLO_MAX 1024

class ConnSetupProtocol : public ConnProtocol {
 public:
  explicit ConnSetupProtocol(ConnPort* owner);
  ~ConnSetupProtocol() override;

  const char* GetName() override;
  int Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  // May replace and destroy this protocol: the caller must not use it afterwards.
  int HandleInput(void* data, int length, CONN_ADDRESS* address, int flags) override;
  int Clone(ConnPort** result) override;

  unsigned char first[4];
  int count;

 protected:
  ConnSetupProtocol(const ConnSetupProtocol& other);

 private:
  int InstallKeepAlive(const unsigned char* rest, int length, int flags);
  int SendHello();
};

extern "C" {
// Makes the class available to the stack assembly; 0.
int conn_register_setup_protocol(void);
}
