// The stacked port of every connection, queue and instance. A stack is a vertical chain:
// `prev` is the port above, `next` the port below. Operations on the connection travel
// down to the first port that implements them; events, input and the lock pair travel
// up to the connection at the top. A port holds no lock: callers serialise work on a
// stack through the connection's lock (Lock/Unlock), and the stack is owned by its
// top, whose Destroy deletes every port, bottom first.
#pragma once
#include <stdint.h>

#include "ConnAddress.h"
#include "instance/ConnEvent.h"  // PORT_ERROR_INFO
#include "LINK.h"
#include "conn_buffer.h"

// Port states; they only move forward.
enum {
  PORT_STATE_NULL = 0,
  PORT_STATE_LISTEN = 1,
  PORT_STATE_ACCEPTING = 2,
  PORT_STATE_CONNECTING = 3,
  PORT_STATE_HANDSHAKE = 4,
  PORT_STATE_CONNECTED = 5,
  PORT_STATE_ERROR = 6,
  PORT_STATE_CLOSING = 7,
  PORT_STATE_PENDING = 8,
  PORT_STATE_CLOSED = 9,
};

// Request kinds of VerifyRequest.
enum {
  PORT_LISTEN = 0,
  PORT_CONNECT = 1,
  PORT_SEND = 2,
  PORT_ACCEPT = 3,
  PORT_CONTROL = 4,
  PORT_CLOSE = 5,
};

// Port types (GetPortType).
enum {
  PORT_TYPE_NONE = 0,
  PORT_TYPE_EVENT = 1,
  PORT_TYPE_PIPE = 2,
  PORT_TYPE_UDP = 3,
  PORT_TYPE_TCP = 4,
  PORT_TYPE_FILE = 5,
};

// Bits of ConnPort::flags.
#define PORT_FLAG_DATAGRAM 0x1u
#define PORT_FLAG_EXTERNAL 0x8u  // wraps an application's handle: readiness only
#define PORT_FLAG_SECURE 0x200u
// Trace condition of the close and exception paths: the port's own trace bits or these.
#define PORT_TRACE_ALWAYS 0x82000000u

// Event kinds raised upwards (the kind of the CONN_EVENT the application gets).
enum {
  PORT_EVENT_NEW = 0,
  PORT_EVENT_ACCEPTED = 1,
  PORT_EVENT_CONNECTED = 2,
  PORT_EVENT_INPUT = 3,
  PORT_EVENT_REQUESTS = 4,
  PORT_EVENT_WRITTEN = 5,
  PORT_EVENT_LOW_MARK = 6,
  PORT_EVENT_HIGH_MARK = 7,
  PORT_EVENT_EXCEPTION = 8,
  PORT_EVENT_BUFFER_DONE = 9,
  PORT_EVENT_CLOSED = 10,
  PORT_EVENT_EXPIRED = 16,
  PORT_EVENT_TLS_READY = 17,
  PORT_EVENT_WRITABLE = 18,
};

// Control commands answered at the bottom of any stack.
#define PORT_GET_STATE 11
#define PORT_GET_PROTOCOL 2005

class ConnPort : public LINK {
 public:
  ConnPort();
  virtual ~ConnPort();

  // Virtual operations in their fixed order; subclasses append theirs after PassAccept.
  virtual int GetPortHandle();
  virtual int GetTopHandle();
  virtual int GetState();
  virtual int GetPortType();
  virtual const char* GetName() = 0;
  virtual int CreateSocket(int kind, const void* address, int length);
  virtual int BindSocket(const void* address, int length);
  virtual int Listen(const CONN_ADDRESS* local, int backlog, int mode);
  virtual int Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode);
  virtual int Connect2(const CONN_ADDRINFO_EX* info, int mode);
  virtual int Create(int handle, int mode);
  virtual int Close(int mode, int argument);
  virtual int CancelIO();
  virtual void UnLockPortList();
  virtual void LockPortList();
  virtual int Control(int command, void* argument, int size);
  virtual int RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address);
  virtual int Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination);
  virtual int Recv(void* buffer, int size, int* length);
  virtual int HandleInput(void* data, int length, CONN_ADDRESS* address, int flags);
  virtual int WaitEvents(void* request);  // the poll request of the library instance
  virtual int Bind(ConnPort* port);
  virtual void Lock();
  virtual void Unlock();
  virtual int Clone(ConnPort** result);
  virtual int VerifyRequest(int kind);
  virtual int Destroy();
  virtual int FinishClose(int kind);
  virtual int HandleAccept(ConnPort* port);
  virtual int PassAccept(ConnPort* port);

  // Stores the state when it does not move backwards.
  void SetState(int newState);
  // Reports an exception from the bottom of the stack: kind 8 with a PORT_ERROR_INFO.
  int raise_exception(int status, int os_error, CONN_ADDRESS* address);

  ConnPort* GetTop();
  ConnPort* GetBottom();
  // The top's flags carry the address-resolution mode of the whole stack.
  uint32_t GetTopFlags();
  // Whether the debug flags share a bit with the port's flags or the given bits.
  bool TraceEnabled(uint32_t always) const;

  // Ports that exist in the process.
  static int GetLiveCount();

  ConnPort* prev;
  ConnPort* next;
  int32_t state;
  uint32_t flags;

 protected:
  // For Clone: the configuration (flags) is copied, links and state are not.
  ConnPort(const ConnPort& other);
  ConnPort& operator=(const ConnPort&) = delete;

  // The message of a forward that found no port below (or above).
  void BrokenStack(const char* operation);
};

// Text of a port state, "unknown" outside the table.
const char* conn_port_state_name(int state);

// Link editing of a running stack; each answers 0 or 1014.
int ReplacePort(ConnPort* port, ConnPort* newPort);
int InsertPortAfter(ConnPort* after, ConnPort* newPort);
int RemovePort(ConnPort* port);
