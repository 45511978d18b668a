// The INVITE dialog on the test stack and the fake clock: its table cell by cell, the
// call flows through real transactions, its operations, reliable provisional
// responses, session timers, the request queue, 491 handling and redirection. The
// thin test agent stands in for the endpoint's call dialog.
#include "CKSIPDialogInvite.h"

#include <gtest/gtest.h>

#include "dialog_test_kinds.h"
#include "invite_test_agent.h"
#include "sip/stack/transaction/CKSIPCTInvite.h"

namespace {

using namespace dialog_test;

// The default Call-ID of incoming calls. A test that runs several calls on one stack passes its
// own ids, such as keep-0 and keep-1, because a tagless INVITE that repeats a Call-ID goes to the
// dialog already there.
const char* kCall = "inv-1@127.0.0.2";
const char* kStackContact = "<sip:stack@127.0.0.1:5060>";
// The trailing CRLF is part of the value: Answer appends further header lines directly behind it.
// The URI becomes the dialog's remote target, so later requests are addressed to port 5070.
const char* kPeerContact = "Contact: <sip:peer@127.0.0.2:5070>\r\n";

// Formats expected log text. vsnprintf cuts the result at 511 characters and still terminates it,
// so an overlong line is shortened rather than overrunning the buffer.
std::string Line(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

// A transaction that only holds a response, for statuses no parser lets in.
class ResponseHolder : public CKSIPTransaction {
 public:
  // Stores the response straight into the transaction's last response, past the parser. This lets
  // a status such as 700 or 99 reach HandleResponse.
  void Hold(CKSIPWMessage* response) { m_lastResponse.Assign(response); }
};

// Each test gets its own stack, clock and log. Incoming and Outgoing create an agent through
// NewAgent, while Answer, PeerInDialog and PeerAck play the peer. Whatever a datagram causes has
// happened by the time Datagram returns, so the tests check states and events right after it.
class InviteDialog : public ::testing::Test {
 protected:
  InviteDialog() {
    ksip_set_trace_level(1, 3);
    // The stack asks this factory for a dialog when a request belongs to none. Returning nullptr
    // declines. The new agent must accept the INVITE here, and a failed Accept also declines,
    // although the agent stays in held and Current would still return it.
    stack.factory.make_dialog = [this](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
      // A To tag marks a request inside an existing dialog, so only an INVITE without one, or with
      // an empty one, may start a call.
      const TKSpan& to_tag = r->m_toValue.m_paramList.m_tag;
      if (r->GetMethodId() != KSIP_METHOD_INVITE || (to_tag.ptr && to_tag.len > 0)) return nullptr;
      InviteAgent* a = NewAgent();
      accept_result = a->Accept(t, r, kViaPrefix);
      return accept_result == 0 ? a : nullptr;
    };
  }
  ~InviteDialog() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    for (auto& d : held)
      if (d.Get()) d->DESTROY();
    // Collected after the dialogs are destroyed, so anything sent during that step is checked too.
    // Messages that a test fed in by hand were added earlier with Add and are covered by the same
    // Check.
    BuiltMessages::Instance().AddAll(stack.AllSent());
    BuiltMessages::Instance().Check();
    if (HasFailure()) {
      const std::string& text = sink.Text();
      // Only the last 40000 characters of the log are printed, because the end lies nearest to the
      // failure.
      std::cerr << (text.size() > 40000 ? text.substr(text.size() - 40000) : text);
    }
  }

  // Options and contact are set before setup runs, so setup can override them, and all of it is in
  // place before Accept or Initiate. Changing options or setup later affects only agents created
  // afterwards, which is why looping tests assign them at the top of each pass.
  InviteAgent* NewAgent() {
    auto* a = new InviteAgent(&stack.messages, &stack.manager, &stack.dialogs);
    // The fixture keeps its own pointer, so a test can go on reading events and state through the
    // raw pointer after the dialog has reached kDestroyed.
    held.push_back(CKXPtrCOM<CKSIPDialog>(a));
    a->SetOptionFlags(options);
    a->SetLocalContactText(kStackContact);
    if (setup) setup(a);
    return a;
  }
  // Returns the agent created last, whichever side made it. The cast holds because NewAgent is the
  // one place that fills held, and it puts in InviteAgent objects.
  InviteAgent* Current() { return held.empty() ? nullptr : static_cast<InviteAgent*>(held.back().Get()); }
  // Each call gives a new branch, starting with z9hG4bK-inv-1. The z9hG4bK prefix is the RFC 3261
  // cookie for branches that identify a transaction, so a new value means a new transaction.
  std::string Branch() { return "z9hG4bK-inv-" + std::to_string(++m_branch); }

  // An incoming call from the peer.
  InviteAgent* Incoming(const std::string& extra = "", const std::string& call = kCall) {
    // Remembered because the CANCEL, and the ACK of a non-2xx answer, must repeat the INVITE's
    // branch to find its transaction.
    m_inviteBranch = Branch();
    stack.Datagram(PeerRequest("INVITE", m_inviteBranch, 1, "peer-1", "", call, extra));
    return Current();
  }
  // An in-dialog request of the peer in the incoming call.
  void PeerInDialog(InviteAgent* a, const std::string& method, int cseq, const std::string& extra = "",
                    const std::string& branch = "") {
    // The From tag is the peer-1 that Incoming used, so this fits incoming calls only; in an
    // outgoing call the peer answers as peer-tag. The caller picks the CSeq, and the INVITE of
    // Incoming already used 1.
    stack.Datagram(PeerRequest(method, branch.empty() ? Branch() : branch, cseq, "peer-1", Text(a->GetLocalTag()),
                               Text(a->GetCallId()), extra));
  }
  void PeerAck(InviteAgent* a, int cseq = 1) {
    // The ACK of a 2xx is a transaction of its own and takes a new branch, unlike the ACK of a
    // 487, which reuses the INVITE's. Its CSeq number must be that of the INVITE it confirms.
    std::string ack = PeerRequest("ACK", Branch(), cseq, "peer-1", Text(a->GetLocalTag()), Text(a->GetCallId()));
    stack.Datagram(ack);
  }
  // An outgoing call to the peer.
  InviteAgent* Outgoing(int expected = 0) {
    InviteAgent* a = NewAgent();
    CKSIPWURI target = Parsed<CKSIPWURI>(stack.messages, "sip:peer@127.0.0.2:5070");
    CKSIPWEndPoint local = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:stack@127.0.0.1>");
    CKSIPWEndPoint remote = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:peer@127.0.0.2>");
    CKHdrSet extra(stack.messages.BufferManager());
    extra.AddHeader(KSIP_HDR_MAX_FORWARDS, "70", true);
    // EXPECT is used instead of ASSERT because a fatal assertion can only return from a void
    // function. The INVITE's descriptor lands in out_info, which the next Outgoing overwrites.
    EXPECT_EQ(a->Initiate(&target, &local, &remote, kViaPrefix, "application/sdp", kFixedSdp,
                          static_cast<int>(strlen(kFixedSdp)), &extra, 1, "127.0.0.2", 5070, &out_info),
              expected);
    return a;
  }
  // The peer's answer to the last sent request starting with start.
  void Answer(const std::string& start, int status, const std::string& extra = "", const char* from = "127.0.0.2",
              const std::string& tag = "peer-tag") {
    // The newest match is answered, so after a re-INVITE the prefix "INVITE " means that one and
    // not the first. The space in the prefix ends the method name.
    std::vector<std::string> sent = stack.Sent(start);
    // The assertion leaves only this helper. The test itself runs on, and its next expectation
    // then fails as well.
    ASSERT_FALSE(sent.empty()) << start;
    stack.Datagram(ResponseTo(sent.back(), status, tag, kPeerContact + extra), from);
  }
  // An outgoing call answered with 200 and acknowledged.
  InviteAgent* Connected(const std::string& ok_extra = "") {
    // The agent acknowledges the 2xx on its own while the datagram is handled. The check for
    // exactly one ACK means this helper suits a stack that has sent none before.
    InviteAgent* a = Outgoing();
    Answer("INVITE ", 200, ok_extra);
    EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kConnected);
    EXPECT_EQ(stack.Sent("ACK ").size(), 1u);
    return a;
  }
  // Searches everything logged since the last ClearText. In a loop, a line from an earlier pass
  // also matches, so tests that depend on fresh text clear the sink first.
  bool Logged(const std::string& text) const { return sink.Text().find(text) != std::string::npos; }

