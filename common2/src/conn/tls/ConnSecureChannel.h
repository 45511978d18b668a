// The TLS layer of a connection's port stack (name "SChannel"): sits above the
// transport (or the proxy port), feeds everything received to a TLS engine made by
// ISChannel_Create, sends the engine's records down, passes decrypted data up and
// reports the handshake events. It does no cryptography itself. Every operation runs
// under the connection lock, on the thread that holds the connection or waits on its
// queue. A channel cloned for an accepted connection keeps a reference on the
// listener's engine.
#pragma once
#include <stdint.h>

#include "ports/ConnPort.h"
#include "ISChannel.h"

// Events this port raises instead of, or besides, the transport's.
enum {
  SC_EVENT_ACCEPTED = 100,    // accepted, server handshake started
  SC_EVENT_CONNECTED = 101,   // connected, client handshake started
  SC_EVENT_SERVER_DONE = 102,
  SC_EVENT_CLIENT_DONE = 103,
};

// TLS phases.
enum {
  SC_PHASE_NONE = 0,
  SC_PHASE_SERVER = 1,
  SC_PHASE_CLIENT = 2,
  SC_PHASE_ESTABLISHED = 3,
  SC_PHASE_FAILED = 4,
};

#define SC_TARGET_HOST_SIZE 300
#define SC_SYNC_CONNECT_MS 30000

// The library-instance calls the channel makes on its own connection (close it, write
// through the whole stack, read its address). The instance installs them; until then
// they go through the port stack: close and write at the top port, the address is the
// peer address the channel saw.
struct ConnSecureChannelCalls {
  int (*close)(int handle);
  int (*write)(int handle, const void* data, int length);
  int (*get_address)(int handle, int selector, CONN_ADDRESS* out);
};
void ConnSecureChannel_SetCalls(const ConnSecureChannelCalls* calls);

class ConnSecureChannel : public ConnPort, public ISecuredConnection {
 public:
  ConnSecureChannel();
  ~ConnSecureChannel() override;

  int GetState() override;
  const char* GetName() override;
  int Listen(const CONN_ADDRESS* local, int backlog, int mode) override;
  int Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) override;
  int Connect2(const CONN_ADDRINFO_EX* info, int mode) override;
  int Control(int command, void* argument, int size) override;
  int RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) override;
  int Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  int HandleInput(void* data, int length, CONN_ADDRESS* address, int flags) override;
  int Clone(ConnPort** result) override;

  int Write(const void* data, int length) override;
  int HandleInput(const void* data, int length, int wait) override;
  int HandleConnected(SC_CERT_PAIR* certificates) override;
  int HandleError(int code) override;

  int Init();
  int Configure(const CONN_SC_CONFIG* config);
  // Secures an open connection; on the server side the caller has sent `data` in plain,
  // on the client side it goes out encrypted once the handshake is done.
  int Upgrade(const CONN_SC_CONFIG* config, int server, const void* data, int length, const CONN_ADDRESS* peer,
              const char* host);
  int WaitSyncConnect();
  void LogEstablished(SC_CERT_PAIR* certificates);

  int phase() const { return phase_; }
  const char* target_host() const { return target_host_; }
  ISChannel* engine() const { return engine_; }
  ISChannel* template_engine() const { return template_engine_; }

 private:
  ConnSecureChannel(const ConnSecureChannel& other);
  int CloseConnection();
  int WriteThroughLibrary(const void* data, int length);

  ISecuredConnection* interface_;
  bool server_side_ = false;
  bool synchronous_ = false;
  int phase_ = SC_PHASE_NONE;
  bool upgrading_ = false;
  CONN_SC_CONFIG config_;
  ISChannel* engine_ = nullptr;
  ISChannel* template_engine_ = nullptr;
  uint8_t* early_data_ = nullptr;
  int early_length_ = 0;
  char target_host_[SC_TARGET_HOST_SIZE];
  CONN_ADDRESS peer_;  // for the established line when no library call is installed
};
