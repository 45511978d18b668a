// The instance's waits, timers, background jobs, the events its provider queue raises
// to it, the shut-down flag and the statistics print. All of it runs on the polling
// thread; timers may be added and deleted from other threads under the timer lock.
#include <stdlib.h>
#include <string.h>

#include "ConnLib.h"
#include "ConnLibInstance.h"
#include "names/ConnNS.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "ConnThreadModel.h"
#include "common2/src/base/conn_clock.h"
#include "conn_timer_clock.h"
#include "api/conn_trace.h"
#include "common2/src/base/tmalloc.h"

namespace {

const char kUnit[] = "ConnLibPoll.cpp";
// Handles the event list of PollHandle can name.
const int kEventListMax = 4096;

int64_t library_clock() { return conn_timer_clock_ms(); }

}  // namespace

int ConnLib::NextTimeout(int* next, int* count) {
  threadModel->Lock(&timerLock);
  int ran = 0;
  int milliseconds = 0;
  int r = timers.ProcessTimers(&ran, &milliseconds);
  threadModel->Unlock(&timerLock);
  if (count) *count = ran;
  // A negative time to the next timer is reported as 0, so a caller never mistakes it for an
  // endless wait. On failure next is left untouched, which is why Wait checks the result before
  // using it.
  if (r == CONN_SUCCESS && next) *next = milliseconds < 0 ? 0 : milliseconds;
  return r;
}

// Ordinary timers go to the timer queue. Background jobs are appended to a first-in, first-out
// list that ProcessBackground drains, and their timeout is not used. Both paths hold the timer
// lock, and the background lock is taken inside it; code that needs both must keep that order or
// risk a deadlock.
int ConnLib::AddTimer(const CONN_TIMER_INFO* info, conn_event_proc_t callback, int timeout, uint32_t* id) {
  threadModel->Lock(&timerLock);
  int r;
  if (info && (info->flags & CONN_TIMER_BACKGROUND)) {
    threadModel->Lock(&backgroundLock);
    ConnTimerInfo* node = freeBackground;
    // Nodes of finished jobs are reused before new memory is requested, so the list allocates only
    // when more jobs are queued than ever before.
    if (node) {
      freeBackground = node->next;
    } else {
      node = static_cast<ConnTimerInfo*>(calloc(1, sizeof(ConnTimerInfo)));
    }
    if (!node) {
      r = CONN_ERR_NOMEM;
    } else {
      ConnTimerQueue::PrepareInfo(node, CONNLIB_BACKGROUND_ID, info, callback);
      node->next = nullptr;
      if (pendingTail)
        pendingTail->next = node;
      else
        pendingHead = node;
      pendingTail = node;
      ++pendingBackground;
      // Every background job gets this same id, so the id cannot tell one job from another.
      if (id) *id = CONNLIB_BACKGROUND_ID;
      r = CONN_SUCCESS;
    }
    threadModel->Unlock(&backgroundLock);
  } else {
    r = timers.AddTimer(info, callback, timeout, id);
    if (r == CONN_SUCCESS) statistics.timersCreated++;
  }
  threadModel->Unlock(&timerLock);
  return r;
}

int ConnLib::DeleteTimer(uint32_t* id) {
  if (!id) {
    CONN_ARG_NULL(kUnit, "id");
    return CONN_ERR_ARG;
  }
  threadModel->Lock(&timerLock);
  // The caller's id is zeroed whether or not the timer was found, so a second delete through the
  // same variable does not name the old timer again.
  int r = timers.DeleteTimer(*id);
  if (r != CONN_SUCCESS)
    statistics.invalidTimers++;
  else
    statistics.timersDeleted++;
  *id = 0;
  threadModel->Unlock(&timerLock);
  return r;
}

