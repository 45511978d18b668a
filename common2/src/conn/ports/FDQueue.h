// The base of the descriptor queues: the dispatch loop over ready ports, the
// single-port wait, the deferred close of ports closed while another thread waits,
// the inter-thread post, and the "tcp", "udp" and "fd" factories. The queue lock
// guards the subclass's port tables through the instance's thread model.
#pragma once
#include <stdint.h>

#include "instance/ConnPollRequest.h"
#include "IOQueue.h"
#include "common2/src/base/cmn_os.h"

// Event bits shared by the queues and the descriptor ports.
#define FD_EVENT_READ 0x01u
#define FD_EVENT_WRITE 0x02u
#define FD_EVENT_CONNECT 0x04u
#define FD_EVENT_ACCEPT 0x08u
#define FD_EVENT_EXCEPTION 0x20u

// Trace conditions of the queue and port classes (with their own flag words).
#define FD_TRACE_OPEN 0x82000000u
#define FD_TRACE_WRITE 0x84000000u
#define FD_TRACE_SELECT 0x88000000u
#define FD_TRACE_ALL 0x80000000u

class FDPort;
class FDEventPort;

// A ready port handed out by NextEvent; the port is locked.
struct FDReadyEvent {
  FDPort* port;
  uint32_t ready;
};

class FDQueue : public IOQueue {
 public:
  explicit FDQueue(ConnThreadModel* model);
  ~FDQueue() override;

  int GetPortHandle() override;
  int Close(int mode, int argument) override;
  int WaitEvents(void* request) override;
  void Lock() override;
  void Unlock() override;
  int Init(const void* info) override;
  int PostEvent(int kind, void* data, int length) override;

  // Added operations, in order.
  virtual int Add(FDPort* port) = 0;
  // 2: the queue is busy, the removal is finished later.
  virtual int Remove(FDPort* port) = 0;
  virtual int UnregisterPort(FDPort* port);
  virtual void UpdateEvents(FDPort* port);
  virtual void EventsEnabled(FDPort* port, uint32_t bits);
  virtual void EventsDisabled(FDPort* port, uint32_t bits);
  virtual int WaitReady(CONN_POLL_REQUEST* request) = 0;
  // 0 when a port was handed out.
  virtual int NextEvent(FDReadyEvent* event, CONN_POLL_REQUEST* request) = 0;
  virtual int WaitPort(FDPort* port, FD_WAIT_RECORD* record);
  // 0 takes part in the wait, 4 the port has left the queue, else skipped.
  virtual int CheckPort(FDPort* port);

  // 1 when the lock was taken.
  int TryLock();

  int commRead;
  int commWrite;
  FDEventPort* commPort;
  cmn_cs_t queueLock;
  int threadModelNumber;

 private:
  ConnThreadModel* Model();
};
