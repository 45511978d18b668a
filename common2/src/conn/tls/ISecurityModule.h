// The interface that a security module hands out through its exported function
// "QueryInterface"(identifier, out interface), asked for with IID_ISecurityModule.
// A module is a shared library beside the program; the loader needs version 0x300 or
// later.
#pragma once
#include <stdint.h>

#include "IKConnLog.h"
#include "ISChannel.h"

extern "C" const ksip_uuid_t IID_ISecurityModule;  // {B96595E2-A136-4208-B998-A801A6536CF3}

#define SECURITY_MODULE_MIN_VERSION 0x300

class ISecurityModule {
 public:
  virtual int32_t QueryInterface(const ksip_uuid_t& iid, void** out) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual int CreateChannel(ISecuredConnection* connection, CONN_SC_CONFIG* config, ISChannel** out) = 0;
  virtual void SetLog(IKConnLog* log) = 0;
  virtual void SetLogLevel(int level) = 0;
  virtual int GetVersion() = 0;
  virtual const char* GetDescription() = 0;

 protected:
  virtual ~ISecurityModule() {}
};

// The module's one export.
typedef int32_t (*security_module_query_t)(const ksip_uuid_t* iid, void** out);
