/*
 * Forms the top of a port stack: events rising from the transport become CONN_EVENTs for the
 * application's procedure, and the application's calls go down the stack. Input goes either
 * straight to the procedure or, copied by AddRequest, into a queue that DispatchRequests
 * announces. Both ways end in DeliverEvent, which stamps the event with the connection's identity
 * and in the usual case gives up the connection's lock during the call. Lifetime is counted: Lock
 * and Unlock hold a reference, and the release that reaches zero cleans up and destroys the whole
 * stack. Timers come back as Control commands addressed by handle.
 */
#include "ConnectionPort.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <new>

#include "instance/ConnLib.h"
#include "api/ConnLibEntry.h"
#include "options/ConnOptions.h"
#include "framing/ConnProtocol.h"
#include "tls/ConnSecureChannel.h"
#include "api/ConnStatus.h"
#include "instance/ConnThreadModel.h"
#include "instance/ConnTimerEntry.h"
#include "IOPort.h"
#include "PortFactory.h"
#include "conn_block_pool.h"
#include "common2/src/base/conn_clock.h"
#include "framing/conn_protocol.h"
#include "conn_socket.h"
#include "api/conn_trace.h"
#include "platform/net/plat_socket.h"
#include "common2/src/base/tmalloc.h"

namespace {

const char kUnit[] = "ConnectionPort";

// Tells a reused handle from the connection that had it before.
std::atomic<uint32_t> g_serial{0};

// Connections made without an instance (tests of single stacks) lock nothing.
ConnThreadModel g_no_locks;

// Cleanup installs this procedure, so events that arrive after a plain close still find one and
// end with success.
int ignore_event(CONN_EVENT*) { return CONN_SUCCESS; }

const char* text_of(const CONN_ADDRESS* address, char* buffer, int size) {
  return conn_address_text(address, buffer, size);
}

// "$local": the event reaches the connection only when the handle still names it.
int local_timer_proc(CONN_EVENT* event) {
  return ConnIoCtl(static_cast<CONN_HANDLE>(event->cookie), CONNLIB_LOCAL_TIMER, event,
                   static_cast<int>(sizeof(*event)));
}

// "$connect" and "$listen": the timer carries the command for its connection.
int command_timer_proc(CONN_EVENT* event) {
  // The low half of the id is the command that start_timer was given as idLow.
  int command = static_cast<int>(static_cast<uint32_t>(event->id));
  return ConnIoCtl(static_cast<CONN_HANDLE>(event->cookie), command, nullptr, 0);
}

// The two id halves come back in the event as one 64-bit id. A "$local" timer with serial 7 and
// value 3 returns as 0x300000007; Control compares the low half with the serial and hands the high
// half on as the value.
int start_timer(const char* name, int handle, uint32_t idLow, uint32_t idHigh, conn_event_proc_t proc, int timeout,
                uint32_t* id) {
  CONN_TIMER_INFO info = {};
  info.name = name;
  info.handle = static_cast<uint32_t>(handle);
  info.id_low = idLow;
  info.id_high = idHigh;
  return ConnAddTimer(&info, proc, timeout, id);
}

bool queue_has_requests(const conn_queue* queue) { return queue && !conn_queue_is_empty(queue); }

// The procedure of connections created without one: the older handler interface.
int handler_dispatcher(CONN_EVENT* event) {
  // The event names the connection object itself: a 32-bit cookie cannot hold the
  // record's address.
  ConnectionPort* conn = static_cast<ConnectionPort*>(event->connection);
  // Without the connection object there are no handlers to call, so the handle is closed instead.
  if (!conn) {
    ConnClose(event->handle, 0);
    return CONN_ERR_INTERNAL;
  }
  connection& r = conn->record;
  switch (event->event) {
    case PORT_EVENT_ACCEPTED:
    case PORT_EVENT_CONNECTED:
    case PORT_EVENT_WRITABLE:
      if (r.newHandler) r.newHandler(r.fd);
      return CONN_SUCCESS;
    case PORT_EVENT_INPUT:
      if (r.inputHandler) r.inputHandler(r.fd);
      return CONN_SUCCESS;
    case PORT_EVENT_REQUESTS: {
      if (r.inputHandler) r.inputHandler(r.fd);
      // The queue is looked at after the input handler ran, since that handler may already have
      // taken the requests or changed the queue.
      conn_queue* queue = r.privateQueue ? r.privateQueue : r.queue;
      if (queue_has_requests(queue) && r.requestHandler) r.requestHandler(r.fd, queue);
      return CONN_SUCCESS;
    }
    // With no exception handler set, the input handler is called, so an application that set just
    // that one still notices the failure.
    case PORT_EVENT_EXCEPTION:
      if (r.exceptionHandler)
        r.exceptionHandler(r.fd);
      else if (r.inputHandler)
        r.inputHandler(r.fd);
      return CONN_SUCCESS;
    case PORT_EVENT_EXPIRED:
      // The reason is stored before the handler runs, so the handler can already read it.
      conn_get_thread_info()->reason = CONN_REASON_TOO_SLOW;
      if (r.exceptionHandler) r.exceptionHandler(r.fd);
      return CONN_ERR_TOO_SLOW;
    default:
      return CONN_SUCCESS;
  }
}

// The first line of a name, at most 63 characters.
void first_line(const char* name, char* out, size_t size) {
  out[0] = '\0';
  if (!name) return;
  // The second limit leaves room for the terminating zero when the buffer is smaller than 64
  // bytes.
  size_t n = 0;
  while (name[n] && name[n] != '\n' && name[n] != '\r' && n < 63 && n + 1 < size) ++n;
  memcpy(out, name, n);
  out[n] = '\0';
}

int check_pointer_argument(void* argument, int size, const char* traceText) {
  if (argument && size >= static_cast<int>(sizeof(void*))) return CONN_SUCCESS;
  conn_trace_if(CONN_TF_TRACE, traceText, CONN_ERR_ARG);
  return CONN_ERR_ARG;
}

int check_int_argument(void* argument, int size, const char* traceText) {
  if (argument && size >= static_cast<int>(sizeof(int32_t))) return CONN_SUCCESS;
  conn_trace_if(CONN_TF_TRACE, traceText, CONN_ERR_ARG);
  return CONN_ERR_ARG;
}

// Handlers come as the argument itself (a function pointer), so a null one clears.
template <class F>
F handler_of(void* argument) {
  return reinterpret_cast<F>(argument);
}

// The entries through which a framing protocol reaches the connection above it.
connection* link_record(ConnPort* above) {
  ConnectionPort* c = dynamic_cast<ConnectionPort*>(above);
  return c ? &c->record : nullptr;
}

int link_add_request(ConnPort* above, char* packet, int length, CONN_ADDRESS* address, int flags) {
  ConnectionPort* c = dynamic_cast<ConnectionPort*>(above);
  if (!c) {
    // The packet is handed over with the call, so it has to be released here when no connection
    // takes it.
    free(packet);
    return CONN_ERR_INTERNAL;
  }
  return c->AddRequest(packet, length, address, flags);
}

int link_dispatch(ConnPort* above, void* request) {
  ConnectionPort* c = dynamic_cast<ConnectionPort*>(above);
  return c ? c->DispatchRequests(static_cast<CONN_POLL_REQUEST*>(request)) : CONN_ERR_INTERNAL;
}

void link_set_protocol(ConnPort* connectionPort, ConnProtocol* protocolPort) {
  ConnectionPort* c = dynamic_cast<ConnectionPort*>(connectionPort);
  if (c) c->m_protocol = protocolPort;
}

// The name a protocol shows for its connection (the setup protocol's hello answer).
const char* link_name(ConnPort* above) {
  ConnectionPort* c = dynamic_cast<ConnectionPort*>(above);
  return c ? c->record.name : nullptr;
}

// The name lookup is not part of this table; the constructor registers it by a separate call.
const ConnProtocolLink kProtocolLink = {&link_record, &link_add_request, &link_dispatch, &link_set_protocol};

}  // namespace

