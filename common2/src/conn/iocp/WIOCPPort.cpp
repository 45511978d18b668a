/*
 * Counts a port's overlapped operations, keeps its write records while they are in flight, and
 * leads a completion to a handler by the record's kind. A transport calls BeginOp for an operation
 * it starts, and the completion side calls EndOp, which finishes a waiting close once the counts
 * allow it. A write's record begins with its send batch, so the base port can handle the batch
 * while the completion block leads back to the same record. A completed write releases its batch
 * and then sends output that is still waiting.
 */
#include "WIOCPPort.h"

#include <stddef.h>
#include <string.h>

#include <new>

#include "WIOCPQueue.h"
#include "api/ConnStatus.h"
#include "api/conn_trace.h"
#include "instance/ConnPollRequest.h"
#include "ports/conn_socket.h"

// The batch overload of wiocp_record_of is a bare cast, which is right only while the batch is the
// first member.
static_assert(offsetof(WIOCPRecord, batch) == 0, "a record starts with its send batch");

// Steps back from the completion block to the record around it. Null stays null, since a wait can
// end without a block.
WIOCPRecord* wiocp_record_of(plat::iocp::OVERLAPPED_ws* overlapped) {
  if (!overlapped) return nullptr;
  return reinterpret_cast<WIOCPRecord*>(reinterpret_cast<char*>(overlapped) - offsetof(WIOCPRecord, overlapped));
}

WIOCPRecord* wiocp_record_of(IOSendBatch* batch) { return reinterpret_cast<WIOCPRecord*>(batch); }

// The vector points at the caller's data without copying it, so the data must stay until the write
// is done. Buffers of 100 and 28 bytes give a total of 128; a count of 0 may come with null
// buffers and gives 0.
int wiocp_gather(const char* unit, const conn_iobuf_t* buffers, int count, plat::WSABUF_ws vector[IOPORT_BATCH_MAX],
                 uint32_t* total) {
  if (count > IOPORT_BATCH_MAX || count < 0 || (!buffers && count > 0)) {
    CONN_ARG_VALUE(unit, "count");
    return CONN_ERR_ARG;
  }
  *total = 0;
  for (int i = 0; i < count; ++i) {
    vector[i].len = static_cast<uint32_t>(buffers[i].length);
    vector[i].buf = static_cast<char*>(const_cast<void*>(buffers[i].data));
    *total += vector[i].len;
  }
  return CONN_SUCCESS;
}

WIOCPPort::WIOCPPort(WIOCPQueue* owner)
    : queue(owner), outstanding(0), outstandingWrites(0), bytesWritten(0), writesCompleted(0), inFlightWrites(nullptr) {}

WIOCPPort::~WIOCPPort() {
  // The transport closed its handle before, which dropped whatever was outstanding;
  // completions posted for the port go too. The writes it carried go with the port,
  // without events (nothing is above).
  if (queue && queue->completionPort) plat::iocp::drop_key(queue->completionPort, static_cast<void*>(this));
  // Freed only after drop_key, because a completion still queued would point into these records.
  while (IOSendBatch* b = inFlightWrites) {
    inFlightWrites = b->next;
    for (conn_buffer_t* r = b->buffers; r;) {
      conn_buffer_t* following = r->next;
      conn_buffer_delete(r);
      r = following;
    }
    DeleteBatch(b);
  }
  // The base destructor would free cached records as base batches.
  while (IOSendBatch* b = batchCache) {
    batchCache = b->next;
    DeleteBatch(b);
  }
}

// The batch is the head of a larger allocation, so it has to be deleted as the record that
// NewBatch allocated.
void WIOCPPort::DeleteBatch(IOSendBatch* batch) { delete wiocp_record_of(batch); }

int WIOCPPort::Associate() {
  int r = queue->Update(this);
  if (r != CONN_SUCCESS) conn_trace_if(CONN_TF_TRACE, "queue.Update(this)= %d\n", r);
  return r;
}

int WIOCPPort::ControlSockPort(int socket, void* argument, int size) {
  if (!argument || size < static_cast<int>(sizeof(int))) {
    conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(int,arg,size)= %d\n", CONN_ERR_ARG);
    return CONN_ERR_ARG;
  }
  int temp = 0;
  int r = _ConnGetSockPort(socket, &temp);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "_ConnGetSockPort(Socket,temp)= %d\n", r);
    return r;
  }
  *static_cast<int*>(argument) = temp;
  return CONN_SUCCESS;
}

IOSendBatch* WIOCPPort::NewBatch() {
  WIOCPRecord* record = new (std::nothrow) WIOCPRecord();
  return record ? &record->batch : nullptr;
}

// Clears the whole record, the list link and completion block included, so it must not be called
// on a write in flight.
void WIOCPPort::ResetBatch(IOSendBatch* batch) {
  if (!batch) return;
  WIOCPRecord* record = wiocp_record_of(batch);
  memset(record, 0, sizeof(*record));
  record->kind = WIOCP_OP_WRITE;
}

