/*
 * Splits the work between an I/O thread and the application's polls. Run() polls the base library;
 * the callbacks installed by CreatePort and AddTimer append a copy of each event they accept.
 * PollHandle and PollQueue reach Wait(), which pops the copies and lets DeliverEvent call the
 * handler kept in the deferred field. eventLock guards the list and its count, timerTableLock the
 * table by which DeleteTimer finds queued timer copies; the two are taken in turn, not nested.
 * Init() starts the thread, and Cleanup() stops it before the base cleans up.
 */
#include "ConnThreadedLib.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <new>

#include "api/ConnLibEntry.h"
#include "ConnLibInstance.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "ConnThreadModel.h"
#include "common2/src/base/cmn_log.h"
#include "ports/conn_queue.h"
#include "api/conn_trace.h"
#include "platform/net/plat_select.h"

namespace {

const int kEventListMax = 4096;
const int kStopWaits = 10;
const int kStopWaitMs = 50;

// Shared by the whole process: a KCTI_CONN_REQ_THROTTLE_LIMIT read by a later constructor also
// changes it for earlier instances.
std::atomic<int> g_throttle_limit{100};

// One step of a progressive back-off: pauses, then yields, then short sleeps.
void backoff_step(int32_t* counter) {
  int n = *counter;
  if (n < 10) {
    std::this_thread::yield();
  } else if (n < 20) {
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
  } else if (n < 22) {
    std::this_thread::yield();
  } else if (n < 26) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else {
    // The counter stays at 26 from here on, so a long idle time keeps to 10 ms sleeps and cannot
    // overflow it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  *counter = n + 1;
}

// Accepts a text only when all of it is a number: "250" gives 250, while "250ms" or an empty text
// gives the fallback and leaves present false.
int env_int(const char* name, int fallback, bool* present) {
  const char* text = getenv(name);
  if (present) *present = false;
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (!end || *end) return fallback;
  if (present) *present = true;
  return static_cast<int>(v);
}

ConnThreadedLib* threaded_instance() {
  ConnLib* lib = nullptr;
  if (conn_get_process_instance(&lib) != CONN_SUCCESS) return nullptr;
  // The cast gives null when the process instance is of another model; the callbacks then queue
  // nothing.
  return dynamic_cast<ConnThreadedLib*>(lib);
}

// The socket set wins when both forms are given; the array is then not looked at.
bool handle_listed(const CONN_POLL_REQUEST* request, int handle) {
  if (request->handles) return plat::fd_set_has(static_cast<const plat::fd_set_ws*>(request->handles), handle);
  for (int i = 0; request->handle && i < request->handleCount; ++i)
    if (request->handle[i] == handle) return true;
  return false;
}

// An empty socket set still counts as a list, while an array with handleCount 0 does not.
bool has_list(const CONN_POLL_REQUEST* request) {
  return request->handles != nullptr || (request->handle != nullptr && request->handleCount > 0);
}

// Queues a copy of an event from the I/O thread.
int queue_copy(ConnThreadedLib* lib, const CONN_EVENT* event, int forApplication) {
  ConnThreadEvent* copy = new (std::nothrow) ConnThreadEvent(event, forApplication);
  if (!copy) return CONN_ERR_NOMEM;
  if (!copy->ok()) {
    delete copy;
    return CONN_ERR_NOMEM;
  }
  // The reference is taken before the push, because the application's thread may pop the copy and
  // release the connection at once.
  if (ConnLibConnection* c = copy->Connection()) c->Retain("thread event");
  int queued = lib->PushEvent(copy, 1);
  // With a limit of 100, the 100th event since the last take still resets the back-off; the 101st
  // does not, and Run() slows down step by step.
  if (queued <= ConnThreadedLib::ThrottleLimit()) lib->ResetIOBackoff();
  return CONN_SUCCESS;
}

}  // namespace

extern "C" {

int conn_threaded_event_callback(CONN_EVENT* event) {
  if (!event || !event->deferred) return CONN_SUCCESS;
  ConnThreadedLib* lib = threaded_instance();
  if (!lib) return CONN_SUCCESS;
  return queue_copy(lib, event, 1);
}

int conn_threaded_timer_callback(CONN_EVENT* event) {
  if (!event) return CONN_SUCCESS;
  // A connection's creation needs nothing on the application's side.
  if (event->event == PORT_EVENT_NEW) return CONN_SUCCESS;
  ConnThreadedLib* lib = threaded_instance();
  if (!lib) return CONN_ERR_INIT;
  // Serves connections created without a handler: the copy has no deferred procedure, so its
  // delivery calls nothing but still moves the connection's staged requests into its input queue.
  CONN_EVENT copy = *event;
  copy.deferred = nullptr;
  return queue_copy(lib, &copy, 0);
}

int conn_is_threaded_callback(conn_event_proc_t procedure) {
  return procedure == &conn_threaded_event_callback || procedure == &conn_threaded_timer_callback;
}

}  // extern "C"

int ConnThreadedLib::ThrottleLimit() { return g_throttle_limit.load(); }

ConnThreadedLib::ConnThreadedLib(const CONN_STARTUP_INFO* info, conn_event_proc_t callback, ConnThreadModel* model)
    : ConnLib(info, callback, model),
      eventFirst(nullptr),
      eventLast(nullptr),
      consumerBackoff(0),
      ioBackoff(0),
      closeBackoff(0),
      maxRequests(env_int("KCTI_CONN_NUM_REQ", 1000, nullptr)),
      queuedSinceTake(0),
      threadStarted(0),
      completionPorts(0),
      closeHandOff(0),
      stopCounter(0),
      stopped(0) {
  cmn_cs_init(&eventLock, 4000);
  cmn_cs_init(&timerTableLock, 4000);
  conn_int_table_init(&timerEvents, CONN_INT_TABLE_DEFAULT);
  bool present = false;
  int limit = env_int("KCTI_CONN_REQ_THROTTLE_LIMIT", 100, &present);
  if (present) g_throttle_limit = limit;
  // Provider ids 0 and 3 name the completion-port provider.
  completionPorts = (providerId == CONN_PROVIDER_DEFAULT || providerId == CONN_PROVIDER_QUEUE) ? 1 : 0;
}

ConnThreadedLib::~ConnThreadedLib() {
  // Destroying a joinable std::thread ends the process. Joining is no choice here, because Run()
  // may itself have dropped the last reference, which puts this destructor on that very thread.
  if (thread.joinable()) thread.detach();
  while (ConnThreadEvent* e = PopEvent()) {
    if (ConnLibConnection* c = e->Connection()) c->Release("thread event");
    delete e;
  }
  conn_int_table_free(&timerEvents);
  cmn_cs_delete(&timerTableLock);
  cmn_cs_delete(&eventLock);
}

int ConnThreadedLib::Init(const void* info) {
  int r = ConnLib::Init(info);
  if (r != CONN_SUCCESS) return r;
  thread = std::thread([this] { Run(); });
  // Run() does no polling until this is set, which is after the thread member has been assigned.
  threadStarted = 1;
  return r;
}

void ConnThreadedLib::Run() {
  if (ConnStartupWithBase(0, CONN_MODEL_SHARED, this) != CONN_SUCCESS)
    conn_trace_if(CONN_TF_DEBUG, "ConnThreadedLib::Run() Error attaching ConnLib instance!!\n");
  while (stopCounter.load() == 0 && !conn_io_threads_stopped()) {
    if (!threadStarted.load()) continue;
    // The base version is named because the override would drain the event queue instead. The
    // flags include CONN_POLL_TIMERS and CONN_POLL_CONNECTIONS.
    ConnLib::PollQueue(0x790, -1, nullptr);
    // Takes the handle left by Close() and empties the slot in one step; 0 means empty.
    int handle = closeHandOff.exchange(0);
    if (handle != 0) ConnLib::CancelIO(&handle);
    // Read after the poll, since events queued during it may have reset the value; otherwise the
    // back-off goes on from its last step.
    int32_t backoff = ioBackoff.load();
    backoff_step(&backoff);
    ioBackoff = backoff;
  }
  stopCounter.fetch_add(1);
  // The binding's reference goes last: it may be the instance's final one.
  ConnSetInstance(nullptr);
}

int ConnThreadedLib::Stop() {
  if (stopped) return CONN_SUCCESS;
  // The counter rises once here and once when Run() leaves, so 2 means both have happened, in
  // either order: conn_io_threads_stopped() can end the thread first. The wait below lasts about
  // 500 ms at most.
  stopCounter.fetch_add(1);
  for (int i = 0; i < kStopWaits && stopCounter.load() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopWaitMs));
  if (thread.joinable()) {
    if (stopCounter.load() == 2) {
      thread.join();
    } else {
      // A thread cannot be ended safely from outside; it leaves at its next step.
      cmn_log(0, "ConnThreadedLib: I/O thread did not stop within %d ms, left to finish\n", kStopWaits * kStopWaitMs);
      thread.detach();
    }
  }
  stopped = 1;
  return CONN_SUCCESS;
}

