// The interface of a library instance: every C entry of the library reaches the
// current instance through it. ConnLib implements it; the invalid instance answers
// 1000 to nearly everything.
#pragma once
#include <stdint.h>

#include "ports/ConnAddress.h"
#include "ConnEvent.h"
#include "ConnInfo.h"
#include "ConnTimerEntry.h"

// The forward declaration is enough because the interface passes the filter by pointer; a caller
// that uses the object needs its full definition.
class TKVListPrintFilter;

// Callers work through pointers to this type, and the operations are pure virtual, so a class that
// leaves one undefined cannot be instantiated. Adding, removing or reordering an operation changes
// the virtual table, so implementations and callers have to be rebuilt together.
class IConnLib {
 public:
  // Virtual so that deleting an instance through an IConnLib pointer runs the destructor of the
  // implementing class.
  virtual ~IConnLib() {}
  // Operations in their fixed order.
  virtual int GetThreadModel() = 0;
  virtual int CreateServer(CONN_INFO* info, conn_event_proc_t handler, const CONN_ADDRESS* local, int backlog,
                           CONN_HANDLE* handle) = 0;
  virtual int ConnectEx(CONN_INFO* info, conn_event_proc_t handler, const CONN_ADDRESS* remote,
                        const CONN_ADDRESS* local, CONN_HANDLE* handle) = 0;
  virtual int CreateExternal(CONN_INFO* info, conn_event_proc_t handler, int osHandle, int kind, int parameter,
                             CONN_HANDLE* handle) = 0;
  virtual int CreateTimer(CONN_HANDLE handle, int timeout, int value, uint32_t* id) = 0;
  virtual int AddTimer(const CONN_TIMER_INFO* info, conn_event_proc_t callback, int timeout, uint32_t* id) = 0;
  // Takes the address of the id, unlike ConnTimerQueue::DeleteTimer, which takes the id by value.
  virtual int DeleteTimer(uint32_t* id) = 0;
  virtual int Write(CONN_HANDLE handle, const void* data, int length, const CONN_ADDRESS* to) = 0;
  virtual int CheckHandle(CONN_HANDLE handle) = 0;
  virtual int IoCtl(CONN_HANDLE handle, int command, void* argument, int size) = 0;
  virtual int Close(CONN_HANDLE* handle, int mode, int flags) = 0;
  virtual int NextTimeout(int* next, int* count) = 0;
  // list: a 32-bit count, then the handles (the layout of a Winsock fd_set).
  virtual int PollHandle(void* list, uint32_t flags, int timeout, int* count) = 0;
  // Takes a single handle, where PollHandle takes a counted list and PollQueue takes none.
  virtual int Poll(CONN_HANDLE handle, uint32_t flags, int timeout, int* count) = 0;
  virtual int PollQueue(uint32_t flags, int timeout, int* count) = 0;
  virtual int GetAddress(CONN_HANDLE handle, CONN_ADDRESS* local, CONN_ADDRESS* peer) = 0;
  // The cookie comes back through a pointer here, while SetupConnection takes it by value.
  virtual int QueryConnection(CONN_HANDLE handle, uint32_t idLow, uint32_t idHigh, uint32_t* cookie) = 0;
  virtual int SetupConnection(CONN_HANDLE handle, uint32_t idLow, uint32_t idHigh, uint32_t cookie) = 0;
  virtual int ReleaseConnection(CONN_HANDLE handle, int flags) = 0;
  virtual int ShutDown() = 0;
  virtual int Cleanup() = 0;
  virtual int UpgradeSecurity(CONN_HANDLE handle, XKVList* parameters, int server, const void* message,
                              int size) = 0;
  virtual int OpenFile(CONN_INFO* info, conn_event_proc_t handler, CONN_HANDLE* handle) = 0;
  virtual TKVListPrintFilter* GetTKVListPrintFilter() = 0;
  virtual int SetTKVListPrintFilter(XKVList* logFilter, XKVList* logFilterData) = 0;
};
