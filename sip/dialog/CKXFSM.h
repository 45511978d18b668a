// The table-driven state machine of the dialogs: a grid of (state, event) cells, each
// with the next state and an action number (-1 as next state: no transition). Fire
// moves to the next state first and then hands the action to OnTransition, which the
// kinds implement. The grid lives in two tables this class allocates and fills cell by
// cell, or, in the dialog kinds, in a constant table read through overridden
// NextState and Action (with AllocTables and FreeTables doing nothing and SetCell
// refusing). Owned by its dialog; stack thread only.
#pragma once
#include <stdint.h>

// Results of the engine.
#define KSIP_FSM_NOT_INITIALISED (-2)
#define KSIP_FSM_OUT_OF_RANGE (-3)
#define KSIP_FSM_NO_TRANSITION (-4)

// One cell of a constant table.
struct TKXFSMCell {
  int32_t next;
  int32_t action;
};

class CKXFSM {
 public:
  CKXFSM() {}
  CKXFSM(const CKXFSM&) = delete;
  CKXFSM& operator=(const CKXFSM&) = delete;
  virtual ~CKXFSM();

  // Stores the counts and allocates the tables (Reset first when initialised); the
  // answer of AllocTables, 0 leaving the machine initialised.
  virtual int Init(int states, int events);
  virtual void Reset();
  virtual int Fire(int event, void* data);
  virtual int AllocTables();
  virtual void FreeTables();
  virtual int NextState(int state, int event);
  virtual int SetCell(int state, int event, int next_state, int action);
  virtual int Action(int state, int event);
  virtual int OnTransition(int old_state, int event, int new_state, int action, void* data) { return 0; }
  virtual void OnNoTransition(int state, int event, void* data) {}

  // The previous state, or -2 when not initialised, -3 for a state out of range.
  int SetState(int state);
  int SetTransition(int state, int event, int next_state, int action);
  // The transition of the given state, the current state left alone.
  int FireFrom(int state, int event, void* data);

  int GetState() const { return m_currentState; }
  int GetStateCount() const { return m_states; }
  int GetEventCount() const { return m_events; }
  bool IsInitialised() const { return m_initialised != 0; }

 protected:
  // The cell number of (state, event), or -1 outside the grid or the tables.
  int CellIndex(int state, int event) const;

  int32_t m_states = 0;
  int32_t m_events = 0;
  int32_t m_currentState = -1;
  int32_t m_tableSize = 0;
  int32_t* m_nextStates = nullptr;
  int32_t* m_actions = nullptr;
  int32_t m_initialised = 0;
};
