// Connection creation of the library instance. Placeholders until the creation path
// lands: every operation answers 1012 (internal).
#include "ConnLib.h"
#include "ConnStatus.h"

// The handle output stays unwritten here, as in ConnectEx, CreateExternal and OpenFile, so a
// caller must check the return code before reading its handle variable.
int ConnLib::CreateServer(CONN_INFO*, conn_event_proc_t, const CONN_ADDRESS*, int, CONN_HANDLE*) {
  return CONN_ERR_INTERNAL;
}

int ConnLib::ConnectEx(CONN_INFO*, conn_event_proc_t, const CONN_ADDRESS*, const CONN_ADDRESS*, CONN_HANDLE*) {
  return CONN_ERR_INTERNAL;
}

int ConnLib::CreateExternal(CONN_INFO*, conn_event_proc_t, int, int, int, CONN_HANDLE*) { return CONN_ERR_INTERNAL; }

int ConnLib::OpenFile(CONN_INFO*, conn_event_proc_t, CONN_HANDLE*) { return CONN_ERR_INTERNAL; }

int ConnLib::CreatePort(CONN_INFO*, conn_event_proc_t, const char*, int, ConnLibConnection** connection) {
  // Cleared before the error return so that a stale or uninitialised pointer can't pass for a
  // connection; a null output argument is accepted.
  if (connection) *connection = nullptr;
  return CONN_ERR_INTERNAL;
}

int ConnLib::ReadTLSOptions(XKVList*, CONN_SC_CONFIG*) { return CONN_ERR_INTERNAL; }

int ConnLib::ResolveAsync(CONN_HANDLE, const CONN_ADDRESS*, CONN_ADDRINFO_EX*, int, int*, int) {
  return CONN_ERR_INTERNAL;
}

int ConnLib::Connect2(ConnLibConnection*, const CONN_ADDRINFO_EX*, int) { return CONN_ERR_INTERNAL; }

int ConnLib::CheckAndCreateSecurityAndProxy(ConnLibConnection*, ConnPort*, int, ConnPort** lowest) {
  // As in CreatePort, the optional output is nulled on failure too, so a caller testing the
  // pointer finds no port.
  if (lowest) *lowest = nullptr;
  return CONN_ERR_INTERNAL;
}

void ConnLib::ApplyTransportOptions(CONN_HANDLE, XKVList*) {}

// A free function with C linkage: its name is unmangled and it receives no object pointer.
extern "C" int conn_resolver_callback(uint32_t, void*, int, void*, int64_t) { return 0; }
