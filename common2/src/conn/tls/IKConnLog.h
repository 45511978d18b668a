// The log sink handed to security modules: the slot order and the interface identifier
// of the log library's IKLog, declared here under a name of its own so that the
// connection library needs nothing of the log library and a program linking both holds
// one definition of each class. Modules rely only on the order of the operations and on
// the identifier.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "common2/src/base/ksip_uuid.h"

// E_NOINTERFACE of the component-object convention.
#define KS_E_NOINTERFACE ((int32_t)0x80004002)

extern "C" const ksip_uuid_t IID_IKConnLog;  // {E2649F47-3594-44B5-8A63-66116F57D191}

class IKConnLog {
 public:
  virtual int32_t QueryInterface(const ksip_uuid_t& iid, void** out) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual int Log(int level, const char* format, ...) = 0;
  virtual int LogV(int level, const char* format, va_list args) = 0;
  virtual int Print(const char* format, ...) = 0;
  virtual int PrintV(const char* format, va_list args) = 0;

 protected:
  virtual ~IKConnLog() {}
};

// Equal identifiers.
inline bool ks_iid_equal(const ksip_uuid_t& a, const ksip_uuid_t& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}
