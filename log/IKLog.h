// The IUnknown-style interfaces of the log library: interface ids, the counted base,
// and IKLog, through which code that knows no log handle writes log messages.
#pragma once
#include <stdarg.h>
#include <stdint.h>

struct KGUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

inline bool operator==(const KGUID& a, const KGUID& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

#define LOG_E_NOINTERFACE int32_t(0x80004002u)

// {8C4A2680-48B5-11D5-8109-00B0D0442939}
static const KGUID IID_TLogServer = {0x8C4A2680, 0x48B5, 0x11D5,
                                     {0x81, 0x09, 0x00, 0xB0, 0xD0, 0x44, 0x29, 0x39}};
// {E2649F47-3594-44B5-8A63-66116F57D191}
static const KGUID IID_IKLog = {0xE2649F47, 0x3594, 0x44B5,
                                {0x8A, 0x63, 0x66, 0x11, 0x6F, 0x57, 0xD1, 0x91}};

class IKUnknown {
 public:
  virtual int QueryInterface(const KGUID& iid, void** out) = 0;
  virtual int AddRef() = 0;
  virtual int Release() = 0;

 protected:
  ~IKUnknown() {}
};

struct TLogAttrDescriptor;

class IKLog : public IKUnknown {
 public:
  virtual int Log(int id, const TLogAttrDescriptor* attributes, ...) = 0;
  virtual int LogV(int id, const TLogAttrDescriptor* attributes, va_list args) = 0;
  virtual int Print(const char* format, ...) = 0;
  virtual int PrintV(const char* format, va_list args) = 0;

 protected:
  ~IKLog() {}
};
