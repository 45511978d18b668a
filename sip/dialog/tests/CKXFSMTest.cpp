/*
 * Checks a table-driven state machine through a subclass that logs its hook calls as short
 * strings. The first test runs a table of cases, each on a fresh machine, and compares the
 * returned code, the logged hooks and the state left behind. The second takes one machine through
 * two Init calls and a Reset, counting table allocations and frees.
 */
#include "CKXFSM.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Records the hooks; can count table allocations.
class Machine : public CKXFSM {
 public:
  int OnTransition(int old_state, int event, int new_state, int action, void* data) override {
    // Moving from 0 to 1 on event 2 with action 42 logs "T0>1/2a42", and "+d" follows only if the
    // data pointer is this machine's own token.
    seen.push_back("T" + std::to_string(old_state) + ">" + std::to_string(new_state) + "/" + std::to_string(event) +
                   "a" + std::to_string(action) + (data == &token ? "+d" : ""));
    // Sampled inside the hook, so a case can tell whether the state changed before the hook ran.
    state_in_hook = GetState();
    return answer;
  }
  void OnNoTransition(int state, int event, void* data) override {
    seen.push_back("N" + std::to_string(state) + "/" + std::to_string(event) + (data == &token ? "+d" : ""));
  }
  int AllocTables() override {
    ++allocs;
    // A refusal skips the base call, so no tables are made, yet the attempt is still counted.
    return refuse ? -1 : CKXFSM::AllocTables();
  }
  void FreeTables() override {
    // Tested before the base call, so that only calls which find a table count as frees.
    if (m_nextStates) ++frees;
    CKXFSM::FreeTables();
  }
  // Reset runs here because virtual calls made from the base destructor would no longer reach
  // these overrides.
  ~Machine() override { Reset(); }

  std::vector<std::string> seen;
  int state_in_hook = -9;
  int answer = 7;
  int allocs = 0;
  int frees = 0;
  bool refuse = false;
  int token = 0;
};

}  // namespace

