// The state machine of one transaction kind over the kind's read-only table. Kind is a
// transaction that also derives from this class and supplies kStates, kEvents, its
// table kTable[kStates][kEvents] and its trace tag kTag; transitions go through the
// transaction's RunTransition, so a kind writes only its actions (RunAction).
#pragma once

#include "CKFSM.h"

template <class Kind>
class TKSIPTransactionFSM : public CKFSM {
 public:
  // The table is static data: nothing to allocate or free, and no cell can be set.
  int AllocTables() override { return 0; }
  void FreeTables() override {}
  int NextState(int state, int event) override {
    const TKFSMCell* c = Find(state, event);
    return c ? c->next : -1;
  }
  int SetCell(int, int, int, int) override { return -1; }
  int Action(int state, int event) override {
    const TKFSMCell* c = Find(state, event);
    return c ? c->action : -1;
  }
  int OnTransition(int old_state, int event, int new_state, int action) override {
    return static_cast<Kind*>(this)->RunTransition(Kind::kTag, old_state, event, new_state, action);
  }
  void OnNoTransition(int state, int event) override {
    static_cast<Kind*>(this)->TraceNoTransition(Kind::kTag, state, event);
  }

 private:
  // The cell of (state, event); null outside the table or before Init.
  const TKFSMCell* Find(int state, int event) const {
    if (!m_initialised || state < 0 || state >= Kind::kStates || event < 0 || event >= Kind::kEvents) return nullptr;
    return &Kind::kTable[state][event];
  }
};
