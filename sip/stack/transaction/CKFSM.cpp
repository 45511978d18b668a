/*
 * Resets a ready machine before checking counts, even when Init then refuses.
 */
#include "CKFSM.h"

CKFSM::~CKFSM() = default;

int CKFSM::Init(int states, int events) {
  if (m_initialised) Reset();
  if (states <= 0 || events <= 0 || states > 0x7FFF || events > 0x7FFF) return -1;
  return TKTableFSM::Init(states, events);
}
