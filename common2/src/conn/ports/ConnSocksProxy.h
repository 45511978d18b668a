// The SOCKS version 5 layer of a client connection (no authentication, IPv4 targets):
// it sits directly above the TCP transport (below the TLS channel, so TLS runs inside
// the tunnel), turns the connection's connect into a TCP connect to the proxy followed
// by the method and CONNECT exchanges, and from then on passes data through unchanged.
// Runs on the thread that drives its connection, under the connection's lock; owned by
// the stack it is bound into.
#pragma once
#include <stdint.h>

#include "ConnPort.h"
#include "PortFactory.h"

// SOCKS states.
enum {
  SOCKS_STATE_CREATED = 0,
  SOCKS_STATE_CONFIGURED = 1,  // the only state in which a connect is accepted
  SOCKS_STATE_METHOD = 2,      // method request sent, waiting for the method reply
  SOCKS_STATE_CONNECT = 3,     // connect request sent, waiting for the connect reply
  SOCKS_STATE_OPEN = 4,        // tunnel open: data pass through
  SOCKS_STATE_FAILED = 5,
};

// The longest connect reply: a name of 255 bytes as the bound address.
#define SOCKS_REPLY_MAX 262

class ConnSocksProxy : public ConnPort {
 public:
  ConnSocksProxy();
  ~ConnSocksProxy() override;

  const char* GetName() override;
  int GetState() override;
  int Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) override;
  int Connect2(const CONN_ADDRINFO_EX* info, int mode) override;
  int RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) override;
  int Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  int HandleInput(void* data, int length, CONN_ADDRESS* address, int flags) override;
  int Clone(ConnPort** result) override;

  // Added operations, in order.
  virtual int Write(const void* data, int length);
  virtual int OnInput(void* data, int length, int flags);
  virtual int ClientConnected();
  virtual int Fail();

  int Configure(const CONN_PROXY_CONFIG* configuration);
  int SendHandshakeRequest();
  int SendConnectRequest();
  int SyncConnect();

  int32_t socksState;
  int32_t mode;
  CONN_PROXY_CONFIG config;
  CONN_ADDRESS addresses[2];  // local, remote of the connection to the proxy
  uint8_t target[CONN_SOCKADDR_MAX];

 private:
  // Gathers a reply that TCP may split; answers the bytes still wanted (0: complete,
  // -1: malformed).
  int Gather(const uint8_t** data, int* length);
  // The connect half shared by Connect and Connect2 once the transport is on its way.
  int Started();
  bool Traced() const;

  uint8_t reply[SOCKS_REPLY_MAX];
  int replyLength;
};

// Registers the maker of the proxy layer (PORT_CLASS_SOCKS_PROXY).
int conn_register_socks_proxy();