  // Members are destroyed in reverse order. The log and the clock therefore outlive the stack, and
  // held, declared after the stack, lets go of its dialogs while the stack still exists.
  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack stack;
  std::vector<CKXPtrCOM<CKSIPDialog>> held;
  uint32_t options = 0;
  std::function<void(InviteAgent*)> setup;
  TKSIPTransactionDescriptor out_info;
  int accept_result = 0;
  std::string m_inviteBranch;
  int m_branch = 0;
};

// ---- the table ----

struct Cell {
  // State and event are the key, the rest is the expected outcome. For {0, 5, 1, 17, "HT_INVITE",
  // 12, false}, event 5 in state 0 runs action 17, moves the dialog to state 1 and reports dialog
  // event 12 once.
  int state;
  int event;
  int next;
  // The number of the handler, which also picks its name. Cells can share one: 79 serves states 1
  // and 2, and 62 serves states 8 and 9.
  int action;
  const char* handler;
  // What the agent sees in its events list. It is numbered independently of the table's event
  // column: table event 22 gives 18 in state 1 and 45 in state 7.
  int dialog_event;
  // The ended flag is not the same as reaching state 9. A final answer in state 8 sets it while
  // the state stays 8, and a transport error in state 3 or 5 leads to state 9 without it.
  bool ended;
};

// Every non-empty cell, with its handler's dialog event and ended flag.
const Cell kCells[] = {
    {0, 5, 1, 17, "HT_INVITE", 12, false},
    {0, 15, 2, 0, "HT_SEND_INVITE", 0, false},
    {1, 1, 8, 78, "HT_CALLED_BYE", 71, false},
    {1, 2, 3, 21, "HT_CALLED_CANCEL", 16, false},
    {1, 17, 7, 19, "HT_CALLED_RESOK", 14, false},
    {1, 18, 1, 18, "HT_CALLED_RESPROV", 13, false},
    {1, 19, 9, 20, "HT_CALLED_RESREJECT", 15, true},
    {1, 21, 9, 22, "HT_CALLED_TIMEOUT", 17, true},
    {1, 22, 9, 23, "HT_CALLED_TRANSPORT_ERROR", 18, true},
    {1, 25, 1, 69, "HT_CALLED_PRACK", 62, false},
    {1, 28, 1, 70, "HT_CALLED_SEND_RES_PRACK", 63, false},
    {1, 29, 1, 79, "HT_EARLY_REQ", 72, false},
    {1, 30, 1, 80, "HT_SEND_EARLY_REQ", 73, false},
    {1, 31, 1, 81, "HT_EARLY_RES", 74, false},
    {1, 32, 1, 82, "HT_SEND_EARLY_RES", 75, false},
    {2, 7, 9, 68, "HT_CALLING_RESERROR", 59, true},
    {2, 8, 7, 2, "HT_CALLING_RESOK", 4, false},
    {2, 9, 2, 1, "HT_CALLING_RESPROV", 1, false},
    {2, 10, 9, 3, "HT_CALLING_RESREJECT", 2, true},
    {2, 12, 8, 77, "HT_CALLING_SEND_BYE", 70, false},
    {2, 13, 5, 6, "HT_CALLING_CANCELING", 6, false},
    {2, 20, 9, 4, "HT_CALLING_TIMEOUT", 3, true},
    {2, 22, 9, 5, "HT_CALLING_TRANSPORT_ERROR", 5, true},
    {2, 26, 2, 71, "HT_CALLING_SEND_PRACK", 64, false},
    {2, 27, 2, 72, "HT_CALLING_PRACK_RES", 65, false},
    {2, 29, 2, 79, "HT_EARLY_REQ", 72, false},
    {2, 30, 2, 80, "HT_SEND_EARLY_REQ", 73, false},
    {2, 31, 2, 81, "HT_EARLY_RES", 74, false},
    {2, 32, 2, 82, "HT_SEND_EARLY_RES", 75, false},
    {3, 14, 4, 24, "HT_CANCELED_PENDING_SEND_CANCEL_RES", 19, false},
    {3, 17, 7, 27, "HT_CANCELED_PENDING_SEND_RESOK", 22, false},
    {3, 19, 4, 25, "HT_CANCELED_PENDING_SEND_RESREJECT", 20, false},
    {3, 21, 4, 26, "HT_CANCELED_PENDING_TIMEOUT", 21, false},
    {3, 22, 9, 28, "HT_CANCELED_PENDING_TRANSPORT_ERROR", 23, false},
    {4, 14, 9, 29, "HT_CANCELED_CONFIRM_SEND_CANCEL_RES", 19, true},
    {4, 19, 9, 30, "HT_CANCELED_CONFIRM_SEND_RESREJECT", 20, true},
    {4, 21, 9, 31, "HT_CANCELED_CONFIRM_TIMEOUT", 21, true},
    {4, 22, 9, 32, "HT_CANCELED_CONFIRM_TRANSPORT_ERROR", 23, true},
    {5, 3, 6, 7, "HT_CANCELING_PENDING_CANCEL_RES", 7, false},
    {5, 8, 7, 8, "HT_CANCELING_PENDING_RESOK", 9, false},
    {5, 10, 6, 9, "HT_CANCELING_PENDING_RESREJECT", 8, false},
    {5, 20, 6, 10, "HT_CANCELING_PENDING_TIMEOUT", 10, false},
    {5, 22, 9, 11, "HT_CANCELING_TRANSPORT_ERROR", 11, false},
    {6, 3, 9, 13, "HT_CANCELING_CONFIRM_CANCEL_RES", 7, true},
    {6, 8, 7, 12, "HT_CANCELING_CONFIRM_RESOK", 9, false},
    {6, 10, 9, 14, "HT_CANCELING_CONFIRM_RESREJECT", 8, true},
    {6, 20, 9, 15, "HT_CANCELING_CONFIRM_TIMEOUT", 10, true},
    {6, 22, 9, 16, "HT_CANCELING_CONFIRM_TRANSPORT_ERROR", 11, true},
    {7, 0, 7, 35, "HT_CONNECTED_ACK", 26, false},
    {7, 1, 8, 50, "HT_CONNECTED_BYE", 43, false},
    {7, 2, 7, 40, "HT_CONNECTED_CANCEL", 31, false},
    {7, 3, 7, 47, "HT_CONNECTED_CANCEL_RES", 38, false},
    {7, 5, 7, 34, "HT_CONNECTED_INVITE", 25, false},
    {7, 6, 7, 33, "HT_CONNECTED_REQUEST", 24, false},
    {7, 7, 7, 52, "HT_CONNECTED_RESERROR", 41, false},
    {7, 8, 7, 42, "HT_CONNECTED_RESOK", 33, false},
    {7, 9, 7, 41, "HT_CONNECTED_RESPROV", 32, false},
    {7, 10, 7, 43, "HT_CONNECTED_RESREJECT", 34, false},
    {7, 11, 7, 38, "HT_CONNECTED_SEND_ACK", 29, false},
    {7, 12, 8, 51, "HT_CONNECTED_SEND_BYE", 44, false},
    {7, 13, 7, 39, "HT_CONNECTED_SEND_CANCEL", 30, false},
    {7, 14, 7, 48, "HT_CONNECTED_SEND_CANCEL_RES", 39, false},
    {7, 15, 7, 36, "HT_CONNECTED_SEND_INVITE", 27, false},
    {7, 16, 7, 37, "HT_CONNECTED_SEND_REQUEST", 28, false},
    {7, 17, 7, 44, "HT_CONNECTED_SEND_RESOK", 36, false},
    {7, 18, 7, 46, "HT_CONNECTED_SEND_RESPROV", 35, false},
    {7, 19, 7, 45, "HT_CONNECTED_SEND_RESREJECT", 37, false},
    {7, 20, 7, 53, "HT_CONNECTED_TIMEOUT_CT", 42, false},
    {7, 21, 7, 49, "HT_CONNECTED_TIMEOUT_ST", 40, false},
    {7, 22, 9, 54, "HT_CONNECTED_TRANSPORT_ERROR", 45, true},
    {7, 25, 7, 73, "HT_CONNECTED_PRACK", 66, false},
    {7, 26, 7, 74, "HT_CONNECTED_SEND_PRACK", 67, false},
    {7, 27, 7, 75, "HT_CONNECTED_PRACK_RES", 68, false},
    {7, 28, 7, 76, "HT_CONNECTED_SEND_PRACK_RES", 69, false},
    {8, 7, 8, 61, "HT_TERMINATING_RESERROR", 52, true},
    {8, 8, 8, 58, "HT_TERMINATING_RESOK", 50, true},
    {8, 9, 8, 59, "HT_TERMINATING_RESPROV", 49, true},
    {8, 10, 8, 60, "HT_TERMINATING_RESREJECT", 51, true},
    {8, 17, 8, 55, "HT_TERMINATING_SEND_RESOK", 47, true},
    {8, 18, 8, 56, "HT_TERMINATING_SEND_RESPROV", 46, true},
    {8, 19, 8, 57, "HT_TERMINATING_SEND_RESREJECT", 48, true},
    {8, 20, 9, 62, "HT_TERMINATING_TIMEOUT_CT", 53, true},
    {8, 21, 9, 63, "HT_TERMINATING_TIMEOUT_ST", 54, true},
    {8, 22, 9, 64, "HT_TERMINATING_TRANSPORT_ERROR", 55, true},
    {8, 23, 9, 65, "HT_TERMINATING_BYE_RES", 56, true},
    {8, 24, 9, 66, "HT_TERMINATING_SEND_BYE_RES", 57, true},
    {9, 4, 10, 67, "HT_DESTROY", 58, false},
    {9, 17, 9, 83, "HT_TERMINATED_SEND_RESOK", 77, false},
    {9, 18, 9, 84, "HT_TERMINATED_SEND_RESPROV", 76, false},
    {9, 19, 9, 85, "HT_TERMINATED_SEND_RESREJECT", 78, false},
    {9, 20, 9, 62, "HT_TERMINATING_TIMEOUT_CT", 53, true},
};

