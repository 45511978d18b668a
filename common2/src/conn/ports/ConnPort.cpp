/*
 * Supplies the default behaviour of a link in a port stack: an operation that a subclass does not
 * override goes to the neighbour, down through `next` for socket work and up through `prev` for
 * events, input and locking. Where the chain ends, the default answers with a fixed status or a
 * neutral value, in many cases with a broken-stack message. The bottom port's state stands for the
 * whole stack, and exceptions start there on their way up. An accept copies the listener's stack
 * from below, with HandleAccept, Clone, Bind and PassAccept calling each other layer by layer. The
 * free functions at the end rewire ports that are already linked and leave destruction to their
 * caller.
 */
#include "ConnPort.h"

#include <atomic>

#include "instance/ConnEvent.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "IOPort.h"
#include "api/conn_trace.h"

namespace {

const char kUnit[] = "ConnPort";

// Only the count is shared between threads; two instances polling on two threads
// construct and destroy ports at the same time.
std::atomic<int> g_live_ports{0};

struct StateName {
  int state;
  const char* text;
};

// A state added to the enum needs a row here, otherwise traces show it as "unknown".
static const StateName kStateNames[] = {
    {PORT_STATE_NULL, "null"},
    {PORT_STATE_LISTEN, "listen"},
    {PORT_STATE_ACCEPTING, "accepting"},
    {PORT_STATE_CONNECTING, "connecting"},
    {PORT_STATE_HANDSHAKE, "handshake"},
    {PORT_STATE_CONNECTED, "connected"},
    {PORT_STATE_ERROR, "error"},
    {PORT_STATE_CLOSING, "closing"},
    {PORT_STATE_PENDING, "pending"},
    {PORT_STATE_CLOSED, "closed"},
};

// Request kinds allowed in each state, as bit masks of the kinds.
struct AllowedRequests {
  int state;
  // Bit n stands for request kind n: PORT_SEND is 2, so its mask is 4.
  unsigned kinds;
};

#define KIND(k) (1u << (k))
// CONNECTED, for example, allows bits 2, 4 and 5, which is 0x34. PORT_ACCEPT appears in no row and
// PORT_STATE_CLOSED has none, so VerifyRequest refuses both.
static const AllowedRequests kAllowed[] = {
    {PORT_STATE_NULL, KIND(PORT_LISTEN) | KIND(PORT_CONNECT) | KIND(PORT_CONTROL) | KIND(PORT_CLOSE)},
    {PORT_STATE_LISTEN, KIND(PORT_LISTEN) | KIND(PORT_CONTROL) | KIND(PORT_CLOSE)},
    {PORT_STATE_ACCEPTING, KIND(PORT_CONTROL) | KIND(PORT_CLOSE)},
    {PORT_STATE_CONNECTING, KIND(PORT_CONTROL) | KIND(PORT_CLOSE)},
    {PORT_STATE_HANDSHAKE, 0},
    {PORT_STATE_CONNECTED, KIND(PORT_SEND) | KIND(PORT_CONTROL) | KIND(PORT_CLOSE)},
    {PORT_STATE_ERROR, KIND(PORT_CONTROL) | KIND(PORT_CLOSE)},
    {PORT_STATE_CLOSING, KIND(PORT_CONTROL)},
    {PORT_STATE_PENDING, KIND(PORT_CONTROL)},
};
#undef KIND

bool debug_on(int bits) { return (conn_get_trace_flags() & bits) != 0; }

// Guards an output argument of Control before it is written. The trace text must contain one %d,
// which receives the status.
int check_ioctl(void* argument, int size, int needed, const char* traceText) {
  if (argument && size >= needed) return CONN_SUCCESS;
  conn_trace_if(CONN_TF_TRACE, traceText, CONN_ERR_ARG);
  return CONN_ERR_ARG;
}

}  // namespace

const char* conn_port_state_name(int state) {
  for (const StateName& row : kStateNames)
    if (row.state == state) return row.text;
  return "unknown";
}

ConnPort::ConnPort() : prev(nullptr), next(nullptr), state(PORT_STATE_NULL), flags(0) {
  g_live_ports.fetch_add(1);
  if (debug_on(CONN_TF_DEBUG)) conn_trace("ConnPort(%p)\n", static_cast<void*>(this));
}

ConnPort::ConnPort(const ConnPort& other) : LINK(), prev(nullptr), next(nullptr), state(PORT_STATE_NULL), flags(other.flags) {
  // Copies are counted too, because the destructor counts down for them as well.
  g_live_ports.fetch_add(1);
  if (debug_on(CONN_TF_DEBUG)) conn_trace("ConnPort(%p)\n", static_cast<void*>(this));
}

