/*
 * Waits on the sockets of registered ports with a single select and hands the ready ports to the
 * dispatch loop one at a time. NextEvent drives this: when the ready list is empty it calls
 * WaitReady, which builds the sets from the port table, runs the select and has MarkReady fill the
 * list. Later calls use up that list before select runs again. The queue lock guards table, list
 * and sets, and it stays held during the wait.
 */
#include "FDSelectQueue.h"

#include <string.h>
#include <time.h>

#include <new>
#include <string>

#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "FDPort.h"
#include "common2/src/base/cmn_log.h"
#include "api/conn_trace.h"
#include "platform/net/plat_socket.h"
#include "common2/src/base/timestr.h"

namespace {

const char kUnit[] = "FDSelectQueue";

conn_select_hook_t g_before = nullptr;
conn_select_hook_t g_after = nullptr;

const plat::fd_set_ws* restriction(const CONN_POLL_REQUEST* request) {
  return request && request->handles ? static_cast<const plat::fd_set_ws*>(request->handles) : nullptr;
}

// Sleeps on for the time left when a signal interrupts. The loop ends only on success, so ms must
// not be negative.
void sleep_ms(int ms) {
  timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0) {
  }
}

void append_set(std::string* line, const plat::fd_set_ws* set) {
  if (!set) {
    *line += "NIL";
    return;
  }
  char number[16];
  for (uint32_t i = 0; i < set->fd_count && i < plat::kSetSize; ++i) {
    snprintf(number, sizeof(number), "%s%d", i ? "+" : "", set->fd_array[i]);
    *line += number;
  }
}

}  // namespace

// The hooks run around a select only when both are set; passing just one turns both off.
extern "C" void conn_set_callbacks(conn_select_hook_t before, conn_select_hook_t after) {
  g_before = before;
  g_after = after;
}

FDSelectQueue::FDSelectQueue(ConnThreadModel* model)
    : FDQueue(model),
      readyList(new (std::nothrow) FDPort*[FD_SELECT_MAX]()),
      readyCount(0),
      readyNext(0),
      exceptSetPtr(&exceptSet) {
  readSet.fd_count = writeSet.fd_count = exceptSet.fd_count = 0;
}

FDSelectQueue::~FDSelectQueue() {
  if (TraceEnabled(FD_TRACE_ALL)) conn_trace("~SelectQueue(%p)\n", static_cast<void*>(this));
  delete[] readyList;
  ports.Clear();
}

const char* FDSelectQueue::GetName() { return "select"; }

int FDSelectQueue::Init(const void* info) {
  // The ready list has 4096 slots, so a process allowed more open files is refused, as is a list
  // whose allocation failed.
  if (!readyList || conn_get_max_files() > FD_SELECT_MAX) return CONN_ERR_INIT;
  return FDQueue::Init(info);
}

int FDSelectQueue::Add(FDPort* port) {
  Lock();
  if (TraceEnabled(FD_TRACE_ALL))
    conn_trace("SelectQueue::Add(%d,%d,%.2x)\n", port->GetTopHandle(), port->GetPortHandle(), port->EffectiveMask());
  // A socket already in the table keeps its entry.
  if (auto* node = ports.Insert(static_cast<unsigned int>(port->socket))) node->value = port;
  Unlock();
  return CONN_SUCCESS;
}

// Tries the lock instead of waiting for it. On CONN_PENDING nothing has changed and the port is
// still registered.
int FDSelectQueue::Remove(FDPort* port) {
  if (!TryLock()) return CONN_PENDING;
  // The slot is emptied, not closed up, so the other positions stay right; NextEvent skips null
  // slots. readyIndex can be left from an earlier cycle, which is why the slot must also hold this
  // very port.
  if (port->readyIndex >= 0 && port->readyIndex < readyCount && readyList[port->readyIndex] == port)
    readyList[port->readyIndex] = nullptr;
  if (TraceEnabled(FD_TRACE_ALL))
    conn_trace("SelectQueue::Remove(%d,%d,%.2x)\n", port->GetTopHandle(), port->GetTopHandle(), port->EffectiveMask());
  // Only the port's own entry goes: a stale port must not remove its successor.
  auto* node = ports.Find(static_cast<unsigned int>(port->socket));
  if (node && node->value == port) ports.Remove(static_cast<unsigned int>(port->socket));
  Unlock();
  return CONN_SUCCESS;
}

