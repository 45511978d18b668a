// The base of every transport, the bottom of a connection stack: it owns the
// connection's output queue and its send batches, the send-timeout check, the close
// sequence, and the table that turns what the operating-system layer reports into
// state changes and events for the ports above. Transports supply the actual I/O.
// It takes no lock: its work runs under the connection's lock, on the polling thread.
#pragma once
#include <stdint.h>

#include "ConnPort.h"
#include "conn_buffer.h"

// Output modes.
#define PORT_MODE_ASYNC 0  // output is queued and written by the transport
#define PORT_MODE_SYNC 1   // Send writes directly

// Control commands of transports.
#define PORT_SET_LOW_MARK 4
#define PORT_GET_LOW_MARK 5
#define PORT_SET_HIGH_MARK 6
#define PORT_GET_HIGH_MARK 7
#define PORT_GET_QUEUED 10
#define PORT_CHECK_EXPIRATION 21
#define PORT_STOP_EVENTS 23

// More queued than this lets a transport start a third write before one finishes.
#define IOPORT_FORCE_BATCH_BYTES 511999
// Buffers gathered into one write.
#define IOPORT_BATCH_MAX 64

// One write in progress: the buffer records taken from the output queue, most recent
// first. Completion-port transports use a larger record that starts the same way.
struct IOSendBatch {
  IOSendBatch* next;  // cache link
  int32_t total;      // bytes
  conn_buffer_t* buffers;
};

// A {length, pointer} pair of a gathered write.
struct IOBatchPair {
  uint32_t length;
  char* data;
};

// A descriptor write entry; the transport fills `extra` as it needs.
struct IOBatchEntry {
  uint32_t length;
  char* data;
  intptr_t extra;
};

// The data of the closed event when the close asked for notification.
struct IOCloseResult {
  int32_t reserved;
  int32_t result;
};

// The wait that WaitSyncConnect uses (socket, flags, timeout ms, out flags): 0 ready,
// 5 when the time ran out, else a status. Installed by the socket helpers.
typedef int (*IOPortSelectWait)(int socket, int flags, int timeout, int* outFlags);

class IOPort : public ConnPort {
 public:
  IOPort();
  ~IOPort() override;

  int Close(int mode, int argument) override;
  int CancelIO() override;
  int Control(int command, void* argument, int size) override;
  int Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  int FinishClose(int kind) override;

  // Added operations, in order.
  virtual int64_t GetQueuedBytes();
  virtual int SendDirect(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) = 0;
  virtual void ReleaseBatch(IOSendBatch* batch, int status);
  virtual IOSendBatch* NewBatch();
  virtual void ResetBatch(IOSendBatch* batch);
  virtual IOSendBatch* GetBatch(int force);
  virtual int TrySend(int flags, void* argument);
  virtual int ClosePort(int argument) = 0;
  virtual int CancelPortIO() = 0;
  virtual int CompleteClose(int notify);
  virtual int DropOutputOnClose(int mode);
  virtual int WaitSyncConnect(int timeout);

  // The single entry through which a transport reports what happened on its handle.
  int Notify(int kind, void* data, int length, CONN_ADDRESS* address, int extra);
  // Event 16 when the oldest queued buffer is older than the send timeout.
  int CheckOutputExpiration();
  int SetMode(int newMode);
  // Takes every queued buffer off; cookies come back as event 9 with 1025.
  void DropOutput();

  // Batch builders: buffers from the head of the output queue into the given entries
  // (at most `capacity`, never more than 64). Null when nothing was queued or no batch
  // record may be used now.
  IOSendBatch* BuildPairBatch(IOBatchPair* entries, int capacity, int* used, int force);
  IOSendBatch* BuildEntryBatch(IOBatchEntry* entries, int capacity, int* used, int force);
  IOSendBatch* BuildSingleBatch(IOBatchPair* entry, int force);

  static void SetSelectWait(IOPortSelectWait wait);

  int32_t lowMark;
  int32_t highMark;
  int32_t sendTimeout;  // seconds
  int32_t closeArgument;
  int32_t mode;
  uint32_t expirationTimer;
  conn_chain_t output;
  IOSendBatch* batchCache;
  int32_t batchCount;
  int64_t inFlight;

 protected:
  // Frees a batch record made by NewBatch; a transport with a larger record frees its
  // own kind (and empties the cache in its destructor).
  virtual void DeleteBatch(IOSendBatch* batch);

 private:
  IOPort(const IOPort&) = delete;

  // Takes buffers into a fresh batch; `put` stores each one.
  template <class Put>
  IOSendBatch* Build(int capacity, int* used, int force, Put put);
  int RestartExpirationTimer();
};