// Walks the whole grid, empty cells included, so a transition added to the dialog without a row in
// kCells fails here just like a missing one.
TEST_F(InviteDialog, TableCellByCell) {
  int filled = 0;
  for (int state = 0; state < CKSIPDialogInvite::kStates; ++state) {
    for (int event = 0; event < CKSIPDialogInvite::kEvents; ++event) {
      SCOPED_TRACE(Line("state %d event %d", state, event));
      const Cell* cell = nullptr;
      for (const auto& c : kCells)
        if (c.state == state && c.event == event) cell = &c;
      // A fresh dialog each time: the ended flag never clears.
      auto* a = new InviteAgent(&stack.messages, &stack.manager, &stack.dialogs);
      // This agent is held locally rather than in the fixture's list, so one dialog at a time is
      // released as the loop moves on.
      CKXPtrCOM<CKSIPDialog> hold(a);
      a->SetState(state);
      // Cleared after SetState, so the log lines checked below can only come from Fire.
      sink.ClearText();
      TKSIPTransactionDescriptor d;
      int rc = a->Fire(event, &d);
      if (!cell) {
        // An event without a cell must leave no trace but the log line: the state stays, nothing
        // is reported and the dialog does not end.
        EXPECT_EQ(rc, KSIP_FSM_NO_TRANSITION);
        EXPECT_TRUE(Logged(Line("NO FSM TRANSITION S:%d,E:%d; IGNORED", state, event)));
        EXPECT_EQ(a->GetState(), state);
        EXPECT_TRUE(a->events.empty());
        EXPECT_EQ(a->IsEnded(), 0);
        continue;
      }
      ++filled;
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(a->GetState(), cell->next);
      EXPECT_EQ(a->Action(state, event), cell->action);
      EXPECT_STREQ(CKSIPDialogInvite::HandlerName(cell->action), cell->handler);
      // The id in the log is 0 because this dialog was never accepted or initiated.
      EXPECT_TRUE(Logged(Line("ksip:DLG[0]: >> %s <<", cell->handler))) << sink.Text();
      EXPECT_TRUE(Logged(Line(" %d >> %d [E:%d,T:%d]", state, cell->next, event, cell->action)));
      // Compares the whole list, so a handler that reports twice, or reports something extra,
      // fails as well.
      EXPECT_EQ(a->events, std::vector<int>{cell->dialog_event});
      EXPECT_EQ(a->IsEnded() != 0, cell->ended);
      // The flag is set by a transition into kConnected, also one from kConnected to itself.
      // SetState does not set it: in the cell for state 7 and event 12 the dialog starts connected
      // by hand, moves to 8, and the flag must be clear.
      EXPECT_EQ((a->GetOptionFlags() & KSIP_DIOPT_CONNECTED_ONCE) != 0, cell->next == CKSIPDialogInvite::kConnected);
    }
  }
  // Proves that each row was used. A row with a state or event outside the grid, or a second row
  // for the same pair, would not be counted and would leave the sum below the number of rows.
  EXPECT_EQ(filled, 91);
  // The table is constant: writing a cell is refused, and an action beyond the
  // handlers does nothing.
  InviteAgent* a = NewAgent();
  EXPECT_EQ(a->SetCell(0, 0, 1, 1), -1);
  // State 0 has no cell for event 0, and an empty cell reads as -1. That the value is still -1
  // also shows that SetCell wrote nothing.
  EXPECT_EQ(a->NextState(0, 0), -1);
  // The highest event in the table is 32. One past it gets its own return code, distinct from an
  // event that merely has no cell.
  EXPECT_EQ(a->Fire(33, nullptr), KSIP_FSM_OUT_OF_RANGE);
  // The last handler is number 85, so 86 is the first value beyond the range and -1 the first one
  // below it.
  EXPECT_EQ(a->OnTransition(0, 0, 0, 86, nullptr), -1);
  EXPECT_EQ(a->OnTransition(0, 0, 0, -1, nullptr), -1);
  EXPECT_TRUE(Logged("NOOP Transition 86"));
  EXPECT_TRUE(a->events.empty());
}

// ---- flows ----

TEST_F(InviteDialog, IncomingCallCanceled) {
  InviteAgent* a = Incoming();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kCalled);
  EXPECT_EQ(a->Events(), "12");
  // A second INVITE of the same call finds no cell.
  stack.Datagram(PeerRequest("INVITE", Branch(), 2, "peer-1", "", kCall));
  // The second INVITE has its own branch and so its own transaction, but the same Call-ID and From
  // tag lead it to the existing dialog as event 5, which state 1 does not take.
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kCalled);
  EXPECT_TRUE(Logged("NO FSM TRANSITION S:1,E:5; IGNORED"));
  EXPECT_EQ(a->Events(), "12");
  // The CANCEL: 200 for it, 487 for the INVITE, the dialog ends and is destroyed.
  stack.Datagram(PeerRequest("CANCEL", m_inviteBranch, 1, "peer-1", "", kCall));
  // The path through the table is 1 to 3 on the CANCEL (16), 3 to 4 on its 200 (19), 4 to 9 on the
  // 487 (20), and 9 to 10 on the destroy (58). All of it happens within the one datagram.
  EXPECT_EQ(a->Events(), "12 16 19 20 58");
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kDestroyed);
  EXPECT_EQ(a->IsEnded(), 1);
  EXPECT_EQ(stack.Sent("SIP/2.0 200 ").size(), 1u);
  ASSERT_EQ(stack.Sent("SIP/2.0 487 ").size(), 1u);
  // The CSeq method shows that the 487 answers the INVITE and not the CANCEL.
  EXPECT_EQ(HeaderOf(stack.Sent("SIP/2.0 487 ")[0], "CSeq"), "1 INVITE");
}

TEST_F(InviteDialog, AnswerWhileCancelPendingConnects) {
  // The agent leaves the CANCEL unanswered, which holds the dialog in kCanceledPending. With the
  // default setting it would already be destroyed when the datagram returns.
  setup = [](InviteAgent* a) { a->answer_cancel = false; };
  InviteAgent* a = Incoming();
  ASSERT_NE(a, nullptr);
  stack.Datagram(PeerRequest("CANCEL", m_inviteBranch, 1, "peer-1", "", kCall));
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kCanceledPending);
  TKSIPTransactionDescriptor invite = a->invite;
  EXPECT_EQ(a->SendResponse(invite, 200, "application/sdp", kFixedSdp, static_cast<int>(strlen(kFixedSdp)), nullptr,
                            0),
            0);
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kConnected);
  // A 200 sent in state 3 takes the cell {3, 17, 7, 27}, so the answer wins over the pending
  // CANCEL and is reported as 22 instead of the usual 14.
  EXPECT_EQ(a->Events(), "12 16 22");
}

