// Lock strategies of a library instance: ConnThreadModel takes no locks (one thread),
// ConnMultiThreadModel takes the instance's critical sections. The instance owns and
// deletes its strategy; the critical sections belong to the instance.
#pragma once
#include "common2/src/base/cmn_os.h"

class ConnThreadModel {
 public:
  virtual ~ConnThreadModel();
  virtual int GetModel();
  virtual void Lock(cmn_cs_t* section);
  virtual void Unlock(cmn_cs_t* section);
  virtual int TryLock(cmn_cs_t* section);
};

class ConnMultiThreadModel : public ConnThreadModel {
 public:
  ~ConnMultiThreadModel() override;
  int GetModel() override;
  void Lock(cmn_cs_t* section) override;
  void Unlock(cmn_cs_t* section) override;
  int TryLock(cmn_cs_t* section) override;
};