// Runs queued jobs in order until the list is empty, the time budget is used up or the instance
// shuts down. The budget is checked after each job, so even a budget of 0 lets one job run. Jobs
// left over stay queued for a later call.
int ConnLib::ProcessBackground() {
  int64_t end = library_clock() + conn_get_background_budget();
  while (!IsShutDown()) {
    threadModel->Lock(&backgroundLock);
    ConnTimerInfo* job = pendingHead;
    if (!job) {
      pendingBackground = 0;
      threadModel->Unlock(&backgroundLock);
      return CONN_SUCCESS;
    }
    pendingHead = job->next;
    // The tail must be cleared with the last job; otherwise the next AddTimer would link its node
    // behind one already on the free list and the job would be lost.
    if (!pendingHead) pendingTail = nullptr;
    --pendingBackground;
    // Copied before the node is reused by an AddTimer from the callback.
    ConnTimerInfo copy = *job;
    job->next = freeBackground;
    freeBackground = job;
    threadModel->Unlock(&backgroundLock);

    CONN_EVENT event;
    memset(&event, 0, sizeof event);
    event.event = CONN_EVENT_TIMER;
    event.handle = -1;
    event.value = static_cast<int32_t>(copy.id);
    event.time = static_cast<uint64_t>(library_clock());
    event.cookie = copy.handle;
    // The two 32-bit halves are joined into one id: idHigh 1 and idLow 2 give 4294967298. The cast
    // to 64 bits comes before the shift, since shifting a 32-bit value by 32 is undefined.
    event.id = static_cast<int64_t>((static_cast<uint64_t>(copy.idHigh) << 32) | copy.idLow);
    event.deferred = copy.deferred;
    // The callback runs with the background lock released, so it can queue further jobs, and those
    // may still run within this same budget.
    if (copy.procedure) copy.procedure(&event);
    if (library_clock() >= end) return CONN_SUCCESS;
  }
  return CONN_ERR_ABORTED;
}

// Waits on the port in slices no longer than the time to the next timer. With a timeout of 100 and
// a timer due in 30, the port waits 30 ms and the timer is then processed. With repeat set, the
// loop goes on with the 70 ms left; without it, the call returns CONN_WAIT_TIMEOUT after the first
// slice. The request is changed on the way: its timeout and event count are rewritten for each
// slice.
int ConnLib::Wait(ConnPort* port, CONN_POLL_REQUEST* request, int* count, int repeat) {
  if (!port || !request) return CONN_ERR_ARG;
  // A negative timeout means 100 ms here, not an endless wait.
  if (request->timeout < 0) request->timeout = 100;
  int64_t deadline = library_clock() + request->timeout;
  int remaining = request->timeout;
  for (;;) {
    if (IsShutDown()) return CONN_ERR_ABORTED;
    if (request->flags & CONN_POLL_TIMERS) {
      int next = 0;
      if (NextTimeout(&next, nullptr) == CONN_SUCCESS && next < remaining) remaining = next;
    }
    // Checked again because processing the timers may have taken time or led to a shut-down, and
    // the port should not be waited on after that.
    if (IsShutDown()) return CONN_ERR_ABORTED;
    request->timeout = remaining;
    request->events = 0;
    int r = port->WaitEvents(request);
    if (r == CONN_SUCCESS) {
      if (count) *count = request->events;
      return CONN_SUCCESS;
    }
    if (r == CONN_WAIT_TIMEOUT && (request->flags & CONN_POLL_TIMERS)) {
      if (IsShutDown()) return CONN_ERR_ABORTED;
      int ran = 0;
      NextTimeout(nullptr, &ran);
      // Background jobs run only when the slice passed with no port event and no timer ran, so
      // they yield to both.
      if (ran == 0 && pendingBackground > 0) ProcessBackground();
    } else if (r != CONN_WAIT_TIMEOUT && r != CONN_QUEUE_EMPTY) {
      return r;
    }
    if (!repeat) return CONN_WAIT_TIMEOUT;
    int64_t left = deadline - library_clock();
    if (left <= 0) return CONN_WAIT_TIMEOUT;
    // Recomputed from the deadline rather than by subtracting the slice, so time spent in
    // callbacks counts against the caller's timeout too.
    remaining = static_cast<int>(left);
  }
}

int ConnLib::Poll(CONN_HANDLE handle, uint32_t flags, int timeout, int* count) {
  // The base loop: the threaded library's I/O thread comes through here too.
  return PollConnection(handle, flags, timeout, count, true);
}

