// The base of the completion-port transports: the record of an overlapped operation,
// the counts of outstanding operations with the close rule they drive, and the
// dispatch of a completion by its kind. Runs on the thread waiting on the queue, under
// the connection's lock (taken by the dispatch); Send and Close come from the thread
// that holds that lock.
#pragma once
#include <stdint.h>

#include "ports/IOPort.h"
#include "platform/iocp/plat_iocp.h"

class WIOCPQueue;

// Kinds of an I/O record.
enum {
  WIOCP_OP_CONNECT = 1,
  WIOCP_OP_ACCEPT = 2,
  WIOCP_OP_READ = 3,
  WIOCP_OP_WRITE = 4,
};

// Trace conditions of the completion-port classes (with the port's own flag word).
#define WIOCP_TRACE_OPEN 0x82000000u
#define WIOCP_TRACE_IO 0x84000000u
#define WIOCP_TRACE_SEND 0x80000000u
#define WIOCP_TRACE_EVENT 0x90000000u

// TrySend(force, raise) of the transports: bit 0 of the first argument lets a further
// batch be made; a non-null second argument (by custom the port) raises an exception
// when the write fails.
#define WIOCP_SEND_FORCE 1

// One overlapped operation: the owner's three words (a write's send batch; an event's
// length and data), the completion block, the kind. A completion hands back the block.
struct WIOCPRecord {
  IOSendBatch batch;
  plat::iocp::OVERLAPPED_ws overlapped;
  int32_t kind;
};

WIOCPRecord* wiocp_record_of(plat::iocp::OVERLAPPED_ws* overlapped);
WIOCPRecord* wiocp_record_of(IOSendBatch* batch);

// Whether an overlapped call's answer means it started: done at once, or pending.
inline bool wiocp_pending(int r) { return r == 0 || r == plat::iocp::ERROR_IO_PENDING_; }

// A direct send's buffers (at most IOPORT_BATCH_MAX) as one gathered vector and their
// total; CONN_ERR_ARG, reported for the unit, for a bad count.
int wiocp_gather(const char* unit, const conn_iobuf_t* buffers, int count, plat::WSABUF_ws vector[IOPORT_BATCH_MAX],
                 uint32_t* total);

class WIOCPPort : public IOPort {
 public:
  explicit WIOCPPort(WIOCPQueue* owner);
  ~WIOCPPort() override;

  // A wait on the port waits on its whole queue.
  int WaitEvents(void* request) override;
  IOSendBatch* NewBatch() override;
  void ResetBatch(IOSendBatch* batch) override;

  // Added operations, in order.
  virtual int HandleCompletion(WIOCPRecord* record, uint32_t bytes, void* request);
  virtual int HandleIOError(WIOCPRecord* record, int error);
  virtual int HandleAccepted(uint32_t bytes);
  virtual int HandleRead(uint32_t bytes, void* request);
  virtual int HandleWrite(WIOCPRecord* record, uint32_t bytes);
  virtual int HandleConnect(int error);

  void BeginOp(int kind);
  // Lowers the counts; a closing port whose last operation (or last write) ended
  // completes its close here.
  void EndOp(int kind);

  WIOCPQueue* queue;
  int32_t outstanding;
  int32_t outstandingWrites;
  int64_t bytesWritten;
  int64_t writesCompleted;

 protected:
  void DeleteBatch(IOSendBatch* batch) override;
  // Associates the port's handle with the queue's completion port; a failure is traced.
  int Associate();
  // Control 20 of a socket port: the socket's local port into an int argument.
  int ControlSockPort(int socket, void* argument, int size);
  // A write record goes in flight / comes back; records still in flight when the port
  // goes are freed with it.
  void WriteStarted(WIOCPRecord* record);
  void WriteEnded(WIOCPRecord* record);

 private:
  IOSendBatch* inFlightWrites;
};