// ---- the instance side -------------------------------------------------------------

static ConnThreadModel* model_of(ConnLib* library) {
  // An instance that has no thread model set is treated like no instance at all.
  if (library && library->threadModel) return library->threadModel;
  return &g_no_locks;
}

// The six connection counters of the instance statistics.
enum Counter { kCreated, kAccepted, kConnected, kExceptions, kClosed, kDeleted };

static void count_stat(ConnLib* library, Counter counter) {
  if (!library) return;
  ConnLibStatistics* s = library->Statistics();
  switch (counter) {
    case kCreated: ++s->connCreated; break;
    case kAccepted: ++s->connAccepted; break;
    case kConnected: ++s->connConnected; break;
    case kExceptions: ++s->connExceptions; break;
    case kClosed: ++s->connClosed; break;
    case kDeleted: ++s->connDeleted; break;
  }
}

// ---- construction ------------------------------------------------------------------

ConnectionPort::ConnectionPort(ConnLib* owner)
    : ConnLibConnection(),
      library(owner),
      cookie(0),
      id(0),
      procedure(nullptr),
      timerId(0),
      serial(g_serial.fetch_add(1)),
      hostName(nullptr),
      deliveryMode(CONN_DELIVER_REQUESTS),
      handle(-1),
      m_protocol(nullptr),
      resolveId(-1),
      connectMode(0),
      backlog(20),
      deferredHandler(nullptr) {
  requests.first = requests.last = nullptr;
  memset(&record, 0, sizeof(record));
  // The memset left 0, which could be a real handle; -1 stands for no parent.
  record.parent = -1;
  memset(&local, 0, sizeof(local));
  memset(&remote, 0, sizeof(remote));
  cmn_cs_init(&lock, 4000);
  cmn_cs_init(&callbackLock, 4000);
  // Protocols reach their connection through these entries once connections exist.
  if (!ConnProtocol::GetConnectionLink()) {
    // The link is shared by the whole process, so the first connection installs it and later ones
    // find it set.
    ConnProtocol::SetConnectionLink(&kProtocolLink);
    ConnProtocol::SetConnectionNameLookup(&link_name);
  }
  count_stat(library, kCreated);
}

// Delegating gives the copy its own locks, empty request list and serial, and counts it as
// created. It also means that nothing is inherited by itself: a configuration field added to the
// class has to be copied below. m_protocol stays null until the accepted event looks it up.
ConnectionPort::ConnectionPort(const ConnectionPort& listener) : ConnectionPort(listener.library) {
  // A copy made for an accepted connection: configuration from the listener, fresh state.
  flags = listener.flags;
  cookie = listener.cookie;
  id = listener.id;
  procedure = listener.procedure;
  deferredHandler = listener.deferredHandler;
  deliveryMode = listener.deliveryMode;
  record.newHandler = listener.record.newHandler;
  record.exceptionHandler = listener.record.exceptionHandler;
  record.requestHandler = listener.record.requestHandler;
  record.inputHandler = listener.record.inputHandler;
  record.name = listener.record.name ? tstrdup(listener.record.name) : nullptr;
  // A listener that queues into its own list gives the copy a list of its own; pointing at the
  // listener's would tie the copy to another object's lifetime. A queue supplied from outside
  // remains shared.
  record.queue = listener.record.queue == &listener.requests ? &requests : listener.record.queue;
  if (listener.record.privateQueue) {
    // Only the existence of a private queue is inherited; the copy starts with an empty one.
    record.privateQueue = static_cast<conn_queue*>(tcalloc(1, sizeof(conn_queue)));
  }
  record.parent = listener.record.fd;
  record.type = CONN_TYPE_ACCEPTED;
}

ConnectionPort::~ConnectionPort() {
  // Release has normally cleaned up already. This serves objects destroyed without it, such as the
  // clone of a refused accept.
  if (!cleaned_) Cleanup();
  free(hostName);
  hostName = nullptr;
  cmn_cs_delete(&lock);
  cmn_cs_delete(&callbackLock);
  count_stat(library, kDeleted);
}

// Reads the counter without reserving the number, so another thread may take it first.
uint32_t ConnectionPort::PeekNextSerial() { return g_serial.load(); }

