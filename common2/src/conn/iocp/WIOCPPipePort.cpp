/*
 * Turns an address into a pipe name, then either opens that pipe as a client or serves it through
 * instances that each hold one outstanding accept. A listening port clones itself for an instance
 * and links it into its waiting list. When the accept completes, the instance leaves the list, has
 * the listener start a replacement and pass it up, and then posts its first read. A client opens
 * the pipe at once but reports the connection through a posted completion, so both sides begin to
 * read on the waiting thread. An instance that gets no stack deletes itself when its accept ends.
 */
#include "WIOCPPipePort.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "WIOCPQueue.h"
#include "api/ConnStatus.h"
#include "api/conn_trace.h"

namespace {

const uint32_t kArea = plat::iocp::kAcceptAddressArea;

}  // namespace

// snprintf answers the length the whole name would need, so n >= size reveals a cut: with a size
// of 256 the longest name that passes has 255 characters.
int wiocp_pipe_name(const char* text, char* name, int size) {
  if (!text || !name || size <= 0) return CONN_ERR_ARG;
  int n = text[0] == '\\' ? snprintf(name, static_cast<size_t>(size), "%s", text)
                          : snprintf(name, static_cast<size_t>(size), "\\\\.\\PIPE\\Korvane_%s", text);
  // A name cut to fit would be another pipe's.
  if (n < 0 || n >= size) {
    // Emptied so that a caller that keeps the buffer is not left with the cut name.
    name[0] = '\0';
    return CONN_ERR_ARG;
  }
  return CONN_SUCCESS;
}

WIOCPPipePort::WIOCPPipePort(WIOCPQueue* owner, WIOCPPipePort* listener)
    : WIOCPFilePort(owner), parent(listener), waiting(nullptr), nextWaiting(nullptr), orphan(false), acceptArea() {
  // Trace conditions are tested against the port's own flag word, so an instance traces as its
  // listener does.
  if (listener) flags = listener->flags;
}

WIOCPPipePort::~WIOCPPipePort() {
  // Both directions are cut: the instances lose their pointer to this port, and this port leaves
  // its own listener's list, so neither side keeps a dangling pointer.
  OrphanInstances();
  if (parent) parent->Unlink(this);
  parent = nullptr;
}

int WIOCPPipePort::GetPortType() { return PORT_TYPE_PIPE; }

const char* WIOCPPipePort::GetName() { return "pipe"; }

void WIOCPPipePort::Unlink(WIOCPPipePort* instance) {
  // The walk holds the address of the link, so removing the head needs no special case. An
  // instance that is not in the list changes nothing, which happens when CreateInstance deletes
  // one before linking it.
  for (WIOCPPipePort** p = &waiting; *p; p = &(*p)->nextWaiting) {
    if (*p == instance) {
      *p = instance->nextWaiting;
      instance->nextWaiting = nullptr;
      return;
    }
  }
}

// The instances outlive their listener only until their wait has ended.
void WIOCPPipePort::OrphanInstances() {
  // Each instance is detached before its accept is cancelled, so whichever handler sees the accept
  // end finds no parent and deletes the instance.
  while (WIOCPPipePort* instance = waiting) {
    waiting = instance->nextWaiting;
    instance->nextWaiting = nullptr;
    instance->parent = nullptr;
    instance->orphan = true;
    plat::iocp::cancel_io(instance->handle);
  }
}

// The copy takes over flags, parent and name, but no handle; Listening makes one for it.
int WIOCPPipePort::Clone(ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  WIOCPPipePort* copy = new (std::nothrow) WIOCPPipePort(queue, this);
  *result = copy;
  if (!copy) return CONN_ERR_NOMEM;
  memcpy(copy->name, name, sizeof(name));
  return CONN_SUCCESS;
}

int WIOCPPipePort::Listen(const CONN_ADDRESS* address, int backlog, int) {
  return ListenPipe(address, backlog > 0 ? backlog : 1);
}

