#include "CKThread.h"

CKThread::CKThread(cmn_thread_routine_t routine, uint32_t stack_size, void* argument, int priority)
    : m_routine(routine), m_stackSize(stack_size), m_priority(priority), m_argument(argument) {}

int CKThread::Start() { return Start(m_argument); }

int CKThread::Start(void* argument) {
  if (!m_routine) return -1;
  int rc = cmn_thread_create(m_routine, argument, &m_handle, m_stackSize, m_priority);
  if (rc == 0) m_started = 1;
  return rc;
}

// The join closes the handle, so it is dropped here: a second Join answers -1
// instead of touching a released thread.
int CKThread::Join() {
  if (m_started != 1) return -1;
  int rc = cmn_thread_join(m_handle);
  if (rc == 0) m_handle = nullptr;
  return rc;
}

int CKThread::Terminate() { return m_started == 1 ? cmn_thread_terminate(m_handle) : -1; }
