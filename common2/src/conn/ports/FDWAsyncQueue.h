// The queue of the "AsyncSelect" provider: instead of calling select it has the
// message-window layer post a window message for every network event of a socket and
// handles those messages in its window procedure; a periodic window timer runs the
// instance's timers. It serves the same FD ports as the select queue. All its socket
// and timer work runs on the thread that owns the window and pumps its messages (the
// thread calling WaitEvents, or the application's loop for an application window);
// the table lock guards the port table against ports added or closed elsewhere.
#pragma once
#include <stdint.h>

#include <vector>

#include "FDQueue.h"
#include "platform/msgwin/plat_msgwin.h"

// The optional application window record of the start-up record (field `window`).
typedef struct _FD_ASYNC_WINDOW {
  uint32_t flags;    // not used by the queue
  uint32_t timerId;
  int32_t period;    // milliseconds; 0: 10, -1: no timer
  int32_t window;    // in: the application's window, or 0 for the queue's own; out: the own one
  uint32_t message;  // the application's socket message number
} FD_ASYNC_WINDOW;

#define FD_ASYNC_MESSAGE (plat::msgwin::WM_USER_ + 1)
#define FD_ASYNC_BUCKETS 10

class FDWAsyncQueue : public FDQueue {
 public:
  explicit FDWAsyncQueue(ConnThreadModel* model);
  ~FDWAsyncQueue() override;

  int GetPortHandle() override;
  const char* GetName() override;
  int WaitEvents(void* request) override;
  int Init(const void* info) override;
  int Add(FDPort* port) override;
  int Remove(FDPort* port) override;
  void UpdateEvents(FDPort* port) override;
  void EventsEnabled(FDPort* port, uint32_t bits) override;
  void EventsDisabled(FDPort* port, uint32_t bits) override;
  int WaitReady(CONN_POLL_REQUEST* request) override;
  int NextEvent(FDReadyEvent* event, CONN_POLL_REQUEST* request) override;
  int WaitPort(FDPort* port, FD_WAIT_RECORD* record) override;

  // Added operations, in order.
  virtual int GetWindow();
  virtual int HandleSocketMessage(int socket, intptr_t eventWord);

  // Sets up the window and the timer from an application window record (may be null).
  int InitWindow(const void* info, FD_ASYNC_WINDOW* record);

  // The class window procedure.
  static intptr_t WindowProc(plat::msgwin::HWND_ws window, uint32_t message, uintptr_t wParam, intptr_t lParam);

  plat::msgwin::HWND_ws window;
  uint32_t message;
  uintptr_t timerId;
  std::vector<FDPort*> buckets[FD_ASYNC_BUCKETS];
  cmn_cs_t tableLock;

 private:
  void LockTable();
  void UnlockTable();
  void Register(FDPort* port);
  bool ownWindow;
  bool timerStarted;
  CONN_POLL_REQUEST* current;  // the request of the running WaitEvents
};

// FD_* events of the message-window layer for a port's effective mask, and back.
long fd_async_select_events(uint32_t mask);
uint32_t fd_async_event_bits(intptr_t eventWord);