// Must run before events are expected, because DeliverEvent fails without a procedure. It frees
// the old name first, so a second call does not leak it.
int ConnectionPort::Init(const CONN_INFO* info, conn_event_proc_t proc) {
  if (!info) {
    CONN_ARG_NULL(kUnit, "info");
    return CONN_ERR_ARG;
  }
  procedure = proc;
  deferredHandler = info->deferredHandler;
  free(record.name);
  record.name = info->name ? tstrdup(info->name) : nullptr;
  cookie = info->cookie;
  id = static_cast<int32_t>(info->id);
  record.flags = info->flags;
  // The connection's own list is the default; an input queue among the handlers replaces it below.
  record.queue = &requests;
  if (info->handlers) {
    if (info->handlers->inputQueue) record.queue = info->handlers->inputQueue;
    record.newHandler = reinterpret_cast<new_handler_t>(info->handlers->newHandler);
    record.exceptionHandler = reinterpret_cast<conn_ioctl_handler_t>(info->handlers->exceptionHandler);
  }
  // A private queue takes precedence over record.queue wherever requests are stored or announced,
  // and it makes DeliverEvent call the procedure with the lock held.
  if (info->deferredFlag == 1 && !record.privateQueue)
    record.privateQueue = static_cast<conn_queue*>(tcalloc(1, sizeof(conn_queue)));
  // Three set-ups are possible: a procedure with the deferred flag gets staged requests, a plain
  // procedure gets input without a copy, and a connection without a procedure falls back to the
  // handler interface.
  if (proc && info->deferredFlag == 1) {
    // The threaded library's own procedure: it stages requests for the application's
    // thread, which takes them off the private queue.
    deliveryMode = CONN_DELIVER_REQUESTS;
  } else if (proc) {
    deliveryMode = CONN_DELIVER_DIRECT;
  } else {
    procedure = handler_dispatcher;
    deliveryMode = CONN_DELIVER_REQUESTS;
  }
  return CONN_SUCCESS;
}

// ---- ownership and locks -----------------------------------------------------------

int ConnectionPort::Release(const char*) {
  // fetch_sub answers the count before the subtraction, so exactly one caller sees zero. Destroy
  // deletes this object and the ports below it; `left` is a local variable and can still be
  // returned.
  int left = count.fetch_sub(1) - 1;
  if (left == 0) {
    Cleanup();
    Destroy();
  }
  return left;
}

// The reference is taken before waiting for the lock, so the object cannot be deleted under a
// waiting thread.
void ConnectionPort::Lock() {
  Retain("Lock");
  model_of(library)->Lock(&lock);
}

// The lock is given up before the reference, because Release may delete the object and the lock
// inside it.
void ConnectionPort::Unlock() {
  model_of(library)->Unlock(&lock);
  Release("UnLock");
}

void ConnectionPort::UnLockPortList() { ConnPort::UnLockPortList(); }

void ConnectionPort::LockPortList() { ConnPort::LockPortList(); }

// Ends the application's side of the connection while the ports below stay. It runs at a plain
// close, at the last release or, failing both, in the destructor.
void ConnectionPort::Cleanup() {
  cleaned_ = true;
  // The queue may be shared with other connections, so just the entries of this socket are
  // removed. This needs record.fd and must precede the memset.
  if (record.queue) conn_queue_remove_socket(record.queue, record.fd);
  if (record.privateQueue) {
    conn_queue_clear(record.privateQueue);
    free(record.privateQueue);
  }
  conn_queue_clear(&requests);
  free(record.name);
  // The socket and the type survive the reset, so later traces and statistics can still name the
  // connection.
  int32_t fd = record.fd;
  int32_t type = record.type;
  // With both queue pointers null, input that still arrives takes the direct way in HandleInput
  // and ends in ignore_event instead of in a freed queue.
  memset(&record, 0, sizeof(record));
  record.fd = fd;
  record.type = type;
  if (timerId) ConnDeleteTimer(&timerId);
  timerId = 0;
  procedure = ignore_event;
}

// ---- identity ----------------------------------------------------------------------

int ConnectionPort::GetTopHandle() { return handle; }

const char* ConnectionPort::GetName() { return "conn"; }

