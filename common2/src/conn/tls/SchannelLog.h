// The log sink handed to a loaded security module: every line goes to the common log
// sink. The reference count is a plain integer: a module must not call it from two
// threads at once. It deletes itself when the count falls to 0.
#pragma once
#include "IKConnLog.h"

class SchannelLog : public IKConnLog {
 public:
  SchannelLog() {}
  int32_t QueryInterface(const ksip_uuid_t& iid, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;
  int Log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  int LogV(int level, const char* format, va_list args) override;
  int Print(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  int PrintV(const char* format, va_list args) override;
  ~SchannelLog() override {}

 private:
  int32_t refs_ = 0;
};
