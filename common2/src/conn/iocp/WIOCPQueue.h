// The queue of the "IOCP" provider: one completion port per library instance. Every
// handle of a port made on the queue is associated with it, the port as key; a wait
// takes one completion and hands it to its port. No thread of its own: whoever polls
// the instance (the application's thread, or the threaded library's I/O thread) runs
// the completion handlers. It also keeps the read buffers of its TCP ports and, where
// the connect extension is missing, the table of connects under way.
#pragma once
#include <stdint.h>

#include "ports/IOQueue.h"
#include "ports/conn_read_pool.h"
#include "common2/src/base/cmn_os.h"
#include "platform/iocp/plat_iocp.h"
#include "platform/net/plat_select.h"

class WIOCPPort;
class WIOCPEventPort;
struct WIOCPRecord;

#define WIOCP_PENDING_CONNECTS 4096
// Control command of the transports: a connect of the pending table is done; the
// optional int argument is the socket's error.
#define WIOCP_PENDING_CONNECT_DONE 1001

class WIOCPQueue : public IOQueue {
 public:
  explicit WIOCPQueue(ConnThreadModel* model);
  ~WIOCPQueue() override;

  int GetPortHandle() override;
  const char* GetName() override;
  // The shut-down drain: waits while completions come, up to the time (ms), then
  // frees the idle read buffers. Answers 0.
  int Close(int flags, int time) override;
  int WaitEvents(void* request) override;
  int Clone(ConnPort** result) override;
  int Init(const void* info) override;
  int PostEvent(int kind, void* data, int length) override;

  // Added operation: a wait for a port, on the whole queue.
  virtual int Wait(ConnPort* port, void* request);

  // Associates the port's handle with the completion port, the port as key.
  int Update(WIOCPPort* port);
  // A completion of one byte for the record, reported to the port.
  int Post(WIOCPPort* port, WIOCPRecord* record);
  // Starts the connect of a bound socket (handle: its connection); false with the
  // socket error set when it failed at once.
  bool ConnectSocket(int socket, int handle, const void* address, int length, WIOCPRecord* record);
  // Drops the socket's entry of the pending table; none: nothing happens.
  void ForgetConnect(int socket);

  // The pooled read buffers of the TCP ports (null: read without a buffer).
  void* GetReadBuffer();
  void PutReadBuffer(void* buffer);

  plat::iocp::Port* completionPort;
  WIOCPEventPort* eventPort;
  int32_t threadModelNumber;
  conn_read_pool_t readBufferPool;
  uint64_t completions;

  // Connects without the extension: started here, finished by the next wait.
  struct PendingConnect {
    int socket;
    int handle;
  };
  int32_t pendingCount;
  PendingConnect pending[WIOCP_PENDING_CONNECTS];

 private:
  void PollPendingConnects();
  void RemovePending(int index);

  cmn_cs_t pendingLock;  // connects may start on any thread
  plat::fd_set_ws writeSet;
  plat::fd_set_ws exceptSet;
};

namespace conn_test {
// The next queue asks the completion port for the connect extension again.
void wiocp_forget_extensions();
}  // namespace conn_test