int ConnectionPort::Clone(ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  *result = new (std::nothrow) ConnectionPort(*this);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

int ConnectionPort::SetAddresses(const CONN_ADDRESS* localAddress, const CONN_ADDRESS* remoteAddress) {
  if (localAddress) local = *localAddress;
  if (remoteAddress) remote = *remoteAddress;
  return CONN_SUCCESS;
}

void ConnectionPort::CopyAddressPair(const CONN_ADDRESS* address) {
  // Transports report the local address; the peer is asked of the socket itself.
  if (address) local = *address;
  // If the peer cannot be read, `remote` keeps its earlier value, for example the address given to
  // Connect.
  sockaddr_storage peer;
  int length = static_cast<int>(sizeof(peer));
  int fd = GetPortHandle();
  // A local (pipe) socket has no address of the library's kinds.
  if (fd >= 0 && plat::getpeername(fd, &peer, &length) == 0 && length > 0 &&
      (peer.ss_family == AF_INET || peer.ss_family == AF_INET6))
    ConnInitSocketAddress(&remote, &peer, length);
}

// ---- opening -----------------------------------------------------------------------

int ConnectionPort::CreateSocket(int kind, const void* address, int length) {
  if (address && length > 0) ConnInitSocketAddress(&local, address, length);
  return ConnPort::CreateSocket(kind, address, length);
}

// Address, backlog and mode are stored because the rebind timer repeats the attempt without any
// arguments.
int ConnectionPort::Listen(const CONN_ADDRESS* localAddress, int listenBacklog, int mode) {
  if (localAddress) local = *localAddress;
  record.type = CONN_TYPE_SERVER;
  record.parent = -1;
  connectMode = mode;
  record.fd = GetPortHandle();
  backlog = listenBacklog;
  return ListenWithRebind();
}

int ConnectionPort::ListenWithRebind() {
  int r = ConnPort::Listen(&local, backlog, connectMode);
  // Only a failed bind of a TCP port is worth another try; any other result goes straight to the
  // caller.
  if (r != CONN_ERR_BIND || GetPortType() != PORT_TYPE_TCP) return r;
  int delay = conn_get_rebind_delay();
  if (delay == 0) {
    if (TraceEnabled(PORT_TRACE_ALWAYS)) conn_trace("[CONNLIB]: rebind of port is disabled, return error\n");
    return CONN_ERR_BIND;
  }
  // A numeric address prints as the socket address it binds ("127.0.0.1:5060").
  char text[CONN_ADDRESS_TEXT_MAX];
  CONN_ADDRESS shown;
  const CONN_ADDRESS* printed = ConnAddressGetSockAddrLocal(&local, &shown) == CONN_SUCCESS ? &shown : &local;
  conn_trace("WARNING: Unable to bind server to %s, rebind scheduled in %d seconds\n",
             text_of(printed, text, sizeof(text)), delay);
  // The answer is that of starting the timer, so Listen can succeed although nothing is bound yet.
  // The delay is in seconds: 5 becomes 5000 ms. When it expires, CONNLIB_REBIND leads back into
  // this method, which may schedule the next attempt.
  return start_timer("$listen", handle, CONNLIB_REBIND, 0, command_timer_proc, delay * 1000, &timerId);
}

int ConnectionPort::Connect(const CONN_ADDRESS* remoteAddress, const CONN_ADDRESS* localAddress, int mode) {
  if (remoteAddress) remote = *remoteAddress;
  record.type = (mode & 1) ? CONN_TYPE_ASYNC_OUT : CONN_TYPE_SYNC_OUT;
  record.parent = -1;
  int r = ConnPort::Connect(remoteAddress, localAddress, mode);
  // The handle is read after the lower connect, when the transport is on its way.
  if (r == CONN_SUCCESS) record.fd = GetPortHandle();
  return r;
}

int ConnectionPort::Connect2(const CONN_ADDRINFO_EX* info, int mode) {
  if (info) {
    // The name is kept beyond the connect because UpgradeSecurity passes it to the secure channel.
    char* copy = tstrdup(info->host);
    free(hostName);
    hostName = copy;
    ConnInitSocketAddress(&remote, info->addr, static_cast<int>(info->addrlen));
  }
  record.type = (mode & 1) ? CONN_TYPE_ASYNC_OUT : CONN_TYPE_SYNC_OUT;
  record.parent = -1;
  int r = ConnPort::Connect2(info, mode);
  if (r == CONN_SUCCESS) record.fd = GetPortHandle();
  return r;
}

// Takes over a handle that already exists, so record.fd is the given handle and not one asked of
// the stack.
int ConnectionPort::Create(int osHandle, int mode) {
  record.parent = -1;
  int r = ConnPort::Create(osHandle, mode);
  if (r != CONN_SUCCESS) return r;
  record.type = CONN_TYPE_EXTERNAL;
  record.fd = osHandle;
  // DeliverEvent fails without a procedure, so a connection that was given none gets the handler
  // interface.
  if (!procedure) procedure = handler_dispatcher;
  return r;
}

int ConnectionPort::SetConnectTimeout(int mode) {
  // A mode of (3000 << 10) | 1 = 3072001 gives 3000 ms. Synchronous connects and a limit of zero
  // start no timer.
  uint32_t limit = (static_cast<uint32_t>(mode) >> 10) & 0x1FFFFF;
  if (!(mode & 1) || limit == 0) return CONN_SUCCESS;
  return start_timer("$connect", handle, CONNLIB_CONNECT_TIMEOUT, 0, command_timer_proc, static_cast<int>(limit),
                     &timerId);
}

// Prepares for a connect whose name is still being looked up: HandleResolved accepts just the
// answer with this id and then connects with this mode.
void ConnectionPort::SetPendingConnect(int mode, int resolutionId) {
  connectMode = mode;
  resolveId = resolutionId;
}

// The timer id goes to the caller and not into timerId, so Cleanup does not cancel the timer. If
// it fires after the handle was reused, the serial no longer matches and Control drops it.
int ConnectionPort::CreateTimer(int timeout, int value, uint32_t* timer) {
  return start_timer("$local", handle, serial, static_cast<uint32_t>(value), local_timer_proc, timeout, timer);
}

int ConnectionPort::GetAddresses(CONN_ADDRESS* localOut, CONN_ADDRESS* peerOut) {
  if (localOut) *localOut = local;
  if (peerOut) *peerOut = remote;
  return CONN_SUCCESS;
}

int32_t ConnectionPort::GetConnectionId() { return id; }

uint32_t ConnectionPort::GetCookie() { return cookie; }

void ConnectionPort::SetIdentity(int32_t newId, uint32_t newCookie) {
  id = newId;
  cookie = newCookie;
}

uint32_t ConnectionPort::GetSerial() { return serial; }

conn_queue* ConnectionPort::GetInputQueue() { return record.queue; }

conn_queue* ConnectionPort::GetPrivateQueue() { return record.privateQueue; }

// ---- closing -----------------------------------------------------------------------

int ConnectionPort::Close(int mode, int argument) {
  if (TraceEnabled(PORT_TRACE_ALWAYS)) conn_trace("connection::close(%d,%d,%d)\n", GetPortHandle(), mode, argument);
  // A plain close ends the conversation: nothing reaches the application afterwards.
  if (mode == 0) Cleanup();
  // Cleanup comes first, so events raised while the lower ports close already meet ignore_event.
  int r = ConnPort::Close(mode, argument);
  // CONN_PENDING means the close finishes later. The state is written directly, past the forward
  // check of SetState.
  state = r == CONN_PENDING ? PORT_STATE_CLOSING : PORT_STATE_CLOSED;
  return r;
}

int ConnectionPort::CancelIO() {
  if (TraceEnabled(PORT_TRACE_ALWAYS)) conn_trace("connection::cancelio(%d)\n", GetPortHandle());
  return ConnPort::CancelIO();
}

// ---- events ------------------------------------------------------------------------

int ConnectionPort::Deliver(int kind, void* data, int length, CONN_ADDRESS* address) {
  // The event lives in this call and carries the caller's data and address pointers without
  // copying. A procedure that needs them later must copy them.
  CONN_EVENT event;
  memset(&event, 0, sizeof(event));
  event.event = kind;
  event.value = 0;
  event.time = static_cast<uint64_t>(conn_wall_clock_ms(nullptr));
  event.address = address;
  event.data = data;
  event.size = length;
  return DeliverEvent(&event);
}

// The caller must hold the connection's lock. The identity fields are overwritten whatever the
// event brought along, so Control has to take a timer's value out of the id before it calls this.
int ConnectionPort::DeliverEvent(CONN_EVENT* event) {
  event->handle = handle;
  event->cookie = cookie;
  event->id = id;
  event->deferred = deferredHandler;
  event->connection = this;
  event->deleted = 0;
  conn_event_proc_t proc = procedure;
  if (!proc) return CONN_ERR_INIT;
  // With a private queue the procedure runs under the connection's lock, so it must not wait for a
  // thread that needs this lock.
  if (record.privateQueue) return proc(event);
  // One procedure call per connection at a time; the connection itself stays open to
  // other threads meanwhile, so the procedure may call back into the library.
  ConnThreadModel* model = model_of(library);
  cmn_cs_enter(&callbackLock);
  // The new connection is already in the instance's table at this point. Keeping the lock makes
  // other threads wait until the procedure has seen it.
  bool release = event->event != PORT_EVENT_NEW;
  // The model is called directly instead of Unlock(), so the reference that Lock took stays and
  // the object outlives the procedure.
  if (release) model->Unlock(&lock);
  int r = proc(event);
  if (release) model->Lock(&lock);
  cmn_cs_leave(&callbackLock);
  return r;
}

int ConnectionPort::RaiseFailure(int status) {
  // A transport that has not started connecting ignores exceptions, yet the
  // application must hear that its connect will not happen.
  if (GetState() == PORT_STATE_NULL) {
    PORT_ERROR_INFO info = {status, 0, nullptr};
    return RaiseEvent(PORT_EVENT_EXCEPTION, &info, static_cast<int>(sizeof(info)), nullptr);
  }
  return raise_exception(status, 0, nullptr);
}

// Brings record, counters and addresses up to date before the procedure is called, so that it sees
// the current values. Events of the secure channel are either kept inside or renamed to the plain
// accepted and connected events.
int ConnectionPort::RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) {
  char l[CONN_ADDRESS_TEXT_MAX];
  char r[CONN_ADDRESS_TEXT_MAX];
  switch (kind) {
    case PORT_EVENT_NEW:
      // The library handle is set here and stays; later events refresh just record.fd.
      record.fd = handle = GetPortHandle();
      if (library) library->AddConnection(this);
      Control(PORT_CHECK_EXPIRATION, nullptr, 0);
      return Deliver(kind, data, length, address);
    case PORT_EVENT_ACCEPTED: {
      count_stat(library, kAccepted);
      record.fd = GetPortHandle();
      ConnProtocol* found = nullptr;
      // A clone starts with m_protocol null, although its stack may hold a copy of the listener's
      // protocol port, so the stack is asked for it.
      if (Control(PORT_GET_PROTOCOL, &found, static_cast<int>(sizeof(found))) == CONN_SUCCESS) m_protocol = found;
      CopyAddressPair(address);
      if (TraceEnabled(PORT_TRACE_ALWAYS))
        conn_trace("accepted(%d,%d,%d,l=%s,r=%s)\n", record.parent, handle, record.fd, text_of(&local, l, sizeof(l)),
                   text_of(&remote, r, sizeof(r)));
      // The event carries the local and peer addresses, in this order.
      return Deliver(kind, data, length, &local);
    }
    case PORT_EVENT_CONNECTED:
      count_stat(library, kConnected);
      // The connect is done, so its deadline must no longer fire.
      if (timerId) ConnDeleteTimer(&timerId);
      timerId = 0;
      CopyAddressPair(address);
      if (TraceEnabled(PORT_TRACE_ALWAYS))
        conn_trace("connected(%d,%d,l=%s,r=%s)\n", handle, GetPortHandle(), text_of(&local, l, sizeof(l)),
                   text_of(&remote, r, sizeof(r)));
      return Deliver(kind, data, length, &local);
    case PORT_EVENT_EXCEPTION: {
      count_stat(library, kExceptions);
      // The cause is stored before delivery, so the procedure can ask for it. Data too short for a
      // PORT_ERROR_INFO leaves OS error 0 and no reason.
      conn_thread_info* info = conn_get_thread_info();
      info->handle = handle;
      info->os_error = 0;
      info->reason = CONN_REASON_NONE;
      if (data && length >= static_cast<int>(sizeof(PORT_ERROR_INFO))) {
        const PORT_ERROR_INFO* error = static_cast<const PORT_ERROR_INFO*>(data);
        info->os_error = error->os_error;
        info->reason = conn_reason_of_status(error->status);
      }
      return Deliver(kind, data, length, address);
    }
    case PORT_EVENT_CLOSED: {
      count_stat(library, kClosed);
      if (TraceEnabled(PORT_TRACE_ALWAYS)) conn_trace("closed(%d,%d)\n", handle, GetPortHandle());
      // The table may hold the last reference; the delivery below still needs the object.
      Retain("closed");
      if (library) library->RemoveConnection(this);
      // A closed event without data removes the connection from the table and does not call the
      // procedure.
      int answer = data ? Deliver(kind, data, length, address) : CONN_SUCCESS;
      // This may delete the object, so the answer was put into a local variable before.
      Release("closed");
      return answer;
    }
    case SC_EVENT_ACCEPTED:
    case SC_EVENT_CONNECTED:
      // The TLS handshake is still ahead, so the addresses are recorded but the application is
      // told nothing until the matching DONE event.
      record.fd = GetPortHandle();
      CopyAddressPair(address);
      if (TraceEnabled(PORT_TRACE_ALWAYS))
        conn_trace("%s(%d,%d,%d,l=%s,r=%s)\n", kind == SC_EVENT_ACCEPTED ? "scaccepting" : "scconnecting",
                   record.parent, handle, record.fd, text_of(&local, l, sizeof(l)), text_of(&remote, r, sizeof(r)));
      return CONN_SUCCESS;
    case SC_EVENT_SERVER_DONE:
      // The connection is counted now and not at SC_EVENT_ACCEPTED, so one whose handshake fails
      // does not appear as accepted.
      count_stat(library, kAccepted);
      return Deliver(PORT_EVENT_ACCEPTED, data, length, &local);
    case SC_EVENT_CLIENT_DONE:
      count_stat(library, kConnected);
      return Deliver(PORT_EVENT_CONNECTED, data, length, &local);
    default:
      // Kinds from 104 to 399 without a case above stay inside the stack. Others, such as
      // PORT_EVENT_WRITTEN (5), go to the procedure unchanged.
      if (kind >= 104 && kind <= 399) return CONN_SUCCESS;
      return Deliver(kind, data, length, address);
  }
}

