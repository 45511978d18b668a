// The table-driven state machine under the SIP transactions: a fixed number of states
// and events, one (next state, action) cell per pair, -1 for "no transition". Firing
// moves to the next state before the action hook runs, so that an action may fire a
// follow-up event from the new state. Subclasses may replace the cell storage by
// read-only tables (see TKFSMCell). One thread (the stack's); no locks.
#pragma once

// One cell of a read-only transition table; -1 means none.
struct TKFSMCell {
  int next;
  int action;
};

class CKFSM {
 public:
  CKFSM() {}
  CKFSM(const CKFSM&) = delete;
  CKFSM& operator=(const CKFSM&) = delete;
  virtual ~CKFSM();
  // 0, or the result of AllocTables (the machine stays uninitialised).
  virtual int Init(int states, int events);
  virtual void Reset();
  virtual int AllocTables();
  virtual void FreeTables();
  virtual int NextState(int state, int event);
  virtual int SetCell(int state, int event, int next, int action);
  virtual int Action(int state, int event);
  virtual int OnTransition(int old_state, int event, int new_state, int action);
  virtual void OnNoTransition(int state, int event);

  // -2 not initialised, -3 out of range, else SetCell's result.
  int SetTransition(int state, int event, int next, int action);
  // The previous state (-1 the first time), -2 or -3.
  int SetState(int state);
  // -2 not initialised, -3 event out of range, -4 no transition, else the hook's result.
  int Fire(int event);
  // As Fire from the given state; the current state is left alone.
  int FireFrom(int state, int event);

  int GetState() const { return m_currentState; }
  int GetStateCount() const { return m_states; }
  int GetEventCount() const { return m_events; }
  bool IsInitialised() const { return m_initialised != 0; }

 protected:
  // The cell index of (state, event), or -1 outside the machine.
  int CellIndex(int state, int event) const;

  int m_states = 0;
  int m_events = 0;
  int m_currentState = -1;
  int m_tableSize = 0;
  int* m_nextStates = nullptr;
  int* m_actions = nullptr;
  unsigned m_initialised = 0;
};
