// KLogProxy: the IKLog a log server hands out, for code that knows no log handle. It
// writes through the server's handle, so it does not keep the server alive: once the
// handle is closed its calls answer 11.
#pragma once
#include "IKLog.h"

#define LOG_E_STALE_HANDLE 11

class KLogProxy : public IKLog {
 public:
  explicit KLogProxy(int handle) : m_refs(1), m_handle(handle) {}
  virtual ~KLogProxy() {}
  KLogProxy(const KLogProxy&) = delete;
  KLogProxy& operator=(const KLogProxy&) = delete;

  // Only IKLog: counted, out = this proxy.
  int QueryInterface(const KGUID& iid, void** out) override;
  int AddRef() override;
  // Deletes the proxy at 0.
  int Release() override;
  int Log(int id, const TLogAttrDescriptor* attributes, ...) override;
  int LogV(int id, const TLogAttrDescriptor* attributes, va_list args) override;
  int Print(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  int PrintV(const char* format, va_list args) override;

  int m_refs;  // not shared between threads without the caller's own lock
  int m_handle;
};
