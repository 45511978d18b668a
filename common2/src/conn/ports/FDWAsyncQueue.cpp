/*
 * Turns window messages into port events. InitWindow ties a queue to a window and enters it in a
 * registry shared by the queues; WaitEvents, or an application's own loop, then pumps the
 * messages. WindowProc finds the queue by window handle and either runs the instance's timers or
 * passes the socket number and event word to HandleSocketMessage, which looks the port up and
 * calls its HandleEvents. In the other direction, Register turns a port's interest mask into the
 * set of network events that are posted for its socket.
 */
#include "FDWAsyncQueue.h"

#include <time.h>

#include <algorithm>
#include <mutex>

#include "api/ConnLibEntry.h"
#include "api/ConnStatus.h"
#include "api/conn_trace.h"
#include "FDPort.h"
#include "instance/ConnLibInstance.h"
#include "instance/ConnThreadModel.h"

namespace mw = plat::msgwin;

namespace {

const char kUnit[] = "FDWAsyncQueue";
const char kClass[] = "FDWAsyncQueue";
const int kDefaultPeriod = 10;

// Set once the class is registered; a failed registration is tried again by the next queue.
bool g_class_registered = false;
// Held across the test and the registration, so two queues built at once do not both register the
// class.
std::mutex g_class_lock;

// The window registry: queues by window handle modulo 10. Queues enter it at Init and
// leave it in their destructor, so no message reaches a freed queue.
std::mutex g_registry_lock;
std::vector<FDWAsyncQueue*> g_registry[FD_ASYNC_BUCKETS];

// The cast to unsigned keeps the index in range for negative numbers: -1 becomes 4294967295 and
// lands in bucket 5, where a signed remainder would give -1.
size_t bucket_of(int number) { return static_cast<size_t>(static_cast<unsigned>(number) % FD_ASYNC_BUCKETS); }

// The lock covers the search alone and the pointer is used after it is released, so a queue must
// not be destroyed while one of its messages is being dispatched.
FDWAsyncQueue* find_queue(mw::HWND_ws window) {
  std::lock_guard<std::mutex> held(g_registry_lock);
  for (FDWAsyncQueue* q : g_registry[bucket_of(window)])
    if (q->GetWindow() == window) return q;
  return nullptr;
}

// Every bucket is searched, so this also works for a queue whose Init failed or never ran.
void leave_registry(FDWAsyncQueue* queue) {
  std::lock_guard<std::mutex> held(g_registry_lock);
  for (auto& bucket : g_registry) bucket.erase(std::remove(bucket.begin(), bucket.end(), queue), bucket.end());
}

// The monotonic clock keeps a change of the wall time from stretching or cutting short the wait in
// WaitEvents.
int64_t clock_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The dispatch of a timer or socket message of the class.
intptr_t dispatch(mw::HWND_ws window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  FDWAsyncQueue* queue = find_queue(window);
  if (!queue) {
    CONN_ERROR(kUnit, "Unknown event queue hwnd=%d\n", window);
    mw::WSAAsyncSelect(static_cast<int>(wParam), window, message, 0);
    return mw::DefWindowProc(window, message, wParam, lParam);
  }
  // Other timers of an application's window do not match timerId and fall through to the default
  // procedure.
  if (message == mw::WM_TIMER_ && wParam == queue->timerId) {
    ConnLibInstance()->NextTimeout(nullptr, nullptr);
    return 0;
  }
  if (message == queue->message) {
    queue->HandleSocketMessage(static_cast<int>(wParam), lParam);
    return 0;
  }
  return mw::DefWindowProc(window, message, wParam, lParam);
}

}  // namespace

// FD_CLOSE is part of every selection, so even a mask of 0 still asks for the peer's close. READ
// and WRITE together give FD_CLOSE, FD_READ and FD_WRITE.
long fd_async_select_events(uint32_t mask) {
  long events = mw::FD_CLOSE_;
  if (mask & FD_EVENT_READ) events |= mw::FD_READ_;
  if (mask & FD_EVENT_WRITE) events |= mw::FD_WRITE_;
  if (mask & FD_EVENT_CONNECT) events |= mw::FD_CONNECT_;
  if (mask & FD_EVENT_ACCEPT) events |= mw::FD_ACCEPT_;
  return events;
}

// The way back is coarser: an accept or a close arrives as READ and a finished connect as WRITE,
// so the port must tell them apart from its own state and the socket call. Other events give 0.
uint32_t fd_async_event_bits(intptr_t eventWord) {
  uint32_t events = mw::WSAGETSELECTEVENT(eventWord);
  uint32_t bits = 0;
  if (events & (mw::FD_READ_ | mw::FD_ACCEPT_ | mw::FD_CLOSE_)) bits |= FD_EVENT_READ;
  if (events & (mw::FD_WRITE_ | mw::FD_CONNECT_)) bits |= FD_EVENT_WRITE;
  return bits;
}