TEST_F(InviteDialog, OutgoingCallCancelCrossedByAnswerThenByeEnds) {
  InviteAgent* a = Outgoing();
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kCalling);
  // The provisional answer comes first because a CANCEL may only follow one. Its To tag already
  // becomes the remote tag of the early dialog.
  Answer("INVITE ", 180);
  EXPECT_EQ(Text(a->GetRemoteTag()), "peer-tag");
  TKSIPTransactionDescriptor invite = a->GetInviteDescriptor();
  ASSERT_EQ(a->Cancel(invite, nullptr), 0);
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kCancelingPending);
  EXPECT_EQ(stack.Sent("CANCEL ").size(), 1u);
  // The 2xx overtakes the CANCEL's answer.
  Answer("INVITE ", 200);
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kConnected);
  // INVITE sent (0), 180 received (1), CANCEL sent (6), 200 received while canceling (9), ACK sent
  // (29). The 2xx has to be acknowledged even though the call was being canceled, and hanging up
  // then takes a BYE.
  EXPECT_EQ(a->Events(), "0 1 6 9 29");
  EXPECT_EQ(stack.Sent("ACK ").size(), 1u);
  // A 481 to a re-INVITE keeps the call.
  ASSERT_EQ(a->ReInvite(), 0);
  Answer("INVITE ", 481);
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kConnected);
  // A 481 is handled as table event 7, not as the plain rejection 10. The same event ends the
  // dialog in state 2, but in state 7 it is only reported, as 41.
  EXPECT_TRUE(a->Saw(41));
  // BYE: a DESTROY while terminating is ignored, the BYE's answer ends the dialog.
  ASSERT_EQ(a->Term(nullptr), 0);
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kTerminating);
  // Event 4 has a cell in state 9 alone, so a dialog cannot be destroyed before it has terminated.
  EXPECT_EQ(a->Fire(CKSIPDialogInvite::kDestroy, nullptr), KSIP_FSM_NO_TRANSITION);
  Answer("BYE ", 200);
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kDestroyed);
  EXPECT_EQ(a->IsEnded(), 1);
  // The BYE's answer moves 8 to 9 and reports 56, and the destroy follows at once as 58. Both are
  // in the list by the time Answer returns.
  EXPECT_EQ(a->events[a->events.size() - 2], 56);
  EXPECT_EQ(a->events.back(), 58);
}

TEST_F(InviteDialog, InfoEarlyAndInTheCall) {
  InviteAgent* a = Incoming();
  ASSERT_NE(a, nullptr);
  TKSIPTransactionDescriptor info;
  ASSERT_EQ(a->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, &info), 0);
  // Requests other than INVITE and BYE sent before the call is connected count as early requests.
  // They are reported as 73 and leave the state alone; the same INFO reports 28 once connected.
  EXPECT_EQ(a->events.back(), 73);  // early request sent
  Answer("INFO ", 200, "", "127.0.0.2", Text(a->GetLocalTag()));
  EXPECT_EQ(a->events.back(), 74);  // early response
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kCalled);
  TKSIPTransactionDescriptor invite = a->invite;
  ASSERT_EQ(a->SendResponse(invite, 200, nullptr, nullptr, 0, nullptr, 0), 0);
  PeerAck(a);
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kConnected);
  // Once connected, a success is reported as 33, a provisional answer as 32 and a rejection as 34.
  // None of them changes the state, even the 486, because it refuses the INFO and not the call.
  struct {
    int status;
    int event;
  } cases[] = {{200, 33}, {180, 32}, {486, 34}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(a->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(a->events.back(), 28);  // other request sent
    Answer("INFO ", c.status, "", "127.0.0.2", Text(a->GetLocalTag()));
    EXPECT_EQ(a->events.back(), c.event);
  }
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kConnected);
  // Statuses the parser never lets in still count as other final responses.
  for (int status : {700, 99}) {
    SCOPED_TRACE(status);
    // A well-formed 486 is parsed first and its status overwritten afterwards, since a message
    // carrying 700 or 99 could not be parsed.
    CKXPtrCOM<CKSIPWMessage> response =
        Message(stack.messages, ResponseTo(stack.Sent("INFO ").back(), 486, Text(a->GetLocalTag())));
    response->m_statusCode = static_cast<uint16_t>(status);
    ResponseHolder holder;
    holder.Hold(response.Get());
    TKSIPTransactionDescriptor d;
    d.method = KSIP_METHOD_INFO;
    d.transaction = &holder;
    // Called directly, with a descriptor filled in by hand, because no real transaction would
    // deliver such a status.
    EXPECT_EQ(a->HandleResponse(&holder, d), 0);
    EXPECT_EQ(a->events.back(), 34);
    EXPECT_TRUE(Logged(Line("CONNECTED_RESREJECT")));
  }
}

// ---- operations ----

TEST_F(InviteDialog, OperationsRefusedOutsideTheirStates) {
  InviteAgent* a = NewAgent();
  a->SetState(CKSIPDialogInvite::kConnected);
  CKSIPWURI target = Parsed<CKSIPWURI>(stack.messages, "sip:peer@127.0.0.2:5070");
  CKSIPWEndPoint ep = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:stack@127.0.0.1>");
  // The state is checked before anything is built: a connected dialog refuses to place a call, and
  // no INVITE leaves the stack.
  EXPECT_EQ(a->Initiate(&target, &ep, &ep, kViaPrefix, nullptr, nullptr, 0, nullptr, 1, "127.0.0.2", 5070, nullptr), -1);
  EXPECT_TRUE(stack.Sent("INVITE ").empty());
  // Accept takes only a server INVITE transaction: an OPTIONS' one is refused.
  CKSIPTransaction* options_trn = nullptr;
  CKSIPWMessage* options_req = nullptr;
  // Replaces the fixture's factory so that the operations can be tried on a live transaction and
  // request, which exist only during this call. It returns nullptr, so the stack gets no dialog.
  stack.factory.make_dialog = [&](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
    options_trn = t;
    options_req = r;
    InviteAgent* b = NewAgent();
    EXPECT_EQ(b->Accept(t, r, kViaPrefix), -1);
    EXPECT_EQ(b->Accept(nullptr, r, kViaPrefix), -1);
    // A CANCEL is taken in every state; anything else only while called, calling or
    // connected.
    for (int s = 0; s < CKSIPDialogInvite::kStates; ++s) {
      b->SetState(s);
      bool allowed = s == 1 || s == 2 || s == 7;
      // The || binds tighter than the ?:, so 0 is expected when either condition holds. For the
      // OPTIONS that means states 1, 2 and 7, and -1 in the others.
      EXPECT_EQ(b->AcceptRequest(t, r), r->GetMethodId() == KSIP_METHOD_CANCEL || allowed ? 0 : -1) << s;
    }
    return nullptr;
  };
  stack.Datagram(PeerRequest("OPTIONS", Branch(), 1, "peer-1", "", "opt-1"));
  stack.Datagram(PeerRequest("CANCEL", Branch(), 1, "peer-1", "", "opt-2"));
  EXPECT_NE(options_trn, nullptr);
  EXPECT_TRUE(Logged("AcceptRequest:STATE(0):IGNORED"));
  // SendACK and SendPRACK outside their states.
  InviteAgent* c = NewAgent();
  EXPECT_EQ(c->SendACK(nullptr, nullptr, 0, nullptr), -1);
  EXPECT_TRUE(Logged("ACK: ERROR - Wrong state 0"));
  EXPECT_EQ(c->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, nullptr), -1);
  // The number at the end is the method id: 7 is KSIP_METHOD_INFO here, and the 6 logged by
  // AcceptACK below is the INVITE.
  EXPECT_TRUE(Logged("ERROR - Wrong state 0 for request 7"));
  TKSIPTransactionDescriptor none;
  EXPECT_EQ(c->SendResponse(none, 200, nullptr, nullptr, 0, nullptr, 0), -1);
  EXPECT_TRUE(Logged("RESP: Wrong state 0, IGNORED"));
  // With a state that allows answering, the same call gets past the state check and is refused for
  // its empty descriptor, which has its own log line.
  c->SetState(CKSIPDialogInvite::kCalled);
  EXPECT_EQ(c->SendResponse(none, 200, nullptr, nullptr, 0, nullptr, 0), -1);
  EXPECT_TRUE(Logged("RESP: Invalid transaction descriptor"));
  CKXPtrCOM<CKSIPWMessage> invite_msg = Message(stack.messages, PeerRequest("INVITE", "z9hG4bK-x", 1, "p", "", "x"));
  EXPECT_EQ(c->AcceptACK(invite_msg.Get()), -1);
  EXPECT_TRUE(Logged("AcceptACK: ERROR - Non-ACK SIP Request (6)"));
}

TEST_F(InviteDialog, TermWhileCallingBeforeAnyProvisional) {
  InviteAgent* a = Outgoing();
  // Term returns 0 although it sent nothing and left the state as it was. A caller that wants the
  // call gone has to call it again once a provisional answer has arrived.
  EXPECT_EQ(a->Term(nullptr), 0);
  EXPECT_TRUE(Logged("no response received yet"));
  EXPECT_TRUE(stack.Sent("CANCEL ").empty());
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kCalling);
  // After a provisional response Term cancels.
  Answer("INVITE ", 180);
  EXPECT_EQ(a->Term(nullptr), 0);
  EXPECT_EQ(stack.Sent("CANCEL ").size(), 1u);
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kCancelingPending);
}

