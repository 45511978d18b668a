#include "CKXFSM.h"

#include <new>

CKXFSM::~CKXFSM() {
  // The kinds' overrides are gone by now: this frees only tables of this class.
  if (m_initialised) {
    CKXFSM::FreeTables();
    m_initialised = 0;
  }
}

int CKXFSM::Init(int states, int events) {
  if (m_initialised) Reset();
  m_states = states;
  m_events = events;
  m_currentState = -1;
  int rc = AllocTables();
  if (rc != 0) {
    m_states = 0;
    m_events = 0;
    m_initialised = 0;
    return rc;
  }
  m_initialised = 1;
  return 0;
}

void CKXFSM::Reset() {
  if (!m_initialised) return;
  FreeTables();
  m_states = 0;
  m_events = 0;
  m_initialised = 0;
  m_currentState = -1;
}

int CKXFSM::AllocTables() {
  if (m_states <= 0 || m_events <= 0 || m_states > 0x7FFF || m_events > 0x7FFF) return -1;
  int size = m_states * m_events;
  delete[] m_nextStates;
  delete[] m_actions;
  m_nextStates = new (std::nothrow) int32_t[size];
  m_actions = new (std::nothrow) int32_t[size];
  if (!m_nextStates || !m_actions) {
    FreeTables();
    return -1;
  }
  for (int i = 0; i < size; ++i) m_nextStates[i] = m_actions[i] = -1;
  m_tableSize = size;
  return 0;
}

void CKXFSM::FreeTables() {
  delete[] m_nextStates;
  delete[] m_actions;
  m_nextStates = nullptr;
  m_actions = nullptr;
  m_tableSize = 0;
}

int CKXFSM::CellIndex(int state, int event) const {
  if (!m_initialised || !m_nextStates || !m_actions) return -1;
  if (state < 0 || event < 0 || event >= m_events) return -1;
  int64_t cell = static_cast<int64_t>(state) * m_events + event;
  return cell < m_tableSize ? static_cast<int>(cell) : -1;
}

int CKXFSM::NextState(int state, int event) {
  int cell = CellIndex(state, event);
  return cell < 0 ? -1 : m_nextStates[cell];
}

int CKXFSM::Action(int state, int event) {
  int cell = CellIndex(state, event);
  return cell < 0 ? -1 : m_actions[cell];
}

int CKXFSM::SetCell(int state, int event, int next_state, int action) {
  int cell = CellIndex(state, event);
  if (cell < 0) return -1;
  m_nextStates[cell] = next_state;
  m_actions[cell] = action;
  return 0;
}

int CKXFSM::SetState(int state) {
  if (!m_initialised) return KSIP_FSM_NOT_INITIALISED;
  if (state < 0 || state >= m_states) return KSIP_FSM_OUT_OF_RANGE;
  int previous = m_currentState;
  m_currentState = state;
  return previous;
}

int CKXFSM::SetTransition(int state, int event, int next_state, int action) {
  if (!m_initialised) return KSIP_FSM_NOT_INITIALISED;
  if (state < 0 || state >= m_states || next_state < 0 || next_state >= m_states || event < 0 || event >= m_events)
    return KSIP_FSM_OUT_OF_RANGE;
  return SetCell(state, event, next_state, action);
}

int CKXFSM::Fire(int event, void* data) {
  if (!m_initialised) return KSIP_FSM_NOT_INITIALISED;
  if (event < 0 || event >= m_events) return KSIP_FSM_OUT_OF_RANGE;
  int next = NextState(m_currentState, event);
  if (next == -1) {
    OnNoTransition(m_currentState, event, data);
    return KSIP_FSM_NO_TRANSITION;
  }
  int old = m_currentState;
  // The handlers see the new state.
  m_currentState = next;
  int action = Action(old, event);
  return OnTransition(old, event, next, action, data);
}

int CKXFSM::FireFrom(int state, int event, void* data) {
  if (!m_initialised) return KSIP_FSM_NOT_INITIALISED;
  if (state < 0 || state >= m_states || event < 0 || event >= m_events) return KSIP_FSM_OUT_OF_RANGE;
  int next = NextState(state, event);
  if (next == -1) {
    OnNoTransition(state, event, data);
    return KSIP_FSM_NO_TRANSITION;
  }
  return OnTransition(state, event, next, Action(state, event), data);
}