int ConnectionPort::HandleInput(void* data, int length, CONN_ADDRESS* address, int inputFlags) {
  // On the direct way the procedure gets the lower port's own buffer, without a copy.
  if (deliveryMode == CONN_DELIVER_DIRECT || (!record.queue && !record.privateQueue) || !data)
    return Deliver(PORT_EVENT_INPUT, data, length, address);
  if (length < 0) return CONN_ERR_ARG;
  // A queued request outlives this call and the lower port's buffer, so it needs its own copy.
  char* copy = static_cast<char*>(conn_block_copy(data, static_cast<size_t>(length)));
  if (!copy) return CONN_ERR_NOMEM;
  int r = AddRequest(copy, length, address, inputFlags);
  if (r != CONN_SUCCESS) return r;
  return DispatchRequests(nullptr);
}

// Takes over `data`; HandleInput does not free its copy when this fails. The request goes into the
// queue without any event, which DispatchRequests raises afterwards.
int ConnectionPort::AddRequest(char* data, int length, CONN_ADDRESS* address, int) {
  conn_queue_node* node = static_cast<conn_queue_node*>(tcalloc(1, sizeof(conn_queue_node)));
  node->data = data;
  node->length = length;
  node->socket = record.fd;
  node->time = static_cast<int32_t>(conn_wall_clock_ms(nullptr) / 1000);
  if (address) {
    // The sender is stored with the request as a socket address, so it no longer depends on the
    // caller's `address`.
    int peerLength = 0;
    int r = _ConnAddressGetSockAddrEx(address, node->peer, &peerLength, GET_RES_MODE_FROM_FLAGS(GetTopFlags()));
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE,
                    "_ConnAddressGetSockAddrEx(addr,r->addr,r->addrsize,GET_RES_MODE_FROM_FLAGS(GetTopFlags())) = %d\n",
                    r);
      conn_queue_free_node(node);
      return r;
    }
    node->peer_length = peerLength;
  }
  // Only queued input is counted; data delivered directly does not pass here.
  record.rx += static_cast<uint32_t>(length);
  conn_queue_put_node(record.privateQueue ? record.privateQueue : record.queue, node);
  return CONN_SUCCESS;
}

