/*
 * Drives a table-based state machine through a subclass that writes its hook calls into a string,
 * so a test can compare the return codes and the exact order of callbacks together. The tests call
 * Init first, then fill cells with SetTransition, choose a start with SetState and feed in events
 * with Fire. Fire answers -2 before Init, -3 for an event out of range and -4 for an empty cell;
 * otherwise it returns what the transition hook returned.
 */
#include "transaction/CKFSM.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Records the hooks; an optional action body runs inside OnTransition.
class Machine : public CKFSM {
 public:
  int OnTransition(int old_state, int event, int new_state, int action) override {
    // GetState() is read inside the hook, so the number after @ shows that the state has already
    // moved: 0 to 1 with action 7 logs "T0>1/7@1".
    log += "T" + std::to_string(old_state) + ">" + std::to_string(new_state) + "/" + std::to_string(action) +
           "@" + std::to_string(GetState()) + " ";
    if (body) return body(action);
    return action;
  }
  void OnNoTransition(int state, int event) override {
    log += "N" + std::to_string(state) + "," + std::to_string(event) + " ";
  }
  std::string log;
  std::function<int(int)> body;
};

TEST(CKFSM, RefusalsBeforeInitAndOutOfRange) {
  Machine m;
  EXPECT_EQ(m.Fire(0), -2);
  EXPECT_EQ(m.SetState(0), -2);
  EXPECT_EQ(m.SetTransition(0, 0, 1, 0), -2);
  EXPECT_EQ(m.NextState(0, 0), -1);
  EXPECT_EQ(m.log, "");  // no hook before Init

  ASSERT_EQ(m.Init(3, 4), 0);
  EXPECT_EQ(m.GetState(), -1);
  // With three states and four events the valid ranges are 0 to 2 and 0 to 3, so 3 and 4 are the
  // first values outside them.
  struct {
    const char* what;
    int result;
    int expected;
  } cases[] = {
      {"Fire(events)", m.Fire(4), -3},
      {"Fire(-1)", m.Fire(-1), -3},
      {"SetState(states)", m.SetState(3), -3},
      {"SetTransition state", m.SetTransition(3, 0, 0, 0), -3},
      {"SetTransition next", m.SetTransition(0, 0, 3, 0), -3},
      {"SetTransition event", m.SetTransition(0, 4, 0, 0), -3},
      {"SetCell outside", m.SetCell(0, 4, 0, 0), -1},
      {"Action outside", m.Action(-1, 0), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(m.log, "");
}

TEST(CKFSM, EmptyCellKeepsStateAndCallsNoTransitionOnce) {
  Machine m;
  ASSERT_EQ(m.Init(3, 2), 0);
  ASSERT_EQ(m.SetTransition(0, 0, 1, 5), 0);
  // SetState returns the state it replaces: -1 here because Init leaves none set, and 1 in the
  // last check of this test.
  EXPECT_EQ(m.SetState(0), -1);
  EXPECT_EQ(m.Fire(1), -4);
  EXPECT_EQ(m.GetState(), 0);
  EXPECT_EQ(m.log, "N0,1 ");
  EXPECT_EQ(m.Fire(0), 5);  // the hook's result
  EXPECT_EQ(m.GetState(), 1);
  EXPECT_EQ(m.SetState(2), 1);
}

TEST(CKFSM, NestedFireStartsFromTheNewState) {
  Machine m;
  ASSERT_EQ(m.Init(4, 2), 0);
  m.SetTransition(0, 0, 1, 7);
  m.SetTransition(1, 1, 3, 8);
  m.SetState(0);
  // Action 7 fires event 1 from inside the hook. The inner call finds the cell for state 1, and
  // its result 0 passes through the outer hook to the outer Fire.
  m.body = [&m](int action) { return action == 7 ? m.Fire(1) : 0; };
  EXPECT_EQ(m.Fire(0), 0);
  EXPECT_EQ(m.log, "T0>1/7@1 T1>3/8@3 ");
  EXPECT_EQ(m.GetState(), 3);
}

TEST(CKFSM, SecondInitStartsAgain) {
  Machine m;
  ASSERT_EQ(m.Init(2, 2), 0);
  m.SetTransition(0, 0, 1, 1);
  m.SetState(0);
  m.Fire(0);
  ASSERT_EQ(m.Init(2, 3), 0);
  EXPECT_EQ(m.GetState(), -1);
  EXPECT_EQ(m.GetEventCount(), 3);
  EXPECT_EQ(m.NextState(0, 0), -1);  // the old cells are gone
  EXPECT_EQ(m.SetState(1), -1);
  m.Reset();
  EXPECT_FALSE(m.IsInitialised());
  EXPECT_EQ(m.Fire(0), -2);
  // Zero states are refused, and the machine stays uninitialised as Reset left it.
  EXPECT_EQ(m.Init(0, 2), -1);
  EXPECT_FALSE(m.IsInitialised());
}

TEST(CKFSM, FireFromLeavesTheCurrentState) {
  Machine m;
  ASSERT_EQ(m.Init(2, 1), 0);
  m.SetTransition(1, 0, 0, 4);
  m.SetState(0);
  EXPECT_EQ(m.FireFrom(1, 0), 4);
  EXPECT_EQ(m.GetState(), 0);
  // State 2 is outside a two-state table, hence -3, while state 0 with event 0 is inside it but
  // has no transition, hence -4.
  EXPECT_EQ(m.FireFrom(2, 0), -3);
  EXPECT_EQ(m.FireFrom(0, 0), -4);
}

}  // namespace
