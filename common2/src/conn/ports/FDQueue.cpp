/*
 * Runs the event loop shared by the descriptor queues: the subclass's NextEvent hands out locked
 * ports, their HandleEvents does the work, and the loop unlocks them. Init registers the port
 * factories, so it has to run before ports are made by name. Locking goes through the instance's
 * thread model, or through a file-wide one when there is none. A removal may be deferred, and
 * CheckPort then completes the close.
 */
#include "FDQueue.h"

#include <new>

#include "ConnPort.h"
#include "api/ConnStatus.h"
#include "instance/ConnThreadModel.h"
#include "FDPort.h"
#include "FDPortFactory.h"
#include "conn_socket.h"
#include "api/conn_trace.h"
#include "platform/net/plat_socket.h"

namespace {

// Queues made without an instance lock nothing.
ConnThreadModel g_single_thread;

template <class F>
void register_factory(PortFactoryRegistrar* registrar) {
  F* factory = new (std::nothrow) F();
  // A factory that the registrar refuses is still owned here and must be deleted.
  if (factory && registrar->Register(factory) != CONN_SUCCESS) delete factory;
}

}  // namespace

FDQueue::FDQueue(ConnThreadModel* model)
    : IOQueue(model), commRead(-1), commWrite(-1), commPort(nullptr), threadModelNumber(0) {
  cmn_cs_init(&queueLock, 4000);
}

FDQueue::~FDQueue() { cmn_cs_delete(&queueLock); }

ConnThreadModel* FDQueue::Model() { return threadModel ? threadModel : &g_single_thread; }

int FDQueue::GetPortHandle() { return commWrite; }

int FDQueue::Close(int, int) {
  int r = VerifyRequest(PORT_CLOSE);
  if (r < 1000) {
    SetState(PORT_STATE_CLOSED);
    return CONN_SUCCESS;
  }
  if (TraceEnabled(CONN_TF_TRACE)) conn_trace("VerifyRequest(PORT_CLOSE)= %d\n", r);
  return r;
}

int FDQueue::WaitEvents(void* argument) {
  CONN_POLL_REQUEST* request = static_cast<CONN_POLL_REQUEST*>(argument);
  int r;
  for (;;) {
    FDReadyEvent event = {nullptr, 0};
    r = NextEvent(&event, request);
    if (r != CONN_SUCCESS) break;
    if (event.port) {
      event.port->HandleEvents(event.ready, request);
      // Releases the lock that NextEvent took on the port.
      event.port->Unlock();
    }
  }
  // Events already stored in the request count as success even if the last wait ended in a
  // time-out or error.
  if (request && request->events != 0) return CONN_SUCCESS;
  return r;
}

void FDQueue::Lock() { Model()->Lock(&queueLock); }

void FDQueue::Unlock() { Model()->Unlock(&queueLock); }

int FDQueue::TryLock() { return Model()->TryLock(&queueLock); }

int FDQueue::Init(const void* info) {
  // Synchronous connects with a time-out wait on their socket through the helpers.
  IOPort::SetSelectWait(&conn_select_wait);
  // Only the low five bits are kept, so 0x24 gives 4, the number for which UnregisterPort takes
  // the queue lock; null info gives 0.
  threadModelNumber = info ? static_cast<int>(*static_cast<const uint32_t*>(info) & 0x1F) : 0;
  register_factory<FDTCPPortFactory>(&factories);
  register_factory<FDUDPPortFactory>(&factories);
  register_factory<FDPortFactory>(&factories);
  if (TraceEnabled(FD_TRACE_SELECT)) conn_trace("%s queue initialized\n", GetName());
  return CONN_SUCCESS;
}

int FDQueue::PostEvent(int kind, void* data, int length) {
  if (!commPort) {
    if (TraceEnabled(FD_TRACE_ALL)) conn_trace("Inter thread communication port is not initialized\n");
    return CONN_ERR_INIT;
  }
  // The same three-integer layout that FDEventPort::HandleInput unpacks; a short send counts as
  // failure.
  int32_t record[3] = {kind, static_cast<int32_t>(reinterpret_cast<intptr_t>(data)), length};
  if (plat::send(commWrite, record, sizeof(record), 0) != static_cast<ssize_t>(sizeof(record))) {
    if (TraceEnabled(FD_TRACE_ALL)) conn_trace("Cannot write msg to %d\n", commWrite);
    return CONN_ERR_SEND;
  }
  return CONN_SUCCESS;
}

int FDQueue::UnregisterPort(FDPort* port) {
  if (threadModelNumber != 4) return Remove(port);
  Lock();
  int r = Remove(port);
  Unlock();
  return r;
}

void FDQueue::UpdateEvents(FDPort*) {}

void FDQueue::EventsEnabled(FDPort*, uint32_t) {}

void FDQueue::EventsDisabled(FDPort*, uint32_t) {}

int FDQueue::WaitPort(FDPort* port, FD_WAIT_RECORD* record) {
  if (!port || !record) return CONN_ERR_ARG;
  int flags = 0;
  if (record->flags & FD_WAIT_READ) flags |= 1;
  // Writability is waited for only if the port has it both enabled and of interest; otherwise an
  // idle socket would end the wait at once.
  if ((record->flags & FD_WAIT_WRITE) && (port->EffectiveMask() & FD_EVENT_WRITE)) flags |= 2;
  int ready = 0;
  int r = conn_select_wait(port->socket, flags, record->timeout, &ready);
  if (r != CONN_SUCCESS) return r;
  if (record->flags & FD_WAIT_ONLY) return CONN_SUCCESS;
  // The ready flags serve directly as event bits: 1 and 2 equal FD_EVENT_READ and FD_EVENT_WRITE.
  return port->HandleEvents(static_cast<uint32_t>(ready), record);
}

int FDQueue::CheckPort(FDPort* port) {
  if (port->socket == -1) {
    conn_trace_if(CONN_TF_DEBUG, "Invalid socket %d in queue\n", port->socket);
    return CONN_ERR_INTERNAL;
  }
  if (port->flags & 0x04u) {
    conn_trace_if(CONN_TF_DEBUG, "port %d excluded from list\n", port->socket);
    return 1;
  }
  if (port->state == PORT_STATE_ERROR || port->state == PORT_STATE_CLOSED) return CONN_ERR_STATE;
  // A close put off by FDPort::Unregister is finished here; success becomes 4 to tell the caller
  // that the port has left the queue.
  if (port->state == PORT_STATE_PENDING) {
    int r = port->CompleteClose(1);
    return r != CONN_SUCCESS ? r : 4;
  }
  return CONN_SUCCESS;
}