int ConnThreadedLib::Cleanup() {
  Stop();
  // A thread still inside a step finds the instance shut down at its next check; its
  // own binding keeps the instance alive until it leaves. Only the flag is set: the
  // thread may hold the timer lock.
  if (stopCounter.load() != 2) shutDown = 1;
  return ConnLib::Cleanup();
}

int ConnThreadedLib::PushEvent(ConnThreadEvent* event, int counted) {
  if (!event) {
    conn_trace_if(CONN_TF_DEBUG, "Null event pointer\n");
    return 0;
  }
  // The table entry is made before the event is linked. Once linked, another thread may pop and
  // free the event, and a later insert would leave a dangling pointer in the table.
  if (event->event == CONN_EVENT_TIMER) {
    cmn_cs_enter(&timerTableLock);
    conn_int_table_insert(&timerEvents, static_cast<uint32_t>(event->value), event);
    cmn_cs_leave(&timerTableLock);
  }
  cmn_cs_enter(&eventLock);
  event->nextEvent = nullptr;
  event->prevEvent = eventLast;
  if (eventLast)
    eventLast->nextEvent = event;
  else
    eventFirst = event;
  eventLast = event;
  // Events that Wait() puts back are not counted, as they are no new work from the I/O thread.
  if (counted) ++queuedSinceTake;
  int n = queuedSinceTake;
  cmn_cs_leave(&eventLock);
  return n;
}