TEST_F(InviteDialog, TermWhileCalledDeclines) {
  InviteAgent* a = Incoming();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Term(nullptr), 0);
  EXPECT_TRUE(stack.Sent("BYE ").empty());
  // The INVITE is still unanswered, so there is no call for a BYE to end. Term rejects it with
  // 603, through the cell {1, 19, 9, 20}, and reports 15.
  EXPECT_EQ(stack.Sent("SIP/2.0 603 ").size(), 1u);
  EXPECT_EQ(a->events[1], 15);
  EXPECT_EQ(a->IsEnded(), 1);
}

TEST_F(InviteDialog, AckOfReInviteAndAckThroughTransaction) {
  InviteAgent* a = Connected();
  EXPECT_EQ(HeaderOf(stack.Sent("ACK ")[0], "CSeq"), "1 ACK");
  ASSERT_EQ(a->ReInvite(), 0);
  Answer("INVITE ", 200);
  ASSERT_EQ(stack.Sent("ACK ").size(), 2u);
  std::string ack = stack.Sent("ACK ")[1];
  // Each ACK takes the CSeq number of the INVITE it confirms, so the re-INVITE with 2 gets 2.
  EXPECT_EQ(HeaderOf(ack, "CSeq"), "2 ACK");
  // The request line comes from the Contact in the peer's answer, not from its To header.
  EXPECT_EQ(ack.substr(0, ack.find("\r\n")), "ACK sip:peer@127.0.0.2:5070 SIP/2.0");
  EXPECT_TRUE(Logged(Line("ksip:DLG[%d]: >> ACK", static_cast<int>(a->GetDialogId()))));
  // An auto-ACKed re-INVITE: the ACK becomes the transaction's own.
  a->ack_2xx = false;
  TKSIPTransactionDescriptor info;
  // The descriptor carries data both ways: the flag asks for an automatic ACK, and after the call
  // it holds the new transaction. With the agent's own acknowledging switched off, the next ACK
  // must come from the flag.
  info.flags = KSIP_TD_AUTO_ACK;
  ASSERT_EQ(a->SendRequest(KSIP_METHOD_INVITE, nullptr, nullptr, 0, nullptr, &info), 0);
  CKSIPTransaction* t = info.transaction;
  ASSERT_NE(t, nullptr);
  Answer("INVITE ", 200);
  ASSERT_EQ(stack.Sent("ACK ").size(), 3u);
  EXPECT_EQ(HeaderOf(stack.Sent("ACK ")[2], "CSeq"), "3 ACK");
  // The cast holds because the request just sent was an INVITE, and the client side of that is a
  // CKSIPCTInvite.
  auto* cti = static_cast<CKSIPCTInvite*>(t);
  ASSERT_NE(cti->GetAckText(), nullptr);
  // The transaction, the dialog and the wire must hold the same bytes, because the transaction
  // repeats its stored ACK when the 2xx comes again.
  EXPECT_EQ(std::string(cti->GetAckText(), static_cast<size_t>(cti->GetAckLength())), stack.Sent("ACK ")[2]);
  EXPECT_EQ(std::string(a->GetAck()->MessageStart(), static_cast<size_t>(a->GetAck()->MessageLength())),
            stack.Sent("ACK ")[2]);
  // A 2xx retransmission is acknowledged again through the transaction.
  Answer("INVITE ", 200);
  EXPECT_EQ(stack.Sent("ACK ").size(), 4u);
}

TEST_F(InviteDialog, ConnectionOfAnIncomingInviteIsReused) {
  stack.transport_factory.m_flags |= KSIP_TRANSPORT_FACTORY_STORE_ACCEPTED;
  // Made as a TCP transport for a socket whose messages are then fed in by hand through OnData.
  // StoreTransport is what lets the dialog find it again for its own requests.
  CKSIPTransport* tcp = stack.transports.NewTransportForSocket(2, 7, nullptr);
  ASSERT_NE(tcp, nullptr);
  // Stored under its peer once the listener learned the remote address.
  ASSERT_EQ(stack.transports.StoreTransport(tcp), 0);
  std::string invite = PeerRequest("INVITE", Branch(), 1, "peer-1", "", kCall, "");
  // Via must name TCP to agree with the connection it arrives on. Both texts are 11 characters
  // long.
  invite.replace(invite.find("SIP/2.0/UDP"), 11, "SIP/2.0/TCP");
  // The Contact names another port: reuse keeps the connection instead.
  invite.replace(invite.find("<sip:peer@127.0.0.2:5070>"), 25, "<sip:peer@127.0.0.2:5090;transport=tcp>");
  // This INVITE does not go through the fixture's Datagram, so it is handed to the message check
  // by hand, as is the ACK below.
  BuiltMessages::Instance().Add(invite);
  tcp->OnData(0, invite.data(), static_cast<int>(invite.size()));
  InviteAgent* a = Current();
  ASSERT_NE(a, nullptr);
  // The connection's peer port is remembered, not the Contact's 5090. The two differ on purpose,
  // to show which one a request follows.
  EXPECT_EQ(a->GetReusedPort(), 5070);
  TKSIPTransactionDescriptor inv = a->invite;
  ASSERT_EQ(a->SendResponse(inv, 200, nullptr, nullptr, 0, nullptr, 0), 0);
  std::string ack = PeerRequest("ACK", Branch(), 1, "peer-1", Text(a->GetLocalTag()), kCall);
  ack.replace(ack.find("SIP/2.0/UDP"), 11, "SIP/2.0/TCP");
  BuiltMessages::Instance().Add(ack);
  tcp->OnData(0, ack.data(), static_cast<int>(ack.size()));
  ASSERT_EQ(a->GetState(), CKSIPDialogInvite::kConnected);
  auto* fake = static_cast<FakeTransport*>(tcp);
  size_t before = fake->sent.size();
  ASSERT_EQ(a->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(fake->sent.size(), before + 1) << "the INFO goes on the INVITE's connection";
  // The connection closed: the route set (the Contact) decides.
  fake->m_connected = 0;
  ASSERT_EQ(a->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(Logged("previously reused connection (127.0.0.2:5070) is no longer valid"));
  // The count has not moved since the previous INFO, so nothing was written to the closed
  // connection.
  EXPECT_EQ(fake->sent.size(), before + 1);
  bool to_contact = false;
  for (auto* t : stack.transport_factory.created)
    if (t && t->GetPeerPort() == 5090 && t->GetType() == 2) to_contact = true;
  EXPECT_TRUE(to_contact) << "a new connection to the Contact";
  // The remembered connection is dropped once it proves closed, so later requests go by the
  // Contact and do not try it again.
  EXPECT_EQ(a->GetReusedPort(), -1);
}

TEST_F(InviteDialog, DestroyWaitsForActiveTransactions) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    // Read when Incoming creates the agent, so it must be set before the call comes in.
    options = keep ? KSIP_DIOPT_KEEP_WHILE_ACTIVE : 0;
    std::string call = keep ? "keep-1" : "keep-0";
    InviteAgent* a = Incoming("", call);
    ASSERT_NE(a, nullptr);
    stack.Datagram(PeerRequest("CANCEL", m_inviteBranch, 1, "peer-1", "", call));
    if (!keep) {
      EXPECT_EQ(a->Events(), "12 16 19 20 58");
      continue;
    }
    EXPECT_EQ(a->Events(), "12 16 19 20");
    int id = static_cast<int>(a->GetDialogId());
    // Two transactions are still alive at this point, the INVITE's and the CANCEL's, so the
    // destroy is put off and the list ends at 20 instead of 58.
    EXPECT_TRUE(Logged(Line("ksip:DLG[%d]:DESTROY:IGNORED - Active transactions found(2):", id)));
    EXPECT_TRUE(Logged(Line("ksip:DLG[%d]:TRN[%d]:ACTIVE", id, static_cast<int>(a->invite.id))));
    // This ACK confirms the 487, a non-2xx, so it carries the INVITE's branch and ends in that
    // transaction.
    stack.Datagram(PeerRequest("ACK", m_inviteBranch, 1, "peer-1", Text(a->GetLocalTag()), call));
    // With the usual T1 of 500 ms, the long SIP transaction timers run 64 times that, or 32
    // seconds. Advancing 64 seconds lets both transactions expire, and the last one to go brings
    // the delayed destroy (58) without another call.
    timers.Advance(64000);
    EXPECT_EQ(a->Transactions().Size(), 0u);
    EXPECT_EQ(a->Events(), "12 16 19 20 58");
    EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kDestroyed);
  }
}