ConnPort::~ConnPort() {
  g_live_ports.fetch_sub(1);
  if (debug_on(CONN_TF_DEBUG)) conn_trace("~ConnPort(%p)\n", static_cast<void*>(this));
}

int ConnPort::GetLiveCount() { return g_live_ports.load(); }

// GetName is pure virtual in this class, so this must not be reached from ConnPort's own
// constructor or destructor.
void ConnPort::BrokenStack(const char* operation) {
  CONN_ERROR(kUnit, "%s: Protocol stack built inproperly, break in '%s' port\n", operation, GetName());
}

// Reaching the end here means that no port on the way down supplied a handle; callers recognise
// that by -1.
int ConnPort::GetPortHandle() {
  if (next) return next->GetPortHandle();
  if (debug_on(CONN_TF_DEBUG)) conn_trace("Port::GetPortHandle() - internal error\n");
  return -1;
}

// Climbs first: if no port above overrides this, the top one turns round and asks the bottom for
// its handle. ConnectionPort overrides it with the library handle.
int ConnPort::GetTopHandle() {
  if (prev) return prev->GetTopHandle();
  return GetPortHandle();
}

// This port's own `state` counts only when it is the bottom. A layer can override the method to
// show something else, as ConnSocksProxy does during its handshake.
int ConnPort::GetState() {
  if (debug_on(CONN_TF_DEBUG)) {
    int handle = GetPortHandle();
    if (handle == -1) conn_trace("Port::GetState(%d,invalid port,%p)\n", handle, static_cast<void*>(this));
  }
  if (next) return next->GetState();
  return state;
}

int ConnPort::GetPortType() { return next ? next->GetPortType() : PORT_TYPE_NONE; }

int ConnPort::CreateSocket(int kind, const void* address, int length) {
  if (next) return next->CreateSocket(kind, address, length);
  BrokenStack("CreateSocket");
  return CONN_ERR_INIT;
}

int ConnPort::BindSocket(const void* address, int length) {
  if (next) return next->BindSocket(address, length);
  BrokenStack("BindSocket");
  return CONN_ERR_INIT;
}

int ConnPort::Listen(const CONN_ADDRESS* local, int backlog, int mode) {
  if (next) return next->Listen(local, backlog, mode);
  BrokenStack("Listen");
  return CONN_ERR_INIT;
}

int ConnPort::Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) {
  if (next) return next->Connect(remote, local, mode);
  BrokenStack("Connect");
  return CONN_ERR_INIT;
}

int ConnPort::Connect2(const CONN_ADDRINFO_EX* info, int mode) {
  if (next) return next->Connect2(info, mode);
  BrokenStack("Connect2");
  return CONN_ERR_INIT;
}

int ConnPort::Create(int handle, int mode) {
  if (next) return next->Create(handle, mode);
  BrokenStack("Create");
  return CONN_ERR_INIT;
}

int ConnPort::Close(int mode, int argument) {
  if (next) return next->Close(mode, argument);
  BrokenStack("Close");
  return CONN_ERR_CLOSE;
}

// Unlike Close, a missing lower port gives just the status here, without a broken-stack message.
int ConnPort::CancelIO() { return next ? next->CancelIO() : CONN_ERR_CLOSE; }

void ConnPort::UnLockPortList() {
  if (next)
    next->UnLockPortList();
  else
    BrokenStack("UnLockPortList");
}

void ConnPort::LockPortList() {
  if (next)
    next->LockPortList();
  else
    BrokenStack("LockPortList");
}

// Commands that no layer consumed end at the bottom port, which knows two queries and rejects the
// rest.
int ConnPort::Control(int command, void* argument, int size) {
  if (next) return next->Control(command, argument, size);
  switch (command) {
    case PORT_GET_STATE: {
      int r = check_ioctl(argument, size, static_cast<int>(sizeof(int)), "_CHECK_IOCTL(int,arg,size)= %d\n");
      if (r != CONN_SUCCESS) return r;
      *static_cast<int*>(argument) = state;
      return CONN_SUCCESS;
    }
    // Success with a null pointer means that the stack has no framing protocol; ConnectionPort
    // takes the answer over as m_protocol when it is accepted.
    case PORT_GET_PROTOCOL: {
      // The argument receives a pointer, so it must hold one.
      int r = check_ioctl(argument, size, static_cast<int>(sizeof(void*)),
                          "_CHECK_IOCTL(class ConnProtocol*,arg,size)= %d\n");
      if (r != CONN_SUCCESS) return r;
      *static_cast<void**>(argument) = nullptr;
      return CONN_SUCCESS;
    }
    default:
      CONN_ERROR(kUnit, "Control: wrong control command '%d' port\n", command);
      return CONN_ERR_IOCTL;
  }
}