ConnThreadEvent* ConnThreadedLib::PopEvent() {
  cmn_cs_enter(&eventLock);
  ConnThreadEvent* e = eventFirst;
  if (e) {
    eventFirst = e->nextEvent;
    if (eventFirst)
      eventFirst->prevEvent = nullptr;
    else
      eventLast = nullptr;
    e->nextEvent = e->prevEvent = nullptr;
  }
  // A take from an empty list also clears the count: it shows that the application is polling.
  queuedSinceTake = 0;
  cmn_cs_leave(&eventLock);
  if (e && e->event == CONN_EVENT_TIMER) {
    cmn_cs_enter(&timerTableLock);
    conn_int_entry* entry = conn_int_table_find(&timerEvents, static_cast<uint32_t>(e->value));
    // A periodic timer may have queued a newer copy under the same id; an entry that points to
    // that one stays.
    if (entry && entry->value == e) conn_int_table_remove(&timerEvents, entry);
    cmn_cs_leave(&timerTableLock);
  }
  return e;
}

int ConnThreadedLib::QueuedEvents() {
  cmn_cs_enter(&eventLock);
  int n = 0;
  for (ConnThreadEvent* e = eventFirst; e; e = e->nextEvent) ++n;
  cmn_cs_leave(&eventLock);
  return n;
}