// A poll names its connections in one of two forms. `handles` is a list of OS handles with the
// count in front, so {2, 7, 9} means 7 and 9; `handle` with handleCount lists library handles. If
// `handles` is set, it decides alone.
bool ConnectionPort::IsInPollSet(const CONN_POLL_REQUEST* request) {
  if (!request) return false;
  int fd = GetPortHandle();
  if (request->handles) {
    const int32_t* set = static_cast<const int32_t*>(request->handles);
    for (int32_t i = 0; i < set[0]; ++i)
      if (set[1 + i] == fd) return true;
    return false;
  }
  for (int32_t i = 0; request->handle && i < request->handleCount; ++i)
    if (request->handle[i] == handle) return true;
  return false;
}

// Announces the whole queue with one event: the data is the queue itself and the length is 0. An
// empty queue raises nothing.
int ConnectionPort::DispatchRequests(CONN_POLL_REQUEST* request) {
  conn_queue* queue = record.privateQueue ? record.privateQueue : record.queue;
  if (!queue_has_requests(queue)) return CONN_SUCCESS;
  if (deliveryMode == CONN_DELIVER_DIRECT) return Deliver(PORT_EVENT_REQUESTS, queue, 0, nullptr);
  if (request && !(request->flags & CONN_POLL_CONNECTION_EVENTS) && IsInPollSet(request)) {
    // A threaded poll collects the ready connections and delivers later.
    int32_t* list = request->eventList;
    if (list) {
      int fd = GetPortHandle();
      bool listed = false;
      // A connection may receive several requests during one poll but is listed once. list[0] is
      // the count and the entries follow: {1, 7} becomes {2, 7, 9} when handle 9 is added. A full
      // list takes no more.
      for (int32_t i = 0; i < list[0]; ++i)
        if (list[1 + i] == fd) listed = true;
      if (!listed && list[0] < CONN_POLL_READY_MAX) list[1 + list[0]++] = fd;
    }
    // Counted even when the handle was already listed, the list is full or there is none, so this
    // can exceed list[0].
    ++request->events;
    return CONN_SUCCESS;
  }
  return Deliver(PORT_EVENT_REQUESTS, queue, 0, nullptr);
}

// ---- control -----------------------------------------------------------------------

int ConnectionPort::HandleResolved(const CONN_ADDRINFO_EX* info) {
  // An answer nobody waits for any more, such as one arriving after the connect timed out, is
  // dropped.
  if (info->request_id != resolveId) return CONN_SUCCESS;
  resolveId = -1;
  if (info->status != CONN_SUCCESS) {
    if (TraceEnabled(PORT_TRACE_ALWAYS)) conn_trace("cannot-resolve(%d)\n", GetPortHandle());
    return RaiseFailure(CONN_ERR_RESOLVE);
  }
  if (TraceEnabled(PORT_TRACE_ALWAYS)) {
    char text[128];
    conn_trace("resolved(%d,%s:%u,%s)\n", GetPortHandle(), info->host, info->port,
               conn_sockaddr_text(info->addr, text, sizeof(text)));
  }
  // A secured connection checks the peer against the name it was configured with.
  CONN_ADDRINFO_EX target = *info;
  // The configured name replaces the looked-up one in a local copy, since `info` may not be
  // changed.
  if (hostName) snprintf(target.host, sizeof(target.host), "%s", hostName);
  return Connect2(&target, connectMode);
}

int ConnectionPort::SetProtocolTable(protocol* table) {
  int kind = conn_protocol_kind_of(table);
  // Plain TCP means no framing, so this kind removes the present protocol port instead of creating
  // one.
  if (kind == CONN_PROTO_TCP) {
    if (m_protocol) {
      RemovePort(m_protocol);
      // Unlinked from both sides, so destroying it takes nothing else along.
      m_protocol->prev = m_protocol->next = nullptr;
      m_protocol->Destroy();
      m_protocol = nullptr;
    }
    return CONN_SUCCESS;
  }
  if (kind == CONN_PROTO_KPL) return CONN_ERR_ARG;
  if (kind != CONN_PROTO_SIMPLE && kind != CONN_PROTO_ADDP && kind != CONN_PROTO_EXT) return CONN_ERR_INIT;
  ConnProtocol* created = nullptr;
  if (CreateProtoById(this, kind, &created, table) != CONN_SUCCESS || !created) return CONN_ERR_INIT;
  int r = SetProtocol(created);
  if (r != CONN_SUCCESS) {
    // A port that could not be linked is still owned here. Its links are cleared so that
    // destroying it cannot reach into the stack.
    created->prev = created->next = nullptr;
    created->Destroy();
    return r;
  }
  // Attach runs after the port has its place in the stack.
  return created->Attach();
}