// WM_DESTROY is answered without a queue lookup, because the destructor has already left the
// registry when it destroys its window.
intptr_t FDWAsyncQueue::WindowProc(mw::HWND_ws window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == mw::WM_DESTROY_) {
    mw::PostQuitMessage(0);
    return 0;
  }
  if (message == mw::WM_TIMER_ || message == FD_ASYNC_MESSAGE) return dispatch(window, message, wParam, lParam);
  // An application window's own socket message number.
  FDWAsyncQueue* queue = find_queue(window);
  if (queue && message == queue->message) return dispatch(window, message, wParam, lParam);
  return mw::DefWindowProc(window, message, wParam, lParam);
}

FDWAsyncQueue::FDWAsyncQueue(ConnThreadModel* model)
    : FDQueue(model),
      window(0),
      message(FD_ASYNC_MESSAGE),
      timerId(1),
      ownWindow(false),
      timerStarted(false),
      current(nullptr) {
  cmn_cs_init(&tableLock, 4000);
  std::lock_guard<std::mutex> held(g_class_lock);
  if (g_class_registered) return;
  if (mw::RegisterClass(kClass, &FDWAsyncQueue::WindowProc)) {
    g_class_registered = true;
    conn_trace_if(CONN_TF_TRACE, "Window class registered\n");
  } else {
    CONN_ERROR(kUnit, "Registerclass failed %d\n", mw::GetLastError());
  }
}

// The registry is left first, so messages sent while the window is being destroyed find no queue.
// An application's window stays open; just the timer set on it is stopped.
FDWAsyncQueue::~FDWAsyncQueue() {
  leave_registry(this);
  if (timerStarted) mw::KillTimer(window, timerId);
  if (ownWindow) mw::DestroyWindow(window);
  cmn_cs_delete(&tableLock);
}

// Without a thread model no lock is taken, and the table must then be used from one thread.
void FDWAsyncQueue::LockTable() {
  if (threadModel) threadModel->Lock(&tableLock);
}

void FDWAsyncQueue::UnlockTable() {
  if (threadModel) threadModel->Unlock(&tableLock);
}

int FDWAsyncQueue::GetPortHandle() { return window; }

const char* FDWAsyncQueue::GetName() { return "AsyncSelect"; }

int FDWAsyncQueue::GetWindow() { return window; }

int FDWAsyncQueue::Init(const void* info) {
  const CONN_STARTUP_INFO* startup = static_cast<const CONN_STARTUP_INFO*>(info);
  return InitWindow(info, startup ? static_cast<FD_ASYNC_WINDOW*>(startup->window) : nullptr);
}

// A record with a window handle lends the application's window and must carry a message number;
// otherwise the queue creates its own window and writes the handle back to the record. A period of
// 0 becomes 10, 25 stays 25 and -1 sets no timer.
int FDWAsyncQueue::InitWindow(const void* info, FD_ASYNC_WINDOW* record) {
  int period = kDefaultPeriod;
  if (record && record->window != 0) {
    if (record->message == 0) return CONN_ERR_INIT;
    window = record->window;
    message = record->message;
    timerId = record->timerId;
    period = record->period == 0 ? kDefaultPeriod : record->period;
  } else {
    window = mw::CreateWindow(kClass, kClass);
    if (window == 0) {
      CONN_ERROR(kUnit, "Cannot create window - %d\n", mw::GetLastError());
      conn_trace_if(CONN_TF_TRACE, "CreateAsyncQueueWindow()= %d\n", CONN_ERR_INIT);
      return CONN_ERR_INIT;
    }
    ownWindow = true;
    timerId = 1;
    message = FD_ASYNC_MESSAGE;
    if (record) {
      record->window = window;
      period = record->period == 0 ? kDefaultPeriod : record->period;
    }
  }
  // A timer that cannot be set does not fail the start-up; timerStarted stays false and the
  // destructor has nothing to stop.
  if (period != -1 && mw::SetTimer(window, timerId, static_cast<uint32_t>(period)) != 0) timerStarted = true;
  {
    std::lock_guard<std::mutex> held(g_registry_lock);
    g_registry[bucket_of(window)].push_back(this);
  }
  if (TraceEnabled(FD_TRACE_SELECT)) conn_trace("Window %d created\n", window);
  return FDQueue::Init(info);
}