// An event that nobody above consumes counts as handled, so a stack without a connection on top
// swallows it with success.
int ConnPort::RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) {
  return prev ? prev->RaiseEvent(kind, data, length, address) : CONN_SUCCESS;
}

int ConnPort::Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) {
  if (next) return next->Send(buffers, count, cookie, destination);
  BrokenStack("Send");
  return CONN_ERR_SEND;
}

int ConnPort::Recv(void* buffer, int size, int* length) {
  if (next) return next->Recv(buffer, size, length);
  BrokenStack("Recv");
  return CONN_ERR_RECV;
}

// Input, unlike an event, must find a consumer, so running out of ports above is an error here.
int ConnPort::HandleInput(void* data, int length, CONN_ADDRESS* address, int flags) {
  if (prev) return prev->HandleInput(data, length, address, flags);
  BrokenStack("HandleInput");
  return CONN_ERR_RECV;
}

int ConnPort::WaitEvents(void* request) { return next ? next->WaitEvents(request) : CONN_ERR_INIT; }

// Links `port` directly below this one; null unlinks the present lower port on both sides. A lower
// port that is merely replaced is not told and keeps its `prev`, so the caller has to repair that
// link, as InsertPortAfter does.
int ConnPort::Bind(ConnPort* port) {
  if (port) {
    next = port;
    port->prev = this;
  } else if (next) {
    next->prev = nullptr;
    next = nullptr;
  }
  return CONN_SUCCESS;
}

// Climbs until a port overrides it. A stack with no such port on top runs unlocked.
void ConnPort::Lock() {
  if (prev) prev->Lock();
}

void ConnPort::Unlock() {
  if (prev) prev->Unlock();
}

// A port that does not override this cannot be copied, and HandleAccept then refuses the new
// connection.
int ConnPort::Clone(ConnPort** result) {
  if (result) *result = nullptr;
  return CONN_ERR_INIT;
}

// Judges by this port's own state field, not by GetState(). The range check must come first
// because `kind` becomes a shift count. Example: PORT_SEND in LISTEN tests bit 2 of 0x31, finds it
// clear and is refused.
int ConnPort::VerifyRequest(int kind) {
  if (kind < 0 || kind > PORT_CLOSE) return CONN_ERR_STATE;
  for (const AllowedRequests& row : kAllowed)
    if (row.state == state) return (row.kinds & (1u << kind)) ? CONN_SUCCESS : CONN_ERR_STATE;
  return CONN_ERR_STATE;
}

// The port above is not told, so a port destroyed out of the middle of a stack must be unlinked
// first. The object must come from `new`, and no member may be touched after the `delete`.
int ConnPort::Destroy() {
  prev = nullptr;
  if (next) next->Destroy();
  next = nullptr;
  delete this;
  return CONN_SUCCESS;
}

int ConnPort::FinishClose(int) { return CONN_SUCCESS; }

// Runs on a port of the listening stack, with the new connection's port from the layer below. If
// the listener is A above B, B's clone is bound over the new transport, then A's clone over B's
// clone.
int ConnPort::HandleAccept(ConnPort* port) {
  ConnPort* clone = nullptr;
  int r = Clone(&clone);
  if (r != CONN_SUCCESS || !clone) {
    // A Clone that claims success without an object is reported as lack of memory.
    if (r == CONN_SUCCESS) r = CONN_ERR_NOMEM;
    conn_trace_if(CONN_TF_TRACE, "Clone(port)= %d\n", r);
    return r;
  }
  clone->Bind(port);
  r = PassAccept(clone);
  // A refused accept has unbound the clone from the new port; nothing else holds the
  // clone, so it goes here instead of leaking.
  if (r != CONN_SUCCESS) {
    // After the default PassAccept this changes nothing. It stays ahead of Destroy because Destroy
    // follows `next` and would delete the new port, which the caller still owns.
    clone->Bind(nullptr);
    clone->Destroy();
  }
  return r;
}

// At the top there is nobody left to refuse, so the accept stands. On a refusal the caller gets
// CONN_ERR_ACCEPT whatever the upper status was, and `port` is cut from its lower neighbour so
// that it can be destroyed alone.
int ConnPort::PassAccept(ConnPort* port) {
  if (!prev) return CONN_SUCCESS;
  if (prev->HandleAccept(port) == CONN_SUCCESS) return CONN_SUCCESS;
  if (port) port->Bind(nullptr);
  return CONN_ERR_ACCEPT;
}

