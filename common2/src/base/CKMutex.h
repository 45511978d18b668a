// The commonlib mutex object: a recursive critical section with the default spin count.
// Static instances are constructed before main and destroyed at exit.
#pragma once
#include "cmn_os.h"

class CKMutex {
 public:
  CKMutex();
  virtual ~CKMutex();
  CKMutex(const CKMutex&) = delete;
  CKMutex& operator=(const CKMutex&) = delete;

  cmn_mutex_t* Record() { return &m_mutex; }
  int Lock() { return cmn_mutex_lock(&m_mutex); }
  int Unlock() { return cmn_mutex_unlock(&m_mutex); }

  cmn_mutex_t m_mutex;
};
