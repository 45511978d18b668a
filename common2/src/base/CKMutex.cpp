/*
 * Sets up the mutex from a local attribute block, and destroys it.
 */
#include "CKMutex.h"

CKMutex::CKMutex() {
  cmn_mutex_attr_t attr;
  cmn_mutex_attr_init(&attr);
  attr.kind = 0;
  cmn_mutex_init(&m_mutex, &attr);
}

CKMutex::~CKMutex() { cmn_mutex_destroy(&m_mutex); }
