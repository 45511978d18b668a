/*
 * Stands in for a library instance where there is none, so callers can go through the IConnLib
 * interface without a null test. The methods keep no state and do not depend on one another or on
 * a call order. Output parameters are not written, so a caller must look at the result before
 * reading a handle, timer id or address.
 */
#include "ConnInvalidInstance.h"

#include "api/ConnStatus.h"

// The result is a model number and not a status, so 0 here does not mean success.
int ConnInvalidInstance::GetThreadModel() { return 0; }
int ConnInvalidInstance::CreateServer(CONN_INFO*, conn_event_proc_t, const CONN_ADDRESS*, int, CONN_HANDLE*) {
  return CONN_ERR_INIT;
}
int ConnInvalidInstance::ConnectEx(CONN_INFO*, conn_event_proc_t, const CONN_ADDRESS*, const CONN_ADDRESS*,
                                   CONN_HANDLE*) {
  return CONN_ERR_INIT;
}
int ConnInvalidInstance::CreateExternal(CONN_INFO*, conn_event_proc_t, int, int, int, CONN_HANDLE*) {
  return CONN_ERR_INIT;
}
int ConnInvalidInstance::CreateTimer(CONN_HANDLE, int, int, uint32_t*) { return CONN_ERR_INIT; }
int ConnInvalidInstance::AddTimer(const CONN_TIMER_INFO*, conn_event_proc_t, int, uint32_t*) { return CONN_ERR_INIT; }
int ConnInvalidInstance::DeleteTimer(uint32_t*) { return CONN_ERR_INIT; }
int ConnInvalidInstance::Write(CONN_HANDLE, const void*, int, const CONN_ADDRESS*) { return CONN_ERR_INIT; }
// No handle is valid here, whatever its value.
int ConnInvalidInstance::CheckHandle(CONN_HANDLE) { return CONN_ERR_INIT; }
int ConnInvalidInstance::IoCtl(CONN_HANDLE, int, void*, int) { return CONN_ERR_INIT; }
int ConnInvalidInstance::Close(CONN_HANDLE*, int, int) { return CONN_ERR_INIT; }
int ConnInvalidInstance::NextTimeout(int*, int*) { return CONN_ERR_INIT; }
int ConnInvalidInstance::PollHandle(void*, uint32_t, int, int*) { return CONN_ERR_INIT; }
int ConnInvalidInstance::Poll(CONN_HANDLE, uint32_t, int, int*) { return CONN_ERR_INIT; }
int ConnInvalidInstance::PollQueue(uint32_t, int, int*) { return CONN_ERR_INIT; }
int ConnInvalidInstance::GetAddress(CONN_HANDLE, CONN_ADDRESS*, CONN_ADDRESS*) { return CONN_ERR_INIT; }
int ConnInvalidInstance::QueryConnection(CONN_HANDLE, uint32_t, uint32_t, uint32_t*) { return CONN_ERR_INIT; }
int ConnInvalidInstance::SetupConnection(CONN_HANDLE, uint32_t, uint32_t, uint32_t) { return CONN_ERR_INIT; }
int ConnInvalidInstance::ReleaseConnection(CONN_HANDLE, int) { return CONN_ERR_INIT; }
int ConnInvalidInstance::ShutDown() { return CONN_ERR_INIT; }
int ConnInvalidInstance::Cleanup() { return CONN_ERR_INIT; }
int ConnInvalidInstance::UpgradeSecurity(CONN_HANDLE, XKVList*, int, const void*, int) { return CONN_ERR_INIT; }
int ConnInvalidInstance::OpenFile(CONN_INFO*, conn_event_proc_t, CONN_HANDLE*) { return CONN_ERR_INIT; }
// The one pointer result has no room for an error code, so null has to be handled by the caller as
// "no filter".
TKVListPrintFilter* ConnInvalidInstance::GetTKVListPrintFilter() { return nullptr; }
int ConnInvalidInstance::SetTKVListPrintFilter(XKVList*, XKVList*) { return CONN_ERR_INIT; }
