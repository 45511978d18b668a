// The connection: the top of every connection's port stack and the object a library
// handle names. It keeps the connection's addresses, handlers and statistics, registers
// itself with its library instance, turns the events that climb the stack into
// CONN_EVENT records for the application's procedure (or, for the older handler
// interface, queues received data as requests), retries a listen whose bind failed,
// times out asynchronous connects, swaps its framing protocol and secures itself with
// TLS while open.
//
// Shared through its Reference part by the instance's handle table and by callers that
// looked it up; the last release cleans it up and destroys the whole stack. Its state is
// guarded by `lock` (through the instance's thread model); `callbackLock` serialises the
// procedure, which runs with `lock` released so that it may call the library.
#pragma once
#include <stdint.h>

#include "ConnAddress.h"
#include "instance/ConnEvent.h"
#include "instance/ConnInfo.h"
#include "instance/ConnLibConnection.h"
#include "instance/ConnPollRequest.h"
#include "ConnPort.h"
#include "common2/src/base/cmn_os.h"
#include "conn_queue.h"
#include "instance/conn_thread_info.h"

class ConnLib;
class ConnProtocol;
struct protocol;

// Handlers of the older interface; each receives the connection's transport handle.
typedef int (*new_handler_t)(int fd);
typedef int (*conn_ioctl_handler_t)(int fd);
typedef int (*conn_request_handler_t)(int fd, conn_queue* queue);

// Connection types of the `connection` record.
enum {
  CONN_TYPE_SERVER = 0,
  CONN_TYPE_ACCEPTED = 1,
  CONN_TYPE_ASYNC_OUT = 2,
  CONN_TYPE_SYNC_OUT = 3,
  CONN_TYPE_EXTERNAL = 4,
};

// Delivery modes.
#define CONN_DELIVER_REQUESTS 0  // received data is queued as requests
#define CONN_DELIVER_DIRECT 512  // events go straight to the procedure

// Control commands answered by the connection.
#define PORT_UNREGISTER 14
#define CONNLIB_GET_PARENT 3001
#define CONNLIB_SET_INPUT_QUEUE 3003
#define CONNLIB_SET_REQUEST_HANDLER 3004
#define CONNLIB_SET_INPUT_HANDLER 3005
#define CONNLIB_SET_EXCEPTION_HANDLER 3006
#define CONNLIB_NOT_AVAILABLE 3007
#define CONNLIB_GET_NREAD 3008
#define CONNLIB_SET_NEW_HANDLER 3009
#define CONNLIB_CONNECT_TIMEOUT 3010
#define CONNLIB_GET_CONNECTION 3011
#define CONNLIB_FIND_AND_LOCK 3012
#define CONNLIB_UNLOCK 3013
#define CONNLIB_SEND_EVENT 3014
#define CONNLIB_LOCAL_TIMER 3015
#define CONNLIB_IS_CONNECTION 3017
#define CONNLIB_RESOLVED 3020
#define CONNLIB_REBIND 3023
#define CONNLIB_SET_TOS 3024

// Poll-request flag: the request takes connection events itself.
#define CONN_POLL_CONNECTION_EVENTS 0x10
#define CONN_POLL_READY_MAX 4096

// The legacy record of a connection (control commands 3011 and 3012, the handler
// interface). Its address is handed out; it lives as long as the connection.
struct connection {
  int32_t fd;
  int32_t type;            // CONN_TYPE_*
  conn_queue* queue;       // receives requests: the connection's own unless another was given
  conn_queue* privateQueue;  // deferred delivery (threaded library): receives the requests
  conn_ioctl_handler_t inputHandler;
  new_handler_t newHandler;
  conn_ioctl_handler_t exceptionHandler;
  void* closeHandler;      // the fourth handler word; nothing here reads it
  conn_request_handler_t requestHandler;
  uint32_t flags;          // CONN_INFO flags of the creation
  uint32_t rx;             // request bytes received
  uint32_t tx;             // bytes sent (kept by the instance's write path)
  int32_t parent;          // accepted: the listener's transport handle, else -1
  char* name;
};