// The stack owns the port after success; on failure it stays with the caller.
int ConnectionPort::SetProtocol(ConnProtocol* protocolPort) {
  if (!protocolPort) return CONN_ERR_ARG;
  int r;
  if (m_protocol) {
    ConnProtocol* old = m_protocol;
    // Detach is called while the old port is still linked to its neighbours.
    old->Detach();
    r = ReplacePort(old, protocolPort);
    if (r != CONN_SUCCESS) return r;
    // ReplacePort has cleared the old port's links, so this deletes that port alone.
    old->Destroy();
  } else {
    r = InsertPortAfter(this, protocolPort);
    if (r != CONN_SUCCESS) return r;
  }
  m_protocol = protocolPort;
  return CONN_SUCCESS;
}

// Answers the commands that concern the connection and passes the rest down. Timer procedures
// arrive here as well, through ConnIoCtl.
int ConnectionPort::Control(int command, void* argument, int size) {
  switch (command) {
    case PORT_UNREGISTER: {
      if (record.type != CONN_TYPE_EXTERNAL) return CONN_ERR_COMMAND;
      int r = ConnPort::Control(command, argument, size);
      // Whatever the lower status was, the caller gets CONN_ERR_COMMAND, and the connection stays
      // in the table.
      if (r != CONN_SUCCESS) return CONN_ERR_COMMAND;
      if (library) library->RemoveConnection(this);
      return CONN_SUCCESS;
    }
    case CONNLIB_GET_PARENT: {
      int r = check_int_argument(argument, size, "_CHECK_IOCTL(SOCKET_TYPE,arg,size)= %d\n");
      if (r != CONN_SUCCESS) return r;
      *static_cast<int32_t*>(argument) = record.parent;
      return CONN_SUCCESS;
    }
    case CONNLIB_SET_PROTOCOL:
      return SetProtocolTable(static_cast<protocol*>(argument));
    case CONNLIB_SET_INPUT_QUEUE: {
      conn_queue* target = static_cast<conn_queue*>(argument);
      // Waiting requests move along with the change, so they are not left behind. A null target
      // leaves them where they are.
      if (target && record.queue) conn_queue_move_socket(target, record.queue, record.fd);
      record.queue = target;
      return CONN_SUCCESS;
    }
    case CONNLIB_SET_REQUEST_HANDLER:
      record.requestHandler = handler_of<conn_request_handler_t>(argument);
      return CONN_SUCCESS;
    case CONNLIB_SET_INPUT_HANDLER:
      record.inputHandler = handler_of<conn_ioctl_handler_t>(argument);
      return CONN_SUCCESS;
    case CONNLIB_SET_EXCEPTION_HANDLER:
      record.exceptionHandler = handler_of<conn_ioctl_handler_t>(argument);
      return CONN_SUCCESS;
    case CONNLIB_NOT_AVAILABLE:
      return CONN_ERR_INTERNAL;
    // Answers 1 or 0 for requests waiting or not, never a byte count. While the connect is running
    // it is 0, and in other states the call fails.
    case CONNLIB_GET_NREAD: {
      int r = check_int_argument(argument, size, "_CHECK_IOCTL(int,arg,size)= %d\n");
      if (r != CONN_SUCCESS) return r;
      int portState = GetState();
      if (portState == PORT_STATE_CONNECTED) {
        *static_cast<int32_t*>(argument) = queue_has_requests(record.privateQueue ? record.privateQueue : record.queue);
        return CONN_SUCCESS;
      }
      if (portState == PORT_STATE_CONNECTING) {
        *static_cast<int32_t*>(argument) = 0;
        return CONN_SUCCESS;
      }
      conn_trace_if(CONN_TF_DEBUG, "GET_NREAD: Error port state %d\n", portState);
      return CONN_ERR_RECV;
    }
    case CONNLIB_SET_NEW_HANDLER:
      record.newHandler = handler_of<new_handler_t>(argument);
      return CONN_SUCCESS;
    case CONNLIB_CONNECT_TIMEOUT: {
      // The timer has just fired, so its id is spent and Cleanup must not delete it again.
      timerId = 0;
      int portState = GetState();
      if (portState == PORT_STATE_CONNECTING) return raise_exception(CONN_ERR_TIMEOUT, 0, nullptr);
      // Still waiting for the name: the connect has not begun and never will in time.
      if (portState == PORT_STATE_NULL && resolveId > 0) {
        // Clearing the id makes HandleResolved ignore the answer if it still comes.
        resolveId = -1;
        return RaiseFailure(CONN_ERR_TIMEOUT);
      }
      return CONN_SUCCESS;
    }
    case CONNLIB_GET_CONNECTION:
    case CONNLIB_FIND_AND_LOCK: {
      int r = check_pointer_argument(argument, size, "_CHECK_IOCTL(connection*,arg,size)= %d\n");
      if (r != CONN_SUCCESS) return r;
      *static_cast<connection**>(argument) = &record;
      // This takes a reference, not the mutex. It keeps the record's address valid until
      // CONNLIB_UNLOCK gives the reference back, so the two must be paired.
      if (command == CONNLIB_FIND_AND_LOCK) Retain("find_and_lock");
      return CONN_SUCCESS;
    }
    case CONNLIB_UNLOCK:
      Release("find_and_lock");
      return CONN_SUCCESS;
    case CONNLIB_SEND_EVENT:
    case CONNLIB_LOCAL_TIMER: {
      if (!argument || size < static_cast<int>(sizeof(CONN_EVENT))) {
        conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(CONN_EVENT,arg,size)= %d\n", CONN_ERR_ARG);
        return CONN_ERR_ARG;
      }
      // Works on a copy, because DeliverEvent overwrites fields and the caller's event should stay
      // as it is.
      CONN_EVENT event = *static_cast<const CONN_EVENT*>(argument);
      if (command == CONNLIB_LOCAL_TIMER) {
        // A timer of an earlier connection on the same handle is not ours.
        if (static_cast<uint32_t>(event.id) != serial) return CONN_SUCCESS;
        event.value = static_cast<int32_t>(static_cast<uint64_t>(event.id) >> 32);
      }
      return DeliverEvent(&event);
    }
    case CONNLIB_IS_CONNECTION:
      return CONN_SUCCESS;
    case CONNLIB_RESOLVED:
      if (!argument || size < static_cast<int>(sizeof(CONN_ADDRINFO_EX))) {
        conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(CONN_ADDRINFO_EX,arg,size)= %d\n", CONN_ERR_ARG);
        return CONN_ERR_ARG;
      }
      return HandleResolved(static_cast<const CONN_ADDRINFO_EX*>(argument));
    case CONNLIB_REBIND:
      timerId = 0;
      return ListenWithRebind();
    case CONNLIB_SET_TOS: {
      int type = GetPortType();
      if (type != PORT_TYPE_UDP && type != PORT_TYPE_TCP) return CONN_ERR_IOCTL;
      if (!argument || size <= 0) return CONN_ERR_ARG;
      uint32_t tos = 0;
      // A shorter argument fills just the first bytes and the rest stay zero; anything beyond four
      // bytes is ignored.
      memcpy(&tos, argument, static_cast<size_t>(size < 4 ? size : 4));
      return conn_set_tos(GetPortHandle(), static_cast<int>(tos)) == 0 ? CONN_SUCCESS : CONN_ERR_IOCTL;
    }
    default:
      return ConnPort::Control(command, argument, size);
  }
}

