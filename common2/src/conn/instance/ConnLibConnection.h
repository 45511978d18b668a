// What a library instance needs of the connection objects in its handle table. The
// connection port (the top of every connection stack) derives from it; the instance
// reaches every connection through these operations and the ConnPort ones (GetTopHandle,
// Lock/Unlock, LockPortList/UnLockPortList, Send, Control, Close, CancelIO). The
// Reference part is the shared ownership of the handle table and of callers that
// looked the connection up.
#pragma once
#include <stdint.h>

#include "ports/ConnAddress.h"
#include "ConnPollRequest.h"
#include "ports/ConnPort.h"
#include "tls/ISChannel.h"
#include "ports/Reference.h"

typedef struct conn_queue_s conn_queue;

class ConnLibConnection : public ConnPort, public Reference {
 public:
  ~ConnLibConnection() override {}

  // Copies the local and peer addresses into the outputs that are given.
  virtual int GetAddresses(CONN_ADDRESS* local, CONN_ADDRESS* peer) = 0;
  // The id (delivered widened to 64 bits) and the cookie of every event.
  virtual int32_t GetConnectionId() = 0;
  virtual uint32_t GetCookie() = 0;
  virtual void SetIdentity(int32_t id, uint32_t cookie) = 0;
  // Drawn from the process-wide counter at construction.
  virtual uint32_t GetSerial() = 0;
  // A one-shot "$local" timer whose expiry reaches the connection's handler with value.
  virtual int CreateTimer(int timeout, int value, uint32_t* id) = 0;
  // Inserts TLS into the running stack (role non-zero: this side accepts).
  virtual int UpgradeSecurity(const CONN_SC_CONFIG* config, int role, const void* data, int length) = 0;
  // One statistics line through the trace output.
  virtual void PrintStatistics(int index) = 0;
  // Whether the transport handle is in the request's handle set (or list).
  virtual bool IsInPollSet(const CONN_POLL_REQUEST* request) = 0;
  // The queue that receives the connection's requests, null when none, and the queue in
  // which the I/O thread of the threaded library stages them, null when none.
  virtual conn_queue* GetInputQueue() = 0;
  virtual conn_queue* GetPrivateQueue() = 0;

 protected:
  ConnLibConnection() {}
  ConnLibConnection(const ConnLibConnection& other) : ConnPort(other), Reference(other) {}
};