int ConnLib::PollConnection(CONN_HANDLE handle, uint32_t flags, int timeout, int* count, bool baseLoop) {
  ConnLibConnection* c = FindConnection(handle);
  if (!c) {
    if (conn_get_trace_flags() & kApiTrace) {
      conn_trace("Poll(%d,%d,%d)", handle, static_cast<int>(flags), timeout);
      conn_trace(" error: %d,%s,%d\n", CONN_ERR_HANDLE, kUnit, __LINE__);
    }
    return CONN_ERR_HANDLE;
  }
  // The request takes a pointer to its handles, so the single handle is copied to a local that
  // lives through the wait.
  int one = handle;
  CONN_POLL_REQUEST request;
  memset(&request, 0, sizeof request);
  request.flags = flags;
  request.timeout = timeout;
  request.handleCount = 1;
  request.handle = &one;
  // The qualified name calls this class's Wait directly, while the plain call goes through virtual
  // dispatch and can reach a derived class's version.
  int r = baseLoop ? ConnLib::Wait(c, &request, count, 1) : Wait(c, &request, count, 1);
  // Gives back the reference taken by FindConnection. It is held through the wait so that the
  // connection stays alive while it is being polled.
  c->Release("find");
  return r;
}

int ConnLib::PollHandle(void* list, uint32_t flags, int timeout, int* count) {
  IOQueue* queue = queueHolder.Get();
  if (!queue) {
    conn_trace_if(CONN_TF_ERROR, "Connection library initialization error, no queue\n");
    return CONN_ERR_INIT;
  }
  // Slot 0 holds the number of entries and the entries follow, hence the extra element.
  int32_t events[kEventListMax + 1];
  events[0] = 0;
  CONN_POLL_REQUEST request;
  memset(&request, 0, sizeof request);
  request.flags = flags;
  request.timeout = timeout;
  request.handles = list;
  request.eventList = events;
  int r = ConnLib::Wait(queue, &request, count, 0);
  if (r == CONN_SUCCESS && list) {
    int32_t* out = static_cast<int32_t*>(list);
    // The count is clamped to 0..4096 before it sizes the copy. The results overwrite the caller's
    // own list in the same layout: for 3 events, list[0] becomes 3 and 12 bytes follow, so the
    // list needs room for the count plus its entries.
    int n = events[0] < 0 ? 0 : (events[0] > kEventListMax ? kEventListMax : events[0]);
    out[0] = n;
    memcpy(out + 1, events + 1, static_cast<size_t>(n) * sizeof(int32_t));
  }
  return r;
}

int ConnLib::PollQueue(uint32_t flags, int timeout, int* count) {
  IOQueue* queue = queueHolder.Get();
  if (!queue) {
    conn_trace_if(CONN_TF_ERROR, "Connection library initialization error, no queue\n");
    return CONN_ERR_INIT;
  }
  CONN_POLL_REQUEST request;
  memset(&request, 0, sizeof request);
  request.flags = flags;
  request.timeout = timeout;
  return ConnLib::Wait(queue, &request, count, 0);
}

int ConnLib::ShutDown() {
  // The flag is raised before the timer lock is requested, so loops that test it can stop without
  // waiting for the timers to be shut down.
  shutDown = 1;
  threadModel->Lock(&timerLock);
  timers.ShutDown();
  threadModel->Unlock(&timerLock);
  return CONN_SUCCESS;
}

void ConnLib::RaiseLibraryEvent(int kind, int64_t value) {
  if (!eventCallback) return;
  CONN_EVENT event;
  memset(&event, 0, sizeof event);
  event.event = kind;
  event.handle = 0;
  // The time field carries the measured delay or jump, not a clock reading. A clock set back by 5
  // ms arrives as 18446744073709551611, and the receiver must cast it to a signed 64-bit value to
  // get -5.
  event.time = static_cast<uint64_t>(value);
  event.cookie = cookie;
  event.id = static_cast<int64_t>((static_cast<uint64_t>(idHigh) << 32) | idLow);
  eventCallback(&event);
}