// ---- TLS ---------------------------------------------------------------------------

int ConnectionPort::UpgradeSecurity(const CONN_SC_CONFIG* config, int role, const void* data, int length) {
  // The flag is set further down, so a stack that went through this once refuses a second upgrade.
  if (GetTopFlags() & PORT_FLAG_SECURE) return CONN_ERR_INIT;
  if (GetState() != PORT_STATE_CONNECTED) return CONN_ERR_STATE;
  // With a non-zero role the given bytes are sent before the secure channel exists, so they leave
  // unencrypted. With role 0 they are not sent here and just go on to Upgrade.
  if (role && data && length > 0) {
    conn_iobuf_t buffer = {const_cast<void*>(data), length};
    int r = ConnPort::Send(&buffer, 1, nullptr, nullptr);
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE, "Send(&buf,1,0,0)= %d\n", r);
      return r;
    }
  }
  ConnPort* channel = nullptr;
  int r;
  // If there is a framing protocol, the channel is requested from that port and not from the
  // connection.
  if (m_protocol) {
    r = ::UpgradeSecurity(m_protocol, &channel);
    if (r != CONN_SUCCESS) conn_trace_if(CONN_TF_TRACE, "::UpgradeSecurity(m_protocol,&schannel)= %d\n", r);
  } else {
    r = ::UpgradeSecurity(this, &channel);
    if (r != CONN_SUCCESS) conn_trace_if(CONN_TF_TRACE, "::UpgradeSecurity(this,&schannel)= %d\n", r);
  }
  if (r != CONN_SUCCESS) return r;
  ConnSecureChannel* secure = dynamic_cast<ConnSecureChannel*>(channel);
  if (!secure) return CONN_ERR_INTERNAL;
  // Set before the handshake begins, and it stays set if Upgrade fails.
  flags |= PORT_FLAG_SECURE;
  return secure->Upgrade(config, role, data, length, &remote, hostName);
}

// ---- statistics --------------------------------------------------------------------

void ConnectionPort::PrintStatistics(int index) {
  char line[1400];
  char l[CONN_ADDRESS_TEXT_MAX];
  char r[CONN_ADDRESS_TEXT_MAX];
  int n = snprintf(line, sizeof(line), "%d) fd=%d ", index, record.fd);
  const char* stateName = conn_port_state_name(GetState());
  size_t used = n > 0 ? static_cast<size_t>(n) : 0;
  // snprintf answers the length it wanted, which may exceed the space. `used` is therefore held at
  // 1399 at the end, so a line that is too long is cut and stays terminated.
  auto add = [&](const char* format, auto... args) {
    if (used >= sizeof(line)) return;
    int k = snprintf(line + used, sizeof(line) - used, format, args...);
    if (k > 0) used += static_cast<size_t>(k);
    if (used >= sizeof(line)) used = sizeof(line) - 1;
  };
  switch (record.type) {
    case CONN_TYPE_SERVER: {
      char name[64];
      first_line(record.name, name, sizeof(name));
      add("SERVER: %s %s %s", text_of(&local, l, sizeof(l)), stateName, name);
      break;
    }
    case CONN_TYPE_ACCEPTED:
    case CONN_TYPE_ASYNC_OUT:
    case CONN_TYPE_SYNC_OUT: {
      static const char* const kinds[] = {"A IN", "A OUT", "S OUT"};
      // The index relies on the accepted, asynchronous and synchronous types having the values 1,
      // 2 and 3 in this order.
      add("%s: l=%s, r=%s, RX=%lu, TX=%lu, %s ", kinds[record.type - 1], text_of(&local, l, sizeof(l)),
          text_of(&remote, r, sizeof(r)), static_cast<unsigned long>(record.rx), static_cast<unsigned long>(record.tx),
          stateName);
      break;
    }
    case CONN_TYPE_EXTERNAL:
      add("%s", "EXT ");
      break;
    default:
      add("%s", "**UNKNOWN** ");
      break;
  }
  // Shows how the flags differ from the usual 1: flags of 5 print "~4", flags of 0 print "~1".
  if (record.flags != 1) add(" ~%x", record.flags ^ 1u);
  conn_queue* queue = record.privateQueue ? record.privateQueue : record.queue;
  // One character per item, "-" when absent: Q for a queue with requests or q for an empty one,
  // then the input, new, exception, close and request handlers. "q-nx--" is an empty queue with a
  // new and an exception handler.
  add("%c%c%c%c%c%c", queue ? (queue_has_requests(queue) ? 'Q' : 'q') : '-', record.inputHandler ? 'i' : '-',
      record.newHandler ? 'n' : '-', record.exceptionHandler ? 'x' : '-', record.closeHandler ? 'c' : '-',
      record.requestHandler ? 'r' : '-');
  conn_trace("%s\n", line);
}