// A repeated state is accepted. A step back, such as CONNECTED (5) to CONNECTING (3), changes
// nothing, and the caller learns of it only through the debug trace.
void ConnPort::SetState(int newState) {
  if (newState >= state) {
    state = newState;
    return;
  }
  if (debug_on(CONN_TF_DEBUG))
    conn_trace("Port::SetState(%d,state=%d,newState=%d,%p) - internal error\n", GetPortHandle(), state, newState,
               static_cast<void*>(this));
}

int ConnPort::raise_exception(int status, int os_error, CONN_ADDRESS* address) {
  if (next) return next->raise_exception(status, os_error, address);
  // A bottom that has already failed or closed drops further reports, so its owner does not hear
  // of the same end twice.
  if (state == PORT_STATE_ERROR || state == PORT_STATE_CLOSED) return CONN_SUCCESS;
  if (TraceEnabled(PORT_TRACE_ALWAYS))
    conn_trace("raise_exception(%s %d,%d,%s,%d,%s)\n", GetName(), GetPortHandle(), status, conn_status_name(status),
               os_error, conn_errno_name(os_error));
  // This structure lives in the current call and travels up by pointer; a receiver that needs it
  // later must copy it.
  PORT_ERROR_INFO info;
  info.status = status;
  info.os_error = os_error;
  info.address = address;
  // Stop readiness reports for a failed stream; a datagram socket stays usable.
  if (!(flags & PORT_FLAG_DATAGRAM)) Control(23, nullptr, 0);
  IOPort* transport = dynamic_cast<IOPort*>(this);
  if (transport) return transport->Notify(PORT_EVENT_EXCEPTION, &info, static_cast<int>(sizeof(info)), address, 0);
  // A bottom that is no transport has no notification table: pass the event up as is.
  return RaiseEvent(PORT_EVENT_EXCEPTION, &info, static_cast<int>(sizeof(info)), address);
}

ConnPort* ConnPort::GetTop() {
  ConnPort* p = this;
  while (p->prev) p = p->prev;
  return p;
}

ConnPort* ConnPort::GetBottom() {
  ConnPort* p = this;
  while (p->next) p = p->next;
  return p;
}

uint32_t ConnPort::GetTopFlags() { return GetTop()->flags; }

bool ConnPort::TraceEnabled(uint32_t always) const {
  return (static_cast<uint32_t>(conn_get_trace_flags()) & (flags | always)) != 0;
}

int ReplacePort(ConnPort* port, ConnPort* newPort) {
  if (!port) {
    CONN_ARG_NULL(kUnit, "port");
    return CONN_ERR_ARG;
  }
  if (!newPort) {
    CONN_ARG_NULL(kUnit, "newPort");
    return CONN_ERR_ARG;
  }
  // Either neighbour may be null, so the top or the bottom port can be replaced too. The old port
  // ends up unlinked, and its Destroy then takes no other port along.
  ConnPort* above = port->prev;
  ConnPort* below = port->next;
  if (below) below->prev = newPort;
  if (above) above->next = newPort;
  newPort->prev = above;
  newPort->next = below;
  port->prev = nullptr;
  port->next = nullptr;
  return CONN_SUCCESS;
}

int InsertPortAfter(ConnPort* after, ConnPort* newPort) {
  if (!after) {
    CONN_ARG_NULL(kUnit, "after");
    return CONN_ERR_ARG;
  }
  if (!newPort) {
    CONN_ARG_NULL(kUnit, "newPort");
    return CONN_ERR_ARG;
  }
  ConnPort* below = after->next;
  // Insertion needs a port on both sides; appending below the bottom port is refused.
  if (!below) {
    CONN_ARG_NULL(kUnit, "next");
    return CONN_ERR_ARG;
  }
  // Bind overwrites after->next, which is why `below` was read before. It links the upper pair;
  // the two assignments further down link the lower pair.
  int r = after->Bind(newPort);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "after->Bind(newPort)= %d\n", r);
    return r;
  }
  newPort->next = below;
  below->prev = newPort;
  return CONN_SUCCESS;
}

int RemovePort(ConnPort* port) {
  if (!port) {
    CONN_ARG_NULL(kUnit, "port");
    return CONN_ERR_ARG;
  }
  // Neither the top nor the bottom port can be removed.
  if (!port->prev || !port->next) return CONN_ERR_ARG;
  // The removed port keeps its own `prev` and `next`. The caller must clear them before Destroy,
  // as ConnectionPort::SetProtocolTable does, or the ports below would be deleted with it.
  port->prev->next = port->next;
  port->next->prev = port->prev;
  return CONN_SUCCESS;
}
