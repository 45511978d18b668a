// A startable thread object. Destroying it neither joins nor stops the thread.
#pragma once
#include "cmn_thread.h"

class CKThread {
 public:
  CKThread(cmn_thread_routine_t routine, uint32_t stack_size, void* argument, int priority);
  virtual ~CKThread() {}

  int Start();
  int Start(void* argument);
  int Join();
  int Terminate();
  int IsStarted() const { return m_started; }

 private:
  int32_t m_started = 0;
  cmn_thread_t m_handle = nullptr;
  cmn_thread_routine_t m_routine;
  uint32_t m_stackSize;
  int32_t m_priority;
  void* m_argument;
};
