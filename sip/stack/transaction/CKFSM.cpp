#include "CKFSM.h"

#include <new>

// A subclass is gone by now, so Reset frees the base's own tables (none for static ones).
CKFSM::~CKFSM() {
  if (m_initialised) Reset();
}

int CKFSM::Init(int states, int events) {
  if (m_initialised) Reset();
  if (states <= 0 || events <= 0 || states > 0x7FFF || events > 0x7FFF) return -1;
  m_states = states;
  m_events = events;
  m_currentState = -1;
  int rc = AllocTables();
  if (rc != 0) {
    m_states = 0;
    m_events = 0;
    return rc;
  }
  m_initialised = 1;
  return 0;
}

void CKFSM::Reset() {
  if (!m_initialised) return;
  FreeTables();
  m_states = 0;
  m_events = 0;
  m_initialised = 0;
  m_currentState = -1;
}

int CKFSM::AllocTables() {
  int cells = m_states * m_events;
  m_nextStates = new (std::nothrow) int[cells];
  m_actions = new (std::nothrow) int[cells];
  if (!m_nextStates || !m_actions) {
    FreeTables();
    return -1;
  }
  for (int i = 0; i < cells; ++i) m_nextStates[i] = m_actions[i] = -1;
  m_tableSize = cells;
  return 0;
}

void CKFSM::FreeTables() {
  delete[] m_nextStates;
  delete[] m_actions;
  m_nextStates = nullptr;
  m_actions = nullptr;
  m_tableSize = 0;
}

int CKFSM::CellIndex(int state, int event) const {
  if (state < 0 || event < 0 || state >= m_states || event >= m_events) return -1;
  return state * m_events + event;
}

int CKFSM::NextState(int state, int event) {
  int at = CellIndex(state, event);
  if (!m_initialised || !m_nextStates || at < 0 || at >= m_tableSize) return -1;
  return m_nextStates[at];
}

int CKFSM::SetCell(int state, int event, int next, int action) {
  int at = CellIndex(state, event);
  if (!m_initialised || !m_nextStates || !m_actions || at < 0 || at >= m_tableSize) return -1;
  m_nextStates[at] = next;
  m_actions[at] = action;
  return 0;
}

int CKFSM::Action(int state, int event) {
  int at = CellIndex(state, event);
  if (!m_initialised || !m_actions || at < 0 || at >= m_tableSize) return -1;
  return m_actions[at];
}

int CKFSM::OnTransition(int, int, int, int) { return 0; }

void CKFSM::OnNoTransition(int, int) {}

int CKFSM::SetTransition(int state, int event, int next, int action) {
  if (!m_initialised) return -2;
  if (state < 0 || state >= m_states || next < 0 || next >= m_states || event < 0 || event >= m_events) return -3;
  return SetCell(state, event, next, action);
}

int CKFSM::SetState(int state) {
  if (!m_initialised) return -2;
  if (state < 0 || state >= m_states) return -3;
  int previous = m_currentState;
  m_currentState = state;
  return previous;
}

int CKFSM::Fire(int event) {
  if (!m_initialised) return -2;
  if (event < 0 || event >= m_events) return -3;
  int next = NextState(m_currentState, event);
  if (next == -1) {
    OnNoTransition(m_currentState, event);
    return -4;
  }
  int old = m_currentState;
  m_currentState = next;
  return OnTransition(old, event, next, Action(old, event));
}

int CKFSM::FireFrom(int state, int event) {
  if (!m_initialised) return -2;
  if (event < 0 || event >= m_events || state < 0 || state >= m_states) return -3;
  int next = NextState(state, event);
  if (next == -1) {
    OnNoTransition(state, event);
    return -4;
  }
  return OnTransition(state, event, next, Action(state, event));
}
