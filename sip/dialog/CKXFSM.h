// The table-driven state machine of the dialogs: the shared core (TKTableFSM) with the
// event's data handed through Fire to OnTransition, which the kinds implement. The
// dialog kinds keep their grid in a constant table read through overridden NextState
// and Action (AllocTables and FreeTables doing nothing, SetCell refusing). Owned by its
// dialog; stack thread only.
#pragma once
#include <stdint.h>

#include "sip/stack/transaction/TKTableFSM.h"

// Results of the engine.
#define KSIP_FSM_NOT_INITIALISED (-2)
#define KSIP_FSM_OUT_OF_RANGE (-3)
#define KSIP_FSM_NO_TRANSITION (-4)

// One cell of a constant table.
struct TKXFSMCell {
  int32_t next;
  int32_t action;
};

class CKXFSM : public TKTableFSM<void*> {
 public:
  ~CKXFSM() override;
};
