/*
 * Forwards the event operations to the platform layer through one handle; without it Wait, Set and
 * Reset answer -1.
 */
#include "TLogEvent.h"

#include "platform/os/plat_event.h"

int TLogEvent::Create(bool initially_signalled, bool manual_reset) {
  Close();
  m_manual = manual_reset;
  m_handle = plat::event_create(initially_signalled, manual_reset);
  return m_handle ? 0 : -1;
}

void TLogEvent::Close() {
  plat::event_destroy(m_handle);
  // Cleared so that the destructor does not destroy the handle again after an explicit Close.
  m_handle = nullptr;
}

int TLogEvent::Wait(int64_t milliseconds) {
  if (!m_handle) return -1;
  return plat::event_wait(m_handle, milliseconds) ? 0 : -1;
}

int TLogEvent::Set() {
  if (!m_handle) return -1;
  plat::event_set(m_handle);
  return 0;
}

int TLogEvent::Reset() {
  if (!m_handle) return -1;
  plat::event_reset(m_handle);
  return 0;
}