// Decides which events a poll may take. A request that has a list but lacks CONN_POLL_LISTED_ONLY
// admits no connection events, since the last test needs a request without a list.
bool ConnThreadedLib::EventMatches(const CONN_POLL_REQUEST* request, const ConnThreadEvent* event) {
  if (event->event == CONN_EVENT_TIMER) return (request->flags & CONN_POLL_TIMERS) != 0;
  if (has_list(request) && (request->flags & CONN_POLL_LISTED_ONLY)) return handle_listed(request, event->handle);
  return !has_list(request) && (request->flags & CONN_POLL_CONNECTIONS) != 0;
}

int ConnThreadedLib::DeliverEvent(CONN_POLL_REQUEST* request, ConnThreadEvent* event, int* count) {
  ConnLibConnection* c = event->Connection();
  // DeleteTimer marked this copy after it was queued, so it is dropped without a call and only its
  // reference is given back.
  if (event->event == CONN_EVENT_TIMER && event->deleted == 1) {
    if (c) c->Release("thread event");
    return CONN_SUCCESS;
  }
  // The handler gets its own event structure but shares the copied data, which is freed with the
  // queued event after delivery; a handler must not keep that pointer.
  CONN_EVENT rebuilt = *event;
  if (c) {
    if (conn_queue* input = c->GetInputQueue()) {
      if (event->event == PORT_EVENT_REQUESTS && !rebuilt.data) rebuilt.data = input;
      // Staged requests join the input queue before the handler runs, so it finds them there.
      if (conn_queue* staged = c->GetPrivateQueue()) conn_queue_append(input, staged);
    }
  }
  bool listed = c && has_list(request) && c->IsInPollSet(request);
  bool timer = event->event == CONN_EVENT_TIMER;
  bool heldBack = listed && (timer ? !(request->flags & CONN_POLL_TIMERS) : !(request->flags & CONN_POLL_CONNECTIONS));
  if (!heldBack) {
    if (rebuilt.deferred) rebuilt.deferred(&rebuilt);
  } else if (!timer && request->eventList) {
    // The list names a handle once, while count counts events: two held events of handle 7 leave
    // {1, 7} and add 2 to count. When the list is full, further handles are only counted.
    int32_t* list = request->eventList;
    int n = list[0];
    bool present = false;
    for (int i = 1; i <= n; ++i)
      if (list[i] == event->handle) present = true;
    if (!present && n < kEventListMax) {
      list[n + 1] = event->handle;
      list[0] = n + 1;
    }
    if (count) ++*count;
  } else if (!timer && count) {
    ++*count;
  }
  if (c) c->Release("thread event");
  return CONN_SUCCESS;
}

int ConnThreadedLib::Wait(ConnPort*, CONN_POLL_REQUEST* request, int* count, int) {
  if (request->timeout < 0) request->timeout = 100;
  int held = 0;
  int delivered = 0;
  // Without a limit one pass takes each queued event once.
  int limit = maxRequests > 0 ? maxRequests : QueuedEvents();
  // An event the request does not admit goes back to the tail, so the loop ends at the limit or on
  // an empty list, and such events can fall behind later ones.
  for (int i = 0; i < limit; ++i) {
    ConnThreadEvent* e = PopEvent();
    if (!e) break;
    if (EventMatches(request, e)) {
      DeliverEvent(request, e, &held);
      delete e;
      ++delivered;
    } else {
      PushEvent(e, 0);
    }
  }
  // A delivery makes the next empty poll quick again; polls that deliver nothing pause longer by
  // stages, up to 10 ms, so an application that polls in a loop does not spin.
  if (delivered) consumerBackoff = 0;
  backoff_step(&consumerBackoff);
  if (count) *count = held;
  return CONN_SUCCESS;
}