int WIOCPPipePort::ListenPipe(const CONN_ADDRESS* address, int instances) {
  char temp[WIOCP_NAME_MAX];
  int r = ConnAddressToString(address, temp, sizeof(temp));
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "ConnAddressToString(&addr,temp,sizeof(temp))= %d\n", r);
    return r;
  }
  if (wiocp_pipe_name(temp, name, sizeof(name)) != CONN_SUCCESS) {
    // The failed call left name empty or unset, so the trace shows the address text instead.
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("CreateNamedPipe(%s) failed %d\n", temp, plat::iocp::ERROR_FILENAME_EXCED_RANGE_);
    return CONN_ERR_LISTEN;
  }
  int server = -1;
  r = plat::iocp::create_pipe_server(name, &server);
  if (r != 0) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("CreateNamedPipe(%s) failed %d\n", name, r);
    return CONN_ERR_LISTEN;
  }
  handle = server;
  // Associated so that the instances' accepts on it are performed; their completions
  // go to the instances.
  r = Associate();
  if (r != CONN_SUCCESS) {
    plat::iocp::close_handle(handle);
    handle = -1;
    return r;
  }
  // Set before the instances are made, because HandleIOError renews an instance's wait only while
  // its listener is in this state.
  SetState(PORT_STATE_LISTEN);
  for (int i = 0; i < instances; ++i) {
    // Only the first instance is required. If the third of five fails, the loop goes on and the
    // port listens with the other four.
    if (CreateInstance() != CONN_SUCCESS && i == 0) {
      plat::iocp::close_handle(handle);
      handle = -1;
      return CONN_ERR_LISTEN;
    }
  }
  return CONN_SUCCESS;
}

int WIOCPPipePort::CreateInstance() {
  ConnPort* made = nullptr;
  if (Clone(&made) != CONN_SUCCESS) return CONN_ERR_LISTEN;
  WIOCPPipePort* instance = static_cast<WIOCPPipePort*>(made);
  if (instance->Listening() != CONN_SUCCESS) {
    delete instance;
    return CONN_ERR_LISTEN;
  }
  // Linked only once the accept has started; until then the delete above is the whole cleanup.
  instance->nextWaiting = waiting;
  waiting = instance;
  return CONN_SUCCESS;
}

// The first call makes and associates the instance's handle; a renewal from HandleIOError finds it
// set and only starts another accept. On failure the handle stays with the instance, and the
// caller deletes that.
int WIOCPPipePort::Listening() {
  if (handle == -1) {
    int s = -1;
    int r = plat::iocp::create_pipe_instance(parent ? parent->handle : -1, &s);
    if (r != 0) {
      if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("CreateNamedPipe(%s) failed %d\n", name, r);
      return CONN_ERR_LISTEN;
    }
    handle = s;
    r = Associate();
    if (r != CONN_SUCCESS) return r;
  }
  record.kind = WIOCP_OP_ACCEPT;
  SetState(PORT_STATE_ACCEPTING);
  int r = plat::iocp::accept_ex(parent->handle, handle, acceptArea, kArea, kArea, &record.overlapped);
  if (!wiocp_pending(r)) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("ConnectNamedPipe(%s) failed: %d\n", name, r);
    return CONN_ERR_ACCEPT;
  }
  // Counted, so that an instance ends only after its wait has.
  BeginOp(WIOCP_OP_ACCEPT);
  if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("Listening(%s)=%d\n", name, handle);
  return CONN_SUCCESS;
}

// HandleAccepted may delete the port, while the base dispatch unlocks the port after its handler,
// so an accept must not go through the base.
int WIOCPPipePort::HandleCompletion(WIOCPRecord* record, uint32_t bytes, void* request) {
  // The instance gets its stack while the accept is handled: it takes the lock itself.
  if (record && record->kind == WIOCP_OP_ACCEPT) return HandleAccepted(bytes);
  return WIOCPFilePort::HandleCompletion(record, bytes, request);
}