class ConnectionPort : public ConnLibConnection {
 public:
  explicit ConnectionPort(ConnLib* library);
  ~ConnectionPort() override;

  int GetTopHandle() override;
  const char* GetName() override;
  int CreateSocket(int kind, const void* address, int length) override;
  int Listen(const CONN_ADDRESS* local, int backlog, int mode) override;
  int Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) override;
  int Connect2(const CONN_ADDRINFO_EX* info, int mode) override;
  int Create(int handle, int mode) override;
  int Close(int mode, int argument) override;
  int CancelIO() override;
  void UnLockPortList() override;
  void LockPortList() override;
  int Control(int command, void* argument, int size) override;
  int RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) override;
  int HandleInput(void* data, int length, CONN_ADDRESS* address, int flags) override;
  void Lock() override;
  void Unlock() override;
  int Clone(ConnPort** result) override;

  // Added operations, in order.
  virtual int SetAddresses(const CONN_ADDRESS* localAddress, const CONN_ADDRESS* remoteAddress);
  // Takes over the data (malloc'ed) whatever it answers.
  virtual int AddRequest(char* data, int length, CONN_ADDRESS* address, int flags);
  virtual int DispatchRequests(CONN_POLL_REQUEST* request);

  // The last release cleans the connection up and destroys its stack.
  int Release(const char* tag) override;

  // ConnLibConnection.
  int GetAddresses(CONN_ADDRESS* localOut, CONN_ADDRESS* peerOut) override;
  int32_t GetConnectionId() override;
  uint32_t GetCookie() override;
  void SetIdentity(int32_t newId, uint32_t newCookie) override;
  uint32_t GetSerial() override;
  // A one-shot "$local" timer whose expiry reaches this connection only (not a later
  // connection that reuses the handle); `value` comes back in the event's value.
  int CreateTimer(int timeout, int value, uint32_t* id) override;
  int UpgradeSecurity(const CONN_SC_CONFIG* config, int role, const void* data, int length) override;
  void PrintStatistics(int index) override;
  bool IsInPollSet(const CONN_POLL_REQUEST* request) override;
  conn_queue* GetInputQueue() override;
  conn_queue* GetPrivateQueue() override;

  int Init(const CONN_INFO* info, conn_event_proc_t proc);
  int SetConnectTimeout(int mode);
  void SetPendingConnect(int mode, int resolutionId);
  int SetProtocol(ConnProtocol* protocolPort);
  // Fills and delivers an event; 1000 without a procedure.
  int Deliver(int kind, void* data, int length, CONN_ADDRESS* address);
  // Delivers a prepared event as this connection's (handle, cookie, id set here).
  int DeliverEvent(CONN_EVENT* event);

  static uint32_t PeekNextSerial();

  ConnLib* library;
  conn_queue requests;
  connection record;
  uint32_t cookie;
  int32_t id;
  conn_event_proc_t procedure;
  uint32_t timerId;
  cmn_cs_t lock;
  cmn_cs_t callbackLock;
  uint32_t serial;
  char* hostName;
  CONN_ADDRESS local;
  CONN_ADDRESS remote;
  int32_t deliveryMode;
  int32_t handle;
  ConnProtocol* m_protocol;
  int32_t resolveId;
  int32_t connectMode;
  int32_t backlog;
  conn_event_proc_t deferredHandler;

 private:
  ConnectionPort(const ConnectionPort& listener);
  int ListenWithRebind();
  int SetProtocolTable(protocol* table);
  int HandleResolved(const CONN_ADDRINFO_EX* info);
  // An exception for the application, also before the transport began connecting.
  int RaiseFailure(int status);
  void Cleanup();
  void CopyAddressPair(const CONN_ADDRESS* pair);
  void TraceOpen(const char* what);
  bool cleaned_ = false;
};