TEST(CKXFSM, EngineVerdicts) {
  struct Case {
    const char* name;
    std::function<int(Machine&)> run;
    int result;
    std::vector<std::string> seen;
    int state;  // afterwards
  } cases[] = {
      {"Fire before Init", [](Machine& m) { return m.Fire(0, nullptr); }, KSIP_FSM_NOT_INITIALISED, {}, -1},
      {"Fire before SetState has no transition",
       [](Machine& m) {
         m.Init(3, 4);
         // Event 1 is in range, so the unset state -1 is reported through the hook, not as a range
         // error.
         return m.Fire(1, &m.token);
       },
       KSIP_FSM_NO_TRANSITION, {"N-1/1+d"}, -1},
      {"event equal to the number of events",
       [](Machine& m) {
         m.Init(3, 4);
         m.SetState(0);
         // Init(3, 4) gives three states and four events, so 3 is the last valid event.
         return m.Fire(4, nullptr);
       },
       KSIP_FSM_OUT_OF_RANGE, {}, 0},
      {"negative event",
       [](Machine& m) {
         m.Init(3, 4);
         m.SetState(0);
         return m.Fire(-1, nullptr);
       },
       KSIP_FSM_OUT_OF_RANGE, {}, 0},
      {"empty cell keeps the state",
       [](Machine& m) {
         m.Init(3, 4);
         m.SetState(2);
         return m.Fire(3, &m.token);
       },
       KSIP_FSM_NO_TRANSITION, {"N2/3+d"}, 2},
      {"SetCell then Fire passes the stored action",
       [](Machine& m) {
         m.Init(3, 4);
         m.SetState(0);
         // The arguments are state, event, next state and action.
         EXPECT_EQ(m.SetCell(0, 2, 1, 42), 0);
         int r = m.Fire(2, &m.token);
         EXPECT_EQ(m.state_in_hook, 1) << "the handler sees the new state";
         return r;
       },
       7, {"T0>1/2a42+d"}, 1},
      {"other cells still refuse",
       [](Machine& m) {
         m.Init(3, 4);
         m.SetState(0);
         m.SetCell(0, 2, 1, 42);
         return m.Fire(1, nullptr);
       },
       KSIP_FSM_NO_TRANSITION, {"N0/1"}, 0},
      {"a refusing hook still leaves the new state",
       [](Machine& m) {
         m.Init(2, 2);
         m.SetState(0);
         m.SetTransition(0, 0, 1, 3);
         m.answer = -9;
         return m.Fire(0, nullptr);
       },
       -9, {"T0>1/0a3"}, 1},
      {"SetState after Reset",
       [](Machine& m) {
         m.Init(3, 4);
         m.Reset();
         return m.SetState(0);
       },
       KSIP_FSM_NOT_INITIALISED, {}, -1},
      {"SetState out of range",
       [](Machine& m) {
         m.Init(3, 4);
         return m.SetState(3);
       },
       KSIP_FSM_OUT_OF_RANGE, {}, -1},
      {"SetState answers the previous state",
       [](Machine& m) {
         m.Init(3, 4);
         m.SetState(1);
         return m.SetState(2);
       },
       1, {}, 2},
      {"SetTransition checks the next state",
       [](Machine& m) {
         m.Init(3, 4);
         return m.SetTransition(0, 0, 3, 0);
       },
       KSIP_FSM_OUT_OF_RANGE, {}, -1},
      {"FireFrom leaves the current state",
       [](Machine& m) {
         m.Init(3, 4);
         m.SetState(2);
         m.SetTransition(0, 1, 1, 5);
         // The start state 0 comes from the argument, so the hook logs 0 to 1 while the current
         // state stays 2.
         return m.FireFrom(0, 1, nullptr);
       },
       7, {"T0>1/1a5"}, 2},
      {"FireFrom without a cell",
       [](Machine& m) {
         m.Init(3, 4);
         return m.FireFrom(1, 1, nullptr);
       },
       KSIP_FSM_NO_TRANSITION, {"N1/1"}, -1},
      {"failed allocation leaves it uninitialised",
       [](Machine& m) {
         m.refuse = true;
         int r = m.Init(3, 4);
         EXPECT_FALSE(m.IsInitialised());
         EXPECT_EQ(m.GetStateCount(), 0);
         EXPECT_EQ(m.Fire(0, nullptr), KSIP_FSM_NOT_INITIALISED);
         return r;
       },
       -1, {}, -1},
  };
  for (auto& c : cases) {
    Machine m;
    EXPECT_EQ(c.run(m), c.result) << c.name;
    // Whole lists are compared, so an empty one also proves that no hook ran.
    EXPECT_EQ(m.seen, c.seen) << c.name;
    EXPECT_EQ(m.GetState(), c.state) << c.name;
  }
}

TEST(CKXFSM, InitTwiceFreesTheFirstTables) {
  Machine m;
  ASSERT_EQ(m.Init(3, 4), 0);
  m.SetState(0);
  m.SetCell(0, 0, 1, 1);
  EXPECT_EQ(m.frees, 0);
  ASSERT_EQ(m.Init(2, 2), 0);
  EXPECT_EQ(m.allocs, 2);
  EXPECT_EQ(m.frees, 1) << "the first tables go before the second are made";
  EXPECT_EQ(m.GetState(), -1);
  m.SetState(0);
  // This cell led to state 1 in the first tables, so -1 shows that nothing was carried over.
  EXPECT_EQ(m.NextState(0, 0), -1) << "the new tables start empty";
  // State 1 is valid here, but with two events the last one is 1.
  EXPECT_EQ(m.NextState(1, 2), -1) << "outside the grid";
  EXPECT_EQ(m.SetCell(2, 0, 0, 0), -1) << "outside the table";
  m.Reset();
  EXPECT_EQ(m.frees, 2);
  // After Reset, lookups must answer -1 even for a cell that was inside the old grid.
  EXPECT_EQ(m.NextState(0, 0), -1);
  EXPECT_EQ(m.Action(0, 0), -1);
}
