// The instance of threads that have none: refuses everything with 1000 (init) without
// touching its arguments; its thread model is 0 and it has no print filter.
#pragma once
#include "IConnLib.h"

// Adds no data members to the interface, so one object can serve several threads without a lock.
// Each method is marked override, which makes the compiler reject a signature that has drifted
// from IConnLib. A pure virtual method added to the interface needs an override here too, or the
// class becomes abstract and cannot be created. New overrides should keep to the pattern: return
// the init error, or null for a pointer, and leave the arguments alone.
class ConnInvalidInstance : public IConnLib {
 public:
  int GetThreadModel() override;
  int CreateServer(CONN_INFO*, conn_event_proc_t, const CONN_ADDRESS*, int, CONN_HANDLE*) override;
  int ConnectEx(CONN_INFO*, conn_event_proc_t, const CONN_ADDRESS*, const CONN_ADDRESS*, CONN_HANDLE*) override;
  int CreateExternal(CONN_INFO*, conn_event_proc_t, int, int, int, CONN_HANDLE*) override;
  int CreateTimer(CONN_HANDLE, int, int, uint32_t*) override;
  int AddTimer(const CONN_TIMER_INFO*, conn_event_proc_t, int, uint32_t*) override;
  int DeleteTimer(uint32_t*) override;
  int Write(CONN_HANDLE, const void*, int, const CONN_ADDRESS*) override;
  int CheckHandle(CONN_HANDLE) override;
  int IoCtl(CONN_HANDLE, int, void*, int) override;
  int Close(CONN_HANDLE*, int, int) override;
  int NextTimeout(int*, int*) override;
  int PollHandle(void*, uint32_t, int, int*) override;
  int Poll(CONN_HANDLE, uint32_t, int, int*) override;
  int PollQueue(uint32_t, int, int*) override;
  int GetAddress(CONN_HANDLE, CONN_ADDRESS*, CONN_ADDRESS*) override;
  int QueryConnection(CONN_HANDLE, uint32_t, uint32_t, uint32_t*) override;
  int SetupConnection(CONN_HANDLE, uint32_t, uint32_t, uint32_t) override;
  int ReleaseConnection(CONN_HANDLE, int) override;
  int ShutDown() override;
  int Cleanup() override;
  int UpgradeSecurity(CONN_HANDLE, XKVList*, int, const void*, int) override;
  int OpenFile(CONN_INFO*, conn_event_proc_t, CONN_HANDLE*) override;
  TKVListPrintFilter* GetTKVListPrintFilter() override;
  int SetTKVListPrintFilter(XKVList*, XKVList*) override;
};