// The in-flight list uses the batch's own next link, so a batch must be in no other list here, and
// WriteEnded must take it off before it is released.
void WIOCPPort::WriteStarted(WIOCPRecord* record) {
  record->batch.next = inFlightWrites;
  inFlightWrites = &record->batch;
}

void WIOCPPort::WriteEnded(WIOCPRecord* record) {
  for (IOSendBatch** p = &inFlightWrites; *p; p = &(*p)->next) {
    if (*p == &record->batch) {
      *p = record->batch.next;
      record->batch.next = nullptr;
      return;
    }
  }
}

int WIOCPPort::WaitEvents(void* request) {
  const CONN_POLL_REQUEST* r = static_cast<const CONN_POLL_REQUEST*>(request);
  // Such a request returns at once, without taking a completion from the queue.
  if (r && (r->flags & FD_WAIT_ONLY)) return CONN_SUCCESS;
  return queue->Wait(this, request);
}

void WIOCPPort::BeginOp(int kind) {
  ++outstanding;
  if (kind == WIOCP_OP_WRITE) ++outstandingWrites;
}

void WIOCPPort::EndOp(int kind) {
  --outstanding;
  if (kind == WIOCP_OP_WRITE) --outstandingWrites;
  if (state != PORT_STATE_CLOSING) return;
  // A graceful close goes on while output waits: the write completion sends it.
  if (closeArgument != 0 && output.head) return;
  // The end of the last write is enough even with a read outstanding: with one of each, the
  // write's end leaves outstanding at 1 and outstandingWrites at 0, and the close completes. The
  // read's end alone would leave the write counted, and the close would wait.
  if (outstanding == 0 || (kind == WIOCP_OP_WRITE && outstandingWrites == 0)) CompleteClose(1);
}

int WIOCPPort::HandleCompletion(WIOCPRecord* record, uint32_t bytes, void* request) {
  Lock();
  int r;
  if (!record) {
    raise_exception(CONN_ERR_IO, 0, nullptr);
    r = CONN_ERR_IO;
  } else {
    switch (record->kind) {
      case WIOCP_OP_CONNECT:
        r = HandleConnect(static_cast<int>(bytes));
        break;
      case WIOCP_OP_ACCEPT:
        r = HandleAccepted(bytes);
        break;
      case WIOCP_OP_READ:
        r = HandleRead(bytes, request);
        break;
      case WIOCP_OP_WRITE:
        r = HandleWrite(record, bytes);
        break;
      default:
        conn_trace_if(CONN_TF_TRACE, "Invalid event %d\n", record->kind);
        r = CONN_ERR_INTERNAL;
        break;
    }
  }
  Unlock();
  return r;
}

int WIOCPPort::HandleIOError(WIOCPRecord* record, int error) {
  Lock();
  if (record) {
    // The batch is released before EndOp, which may complete the close.
    if (record->kind == WIOCP_OP_WRITE) {
      WriteEnded(record);
      ReleaseBatch(&record->batch, CONN_ERR_IO);
    }
    EndOp(record->kind);
  }
  // Read after EndOp: operations that end with an error because the port closed raise no
  // exception.
  int r = state == PORT_STATE_CLOSED ? CONN_SUCCESS : raise_exception(CONN_ERR_IO, error, nullptr);
  Unlock();
  return r;
}

// These defaults answer for transports that do not handle the kind of completion.
int WIOCPPort::HandleAccepted(uint32_t) { return CONN_ERR_INIT; }

int WIOCPPort::HandleRead(uint32_t, void*) { return CONN_ERR_INIT; }

int WIOCPPort::HandleConnect(int) { return CONN_ERR_INIT; }

int WIOCPPort::HandleWrite(WIOCPRecord* record, uint32_t bytes) {
  WriteEnded(record);
  EndOp(WIOCP_OP_WRITE);
  bytesWritten += bytes;
  ++writesCompleted;
  // A short write counts as failed: 600 bytes of a batch of 1000 release it with CONN_ERR_SEND,
  // and the rest is not sent again here.
  if (static_cast<int64_t>(bytes) < record->batch.total) {
    ReleaseBatch(&record->batch, CONN_ERR_SEND);
    raise_exception(CONN_ERR_SEND, 0, nullptr);
    return CONN_ERR_SEND;
  }
  ReleaseBatch(&record->batch, CONN_SUCCESS);
  // The event is given only when no output waits; otherwise this completion drives the next write
  // below.
  if (state == PORT_STATE_CONNECTED && !output.head) return Notify(PORT_EVENT_WRITTEN, nullptr, 0, nullptr, 0);
  // Nothing more goes out of a port that closed in EndOp.
  if (state == PORT_STATE_CLOSED) return CONN_SUCCESS;
  int r = CheckOutputExpiration();
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "CheckOutputExpiration()= %d\n", r);
    return r;
  }
  // Passing the port makes a failing write raise an exception, as no sender is here to receive the
  // status.
  return TrySend(0, this);
}
