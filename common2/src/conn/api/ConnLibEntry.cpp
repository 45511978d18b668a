// The forwarders of the C interface: each calls the named operation of the current
// instance and answers its result unchanged.
#include "ConnLibEntry.h"

#include "instance/ConnLibInstance.h"
#include "ConnStatus.h"
#include "conn_trace.h"

#include <atomic>

namespace {
// Only the pointer is kept, so the record given to set_instance_hooks must stay alive until it is
// replaced. Null sends everything to the current instance.
std::atomic<const conn_test::InstanceHooks*> g_hooks{nullptr};
}  // namespace

namespace conn_test {
void set_instance_hooks(const InstanceHooks* hooks) { g_hooks = hooks; }
}  // namespace conn_test

extern "C" {

int ConnCreateServer(CONN_INFO* info, conn_event_proc_t handler, const CONN_ADDRESS* local, int backlog,
                     CONN_HANDLE* handle) {
  return ConnLibInstance()->CreateServer(info, handler, local, backlog, handle);
}

// The null is the local address, so this takes the same path as ConnConnectEx without a chosen
// local end.
int ConnConnect(CONN_INFO* info, conn_event_proc_t handler, const CONN_ADDRESS* remote, CONN_HANDLE* handle) {
  return ConnLibInstance()->ConnectEx(info, handler, remote, nullptr, handle);
}

int ConnConnectEx(CONN_INFO* info, conn_event_proc_t handler, const CONN_ADDRESS* remote, const CONN_ADDRESS* local,
                  CONN_HANDLE* handle) {
  return ConnLibInstance()->ConnectEx(info, handler, remote, local, handle);
}

int ConnCreateExternal(CONN_INFO* info, conn_event_proc_t handler, int osHandle, int kind, int parameter,
                       CONN_HANDLE* handle) {
  return ConnLibInstance()->CreateExternal(info, handler, osHandle, kind, parameter, handle);
}

int ConnCreateTimer(CONN_HANDLE handle, int timeout, int value, uint32_t* id) {
  return ConnLibInstance()->CreateTimer(handle, timeout, value, id);
}

int ConnWrite(CONN_HANDLE handle, const void* data, int length, const CONN_ADDRESS* to) {
  return ConnLibInstance()->Write(handle, data, length, to);
}

int ConnCheckHandle(CONN_HANDLE handle) { return ConnLibInstance()->CheckHandle(handle); }

int ConnIoCtl(CONN_HANDLE handle, int command, void* argument, int size) {
  // Loaded once into h, so the test and the call use the same record even if set_instance_hooks
  // runs in between. A record with a null io_ctl falls through to the instance.
  const conn_test::InstanceHooks* h = g_hooks.load();
  if (h && h->io_ctl) return h->io_ctl(handle, command, argument, size);
  return ConnLibInstance()->IoCtl(handle, command, argument, size);
}

// Goes through ConnIoCtl and not straight to the instance, so an installed io_ctl hook receives
// these calls too.
int ConnControl(CONN_HANDLE handle, int command, void* argument, int size) {
  return ConnIoCtl(handle, command, argument, size);
}

// Calls the instance directly, so an io_ctl hook does not see sent events. The size passed is that
// of a whole CONN_EVENT, which the caller must supply.
int ConnSendEvent(CONN_HANDLE handle, CONN_EVENT* event) {
  return ConnLibInstance()->IoCtl(handle, CONNLIB_SEND_EVENT, event, static_cast<int>(sizeof(CONN_EVENT)));
}

// Close takes a pointer because it empties the handle. Here it empties only the local copy; the
// caller's own variable keeps the old number and must not be used afterwards.
int ConnClose(CONN_HANDLE handle, int mode) {
  CONN_HANDLE copy = handle;
  return ConnLibInstance()->Close(&copy, mode, 0);
}

int ConnCloseHandle(CONN_HANDLE* handle, int mode) {
  // The instance empties the handle when the close is done (or pending with mode 0).
  return ConnLibInstance()->Close(handle, mode, 0);
}

int ConnPollHandle(void* list, uint32_t flags, int timeout, int* count) {
  return ConnLibInstance()->PollHandle(list, flags, timeout, count);
}

int ConnPoll(CONN_HANDLE handle, uint32_t flags, int timeout, int* count) {
  return ConnLibInstance()->Poll(handle, flags, timeout, count);
}

// Makes the same instance call as ConnPoll, so a change to one of them has to be repeated in the
// other.
int ConnPollWait(CONN_HANDLE handle, uint32_t flags, int timeout, int* count) {
  return ConnLibInstance()->Poll(handle, flags, timeout, count);
}

int ConnPollQueue(uint32_t flags, int timeout, int* count) {
  return ConnLibInstance()->PollQueue(flags, timeout, count);
}

int ConnGetAddress(CONN_HANDLE handle, CONN_ADDRESS* local, CONN_ADDRESS* peer) {
  return ConnLibInstance()->GetAddress(handle, local, peer);
}

int ConnQueryConnection(CONN_HANDLE handle, uint32_t idLow, uint32_t idHigh, uint32_t* cookie) {
  return ConnLibInstance()->QueryConnection(handle, idLow, idHigh, cookie);
}

int ConnSetupConnection(CONN_HANDLE handle, uint32_t idLow, uint32_t idHigh, uint32_t cookie) {
  return ConnLibInstance()->SetupConnection(handle, idLow, idHigh, cookie);
}

int ConnReleaseConnection(CONN_HANDLE handle) { return ConnLibInstance()->ReleaseConnection(handle, 0); }

int ConnUpgradeSecurity(CONN_HANDLE handle, XKVList* parameters, int server, const void* message, int size) {
  return ConnLibInstance()->UpgradeSecurity(handle, parameters, server, message, size);
}

int ConnOpenFile(CONN_INFO* info, conn_event_proc_t handler, CONN_HANDLE* handle) {
  return ConnLibInstance()->OpenFile(info, handler, handle);
}

TKVListPrintFilter* ConnGetTKVListPrintFilter(void) { return ConnLibInstance()->GetTKVListPrintFilter(); }

// Unlike the plain forwarders, this folds every instance status below 1000 into CONN_SUCCESS: a 2
// comes back as 0, while 1014 is traced and returned as it is. A hook's answer is returned without
// that folding and without a trace.
int ConnSetTKVListPrintFilter(XKVList* logFilter, XKVList* logFilterData) {
  const conn_test::InstanceHooks* h = g_hooks.load();
  if (h && h->set_print_filter) return h->set_print_filter(logFilter, logFilterData);
  int r = ConnLibInstance()->SetTKVListPrintFilter(logFilter, logFilterData);
  if (r < 1000) return CONN_SUCCESS;
  conn_trace_if(CONN_TF_TRACE, "ConnLibInstance().SetTKVListPrintFilter(logFilter, logFilterData)= %d\n", r);
  return r;
}

}  // extern "C"
