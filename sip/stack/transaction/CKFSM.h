// The table-driven state machine under the SIP transactions (the shared core is
// TKTableFSM); subclasses may replace the cell storage by read-only tables (see
// TKFSMCell). One thread (the stack's); no locks.
#pragma once

#include "TKTableFSM.h"

// One cell of a read-only transition table; -1 means none.
struct TKFSMCell {
  int next;
  int action;
};

class CKFSM : public TKTableFSM<> {
 public:
  ~CKFSM() override;
  // 0, -1 for counts outside 1..0x7FFF (checked before any table is touched, also for
  // read-only tables), or the result of AllocTables (the machine stays uninitialised).
  int Init(int states, int events) override;
};