int ConnThreadedLib::Poll(CONN_HANDLE handle, uint32_t flags, int timeout, int* count) {
  return PollConnection(handle, flags, timeout, count, false);
}

int ConnThreadedLib::PollHandle(void* list, uint32_t flags, int timeout, int* count) {
  // Collected apart from list, which is still read as the set of handles during Wait(). Afterwards
  // list is overwritten with the handles that have held events, so the caller must fill it again
  // before the next poll.
  int32_t events[kEventListMax + 1];
  events[0] = 0;
  CONN_POLL_REQUEST request;
  memset(&request, 0, sizeof request);
  request.flags = flags;
  request.timeout = timeout;
  request.handles = list;
  request.eventList = events;
  int r = Wait(this, &request, count, 1);
  if (r == CONN_SUCCESS && list) {
    int32_t* out = static_cast<int32_t*>(list);
    out[0] = events[0];
    memcpy(out + 1, events + 1, static_cast<size_t>(events[0]) * sizeof(int32_t));
  }
  return r;
}

int ConnThreadedLib::PollQueue(uint32_t flags, int timeout, int* count) {
  CONN_POLL_REQUEST request;
  memset(&request, 0, sizeof request);
  request.flags = flags;
  request.timeout = timeout;
  return Wait(this, &request, count, 1);
}

int ConnThreadedLib::AddTimer(const CONN_TIMER_INFO* info, conn_event_proc_t callback, int timeout, uint32_t* id) {
  if (!info || !callback) return ConnLib::AddTimer(info, callback, timeout, id);
  // The application's procedure travels in the deferred field, replacing one set by the caller,
  // and DeliverEvent calls it later; the base timer itself only queues.
  CONN_TIMER_INFO deferred = *info;
  deferred.deferred = callback;
  return ConnLib::AddTimer(&deferred, &conn_threaded_event_callback, timeout, id);
}

int ConnThreadedLib::DeleteTimer(uint32_t* id) {
  // Noted first, because the base call gets the pointer and may change the value.
  uint32_t noted = id ? *id : 0;
  int r = ConnLib::DeleteTimer(id);
  cmn_cs_enter(&timerTableLock);
  // The event cannot be freed while this lock is held: PopEvent needs the same lock to take out
  // the entry before it hands the event on.
  if (conn_int_entry* entry = conn_int_table_find(&timerEvents, noted))
    static_cast<ConnThreadEvent*>(entry->value)->deleted = 1;
  cmn_cs_leave(&timerTableLock);
  return r;
}

int ConnThreadedLib::Close(CONN_HANDLE* handle, int mode, int flags) {
  int target = handle ? *handle : -1;
  int r = ConnLib::Close(handle, mode, flags);
  // Zero cannot be handed over, as it marks the empty slot.
  if (completionPorts && !stopped && r != CONN_SUCCESS && r < 1000 && target > 0) {
    // Only the thread that issued an I/O request may cancel it.
    int32_t expected = 0;
    while (!closeHandOff.compare_exchange_weak(expected, target)) {
      // A failed exchange writes the slot's present value into expected; without this reset the
      // next try could replace a handle that another thread is still handing over.
      expected = 0;
      backoff_step(&closeBackoff);
    }
    closeBackoff = 0;
  }
  return r;
}

int ConnThreadedLib::CreatePort(CONN_INFO* info, conn_event_proc_t handler, const char* transport, int type,
                                ConnLibConnection** connection) {
  if (!info) return ConnLib::CreatePort(info, handler, transport, type, connection);
  // The caller's info is changed: it keeps the real handler, while the connection gets one of the
  // two queueing callbacks.
  info->deferredHandler = handler;
  info->deferredFlag = 1;
  return ConnLib::CreatePort(info, handler ? &conn_threaded_event_callback : &conn_threaded_timer_callback, transport,
                             type, connection);
}
