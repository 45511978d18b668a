// The queue of the "Select" provider: one select over every registered port's socket
// per wait cycle; the ready ports are handed out one at a time to the dispatch loop.
// The queue lock is held by the waiting thread through the select, so a removal from
// another thread is deferred instead of waiting for it.
#pragma once
#include "common2/src/base/CKHashEx.h"
#include "FDQueue.h"
#include "platform/net/plat_select.h"

class FDPort;

#define FD_SELECT_MAX 4096

// The port table: socket number to port, scanned in insertion order.
template <class P, unsigned N>
class PortHash2 : public CKHashEx<unsigned int, P*> {
 public:
  PortHash2() : CKHashEx<unsigned int, P*>(N, 0.5, 1.0) {}
};

// Called immediately before and after each select of the queue; null for none.
typedef void (*conn_select_hook_t)(void);
extern "C" void conn_set_callbacks(conn_select_hook_t before, conn_select_hook_t after);

class FDSelectQueue : public FDQueue {
 public:
  explicit FDSelectQueue(ConnThreadModel* model);
  ~FDSelectQueue() override;

  const char* GetName() override;
  int Init(const void* info) override;
  int Add(FDPort* port) override;
  int Remove(FDPort* port) override;
  void UpdateEvents(FDPort* port) override;
  void EventsEnabled(FDPort* port, uint32_t bits) override;
  void EventsDisabled(FDPort* port, uint32_t bits) override;
  int WaitReady(CONN_POLL_REQUEST* request) override;
  int NextEvent(FDReadyEvent* event, CONN_POLL_REQUEST* request) override;

  // Added operation.
  virtual void IdleSleep(int milliseconds);

  FDPort** readyList;
  int32_t readyCount;
  int32_t readyNext;
  plat::fd_set_ws readSet;
  plat::fd_set_ws writeSet;
  plat::fd_set_ws exceptSet;
  plat::fd_set_ws* exceptSetPtr;
  PortHash2<FDPort, FD_SELECT_MAX> ports;

 private:
  // The count of watched ports plus one, or 0; tells whether write sets are needed.
  int BuildSets(CONN_POLL_REQUEST* request, bool* writers);
  int TracedSelect(int count, plat::fd_set_ws* read, plat::fd_set_ws* write, plat::fd_set_ws* except, int timeout);
  void CheckSockets();
  void MarkReady(const plat::fd_set_ws* set, uint32_t bit);
};