void ConnLib::CheckClock(const ConnClockCheck* check) {
  if (check->delay > CONNLIB_DELAY_LIMIT_MS) {
    statistics.applicationDelayed++;
    if (TraceEnabled(0x90000000u)) conn_trace("application delayed on %d ms\n", static_cast<int>(check->delay));
    RaiseLibraryEvent(CONNLIB_EVENT_APP_DELAYED, check->delay);
  }
  if (check->jump != 0) {
    statistics.clockChanged++;
    if (TraceEnabled(0x90000000u)) conn_trace("time changed for %d ms\n", static_cast<int>(check->jump));
    RaiseLibraryEvent(CONNLIB_EVENT_CLOCK_CHANGED, check->jump);
  }
  // Due timers are processed at once, since a delay or a clock change may have made some of them
  // late.
  NextTimeout(nullptr, nullptr);
}

// The first three kinds are handled here and do not reach the general callback at the end; any
// other kind is forwarded to it with the caller's data and address pointers uncopied.
int ConnLib::RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) {
  switch (kind) {
    case CONNLIB_EVENT_CONTINUE:
      return IsShutDown() ? CONN_ERR_ABORTED : CONN_SUCCESS;
    case CONNLIB_EVENT_CLOCK:
      if (data && length >= static_cast<int>(sizeof(ConnClockCheck))) CheckClock(static_cast<ConnClockCheck*>(data));
      return CONN_SUCCESS;
    case CONNLIB_EVENT_NS_RESULT:
      if (data) {
        ConnNSResult* result = static_cast<ConnNSResult*>(data);
        // The name service result is passed to its connection as an I/O control, and the query is
        // freed afterwards whatever that call returns, so the sender must not touch data again.
        IoCtl(result->handle, 15, result->result, CONNLIB_NS_RESULT_SIZE);
        ConnNSFreeQuery(data);
      }
      return CONN_SUCCESS;
    default:
      break;
  }
  if (eventCallback) {
    CONN_EVENT event;
    memset(&event, 0, sizeof event);
    event.event = kind;
    event.handle = 0;
    event.time = static_cast<uint64_t>(conn_wall_clock_ms(nullptr));
    event.cookie = cookie;
    event.id = static_cast<int64_t>((static_cast<uint64_t>(idHigh) << 32) | idLow);
    event.address = address;
    event.data = data;
    event.size = length;
    eventCallback(&event);
  }
  return CONN_SUCCESS;
}

void ConnLib::PrintStatistics() {
  // The lock covers the whole walk, so the lists cannot change under it by code that takes the
  // same lock. Without a table the connections are skipped and the totals are still printed.
  threadModel->Lock(&tableLock);
  int index = 0;
  for (int i = 0; table && i < CONNLIB_TABLE_SIZE; ++i) {
    for (conn_list_item_t* item = table[i].head; item; item = item->next) {
      ConnLibConnection* c =
          static_cast<ConnLibConnection*>(static_cast<ConnPort*>(static_cast<LINK*>(static_cast<LINKITEM*>(item))));
      c->PrintStatistics(index++);
    }
  }
  const ConnLibStatistics& s = statistics;
  conn_trace("Timers created \t%d\n", static_cast<int>(s.timersCreated));
  conn_trace("Timers deleted \t%d\n", static_cast<int>(s.timersDeleted));
  conn_trace("Invalid timers \t%d\n", static_cast<int>(s.invalidTimers));
  conn_trace("Conn created   \t%d\n", static_cast<int>(s.connCreated));
  conn_trace("Conn accepted  \t%d\n", static_cast<int>(s.connAccepted));
  conn_trace("Conn connected \t%d\n", static_cast<int>(s.connConnected));
  conn_trace("Conn exceptions\t%d\n", static_cast<int>(s.connExceptions));
  conn_trace("Conn closed    \t%d\n", static_cast<int>(s.connClosed));
  conn_trace("Conn deleted   \t%d\n", static_cast<int>(s.connDeleted));
  // Connections not yet deleted: 12 created and 9 deleted print 3.
  conn_trace("Conn balance   \t%d\n", static_cast<int>(s.connCreated - s.connDeleted));
  conn_trace("Errors         \t%d\n", static_cast<int>(s.errors));
  threadModel->Unlock(&tableLock);
}