void FDSelectQueue::UpdateEvents(FDPort*) {}

void FDSelectQueue::EventsEnabled(FDPort*, uint32_t) {}

void FDSelectQueue::EventsDisabled(FDPort*, uint32_t) {}

// Keeps a queue with nothing to watch from spinning: -1 becomes 10 ms, 50 stays and 5000 becomes
// 100. The upper bound also limits how long the queue lock is held, as WaitReady calls this under
// it.
void FDSelectQueue::IdleSleep(int milliseconds) {
  if (milliseconds < 10) milliseconds = 10;
  if (milliseconds > 100) milliseconds = 100;
  sleep_ms(milliseconds);
}

// A port counts once even when it wants both reading and writing, so three watched ports give 4; 0
// is kept for nothing to watch.
int FDSelectQueue::BuildSets(CONN_POLL_REQUEST* request, bool* writers) {
  readSet.fd_count = writeSet.fd_count = exceptSet.fd_count = 0;
  *writers = false;
  const plat::fd_set_ws* only = restriction(request);
  int counted = 0;
  auto* node = ports.Head();
  while (node) {
    // Fetched first because CheckPort may take the current entry out of the table.
    auto* following = ports.Next(node);
    FDPort* port = node->value;
    port->Lock();
    int r = CheckPort(port);
    port->Unlock();
    // 4: the port left the table; the walk goes on with the entry after it.
    if (r != CONN_SUCCESS || (only && !plat::fd_set_has(only, port->socket))) {
      node = following;
      continue;
    }
    uint32_t mask = port->EffectiveMask();
    bool counts = false;
    if (mask & FD_EVENT_READ) {
      if (readSet.fd_count < plat::kSetSize) readSet.fd_array[readSet.fd_count++] = port->socket;
      counts = true;
    }
    if (mask & FD_EVENT_WRITE) {
      if (writeSet.fd_count < plat::kSetSize) writeSet.fd_array[writeSet.fd_count++] = port->socket;
      if (exceptSet.fd_count < plat::kSetSize) exceptSet.fd_array[exceptSet.fd_count++] = port->socket;
      *writers = true;
      counts = true;
    }
    if (counts) ++counted;
    // MarkReady takes zero as not yet listed, so the bits of the last cycle must be gone before
    // the select.
    port->ready = 0;
    node = following;
  }
  return counted ? counted + 1 : 0;
}

int FDSelectQueue::TracedSelect(int count, plat::fd_set_ws* read, plat::fd_set_ws* write, plat::fd_set_ws* except,
                                int timeout) {
  bool traced = conn_get_options()->debug_select != 0;
  plat::timeval_ws limit;
  // 1500 ms gives 1 s and 500000 us; a negative time-out passes null below and waits without
  // limit.
  limit.tv_sec = timeout / 1000;
  limit.tv_usec = (timeout % 1000) * 1000;
  if (traced) {
    std::string line = "._";
    line += timestr_stamp();
    char head[32];
    snprintf(head, sizeof(head), "_Sel(%d,", count);
    line += head;
    append_set(&line, read);
    line += ",";
    append_set(&line, write);
    line += ",";
    append_set(&line, except);
    line += ",";
    char tail[48];
    if (timeout >= 0)
      snprintf(tail, sizeof(tail), "t/o=%d.%03d)", timeout / 1000, timeout % 1000);
    else
      snprintf(tail, sizeof(tail), "NULL)");
    line += tail;
    cmn_log(0, "%s", line.c_str());
  }
  if (g_before && g_after) g_before();
  int r = plat::select(count, read, write, except, timeout < 0 ? nullptr : &limit);
  // Saved at once because the after hook and the logging can overwrite it; it is put back at the
  // end for WaitReady to read.
  int error = r < 0 ? plat::WSAGetLastError() : 0;
  if (g_before && g_after) g_after();
  if (traced) {
    char head[32];
    if (r < 0)
      snprintf(head, sizeof(head), "-[%d]->", error);
    else
      snprintf(head, sizeof(head), "-%d->", r);
    std::string line = head;
    append_set(&line, read);
    line += ",";
    append_set(&line, write);
    line += ",";
    append_set(&line, except);
    line += " @";
    line += timestr_stamp();
    line += "\n";
    cmn_log(0, "%s", line.c_str());
  }
  if (r < 0) plat::WSASetLastError(error);
  return r;
}