int WIOCPPipePort::HandleAccepted(uint32_t) {
  EndOp(WIOCP_OP_ACCEPT);
  WIOCPPipePort* listener = parent;
  // Unlinked before anything else can fail or close the listener, so that OrphanInstances cannot
  // cancel I/O on an instance that already has its client.
  if (listener) listener->Unlink(this);
  if (!listener || orphan) {
    delete this;
    return CONN_ERR_ACCEPT;
  }
  int r = listener->HandleAccept(this);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "parent->HandleAccept(this)= %d\n", r);
    // A refused instance still belongs to itself, so nothing may touch this port after the return.
    delete this;
    return r;
  }
  // The listener may go before this connection does.
  parent = nullptr;
  Lock();
  Notify(PORT_EVENT_ACCEPTED, nullptr, 0, nullptr, 0);
  // The state is read after the event has been handled: a port no longer connected by then posts
  // no read and answers CONN_ERR_ACCEPT.
  r = state == PORT_STATE_CONNECTED ? PostRead(0) : CONN_ERR_ACCEPT;
  Unlock();
  return r;
}

int WIOCPPipePort::HandleAccept(ConnPort* instance) {
  // A new instance takes over the waiting; without one the others still wait.
  CreateInstance();
  if (PassAccept(instance) != CONN_SUCCESS) return CONN_ERR_ACCEPT;
  return CONN_SUCCESS;
}

int WIOCPPipePort::HandleIOError(WIOCPRecord* record, int error) {
  if (!record || record->kind != WIOCP_OP_ACCEPT) return WIOCPFilePort::HandleIOError(record, error);
  // Ended before the renewal, whose BeginOp counts the new accept: outstanding goes from 1 to 0
  // and back to 1. The instance stays linked meanwhile.
  EndOp(WIOCP_OP_ACCEPT);
  WIOCPPipePort* listener = parent;
  // A client that went before its accept: the instance waits again.
  if (listener && !orphan && listener->state == PORT_STATE_LISTEN && Listening() == CONN_SUCCESS) return CONN_SUCCESS;
  if (listener) listener->Unlink(this);
  parent = nullptr;
  delete this;
  return CONN_SUCCESS;
}

int WIOCPPipePort::ClosePort(int mode) {
  // The accepts are cancelled while the server's handle is still open. A client or a connected
  // instance has an empty list, so this does nothing there.
  OrphanInstances();
  return WIOCPFilePort::ClosePort(mode);
}

int WIOCPPipePort::Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS*, int) {
  char temp[128];
  int r = ConnAddressToString(remote, temp, sizeof(temp));
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "ConnAddressToString(&addr,temp,sizeof(temp))= %d\n", r);
    return r;
  }
  if (wiocp_pipe_name(temp, name, sizeof(name)) != CONN_SUCCESS) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("ConnectNP(%s) failed %d\n", temp, plat::iocp::ERROR_FILENAME_EXCED_RANGE_);
    return CONN_ERR_CONNECT;
  }
  int opened = -1;
  r = plat::iocp::open_pipe(name, &opened);
  if (r != 0) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("ConnectNP(%s) failed %d\n", name, r);
    return CONN_ERR_CONNECT;
  }
  r = Opened(opened);
  if (r != CONN_SUCCESS) return r;
  // Connecting until the posted completion reports it from the waiting thread.
  SetState(PORT_STATE_CONNECTING);
  // Counted before the post so that the completion's EndOp has a start to match; a failed post
  // takes the count back.
  BeginOp(WIOCP_OP_CONNECT);
  r = queue->Post(this, &record);
  if (r != CONN_SUCCESS) {
    EndOp(WIOCP_OP_CONNECT);
    return r;
  }
  if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("ConnectedNP(%s)=%d\n", name, handle);
  return CONN_SUCCESS;
}

int WIOCPPipePort::HandleConnect(int) {
  EndOp(WIOCP_OP_CONNECT);
  // The port may have begun to close while the completion was queued, and EndOp may just have
  // finished that close; no connected event is given then.
  if (state != PORT_STATE_CONNECTING) return CONN_SUCCESS;
  int r = Notify(PORT_EVENT_CONNECTED, nullptr, 0, nullptr, 0);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "Notify(CONN_EVENT_CONNECTED,0,0)= %d\n", r);
    return r;
  }
  // Reading starts after the event, so no data is reported before the connection is.
  return PostRead(0);
}