// At least one message is handled even with a null request or a timeout of 0. The time is checked
// only after a dispatch, so in an idle queue the window timer's messages are what let the wait
// end.
int FDWAsyncQueue::WaitEvents(void* argument) {
  CONN_POLL_REQUEST* request = static_cast<CONN_POLL_REQUEST*>(argument);
  int timeout = request ? request->timeout : 0;
  int64_t start = clock_ms();
  // Saved and restored so that a WaitEvents called from within a handler counts events for its own
  // request and the outer one then carries on.
  CONN_POLL_REQUEST* outer = current;
  current = request;
  do {
    mw::MSG_ws m;
    if (mw::GetMessage(&m, window) < 0) break;
    mw::DispatchMessage(&m);
  } while (clock_ms() - start < timeout);
  current = outer;
  return CONN_SUCCESS;
}

// The bucket is chosen by socket number, so the port needs its socket before it is added.
int FDWAsyncQueue::Add(FDPort* port) {
  LockTable();
  if (TraceEnabled(FD_TRACE_ALL)) conn_trace("AsyncSelectQueue::Add(%d,%.2x)\n", port->GetPortHandle(), port->EffectiveMask());
  std::vector<FDPort*>& bucket = buckets[bucket_of(port->socket)];
  // A port already in the table (a connect after a listen) is not linked twice.
  if (std::find(bucket.begin(), bucket.end(), port) == bucket.end()) bucket.push_back(port);
  UnlockTable();
  return CONN_SUCCESS;
}

int FDWAsyncQueue::Remove(FDPort* port) {
  LockTable();
  if (TraceEnabled(FD_TRACE_ALL))
    conn_trace("AsyncSelectQueue::Remove(%d,%.2x)\n", port->GetPortHandle(), port->EffectiveMask());
  bool found = false;
  // All buckets are searched, so the port is found even if its socket number has changed since
  // Add.
  for (auto& bucket : buckets) {
    auto at = std::find(bucket.begin(), bucket.end(), port);
    if (at == bucket.end()) continue;
    bucket.erase(at);
    found = true;
  }
  UnlockTable();
  // The socket leaves the window before it is closed.
  if (found && port->socket != -1) mw::WSAAsyncSelect(port->socket, window, message, 0);
  return CONN_SUCCESS;
}

// Each selection replaces the previous one for the socket, so enabling and disabling both send the
// full current mask.
void FDWAsyncQueue::Register(FDPort* port) {
  if (port->socket == -1) return;
  long events = fd_async_select_events(port->EffectiveMask());
  // A listening socket's interest mask has no accept bit; it asks for FD_ACCEPT all the same.
  if ((port->enabled & FD_EVENT_ACCEPT) && (events & plat::msgwin::FD_READ_)) events |= plat::msgwin::FD_ACCEPT_;
  mw::WSAAsyncSelect(port->socket, window, message, events);
}

void FDWAsyncQueue::UpdateEvents(FDPort* port) { Register(port); }

void FDWAsyncQueue::EventsEnabled(FDPort* port, uint32_t) { Register(port); }

void FDWAsyncQueue::EventsDisabled(FDPort* port, uint32_t) { Register(port); }

// Readiness arrives as messages handled in the window procedure, so the calls that poll for it are
// refused.
int FDWAsyncQueue::WaitReady(CONN_POLL_REQUEST*) { return CONN_ERR_INIT; }

int FDWAsyncQueue::NextEvent(FDReadyEvent*, CONN_POLL_REQUEST*) { return CONN_ERR_INIT; }

// Read and wait-only requests succeed at once without waiting; others, and a null record, are
// refused.
int FDWAsyncQueue::WaitPort(FDPort*, FD_WAIT_RECORD* record) {
  if (record && (record->flags & (FD_WAIT_READ | FD_WAIT_ONLY))) return CONN_SUCCESS;
  return CONN_ERR_INIT;
}

int FDWAsyncQueue::HandleSocketMessage(int socket, intptr_t eventWord) {
  LockTable();
  FDPort* port = nullptr;
  for (FDPort* p : buckets[bucket_of(socket)])
    if (p->socket == socket) port = p;
  // The port is locked before the table is released, so it cannot leave the table between lookup
  // and lock. The table is free again during HandleEvents, so a handler can add or remove ports.
  if (port) port->Lock();
  UnlockTable();
  // A message may already be waiting when its port is removed, so this is traced and answered with
  // success.
  if (!port) {
    if (TraceEnabled(FD_TRACE_SELECT)) conn_trace("Message %ld for removed port %d\n", static_cast<long>(eventWord), socket);
    mw::WSAAsyncSelect(socket, window, FD_ASYNC_MESSAGE, 0);
    return CONN_SUCCESS;
  }
  // Null when an application's loop pumps the messages; there is then no request to count for.
  if (current) ++current->events;
  int r = port->HandleEvents(fd_async_event_bits(eventWord), nullptr);
  port->Unlock();
  return r;
}