// After a failed select, asks each open socket for its pending error and raises an exception on
// the ports that have one. The next entry is read before the raise, since a handler may remove the
// port.
void FDSelectQueue::CheckSockets() {
  auto* node = ports.Head();
  while (node) {
    auto* following = ports.Next(node);
    FDPort* port = node->value;
    node = following;
    if (port->socket == -1 || port->state == PORT_STATE_ERROR || port->state == PORT_STATE_CLOSED) continue;
    int error = plat::socket_pending_error(port->socket);
    if (error == -1) error = plat::WSAGetLastError();
    if (error == 0 || error == plat::WSAEWOULDBLOCK_ || error == plat::WSAEINTR_) continue;
    CONN_ERROR(kUnit, "Socket %d error - %s,%d removed from processing\n", port->socket, conn_errno_name(error), error);
    port->Lock();
    port->raise_exception(CONN_ERR_STATE, error, nullptr);
    port->Unlock();
  }
}

// Turns sockets back into ports. The first bit a port receives gives it a slot and later ones are
// only added, so socket 7 ready for reading and writing has one entry with both bits.
void FDSelectQueue::MarkReady(const plat::fd_set_ws* set, uint32_t bit) {
  for (uint32_t i = 0; i < set->fd_count && i < plat::kSetSize; ++i) {
    auto* node = ports.Find(static_cast<unsigned int>(set->fd_array[i]));
    if (!node) continue;
    FDPort* port = node->value;
    if (port->ready == 0 && readyCount < FD_SELECT_MAX) {
      port->readyIndex = readyCount;
      readyList[readyCount++] = port;
    }
    port->ready |= bit;
  }
}

// Success does not promise a ready port: the idle sleep and a failed select return it with an
// empty list, which NextEvent reports as CONN_QUEUE_EMPTY.
int FDSelectQueue::WaitReady(CONN_POLL_REQUEST* request) {
  bool writers = false;
  int count = BuildSets(request, &writers);
  int timeout = request ? request->timeout : -1;
  if (count == 0) {
    IdleSleep(timeout);
    return CONN_SUCCESS;
  }
  int r = TracedSelect(count, &readSet, writers ? &writeSet : nullptr, writers ? exceptSetPtr : nullptr, timeout);
  if (r < 0) {
    int error = plat::WSAGetLastError();
    // An interrupted wait is no socket fault, so it counts as a time-out and the ports are not
    // examined.
    if (error == plat::WSAEINTR_) return CONN_WAIT_TIMEOUT;
    CheckSockets();
    conn_trace_if(CONN_TF_TRACE, "select(%d,%d) fails, error - %d\n", timeout, count, error);
    return CONN_SUCCESS;
  }
  if (r == 0) return CONN_WAIT_TIMEOUT;
  MarkReady(&readSet, FD_EVENT_READ);
  if (writers) {
    MarkReady(&writeSet, FD_EVENT_WRITE);
    MarkReady(exceptSetPtr, FD_EVENT_EXCEPTION);
  }
  return CONN_SUCCESS;
}

// On success the port comes back locked, and the caller has to unlock it.
int FDSelectQueue::NextEvent(FDReadyEvent* event, CONN_POLL_REQUEST* request) {
  Lock();
  if (readyCount == 0) {
    int r = WaitReady(request);
    if (r != CONN_SUCCESS) {
      Unlock();
      return r;
    }
  }
  const plat::fd_set_ws* only = restriction(request);
  while (readyNext < readyCount) {
    FDPort* port = readyList[readyNext++];
    if (!port || port->ready == 0 || (only && !plat::fd_set_has(only, port->socket))) continue;
    // Locked while the queue lock still keeps the port registered; releasing the queue first would
    // leave a gap for another thread to close it.
    port->Lock();
    if (port->ready & FD_EVENT_READ) port->enabled &= ~FD_EVENT_READ;
    event->port = port;
    event->ready = port->ready;
    Unlock();
    return CONN_SUCCESS;
  }
  readyNext = readyCount = 0;
  Unlock();
  return CONN_QUEUE_EMPTY;
}