// ---- reliable provisional responses ----

TEST_F(InviteDialog, ReliableProvisionalDecision) {
  struct {
    const char* lines;
    // The reason that must be logged, exactly once. A Require header outranks Supported when the
    // peer sends both, as the first row shows.
    const char* log;
    bool reliable;
  } cases[] = {{"Require: 100rel\r\nSupported: 100rel\r\n", "100REL ON (required)", true},
               {"Supported: timer, 100rel\r\n", "100REL ON (supported)", true},
               {"", "100REL OFF", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    options = KSIP_DIOPT_100REL;
    // The occurrences are counted below, so lines from the previous pass have to be gone.
    sink.ClearText();
    std::string call = "rel-" + std::to_string(++n);
    InviteAgent* a = Incoming(c.lines, call);
    ASSERT_NE(a, nullptr);
    TKSIPTransactionDescriptor inv = a->invite;
    ASSERT_EQ(a->SendResponse(inv, 180, nullptr, nullptr, 0, nullptr, 0), 0);
    std::string ring = a->Built("SIP/2.0 180 ").back();
    size_t at = 0;
    int found = 0;
    while ((at = sink.Text().find(c.log, at)) != std::string::npos) {
      ++found;
      at += strlen(c.log);
    }
    EXPECT_EQ(found, 1);
    // RSeq numbering starts at 1 for the first reliable response. HeaderOf gives an empty string
    // for a header that is not there, which is what the unreliable 180 must show.
    EXPECT_EQ(HeaderOf(ring, "RSeq"), c.reliable ? "1" : "");
    EXPECT_EQ(OwnView(ring).require, c.reliable ? std::vector<std::string>{"100rel"} : std::vector<std::string>{});
  }
}

TEST_F(InviteDialog, PrackMatchesTheReliable183) {
  ksip_set_trace_level(1, 4);  // the transaction's lines too
  options = KSIP_DIOPT_100REL;
  setup = [](InviteAgent* a) {
    // The agent sends the reliable 183 itself while the INVITE is handled, and leaves the PRACKs
    // unanswered so that only their matching is observed.
    a->reliable_183 = true;
    a->answer_requests = false;
  };
  InviteAgent* a = Incoming("Supported: 100rel\r\n");
  ASSERT_NE(a, nullptr);
  std::vector<std::string> rpr = a->Built("SIP/2.0 183 ");
  ASSERT_EQ(rpr.size(), 1u);
  EXPECT_EQ(HeaderOf(rpr[0], "RSeq"), "1");
  EXPECT_EQ(OwnView(rpr[0]).require, std::vector<std::string>{"100rel"});
  EXPECT_FALSE(OwnView(rpr[0]).contacts.empty());
  TKSIPTransactionDescriptor inv = a->invite;
  // One reliable response at a time: until the 183 has its PRACK, the next provisional answer is
  // refused with -1 and not queued.
  EXPECT_EQ(a->SendResponse(inv, 180, nullptr, nullptr, 0, nullptr, 0), -1);
  EXPECT_TRUE(Logged("RESP: Previous RPR(1) is not acknowledged, IGNORED"));
  // Unacknowledged, the 183 is sent again.
  timers.Advance(600);
  EXPECT_EQ(stack.Sent("SIP/2.0 183 ").size(), 2u);
  // RAck holds the RSeq, the CSeq number and the method of the response being acknowledged. The
  // first row lacks it, the second lacks the method, and the third names CSeq 4 where the INVITE
  // had 1. The last carries the 183's RSeq 1 and CSeq 1 and is matched.
  struct {
    const char* rack;
    const char* log;
    bool flagged;
  } pracks[] = {{"", "Missing RAck", true},
                {"RAck: 1 1\r\n", "Invalid RAck Value", true},
                {"RAck: 1 4 INVITE\r\n", "Unable to find STI CSeq=4", true},
                {"RAck: 1 1 BYE\r\n", "RAck: RSeq=1, CSeq=1", false}};
  int cseq = 1;
  for (const auto& p : pracks) {
    SCOPED_TRACE(p.rack);
    size_t events = a->events.size();
    PeerInDialog(a, "PRACK", ++cseq, p.rack);
    // An unmatched PRACK is reported like a matched one, as 62. The agent can tell them apart only
    // by the flag on the transaction.
    ASSERT_EQ(a->events.size(), events + 1);
    EXPECT_EQ(a->events.back(), 62);
    EXPECT_TRUE(Logged(p.log));
    const TKSIPTransactionDescriptor& d = a->descriptors.back();
    ASSERT_NE(d.transaction, nullptr);
    EXPECT_EQ((d.transaction->GetFlags() & KSIP_TRN_FLAG_PRACK_UNMATCHED) != 0, p.flagged);
    if (!p.flagged) {
      // A matched PRACK's descriptor names the INVITE it belongs to in user2, so the agent can
      // relate the two.
      EXPECT_EQ(d.user2, a->invite.id);
    }
  }
  EXPECT_TRUE(Logged(Line("RPR(RSeq=1) Acknowledged by PRACK")));
  size_t sent = stack.Sent("SIP/2.0 183 ").size();
  timers.Advance(8000);
  EXPECT_EQ(stack.Sent("SIP/2.0 183 ").size(), sent) << "the PRACK ended the retransmission";
  EXPECT_EQ(a->SendResponse(inv, 180, nullptr, nullptr, 0, nullptr, 0), 0);
  // The 180 refused earlier now goes out, itself reliable with the next RSeq, which puts the
  // INVITE back to waiting for a PRACK. The check of the 100 relies on that.
  EXPECT_EQ(HeaderOf(a->Built("SIP/2.0 180 ").back(), "RSeq"), "2");
  // A 100 is never reliable and never refused, also while a PRACK is due.
  ASSERT_NE(inv.transaction->GetFlags() & KSIP_TRN_FLAG_PRACK_PENDING, 0u);
  EXPECT_EQ(a->SendResponse(inv, 100, nullptr, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(HeaderOf(a->Built("SIP/2.0 100 ").back(), "RSeq"), "");
}

TEST_F(InviteDialog, PrackOfTheCallingSide) {
  for (bool offer : {true, false}) {
    SCOPED_TRACE(offer);
    // Reliable responses are enabled in both passes. The second option only takes them out of the
    // outgoing INVITE.
    options = KSIP_DIOPT_100REL | (offer ? 0 : KSIP_DIOPT_NO_100REL_OUT);
    setup = [](InviteAgent* a) { a->prack = true; };
    // Both passes share one stack and its list of sent messages, so PRACKs are counted from here.
    size_t pracks = stack.Sent("PRACK ").size();
    InviteAgent* a = Outgoing();
    std::string invite = a->Built("INVITE ").back();
    View v = OwnView(invite);
    EXPECT_EQ(std::find(v.supported.begin(), v.supported.end(), "100rel") != v.supported.end(), offer);
    ASSERT_NE(out_info.transaction, nullptr);
    EXPECT_EQ((out_info.transaction->GetFlags() & KSIP_TRN_FLAG_100REL) != 0, offer);
    Answer("INVITE ", 183, "Require: 100rel\r\nRSeq: 5\r\n");
    if (offer) {
      ASSERT_EQ(stack.Sent("PRACK ").size(), pracks + 1);
      // Built from the 183: its RSeq 5, then the CSeq number and method of the INVITE it answers.
      EXPECT_EQ(HeaderOf(stack.Sent("PRACK ").back(), "RAck"), "5 1 INVITE");
      EXPECT_EQ(a->events.back(), 64);
      Answer("PRACK ", 200);
      EXPECT_EQ(a->events.back(), 65);
    } else {
      EXPECT_EQ(stack.Sent("PRACK ").size(), pracks);
      TKSIPTransactionDescriptor d = out_info;
      // The peer sent a reliable 183 although nothing was offered. Neither the agent's automatic
      // PRACK nor this explicit one goes out, since the INVITE's transaction lacks the 100rel
      // flag.
      EXPECT_EQ(a->SendPRACK(d, nullptr, nullptr, 0, nullptr, nullptr), -1);
      EXPECT_TRUE(Logged("100REL OFF,ignored"));
    }
    a->Term(nullptr);
  }
}

// ---- session timers ----

TEST_F(InviteDialog, SessionTimerOfTheRefreshingCaller) {
  setup = [](InviteAgent* a) { a->EnableSessionTimerAsRefresher(1800, 90); };
  InviteAgent* a = Outgoing();
  std::string invite = a->Built("INVITE ").back();
  View v = OwnView(invite);
  EXPECT_NE(std::find(v.supported.begin(), v.supported.end(), "timer"), v.supported.end());
  EXPECT_EQ(HeaderOf(invite, "Session-Expires"), "1800;refresher=uac");
  EXPECT_EQ(HeaderOf(invite, "Min-SE"), "90");
  Answer("INVITE ", 200, "Session-Expires: 1800;refresher=uac\r\nRequire: timer\r\n");
  ASSERT_EQ(a->GetState(), CKSIPDialogInvite::kConnected);
  // The refresh is due after two thirds of the interval: 1800 s gives 1200 s, or 1200000 ms. The
  // arg tells the dialog's timers apart: 1 is the refresh, 2 the expiry and 3 the resend after a
  // 491.
  EXPECT_TRUE(Logged(Line("SE: refresh timer set {id=%d,timeout=1200000,arg=1}", a->GetRefreshTimerId())));
  timers.Advance(1199999);
  // One millisecond early there must be no event, and the next millisecond brings it, which pins
  // the exact delay.
  EXPECT_FALSE(a->Saw(KSIP_DI_E_SE_REFRESH));
  timers.Advance(1);
  EXPECT_TRUE(a->Saw(KSIP_DI_E_SE_REFRESH));
  // The tags were set for that message only.
  EXPECT_EQ(a->GetTagBits(2), 0u);
  // A refresh due while terminating is only logged.
  a->refresh = true;
  ASSERT_EQ(a->ReInvite(), 0);
  Answer("INVITE ", 200, "Session-Expires: 1800;refresher=uac\r\n");
  ASSERT_EQ(a->Term(nullptr), 0);
  // Taken after Term, so the comparison below shows that the timer firing later adds no event.
  int refreshes = a->Count(KSIP_DI_E_SE_REFRESH);
  timers.Advance(1200000);
  EXPECT_EQ(a->Count(KSIP_DI_E_SE_REFRESH), refreshes);
  EXPECT_TRUE(Logged("KSIP_DI_E_SE_REFRESH SUPPRESSED"));
}

TEST_F(InviteDialog, SessionTimerOfferedOnlyWhenRefreshing) {
  setup = [](InviteAgent* a) { a->EnableSessionTimer(1800, 60); };
  InviteAgent* a = Outgoing();
  // A dialog that enabled the timer without being the refresher does not ask for one in its
  // INVITE.
  EXPECT_EQ(HeaderOf(a->Built("INVITE ").back(), "Session-Expires"), "");
  a->Term(nullptr);
  setup = [](InviteAgent* b) { b->EnableSessionTimerAsRefresher(1800, 60); };
  InviteAgent* b = Outgoing();
  // The requested 60 is raised to 90 seconds, the smallest Min-SE that RFC 4028 allows.
  EXPECT_EQ(HeaderOf(b->Built("INVITE ").back(), "Min-SE"), "90");
}

TEST_F(InviteDialog, SessionTimerOfTheCalledSide) {
  struct {
    const char* lines;
    // Extra milliseconds after the interval before the session counts as expired. Both active rows
    // give a tenth of the Min-SE in force: 90 s of our own gives 9000, and 120 s from the peer
    // gives 12000.
    int delay;
    bool active;
  } cases[] = {{"Supported: timer\r\nSession-Expires: 1800;refresher=uac\r\n", 9000, true},
               {"Supported: timer\r\nSession-Expires: 1800;refresher=uac\r\nMin-SE: 120\r\n", 12000, true},
               {"Session-Expires: 1800;refresher=uac\r\n", 0, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    setup = [](InviteAgent* a) {
      a->EnableSessionTimer(1800, 90);
      // The agent answers 200 while the INVITE is handled, so the dialog is connected when
      // Incoming returns.
      a->answer = true;
    };
    sink.ClearText();
    InviteAgent* a = Incoming(c.lines, "se-" + std::to_string(++n));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->GetState(), CKSIPDialogInvite::kConnected);
    std::string ok = a->Built("SIP/2.0 200 ").back();
    if (!c.active) {
      // The third row has Session-Expires but does not list timer as supported. That leaves the
      // timer off, and the 200 says nothing about it.
      EXPECT_TRUE(Logged("SE OFF"));
      EXPECT_EQ(HeaderOf(ok, "Session-Expires"), "");
      EXPECT_EQ(a->GetExpireTimerId(), 0);
      continue;
    }
    EXPECT_EQ(a->GetExpiryDelay(), c.delay);
    // For the first row this is 1800000 + 9000 = 1809000 ms. The peer is the refresher here, so
    // this side only watches for the expiry.
    EXPECT_TRUE(Logged(Line("SE: expire timer set {id=%d,timeout=%d,arg=2}", a->GetExpireTimerId(), 1800000 + c.delay)));
    EXPECT_EQ(HeaderOf(ok, "Session-Expires"), "1800;refresher=uac");
    EXPECT_EQ(HeaderOf(ok, "Min-SE"), "");
    View v = OwnView(ok);
    EXPECT_NE(std::find(v.require.begin(), v.require.end(), "timer"), v.require.end());
    EXPECT_NE(std::find(v.supported.begin(), v.supported.end(), "timer"), v.supported.end());
    PeerAck(a);
    timers.Advance(1800000 + c.delay);
    EXPECT_TRUE(a->Saw(KSIP_DI_E_SE_EXPIRE));
    // An UPDATE answered 202 carries no Session-Expires, only exactly 200 does.
    a->answer_requests = false;
    PeerInDialog(a, "UPDATE", 2, "Supported: timer\r\nSession-Expires: 1800;refresher=uac\r\n");
    // Automatic answers were switched off just before, so the UPDATE is still open and the test
    // can choose its status.
    TKSIPTransactionDescriptor update = a->descriptors.back();
    ASSERT_EQ(a->SendResponse(update, 202, nullptr, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(HeaderOf(a->Built("SIP/2.0 202 ").back(), "Session-Expires"), "");
  }
}

// ---- queue, 491 and redirection ----

TEST_F(InviteDialog, QueueOfInvites) {
  options = KSIP_DIOPT_QUEUE_INVITE;
  InviteAgent* a = Connected();
  // This re-INVITE stays unanswered, which is what makes the next INVITE wait.
  ASSERT_EQ(a->ReInvite(), 0);
  ASSERT_EQ(a->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(stack.Sent("INFO ").size(), 1u) << "an INFO goes at once";
  TKSIPTransactionDescriptor queued;
  // Queuing counts as success. The descriptor already has the flag and a transaction id, though
  // nothing has been sent: the two INVITEs on the wire are the first one and the re-INVITE.
  ASSERT_EQ(a->SendRequest(KSIP_METHOD_INVITE, nullptr, nullptr, 0, nullptr, &queued), 0);
  EXPECT_TRUE(Logged("MQR >> TRUE[+I]"));
  EXPECT_NE(queued.flags & KSIP_TD_QUEUED, 0u);
  ASSERT_NE(queued.id, 0u);
  EXPECT_EQ(stack.Sent("INVITE ").size(), 2u);
  // The BYE is never queued: checked below after the queue drains.
  a->ack_2xx = true;
  std::vector<std::string> invites = stack.Sent("INVITE ");
  stack.Datagram(ResponseTo(invites[1], 200, "peer-tag", kPeerContact));
  ASSERT_EQ(stack.Sent("INVITE ").size(), 3u) << "the re-INVITE left after the ACK";
  // The last event is the queued INVITE being sent (27), so the ACK of the previous one went out
  // first.
  EXPECT_EQ(a->events.back(), 27);
  // The id handed out at queuing time is the one the transaction gets later, so a caller may keep
  // it.
  EXPECT_EQ(a->descriptors.back().id, queued.id);
  EXPECT_NE(stack.manager.FindTransactionById(static_cast<int>(queued.id)), nullptr);
}

TEST_F(InviteDialog, QueueOfEveryRequest) {
  options = KSIP_DIOPT_QUEUE_ALL;
  InviteAgent* a = Connected();
  // With this option one unanswered INFO is enough to hold back the next request, where the other
  // option queues INVITEs only.
  ASSERT_EQ(a->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, nullptr), 0);
  TKSIPTransactionDescriptor second;
  ASSERT_EQ(a->SendRequest(KSIP_METHOD_INFO, "text/plain", "two", 3, nullptr, &second), 0);
  EXPECT_TRUE(Logged("MQR >> TRUE[+RQ/NI]"));
  EXPECT_EQ(stack.Sent("INFO ").size(), 1u);
  Answer("INFO ", 200);
  ASSERT_EQ(stack.Sent("INFO ").size(), 2u);
  // The last three bytes are the body, which shows that the queue kept it with the request.
  EXPECT_EQ(stack.Sent("INFO ").back().substr(stack.Sent("INFO ").back().size() - 3), "two");
  EXPECT_EQ(a->descriptors.back().id, second.id);
  // The second is in progress: a BYE still goes.
  ASSERT_EQ(a->Term(nullptr), 0);
  EXPECT_EQ(stack.Sent("BYE ").size(), 1u);
}

TEST_F(InviteDialog, CrossingReInvitesAnd491Resend) {
  struct {
    bool incoming;
    // RFC 3261 has the side that made the Call-ID wait 2.1 to 4 seconds and the other side up to
    // 2, so that the two do not collide again. 2800 is our wait as the caller and 1100 as the
    // called side.
    int delay;
  } cases[] = {{false, 2800}, {true, 1100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.incoming);
    options = KSIP_DIOPT_491;
    InviteAgent* a = nullptr;
    if (c.incoming) {
      setup = [](InviteAgent* x) { x->answer = true; };
      a = Incoming("", "glare-in");
      ASSERT_NE(a, nullptr);
      PeerAck(a);
    } else {
      // The setup of another pass must not leak in: here the agent makes the call and has nothing
      // to answer.
      setup = nullptr;
      a = Connected();
    }
    ASSERT_EQ(a->GetState(), CKSIPDialogInvite::kConnected);
    // Makes the agent send its re-INVITE again when the timer event arrives. The dialog itself
    // only reports that the time has come.
    a->resend_491 = true;
    ASSERT_EQ(a->ReInvite(), 0);
    size_t events = a->events.size();
    // The stack's list keeps growing over both passes, so the new 491 is counted from this value.
    size_t refusals = stack.Sent("SIP/2.0 491 ").size();
    if (c.incoming)
      PeerInDialog(a, "INVITE", 2);
    else
      stack.Datagram(PeerRequest("INVITE", Branch(), 1, "peer-tag", Text(a->GetLocalTag()), Text(a->GetCallId())));
    EXPECT_EQ(stack.Sent("SIP/2.0 491 ").size(), refusals + 1);
    EXPECT_EQ(a->events.size(), events) << "no event for the crossing re-INVITE";
    std::string refused = stack.Sent("INVITE ").back();
    // The peer's tag depends on who called: peer-1 in the incoming call and peer-tag in the
    // outgoing one.
    Answer("INVITE ", 491, "", "127.0.0.2", c.incoming ? "peer-1" : "peer-tag");
    EXPECT_EQ(a->events.back(), 34);
    EXPECT_TRUE(Logged(Line("491: resend timer set {timeout=%d,arg=3}", c.delay)));
    timers.Advance(c.delay - 1);
    EXPECT_FALSE(a->Saw(KSIP_DI_E_491_RESEND));
    timers.Advance(1);
    EXPECT_TRUE(a->Saw(KSIP_DI_E_491_RESEND));
    std::string again = stack.Sent("INVITE ").back();
    EXPECT_NE(OwnView(again).via_branch, OwnView(refused).via_branch) << "the agent re-sent its re-INVITE";
    // The resend is a new request with its own transaction, hence a new branch and the next CSeq
    // number.
    EXPECT_EQ(std::stoi(OwnView(again).cseq), std::stoi(OwnView(refused).cseq) + 1);
    a->Term(nullptr);
  }
}

TEST_F(InviteDialog, RedirectionTriesTheTargetsInOrder) {
  options = KSIP_DIOPT_AUTO_REDIRECT;
  InviteAgent* a = Outgoing();
  std::string first = stack.Sent("INVITE ").back();
  stack.Datagram(ResponseTo(first, 302, "r-tag", "Contact: <sip:a@127.0.0.3:5071>, <sip:b@127.0.0.4:5072>\r\n"));
  // The 302 is not reported as a rejection (2). Event 80 tells the agent that the call has moved
  // on to a new target, and the dialog stays in kCalling.
  ASSERT_EQ(a->Events(), "0 80");
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kCalling);
  std::string second = stack.Sent("INVITE ").back();
  EXPECT_EQ(second.substr(0, second.find("\r\n")), "INVITE sip:a@127.0.0.3:5071 SIP/2.0");
  // The redirected INVITE repeats these headers, the CSeq number included. Only the branch is new,
  // which makes it a separate transaction.
  for (const char* h : {"Call-ID", "From", "To", "CSeq"}) EXPECT_EQ(HeaderOf(second, h), HeaderOf(first, h)) << h;
  EXPECT_NE(OwnView(second).via_branch, OwnView(first).via_branch);
  EXPECT_EQ(a->GetTransportHost(), "127.0.0.3");
  EXPECT_EQ(a->GetTransportPort(), 5071);
  // The first Contact has been taken out and is being tried, so the set holds only the second.
  EXPECT_EQ(Text(a->GetTargetSet()), "sip:b@127.0.0.4:5072");
  stack.Datagram(ResponseTo(second, 486, "a-tag"), "127.0.0.3");
  // While targets remain, a plain 486 also leads on to the next one, without reporting a
  // rejection.
  EXPECT_EQ(a->Events(), "0 80 80");
  std::string third = stack.Sent("INVITE ").back();
  EXPECT_EQ(third.substr(0, third.find("\r\n")), "INVITE sip:b@127.0.0.4:5072 SIP/2.0");
  EXPECT_EQ(a->IsEnded(), 0);
  stack.Datagram(ResponseTo(third, 486, "b-tag"), "127.0.0.4");
  // The list is now 0, 80, 80, 2. With the set empty, the last 486 is reported as an ordinary
  // rejection and ends the dialog.
  EXPECT_EQ(a->events[3], 2);
  EXPECT_EQ(a->IsEnded(), 1);
}

TEST_F(InviteDialog, RedirectionEndsWithoutTargets) {
  struct {
    int status;
    const char* contact;
    const char* events;
  } cases[] = {{305, "", "0 2 58"},
               {380, "", "0 2 58"},
               // A redirect target that points back at itself is not tried twice.
               {302, "Contact: <sip:a@127.0.0.3:5071>\r\n", "0 80 2 58"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    options = KSIP_DIOPT_AUTO_REDIRECT;
    InviteAgent* a = Outgoing();
    stack.Datagram(ResponseTo(stack.Sent("INVITE ").back(), c.status, "r-tag", c.contact));
    if (c.status == 302) {
      // The redirected INVITE is answered with the same target again. The one 80 in the expected
      // list stands for the first redirection, and the second 302 ends as a rejection.
      std::string again = stack.Sent("INVITE ").back();
      stack.Datagram(ResponseTo(again, 302, "a-tag", "Contact: <sip:a@127.0.0.3:5071>\r\n"), "127.0.0.3");
    }
    EXPECT_EQ(a->Events(), c.events);
    EXPECT_EQ(a->IsEnded(), 1);
  }
}

TEST_F(InviteDialog, TargetSetTakesAndGives) {
  InviteAgent* a = NewAgent();
  CKSString out;
  // Taking from an empty set fails with false, before the first target is added as well as after
  // the last one is gone.
  EXPECT_FALSE(a->PopTarget(out));
  a->AddTarget("sip:a@h");
  a->AddTarget("sip:b@h");
  // The set is kept as text, separated by commas, and gives its entries back in the order they
  // were added.
  EXPECT_EQ(Text(a->GetTargetSet()), "sip:a@h,sip:b@h");
  ASSERT_TRUE(a->PopTarget(out));
  EXPECT_EQ(Text(out), "sip:a@h");
  ASSERT_TRUE(a->PopTarget(out));
  EXPECT_EQ(Text(out), "sip:b@h");
  EXPECT_FALSE(a->PopTarget(out));
}

TEST_F(InviteDialog, RecordLinesOfTheInviteDialog) {
  setup = [](InviteAgent* a) { a->EnableSessionTimerAsRefresher(1800, 90); };
  InviteAgent* a = Outgoing();
  CKSString text;
  ASSERT_EQ(a->Serialize(text), 0);
  std::string record = Text(text);
  // Each entry begins with the line break before it, so 200= cannot match the tail of a longer
  // key. The 1800 and 90 are the values passed to the session timer above, and 204 is checked only
  // for being there.
  for (const char* line : {"\r\n200=2\r\n", "\r\n201=1800\r\n", "\r\n202=90\r\n", "\r\n207=2\r\n", "\r\n203=3\r\n",
                           "\r\n204="})
    EXPECT_NE(record.find(line), std::string::npos) << line;
  EXPECT_EQ(record.find("\r\n205="), std::string::npos) << "no response yet";
  EXPECT_TRUE(Logged(Line("ksip:DLGI[%d]:>> SERIALIZE >>", static_cast<int>(a->GetDialogId()))));
}

}  // namespace
