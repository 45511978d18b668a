// The table-driven state machine core shared by the transactions (CKFSM) and the
// dialogs (CKXFSM): a fixed number of states and events, one (next state, action) cell
// per pair, -1 as next state for "no transition". Firing moves to the next state before
// OnTransition runs, so that an action may fire a follow-up event from the new state.
// The cells live in two tables allocated here, or, in subclasses with read-only tables,
// behind overridden NextState and Action (AllocTables and FreeTables doing nothing,
// SetCell refusing). Extra is what Fire hands through to the hooks (nothing for the
// transactions, the event's data for the dialogs). One thread (the stack's); no locks.
#pragma once

#include <new>

template <typename... Extra>
class TKTableFSM {
 public:
  TKTableFSM() {}
  TKTableFSM(const TKTableFSM&) = delete;
  TKTableFSM& operator=(const TKTableFSM&) = delete;
  // A subclass is gone by now, so only this class's own tables are freed.
  virtual ~TKTableFSM() {
    if (m_initialised) {
      TKTableFSM::FreeTables();
      m_initialised = 0;
    }
  }

  // Stores the counts and allocates the tables (Reset first when initialised); the
  // answer of AllocTables, 0 leaving the machine initialised.
  virtual int Init(int states, int events) {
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

  virtual void Reset() {
    if (!m_initialised) return;
    FreeTables();
    m_states = 0;
    m_events = 0;
    m_initialised = 0;
    m_currentState = -1;
  }

  // -1 for counts outside 1..0x7FFF or no memory.
  virtual int AllocTables() {
    if (m_states <= 0 || m_events <= 0 || m_states > 0x7FFF || m_events > 0x7FFF) return -1;
    int cells = m_states * m_events;
    delete[] m_nextStates;
    delete[] m_actions;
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

  virtual void FreeTables() {
    delete[] m_nextStates;
    delete[] m_actions;
    m_nextStates = nullptr;
    m_actions = nullptr;
    m_tableSize = 0;
  }

  virtual int NextState(int state, int event) {
    int cell = CellIndex(state, event);
    return cell < 0 ? -1 : m_nextStates[cell];
  }

  virtual int SetCell(int state, int event, int next_state, int action) {
    int cell = CellIndex(state, event);
    if (cell < 0) return -1;
    m_nextStates[cell] = next_state;
    m_actions[cell] = action;
    return 0;
  }

  virtual int Action(int state, int event) {
    int cell = CellIndex(state, event);
    return cell < 0 ? -1 : m_actions[cell];
  }

  virtual int OnTransition(int /*old_state*/, int /*event*/, int /*new_state*/, int /*action*/, Extra...) {
    return 0;
  }
  virtual void OnNoTransition(int /*state*/, int /*event*/, Extra...) {}

  // -2 not initialised, -3 out of range, else SetCell's result.
  int SetTransition(int state, int event, int next_state, int action) {
    if (!m_initialised) return -2;
    if (state < 0 || state >= m_states || next_state < 0 || next_state >= m_states || event < 0 || event >= m_events)
      return -3;
    return SetCell(state, event, next_state, action);
  }

  // The previous state (-1 the first time), -2 not initialised, -3 out of range.
  int SetState(int state) {
    if (!m_initialised) return -2;
    if (state < 0 || state >= m_states) return -3;
    int previous = m_currentState;
    m_currentState = state;
    return previous;
  }

  // -2 not initialised, -3 event out of range, -4 no transition, else the hook's result.
  virtual int Fire(int event, Extra... extra) {
    if (!m_initialised) return -2;
    if (event < 0 || event >= m_events) return -3;
    int next = NextState(m_currentState, event);
    if (next == -1) {
      OnNoTransition(m_currentState, event, extra...);
      return -4;
    }
    int old = m_currentState;
    // The hooks see the new state.
    m_currentState = next;
    int action = Action(old, event);
    return OnTransition(old, event, next, action, extra...);
  }

  // As Fire from the given state; the current state is left alone.
  int FireFrom(int state, int event, Extra... extra) {
    if (!m_initialised) return -2;
    if (state < 0 || state >= m_states || event < 0 || event >= m_events) return -3;
    int next = NextState(state, event);
    if (next == -1) {
      OnNoTransition(state, event, extra...);
      return -4;
    }
    return OnTransition(state, event, next, Action(state, event), extra...);
  }

  int GetState() const { return m_currentState; }
  int GetStateCount() const { return m_states; }
  int GetEventCount() const { return m_events; }
  bool IsInitialised() const { return m_initialised != 0; }

 protected:
  // The cell number of (state, event), or -1 outside the grid or without tables.
  int CellIndex(int state, int event) const {
    if (!m_initialised || !m_nextStates || !m_actions) return -1;
    if (state < 0 || event < 0 || state >= m_states || event >= m_events) return -1;
    int cell = state * m_events + event;
    return cell < m_tableSize ? cell : -1;
  }

  int m_states = 0;
  int m_events = 0;
  int m_currentState = -1;
  int m_tableSize = 0;
  int* m_nextStates = nullptr;
  int* m_actions = nullptr;
  int m_initialised = 0;
};
