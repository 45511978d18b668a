/*
 * Forwards each log or print call to the server that m_handle leads to at that moment. Log and
 * Print only pack their arguments into a va_list for LogV and PrintV. Those two look the handle up
 * and answer LOG_E_STALE_HANDLE when it yields no server.
 */
#include "KLogProxy.h"

#include "TLogServer.h"
#include "log_handle_table.h"

int KLogProxy::QueryInterface(const KGUID& iid, void** out) {
  if (!out) return LOG_E_NOINTERFACE;
  if (!(iid == IID_IKLog)) {
    *out = nullptr;
    return LOG_E_NOINTERFACE;
  }
  AddRef();
  *out = static_cast<IKLog*>(this);
  return 0;
}

int KLogProxy::AddRef() { return ++m_refs; }

int KLogProxy::Release() {
  // Kept in a local because m_refs is gone once the object has deleted itself.
  const int n = --m_refs;
  if (n <= 0) delete this;
  return n > 0 ? n : 0;
}

int KLogProxy::Log(int id, const TLogAttrDescriptor* attributes, ...) {
  va_list args;
  va_start(args, attributes);
  const int r = LogV(id, attributes, args);
  va_end(args);
  return r;
}

int KLogProxy::LogV(int id, const TLogAttrDescriptor* attributes, va_list args) {
  TLogHandleGuard guard(m_handle);
  TLogServer* s = guard.server();
  if (!s) return LOG_E_STALE_HANDLE;
  return s->WriteMessageV(id, attributes, args);
}

int KLogProxy::Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = PrintV(format, args);
  va_end(args);
  return r;
}

int KLogProxy::PrintV(const char* format, va_list args) {
  TLogHandleGuard guard(m_handle);
  TLogServer* s = guard.server();
  if (!s) return LOG_E_STALE_HANDLE;
  return s->PrintV(format, args);
}
