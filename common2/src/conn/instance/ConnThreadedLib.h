// The threaded library instance (start-up model 4): its own I/O thread waits on the
// provider queue and runs the connections and timers there, copying their events into
// an event queue; the application's polls only drain that queue, delivering each event
// to the application's handler on the application's thread. A throttle slows the I/O
// thread when the application falls behind.
#pragma once
#include <stdint.h>

#include <atomic>
#include <thread>

#include "ConnLib.h"
#include "ConnThreadEvent.h"
#include "common2/src/base/cmn_os.h"
#include "conn_int_table.h"

class ConnThreadedLib : public ConnLib {
 public:
  ConnThreadedLib(const CONN_STARTUP_INFO* info, conn_event_proc_t callback, ConnThreadModel* model);
  ~ConnThreadedLib() override;

  int AddTimer(const CONN_TIMER_INFO* info, conn_event_proc_t callback, int timeout, uint32_t* id) override;
  int DeleteTimer(uint32_t* id) override;
  int Close(CONN_HANDLE* handle, int mode, int flags) override;
  int PollHandle(void* list, uint32_t flags, int timeout, int* count) override;
  int Poll(CONN_HANDLE handle, uint32_t flags, int timeout, int* count) override;
  int PollQueue(uint32_t flags, int timeout, int* count) override;
  int Cleanup() override;
  int Wait(ConnPort* port, CONN_POLL_REQUEST* request, int* count, int repeat) override;
  int CreatePort(CONN_INFO* info, conn_event_proc_t handler, const char* transport, int type,
                 ConnLibConnection** connection) override;
  int Init(const void* info) override;

  // Added operations, in order.
  virtual int DeliverEvent(CONN_POLL_REQUEST* request, ConnThreadEvent* event, int* count);
  virtual bool EventMatches(const CONN_POLL_REQUEST* request, const ConnThreadEvent* event);

  // The I/O thread's body, and its stop: 0.
  void Run();
  int Stop();
  // Appends an event; a counted push adds to the events queued since the last take.
  // Answers that count.
  int PushEvent(ConnThreadEvent* event, int counted);
  // The oldest event, null when none.
  ConnThreadEvent* PopEvent();
  // The I/O thread's back-off starts over (the application keeps up).
  void ResetIOBackoff() { ioBackoff = 0; }
  int QueuedEvents();

  // Process-wide limit of events queued since the application last took one.
  static int ThrottleLimit();

 private:
  ConnThreadEvent* eventFirst;
  ConnThreadEvent* eventLast;
  int32_t consumerBackoff;
  std::atomic<int32_t> ioBackoff;
  int32_t closeBackoff;
  cmn_cs_t eventLock;
  cmn_cs_t timerTableLock;
  conn_int_table timerEvents;
  int32_t maxRequests;
  int32_t queuedSinceTake;
  std::atomic<uint8_t> threadStarted;
  uint8_t completionPorts;
  std::atomic<int32_t> closeHandOff;
  std::thread thread;
  std::atomic<int32_t> stopCounter;
  uint8_t stopped;
};

extern "C" {
// The procedures the threaded library installs instead of the application's; a
// connection given one of them queues its input as requests.
int conn_threaded_event_callback(CONN_EVENT* event);
int conn_threaded_timer_callback(CONN_EVENT* event);
int conn_is_threaded_callback(conn_event_proc_t procedure);
}
