/*
 * Drives whole SIP calls through a test stack and checks what was sent, what the transaction users
 * saw and whether the manager's tables are empty afterwards. Messages enter by Datagram or Stream,
 * the manager finds or creates a transaction for them, and the answers leave by a transport. The
 * first part uses fake transports and a fake clock, so that long protocol waits pass in one
 * Advance; the last part puts the stack on loopback sockets with sipp as the peer. The fixtures
 * compare the counts of created and deleted objects once the stack is gone, so a leaked server
 * transaction fails the test that made it.
 */
#include "transaction/CKSIPTransactionManager.h"

#include <gtest/gtest.h>

#include "transaction/CKSIPCTInvite.h"
#include "transaction/CKSIPClientTransaction.h"
#include "transaction/CKSIPSTNonInvite.h"
#include "ksip_test_stack.h"

namespace {

using namespace ksip_stack_test;

class TransactionManager : public ::testing::Test {
 protected:
  TransactionManager() {
    ksip_set_trace_level(1, 5);
    ksip_stats_get_objects(m_objects);
    stack.reset(new Stack);
  }
  ~TransactionManager() override {
    // The stack goes first and by hand, because the transactions still in its tables are deleted
    // and its timers stopped only then. Left to the member's own destruction, that would happen
    // after this body, too late for the counters read below.
    stack.reset();
    uint64_t now[KSIP_STATS_OBJECT_KINDS];
    ksip_stats_get_objects(now);
    // The entry after each created counter is read as its deleted counter, so the two have to stay
    // neighbours in the enumeration.
    for (int kind : {KSIP_STATS_ST_CREATED, KSIP_STATS_CT_CREATED})
      EXPECT_EQ(now[kind] - m_objects[kind], now[kind + 1] - m_objects[kind + 1]) << kind;
    EXPECT_EQ(timers.Live(), 0u);
    ksip_set_trace_level(0, 0);
  }
  uint64_t Created() const {
    uint64_t now[KSIP_STATS_OBJECT_KINDS];
    ksip_stats_get_objects(now);
    return now[KSIP_STATS_ST_CREATED] - m_objects[KSIP_STATS_ST_CREATED];
  }
  uint64_t Deleted() const {
    uint64_t now[KSIP_STATS_OBJECT_KINDS];
    ksip_stats_get_objects(now);
    return now[KSIP_STATS_ST_DELETED] - m_objects[KSIP_STATS_ST_DELETED];
  }
  bool Traced(const std::string& text) const { return sink.Text().find(text) != std::string::npos; }
  // Builds a message from the stack's own factory and buffers. The text is copied without a
  // terminating NUL, so its length is passed along with it. The message has to be let go before
  // the stack is; the tests hold it in a local, which ends before the fixture's destructor runs.
  CKXPtrCOM<CKSIPWMessage> Parse(const std::string& text) {
    CKXPtrCOM<CKSIPWMessage> m;
    stack->messages.NewMessage(m);
    CKXPtr<char> buffer;
    stack->buffers.AllocBuffer(buffer, static_cast<int>(text.size()));
    memcpy(buffer.Get(), text.data(), text.size());
    m->ParseShared(buffer, static_cast<int>(text.size()));
    return m;
  }

  KsipTestSink sink;
  KsipFakeTimers timers;
  std::unique_ptr<Stack> stack;
  uint64_t m_objects[KSIP_STATS_OBJECT_KINDS] = {};
};

// The second INVITE has the same branch, so no new transaction arises: the last response, the 200,
// is sent again, while the 180 stays at one and the TU gets no second Q. The ACK has a branch of
// its own and still belongs to this transaction, found by Match(ACK2XX) with the To tag uas-1.
TEST_F(TransactionManager, WholeCallOverUdp) {
  Stack& s = *stack;
  s.Datagram(CallRequest("INVITE", "z9hG4bK-inv-1", 1));
  s.Datagram(CallRequest("INVITE", "z9hG4bK-inv-1", 1));  // retransmission: same transaction
  EXPECT_EQ(s.Sent("SIP/2.0 180 "), 1);
  EXPECT_EQ(s.Sent("SIP/2.0 200 "), 2);
  EXPECT_EQ(Created(), 1u);
  EXPECT_TRUE(Traced("ksip:TRNMNGR: Target found - TRN[1]\n"));
  timers.Advance(300);
  s.Datagram(CallRequest("ACK", "z9hG4bK-ack-1", 1, "uas-1"));
  EXPECT_TRUE(Traced("ksip:TRN[1]: Match(ACK2XX) >> TRUE\n"));
  EXPECT_EQ(s.invite_tu.Trace(), "Q A");
  EXPECT_TRUE(s.non_matched.methods.empty());
  s.Datagram(CallRequest("BYE", "z9hG4bK-bye-1", 2, "uas-1"));
  EXPECT_EQ(s.Sent("SIP/2.0 200 "), 3);
  EXPECT_EQ(s.transport_factory.created.size(), 1u);  // one target: 127.0.0.2:5070
  ASSERT_NE(s.transport_factory.created[0], nullptr);
  EXPECT_STREQ(s.transport_factory.created[0]->m_peerHost, "127.0.0.2");
  EXPECT_EQ(s.transport_factory.created[0]->m_peerPort, 5070);
  // 40 s outlasts the protocol waits of 64 times T1, which is 32 s at the usual 500 ms, so both
  // transactions end. Two were created, for the INVITE and the BYE, and none for the ACK.
  timers.Advance(40000);
  EXPECT_EQ(s.invite_tu.Trace(), "Q A D");
  EXPECT_EQ(Created(), 2u);
  EXPECT_EQ(Deleted(), 2u);
  EXPECT_TRUE(s.TablesEmpty());
}

// Type 2 is a TCP stream. A reliable transport leaves no late repeats to wait for, so the
// transactions end with their last message: D follows the ACK directly, and the tables are empty
// without any Advance.
TEST_F(TransactionManager, WholeCallOverTcpEndsAtOnce) {
  Stack& s = *stack;
  uint64_t timers_before[KSIP_STATS_TIMER_KINDS];
  ksip_stats_get_timers(timers_before);
  CKSIPTransport* stream = s.transports.NewTransportForSocket(2, 9, nullptr);
  ASSERT_NE(stream, nullptr);
  auto* fake = static_cast<FakeTransport*>(stream);
  s.Stream(stream, CallRequest("INVITE", "z9hG4bK-inv-2", 1, "", "call-8", "", "TCP"));
  EXPECT_EQ(fake->Count("SIP/2.0 180 "), 1);
  EXPECT_EQ(fake->Count("SIP/2.0 200 "), 1);
  s.Stream(stream, CallRequest("ACK", "z9hG4bK-ack-2", 1, "uas-1", "call-8", "", "TCP"));
  EXPECT_EQ(s.invite_tu.Trace(), "Q A D");
  s.Stream(stream, CallRequest("BYE", "z9hG4bK-bye-2", 2, "uas-1", "call-8", "", "TCP"));
  EXPECT_EQ(fake->Count("SIP/2.0 200 "), 2);
  EXPECT_EQ(Created(), Deleted());
  EXPECT_TRUE(s.TablesEmpty());
  // Only the sweep of inbound connections runs while the accepted one is open.
  ASSERT_EQ(timers.Live(), 1u);
  EXPECT_STREQ(timers.Timers().begin()->second.name, "ksip-inbound-sweep");
  uint64_t timers_after[KSIP_STATS_TIMER_KINDS];
  ksip_stats_get_timers(timers_after);
  for (int kind = 0; kind < KSIP_STATS_TIMER_KINDS; ++kind)
    EXPECT_EQ(timers_after[kind], timers_before[kind]) << ksip_stats_timer_name(kind);
  // The connection goes: its descriptor with it.
  s.transports.HandleDisconnect(stream);
  EXPECT_EQ(s.manager.TransactionsOfTransport().Size(), 0u);
}

// Inbound stream connections: one that brought no complete message for 32 s and
// serves no transaction is closed by the sweep; at the bound the oldest idle one gives
// way to a newcomer, and one with a transaction is kept either way.
TEST_F(TransactionManager, InboundConnectionsIdleOrBeyondTheBoundAreClosed) {
  Stack& s = *stack;
  // The connections open at 0, 100 and 200 ms and the newcomer at 1200 ms, when the count stands
  // at the limit of 3. The newcomer gets its message at 21200 ms. At 33200 ms idle is 33 s old and
  // goes, while the newcomer's message is 12 s old; at 54200 ms the newcomer has its own 33 s
  // behind it.
  s.transports.SetInboundLimits(3, KSIP_INBOUND_IDLE_MS);
  s.invite_tu.mode = InviteTU::kSilent;  // the INVITE's transaction stays
  // Both helpers work with ids, since a transport can be destroyed by the sweep during an Advance
  // or by the limit when another one opens, and a pointer kept here would then dangle.
  auto open = [&](int socket) { return s.transports.NewTransportForSocket(2, socket, nullptr)->m_id; };
  auto alive = [&](uint32_t id) { return s.transports.FindTransport(id) != nullptr; };
  const uint32_t oldest = open(11);
  timers.Advance(100);
  const uint32_t busy = open(12);
  s.Stream(s.transports.FindTransport(busy), CallRequest("INVITE", "z9hG4bK-in-1", 1, "", "call-in", "", "TCP"));
  timers.Advance(100);
  const uint32_t idle = open(13);
  EXPECT_EQ(s.transports.InboundCount(2), 3);
  timers.Advance(1000);
  EXPECT_TRUE(alive(oldest) && alive(busy) && alive(idle)) << "nothing idle for long yet";

  // A newcomer at the bound: the oldest idle one goes, not the one with a transaction.
  const uint32_t newcomer = open(14);
  EXPECT_FALSE(alive(oldest));
  EXPECT_TRUE(alive(busy) && alive(idle) && alive(newcomer));
  EXPECT_TRUE(Traced("closed: the listener's connection limit\n")) << sink.Text();

  // A complete message keeps a connection alive for another 32 s.
  timers.Advance(20000);
  s.Stream(s.transports.FindTransport(newcomer), CallRequest("OPTIONS", "z9hG4bK-in-2", 1, "", "call-o", "", "TCP"));
  timers.Advance(12000);
  EXPECT_FALSE(alive(idle)) << "33 s without a message";
  EXPECT_TRUE(alive(busy)) << "its transaction keeps it";
  EXPECT_TRUE(alive(newcomer)) << "its message was 12 s ago";
  EXPECT_TRUE(Traced("closed: no message and no transaction\n"));
  timers.Advance(21000);
  EXPECT_FALSE(alive(newcomer));
  EXPECT_TRUE(alive(busy));
  // The transaction ends: the connection follows at the next sweeps.
  ASSERT_NE(s.manager.ServerByCallId().Size(), 0u);
  // The answered transaction stays in the table while it waits for an ACK that does not come, so
  // its node is still there for Next.
  for (auto* n = s.manager.ServerByCallId().Head(); n; n = s.manager.ServerByCallId().Next(n))
    s.invite_tu.Answer(static_cast<CKSIPServerTransaction*>(n->value), 486);
  // Timer H needs 32 s to end the unacknowledged transaction, and a sweep has to come round after
  // that. The connection's only message is by then far older than the idle limit.
  timers.Advance(64000);
  EXPECT_FALSE(alive(busy));
  EXPECT_EQ(s.transports.InboundCount(2), 0);
}

TEST_F(TransactionManager, ErrorAnswers) {
  Stack& s = *stack;
  struct {
    std::string request;
    const char* status;
  } cases[] = {
      {CallRequest("OPTIONS", "z9hG4bK-o-1", 1), "SIP/2.0 200 OK\r\n"},
      {CallRequest("FOO", "z9hG4bK-f-1", 1), "SIP/2.0 501 Not Implemented\r\n"},
      {CallRequest("REGISTER", "z9hG4bK-r-1", 1), "SIP/2.0 405 Method Not Allowed\r\n"},
      {CallRequest("BYE", "z9hG4bK-b-1", 1, "x", "nocall"), "SIP/2.0 481 "},
      {CallRequest("CANCEL", "z9hG4bK-c-1", 1), "SIP/2.0 481 "},
  };
  // Counted as a difference, because the two 481 rows share a status text and the second would
  // otherwise also count the answer to the first.
  for (const auto& c : cases) {
    int before = s.Sent(c.status);
    s.Datagram(c.request);
    EXPECT_EQ(s.Sent(c.status), before + 1) << c.status;
  }
  timers.Advance(32000);
  EXPECT_TRUE(s.TablesEmpty());
}

// The CANCEL has the INVITE's branch but another method in its CSeq, so it does not match and gets
// a second transaction. Two final answers leave: a 200 for the CANCEL and a 487 for the INVITE.
TEST_F(TransactionManager, CancelGetsATransactionOfItsOwn) {
  Stack& s = *stack;
  s.invite_tu.mode = InviteTU::kSilent;
  s.Datagram(CallRequest("INVITE", "z9hG4bK-inv-3", 1));
  s.Datagram(CallRequest("CANCEL", "z9hG4bK-inv-3", 1));
  EXPECT_TRUE(Traced("Match(3261) >> FALSE: CSeq method mismatch\n"));
  EXPECT_EQ(Created(), 2u);
  EXPECT_EQ(s.Sent("SIP/2.0 200 OK\r\n"), 1);
  EXPECT_EQ(s.Sent("SIP/2.0 487 "), 1);
  // A 200 for the INVITE would look the same in its status line and still satisfy the count above;
  // only the CSeq tells which request was answered.
  for (auto* t : s.transport_factory.live)
    for (const auto& text : t->sent)
      if (text.compare(0, 11, "SIP/2.0 200") == 0) {
        EXPECT_NE(text.find("CSeq: 1 CANCEL\r\n"), std::string::npos);
      }
  // The ACK of the 487 carries the INVITE's branch.
  s.Datagram(CallRequest("ACK", "z9hG4bK-inv-3", 1, "uas-1"));
  EXPECT_EQ(s.invite_tu.Trace(), "Q A");
  timers.Advance(40000);
  EXPECT_TRUE(s.TablesEmpty());
}

// Without an ACK the 486 is repeated until Timer H gives up after 32 s. The number sent by then is
// kept and must not grow during another minute.
TEST_F(TransactionManager, UnacknowledgedBusyIsResentThenStops) {
  Stack& s = *stack;
  s.invite_tu.mode = InviteTU::kBusy;
  s.Datagram(CallRequest("INVITE", "z9hG4bK-inv-4", 1));
  timers.Advance(32000);
  int sent = s.Sent("SIP/2.0 486 ");
  EXPECT_GE(sent, 3);
  timers.Advance(60000);
  EXPECT_EQ(s.Sent("SIP/2.0 486 "), sent);
  EXPECT_EQ(s.invite_tu.Trace(), "Q T D");
  EXPECT_TRUE(s.TablesEmpty());
}

TEST_F(TransactionManager, UnmatchedMessages) {
  Stack& s = *stack;
  s.Datagram("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-none\r\nFrom: <sip:a@b>;tag=1\r\n"
             "To: <sip:c@d>;tag=2\r\nCall-ID: x\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(Traced("ksip:TRNMNGR: No transaction - response ignored\n"));
  // An ACK for the 2xx that the INVITE transaction refuses (another To tag).
  s.Datagram(CallRequest("INVITE", "z9hG4bK-inv-5", 1));
  s.Datagram(CallRequest("ACK", "z9hG4bK-ack-5", 1, "other"));
  EXPECT_TRUE(Traced("Match(ACK2XX) >> FALSE: To Tag mismatch for ACK\n"));
  EXPECT_TRUE(Traced("ksip:TRNMNGR: No transaction - request passed to non-matched handler\n"));
  EXPECT_EQ(s.non_matched.methods, std::vector<int>{KSIP_METHOD_ACK});
  // The factory makes none: the request goes there too.
  s.factory.refuse_server = true;
  s.Datagram(CallRequest("OPTIONS", "z9hG4bK-o-5", 1));
  // The extra parentheses keep the macro from splitting the list at its comma into two arguments.
  EXPECT_EQ(s.non_matched.methods, (std::vector<int>{KSIP_METHOD_ACK, KSIP_METHOD_OPTIONS}));
  // Without a handler it is dropped.
  s.manager.SetNonMatchedHandler(nullptr);
  s.Datagram(CallRequest("OPTIONS", "z9hG4bK-o-6", 1));
  EXPECT_TRUE(Traced("ksip:TRNMNGR: No transaction - request ignored\n"));
  EXPECT_EQ(s.manager.HandleMessage(CKXPtrCOM<CKSIPWMessage>(), &s.udp), -1);
}

// A response belongs to a transaction by branch and CSeq method together. Both clients here share
// the branch, so the 200 for INFO and the 180 for INVITE reach the right TU only if the method is
// compared as well.
TEST_F(TransactionManager, ClientTransactionsUnderOneBranchByMethod) {
  Stack& s = *stack;
  InviteTU invite_tu, info_tu;
  invite_tu.mode = info_tu.mode = InviteTU::kSilent;
  const std::string branch = "z9hG4bK-ct-1";
  auto invite = Parse(CallRequest("INVITE", branch, 1));
  auto info = Parse(CallRequest("INFO", branch, 1));
  CKSIPTransaction* ti = s.manager.CreateClientTransaction(&invite_tu, invite.Get(), 0);
  CKSIPTransaction* tn = s.manager.CreateClientTransactionChecked(&info_tu, info.Get(), 0);
  ASSERT_TRUE(ti && tn);
  EXPECT_EQ(s.manager.CreateClientTransactionChecked(nullptr, info.Get(), 0), nullptr);
  EXPECT_EQ(ti->GetKind(), KSIP_TRN_CLIENT_INVITE);
  EXPECT_EQ(tn->GetKind(), KSIP_TRN_CLIENT_NON_INVITE);
  ASSERT_EQ(static_cast<CKSIPClientTransaction*>(ti)->SendRequest(invite.Get(), 1, "127.0.0.2", 5070), 0);
  ASSERT_EQ(static_cast<CKSIPClientTransaction*>(tn)->SendRequest(info.Get(), 1, "127.0.0.2", 5070), 0);
  auto reply = [&](int status, const std::string& method) {
    return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: SIP/2.0/UDP 127.0.0.2:5070;branch=" + branch +
           "\r\nFrom: <sip:uac@127.0.0.2>;tag=uac-1\r\nTo: <sip:stack@127.0.0.1>;tag=t\r\nCall-ID: call-7@127.0.0.2\r\n"
           "CSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n";
  };
  s.Datagram(reply(200, "INFO"));
  s.Datagram(reply(180, "INVITE"));
  EXPECT_EQ(invite_tu.Trace(), "R");
  EXPECT_EQ(info_tu.Trace(), "R D");
  // The final response has ended the INFO transaction, while the provisional one leaves the INVITE
  // waiting, so one entry remains.
  EXPECT_EQ(s.manager.ClientByBranch().Size(), 1u);
}

// The Via carries no branch, so these transactions are filed by Call-ID only and the branch table
// stays empty. Entries of one Call-ID keep the order of arrival and Find gives the first of them,
// so releasing that one must make the second the new first.
TEST_F(TransactionManager, ServerTransactionsUnderOneCallIdInOrder) {
  Stack& s = *stack;
  auto request = [](int cseq) {
    return "OPTIONS sip:stack@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5070\r\nMax-Forwards: 70\r\n"
           "From: <sip:uac@127.0.0.2>;tag=uac-1\r\nTo: <sip:stack@127.0.0.1>\r\nCall-ID: same-call\r\n"
           "CSeq: " + std::to_string(cseq) + " OPTIONS\r\nContent-Length: 0\r\n\r\n";
  };
  s.Datagram(request(1));
  s.Datagram(request(2));
  const auto& table = s.manager.ServerByCallId();
  auto* first = table.Find(CKSString("same-call"));
  ASSERT_NE(first, nullptr);
  auto* second = table.FindNext(first);
  ASSERT_NE(second, nullptr);
  CKSIPTransaction* t1 = first->value;
  CKSIPTransaction* t2 = second->value;
  EXPECT_EQ(t1->GetCSeq(), 1);
  EXPECT_EQ(t2->GetCSeq(), 2);
  EXPECT_EQ(s.manager.ServerByBranch().Size(), 0u);
  s.manager.ReleaseTransaction(t1);
  EXPECT_EQ(table.Find(CKSString("same-call"))->value, t2);
  EXPECT_EQ(table.Size(), 1u);
  int id2 = t2->GetId();
  s.Datagram(request(2));
  EXPECT_TRUE(Traced("ksip:TRNMNGR: Target found - TRN[" + std::to_string(id2) + "]\n"));
  // Two first answers and one repeat for the second request, which came again.
  EXPECT_EQ(s.Sent("SIP/2.0 200 "), 3);
}

// A new manager numbers from 1, so the INVITE's transaction is TRN[1]. When it gets another id,
// the links to its transport have to follow; otherwise an event on the stream could no longer be
// led to it. The CONNECT trace with the new id shows that they did.
TEST_F(TransactionManager, ReplaceTransactionIdMovesTheTransportEntries) {
  Stack& s = *stack;
  s.invite_tu.mode = InviteTU::kSilent;
  CKSIPTransport* stream = s.transports.NewTransportForSocket(2, 9, nullptr);
  s.Stream(stream, CallRequest("INVITE", "z9hG4bK-inv-6", 1, "", "call-9", "", "TCP"));
  CKSIPTransaction* t = s.manager.FindTransactionById(1);
  ASSERT_NE(t, nullptr);
  s.manager.ReplaceTransactionId(t);
  int id = t->GetId();
  EXPECT_NE(id, 1);
  EXPECT_EQ(s.manager.FindTransactionById(1), nullptr);
  EXPECT_EQ(s.manager.FindTransactionById(id), t);
  EXPECT_TRUE(Traced("):TRN[ID REPLACED: 1 => " + std::to_string(id) + "]\n"));
  EXPECT_EQ(s.manager.GetTransactionTransport(t), stream);
  sink.ClearText();
  s.manager.HandleConnect(stream);
  EXPECT_TRUE(Traced(":CONNECT >> TRN[" + std::to_string(id) + "]\n"));
  EXPECT_EQ(s.manager.DetachTransport(t), 0);
  EXPECT_EQ(s.manager.DetachTransport(t), -1);
}

// A server transaction that records the transport events it gets.
class Probe : public CKSIPSTNonInvite {
 public:
  int KSIPOXH_HandleConnect(CKSIPTransport* transport) override {
    Record();
    return CKSIPSTNonInvite::KSIPOXH_HandleConnect(transport);
  }
  int KSIPOXH_HandleDisconnect(CKSIPTransport* transport) override {
    Record();
    return CKSIPSTNonInvite::KSIPOXH_HandleDisconnect(transport);
  }
  int KSIPOXH_HandleException(CKSIPTransport* transport) override {
    Record();
    return CKSIPSTNonInvite::KSIPOXH_HandleException(transport);
  }
  void Record() {
    log->push_back(this);
    if (hook) hook();
  }
  std::vector<Probe*>* log = nullptr;
  std::function<void()> hook;
};

// Three probes are put on one stream by hand, without the factory, so that a test sees the exact
// order of events. The vectors log and probes are destroyed before the base destructor resets the
// stack, so no transport event may reach a probe during that reset.
class ManagerProbes : public TransactionManager {
 protected:
  void SetUp() override {
    stream = stack->transports.NewTransportForSocket(2, 9, nullptr);
    auto request = Parse(CallRequest("OPTIONS", "z9hG4bK-p", 1));
    for (int i = 0; i < 3; ++i) {
      auto* p = new Probe;
      p->AddRef();  // the factory's reference
      // The offset keeps these ids clear of the ones the manager hands out itself. The id is set
      // before the registration, since the manager finds a transaction by it.
      p->SetId(static_cast<int>(stack->manager.NextTransactionId()) + 100 + i);
      p->log = &log;
      stack->manager.RegisterTransaction(p, request.Get());
      EXPECT_EQ(p->SetTransport(stream), 0);
      probes.push_back(p);
    }
  }
  CKSIPTransport* stream = nullptr;
  std::vector<Probe*> probes;
  std::vector<Probe*> log;
};

// The first receiver releases the second one in the middle of the delivery. All three must still
// be told, in order and the released one included, so the manager has to keep it alive until its
// turn has passed; afterwards two are left in the table.
TEST_F(ManagerProbes, EventsReachEveryTransactionEvenWhenOneReleasesAnother) {
  // The exception goes last: it is the one a real transport sends before it goes.
  for (int event : {0, 1, 2}) {
    log.clear();
    probes[0]->hook = [&] {
      probes[0]->hook = nullptr;
      stack->manager.ReleaseTransaction(probes[1]);
    };
    const std::vector<Probe*> before = probes;
    int rc = event == 0   ? stack->manager.HandleConnect(stream)
             : event == 1 ? stack->manager.HandleDisconnect(stream)
                          : stack->manager.HandleException(stream);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log, before) << event;
    EXPECT_EQ(stack->manager.Transactions().Size(), 2u);
    // The released one is gone; a new one takes its place for the next event.
    auto request = Parse(CallRequest("OPTIONS", "z9hG4bK-p", 1));
    auto* p = new Probe;
    p->AddRef();
    p->SetId(static_cast<int>(stack->manager.NextTransactionId()) + 200 + event);
    p->log = &log;
    stack->manager.RegisterTransaction(p, request.Get());
    EXPECT_EQ(p->SetTransport(stream), 0);
    // The expected list follows the manager's own order of delivery: the released probe leaves the
    // middle, and the one registered last goes to the end.
    probes.erase(probes.begin() + 1);
    probes.push_back(p);
  }
  EXPECT_EQ(stack->manager.HandleException(nullptr), -1);
  EXPECT_TRUE(Traced("ksip:TRNMNGR: No transactions\n"));
}

// Removal clears both directions, from transaction to transport and from transport id to its
// transactions, and the probes themselves end up with a null transport. A second removal finds
// nothing under that transport and returns -1.
TEST_F(ManagerProbes, RemovalLeavesTransactionsWithoutTransport) {
  uint32_t id = stream->m_id;
  EXPECT_EQ(stack->manager.TransportOfTransaction().Size(), 3u);
  EXPECT_EQ(stack->manager.HandleRemoved(stream), 0);
  for (auto* p : probes) {
    EXPECT_EQ(p->GetTransport(), nullptr);
    EXPECT_EQ(stack->manager.GetTransactionTransport(p), nullptr);
    EXPECT_EQ(stack->manager.DetachTransport(p), -1);
  }
  EXPECT_EQ(stack->manager.TransportOfTransaction().Size(), 0u);
  EXPECT_EQ(stack->manager.TransactionsOfTransport().Find(id), nullptr);
  EXPECT_EQ(stack->manager.HandleRemoved(stream), -1);
}

TEST_F(TransactionManager, DestructorHandsBackWithoutEvents) {
  stack->invite_tu.mode = InviteTU::kSilent;
  stack->Datagram(CallRequest("INVITE", "z9hG4bK-inv-7", 1));
  stack->Datagram(CallRequest("OPTIONS", "z9hG4bK-o-7", 1));
  EXPECT_EQ(stack->manager.Transactions().Size(), 2u);
  // The TU lives inside the stack, so its trace is copied while it still exists. Both transactions
  // are unfinished at this point, the INVITE unanswered and the OPTIONS within its waiting time,
  // so it falls to the stack's destruction to delete them.
  std::string trace = stack->invite_tu.Trace();
  stack.reset();
  EXPECT_EQ(trace, "Q");
  EXPECT_EQ(Created(), Deleted());
}

}  // namespace

namespace {

using namespace ksip_stack_test;

class Reconnect : public TransactionManager {
 protected:
  // An INVITE on an accepted stream that closes before the TU answers 486.
  CKSIPServerTransaction* InviteOnClosedStream() {
    Stack& s = *stack;
    s.invite_tu.mode = InviteTU::kSilent;
    CKSIPTransport* stream = s.transports.NewTransportForSocket(2, 9, nullptr);
    s.Stream(stream, CallRequest("INVITE", "z9hG4bK-inv-r", 1, "", "call-r", "", "TCP"));
    // Relies on a new stack, in which the first transaction gets the id 1.
    auto* t = static_cast<CKSIPServerTransaction*>(s.manager.FindTransactionById(1));
    EXPECT_NE(t, nullptr);
    s.transports.HandleDisconnect(stream);  // removed and destroyed
    // The transaction outlives its stream and is left without a transport, so its next answer has
    // to go over another connection.
    EXPECT_EQ(t->GetTransport(), nullptr);
    return t;
  }
};

TEST_F(Reconnect, QueuedResponseGoesOutOnConnect) {
  Stack& s = *stack;
  CKSIPServerTransaction* t = InviteOnClosedStream();
  s.invite_tu.Answer(t, 486);
  ASSERT_EQ(s.transport_factory.created.size(), 1u);
  FakeTransport* again = s.transport_factory.created[0];
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->m_type, 2);
  EXPECT_STREQ(again->m_peerHost, "127.0.0.2");
  EXPECT_EQ(again->m_peerPort, 5070);
  EXPECT_TRUE(again->sent.empty());
  again->OnConnect(0);
  EXPECT_EQ(again->Count("SIP/2.0 486 "), 1);
  EXPECT_TRUE(Traced("]: KSIPOXH_HandleConnect >> successfully reconnected\n"));
  // The ACK comes back on the new connection.
  s.Stream(again, CallRequest("ACK", "z9hG4bK-inv-r", 1, "uas-1", "call-r", "", "TCP"));
  EXPECT_EQ(s.invite_tu.Trace(), "Q A D");
}

// The connection can fail in two ways. With late at 0 the connect call itself gives -1 while the
// answer is being sent; with late at 1 the call succeeds and the error comes afterwards through
// OnException. The TU has to see the same in both, a single E, and the transaction still has to
// end.
TEST_F(Reconnect, FailedConnectGivesTransportError) {
  for (int late : {0, 1}) {
    // Each round needs a new stack, because the helper looks for transaction 1 and created[0] has
    // to be the connection of this round.
    stack.reset(new Stack);
    Stack& s = *stack;
    s.transport_factory.next_connect_result = late ? 0 : -1;
    CKSIPServerTransaction* t = InviteOnClosedStream();
    s.invite_tu.Answer(t, 486);
    if (late) s.transport_factory.created[0]->OnException(0);
    EXPECT_EQ(s.invite_tu.Trace(), "Q E") << late;
    EXPECT_TRUE(Traced("]: KSIPOXH_HandleException >> failed to reconnect\n"));
    timers.Advance(32000);  // the transaction ends by Timer H
    EXPECT_EQ(s.invite_tu.Trace(), "Q E T D") << late;
    EXPECT_TRUE(s.TablesEmpty());
  }
}

}  // namespace

#include "ksip_socket_stack.h"
#include "testsupport/peer_port.h"

namespace {

using namespace ksip_stack_test;

// The test stack on loopback sockets against sipp as the caller.
class AgainstSipp : public ::testing::Test {
 protected:
  AgainstSipp() {
    ksip_set_trace_level(1, 3);
    ksip_stats_get_objects(m_objects);
    stack.reset(new SocketStack);
  }
  ~AgainstSipp() override {
    stack.reset();
    uint64_t now[KSIP_STATS_OBJECT_KINDS];
    ksip_stats_get_objects(now);
    EXPECT_EQ(now[KSIP_STATS_ST_CREATED] - m_objects[KSIP_STATS_ST_CREATED],
              now[KSIP_STATS_ST_DELETED] - m_objects[KSIP_STATS_ST_DELETED]);
    EXPECT_EQ(timers.Live(), 0u);
    ksip_set_trace_level(0, 0);
  }
  // Runs sipp (bounded by -timeout 30 and by `timeout`) until it ends; its exit code.
  // A port seen free can be taken by another program before sipp binds it: sipp then
  // ends at once, and runs again on another port.
  int Sipp(std::vector<std::string> args, const std::string& log) {
    // The limits are staggered: sipp gives up after 30 s and fails because of -timeout_error, so
    // its own report comes before the 40 s at which the stack stops waiting for it. The result is
    // -100 if sipp did not start and -101 if it did not end in time.
    for (int attempt = 1;; ++attempt) {
      std::vector<std::string> all = {"sipp", "-i", "127.0.0.1", "-p", std::to_string(sp_test::free_loopback_port_pair()),
                                      "-timeout", "30", "-timeout_error", "-nostdin"};
      all.insert(all.end(), args.begin(), args.end());
      sp_test::PeerProcess sipp(all, peer_options(::testing::TempDir() + log, 40));
      if (!sipp.Started()) return -100;
      stack->Run(timers, 40000, [&] { return sipp.Ended(); });
      if (!sipp.Ended()) return -101;
      // Only a lost port is worth another try, with five attempts in all. Other failures are
      // reported at once with sipp's output, and so is a port lost for the fifth time.
      if (sipp.Status() != 0 && attempt < 5 && sp_test::port_was_taken(sipp.Output())) continue;
      if (sipp.Status() != 0) ADD_FAILURE() << sipp.Output();
      return sipp.Status();
    }
  }
  std::string Target(bool tcp) const {
    return "127.0.0.1:" + std::to_string(tcp ? stack->tcp_port : stack->udp_port);
  }
  static uint64_t ObjectCount(int kind) {
    uint64_t now[KSIP_STATS_OBJECT_KINDS];
    ksip_stats_get_objects(now);
    return now[kind];
  }
  static const unsigned kLoadCalls = 300;
  // Lets the stack's last timers run out (Timer J of the BYEs) on the fake clock.
  void Drain() { timers.Advance(40000); }

  KsipTestSink sink;
  KsipFakeTimers timers;
  std::unique_ptr<SocketStack> stack;
  uint64_t m_objects[KSIP_STATS_OBJECT_KINDS] = {};
};

TEST_F(AgainstSipp, TenCallsOverUdpAndTcp) {
  for (const char* mode : {"u1", "t1"}) {
    ASSERT_TRUE(stack->Ready());
    bool tcp = std::string(mode) == "t1";
    EXPECT_EQ(Sipp({"-sn", "uac", "-t", mode, "-m", "10", Target(tcp)}, std::string("uac_") + mode + ".log"), 0)
        << mode;
    // sipp is done before the stack is: over UDP the BYE transactions wait on for repeated
    // requests, so the clock has to be moved before the tables can be empty.
    Drain();
    EXPECT_TRUE(stack->stack.TablesEmpty()) << mode;
    EXPECT_EQ(stack->stack.invite_tu.calls.size(), 0u) << mode;  // every call ended by its BYE
    stack.reset(new SocketStack);
  }
}

TEST_F(AgainstSipp, Scenarios) {
  struct {
    const char* scenario;
    const char* mode;
    const char* tu;  // what the INVITE TU saw
  } cases[] = {
      {"options.xml", "u1", ""},      {"options.xml", "t1", ""},      {"foo.xml", "u1", ""},
      {"foo.xml", "t1", ""},          {"cancel.xml", "u1", "Q A D"}, {"cancel.xml", "t1", "Q A D"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(stack->Ready());
    // The TU keeps quiet so that the INVITE is still unanswered when the CANCEL comes. OPTIONS and
    // FOO do not reach this TU, hence their empty traces.
    stack->stack.invite_tu.mode = InviteTU::kSilent;
    bool tcp = std::string(c.mode) == "t1";
    EXPECT_EQ(Sipp({"-sf", std::string(TEST_SOURCE_DIR) + "/sipp/" + c.scenario, "-t", c.mode, "-m", "1", Target(tcp)},
                   std::string("scenario_") + c.mode + "_" + c.scenario + ".log"),
              0)
        << c.scenario << " " << c.mode;
    Drain();
    EXPECT_EQ(stack->stack.invite_tu.Trace(), c.tu) << c.scenario << " " << c.mode;
    EXPECT_TRUE(stack->stack.TablesEmpty()) << c.scenario << " " << c.mode;
    stack.reset(new SocketStack);
  }
}

// Bad requests from sipp get their answer from the transport manager, over UDP and TCP;
// a well-formed request with blanks around every separator is served as usual. sipp
// cannot map an answer without Call-ID to its call: it only logs that answer.
TEST_F(AgainstSipp, BadRequestsAreAnswered) {
  struct {
    const char* scenario;
    const char* mode;
    const char* sent;  // the status line the stack sent
  } cases[] = {
      {"bad_version.xml", "u1", "SIP/2.0 505 Version Not Supported\r\n"},
      {"bad_version.xml", "t1", "SIP/2.0 505 Version Not Supported\r\n"},
      {"bad_scheme.xml", "u1", "SIP/2.0 416 Unsupported URI Scheme\r\n"},
      {"bad_scheme.xml", "t1", "SIP/2.0 416 Unsupported URI Scheme\r\n"},
      {"no_call_id.xml", "u1", "SIP/2.0 400 Missing Call-ID\r\n"},
      {"no_call_id.xml", "t1", "SIP/2.0 400 Missing Call-ID\r\n"},
      {"lws_options.xml", "u1", "SIP/2.0 200 OK\r\n"},
      {"lws_options.xml", "t1", "SIP/2.0 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(stack->Ready());
    bool tcp = std::string(c.mode) == "t1";
    std::string log = std::string("bad_") + c.mode + "_" + c.scenario + ".log";
    std::string errors = ::testing::TempDir() + "bad_" + c.mode + "_" + c.scenario + "_errors.log";
    EXPECT_EQ(Sipp({"-sf", std::string(TEST_SOURCE_DIR) + "/sipp/" + c.scenario, "-t", c.mode, "-m", "1",
                    "-trace_err", "-error_file", errors, Target(tcp)},
                   log),
              0)
        << c.scenario << " " << c.mode;
    // Every copy of the request is answered once: over UDP sipp sends it again when the
    // answer is late (500 ms) on a loaded machine.
    const int copies = tcp ? 1 : stack->datagrams;
    // Without this check a request that did not arrive over UDP would pass below, with zero
    // answers for zero copies.
    EXPECT_GE(copies, 1) << c.scenario << " " << c.mode;
    EXPECT_EQ(stack->stack.SentEver(c.sent), copies) << c.scenario << " " << c.mode;
    if (std::string(c.scenario) == "no_call_id.xml") {
      std::ifstream in(errors);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_NE(text.str().find("SIP/2.0 400 Missing Call-ID"), std::string::npos) << c.mode << "\n" << text.str();
    }
    Drain();
    EXPECT_TRUE(stack->stack.TablesEmpty()) << c.scenario << " " << c.mode;
    stack.reset(new SocketStack);
  }
}

TEST_F(AgainstSipp, UnacknowledgedBusyIsResentThenStops) {
  ASSERT_TRUE(stack->Ready());
  stack->stack.invite_tu.mode = InviteTU::kBusy;
  EXPECT_EQ(Sipp({"-sf", std::string(TEST_SOURCE_DIR) + "/sipp/busy_no_ack.xml", "-t", "u1", "-m", "1", Target(false)},
                 "scenario_busy_no_ack.log"),
            0);
  EXPECT_GE(stack->stack.Sent("SIP/2.0 486 "), 3);
  Drain();  // Timer H ends it
  int sent = stack->stack.Sent("SIP/2.0 486 ");
  timers.Advance(60000);
  EXPECT_EQ(stack->stack.Sent("SIP/2.0 486 "), sent);
  EXPECT_EQ(stack->stack.invite_tu.Trace(), "Q T D");
  EXPECT_TRUE(stack->stack.TablesEmpty());
}

// The caller's side of a call from the test stack: records the responses; the test
// sends the ACK and the BYE from the loop.
class CallerTU : public CKSIPTransactionUser {
 public:
  // Events other than responses are passed over. The first 200 for the INVITE yields the To tag
  // for the ACK and the BYE, and a reference is taken so that the transaction is still there when
  // the loop sends the ACK. A filled to_tag also marks this as done: a repeated 200 takes no
  // second reference, and a missing tag is stored as the word none so that the mark is set all the
  // same.
  int OnTransactionEvent(int event, CKSIPTransaction* t) override {
    if (event != Response || !t->GetLastResponse()) return 0;
    CKSIPWMessage* r = t->GetLastResponse();
    responses.push_back(std::string(ksip_method_name(t->GetMethod())) + " " + std::to_string(r->GetStatusCode()));
    if (t->GetMethod() == KSIP_METHOD_INVITE && r->GetStatusCode() == 200 && to_tag.empty()) {
      const TKSpan& tag = r->m_toValue.m_paramList.m_tag;
      to_tag = tag.ptr ? std::string(tag.ptr, static_cast<size_t>(tag.len)) : "none";
      invite = static_cast<CKSIPCTInvite*>(t);
      invite->AddRef();
    }
    return 0;
  }
  std::vector<std::string> responses;
  std::string to_tag;
  CKSIPCTInvite* invite = nullptr;
};

TEST_F(AgainstSipp, CallsSippAsServer) {
  for (const char* mode : {"u1", "t1"}) {
    ASSERT_TRUE(stack->Ready());
    bool tcp = std::string(mode) == "t1";
    int type = tcp ? 2 : 1;
    // sipp holds its port before the first request goes; one that lost the port to
    // another program runs again on another.
    int peer = 0;
    sp_test::PeerProcess sipp;
    for (int attempt = 1; attempt <= 5; ++attempt) {
      peer = sp_test::free_loopback_port_pair();
      std::vector<std::string> args = {"sipp", "-sn", "uas", "-t", mode, "-m", "1", "-i", "127.0.0.1",
                                       "-p", std::to_string(peer), "-timeout", "30", "-timeout_error", "-nostdin"};
      ASSERT_TRUE(sipp.Start(args, peer_options(::testing::TempDir() + "uas_" + mode + ".log", 40)));
      // Leaves the loop when the port is ready, and also when sipp failed for another reason than
      // a lost port; the check of Running below catches that second case.
      if (sp_test::wait_for_peer_port(sipp, peer, !tcp, 10000) || !sp_test::port_was_taken(sipp.Output())) break;
    }
    ASSERT_TRUE(sipp.Running()) << mode << "\n" << sipp.Output();
    Stack& s = stack->stack;
    const std::string target = "sip:service@127.0.0.1:" + std::to_string(peer);
    // The arguments are what ties a request to the call. The ACK for a 200 has a branch of its own
    // but repeats the INVITE's CSeq number 1, the BYE goes on to 2, and both carry the To tag
    // learnt from the 200. The Via names the port the stack listens on, so that answers come back
    // to it.
    auto request = [&](const std::string& method, const std::string& branch, int cseq, const std::string& tag) {
      std::string text = method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/" + (tcp ? "TCP" : "UDP") +
                         " 127.0.0.1:" + std::to_string(tcp ? stack->tcp_port : stack->udp_port) +
                         ";branch=" + branch + "\r\nMax-Forwards: 70\r\nFrom: <sip:stack@127.0.0.1>;tag=st-1\r\n"
                         "To: <" + target + ">" + (tag.empty() ? "" : ";tag=" + tag) +
                         "\r\nCall-ID: stack-call-" + mode + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
                         "\r\nContact: <sip:stack@127.0.0.1>\r\nContent-Length: 0\r\n\r\n";
      CKXPtrCOM<CKSIPWMessage> m;
      s.messages.NewMessage(m);
      CKXPtr<char> buffer;
      s.buffers.AllocBuffer(buffer, static_cast<int>(text.size()));
      memcpy(buffer.Get(), text.data(), text.size());
      m->ParseShared(buffer, static_cast<int>(text.size()));
      return m;
    };
    // Lives until the end of this round, after the stack has been replaced, so the TU outlasts the
    // transactions that point to it.
    CallerTU caller;
    auto invite = request("INVITE", "z9hG4bK-c-inv", 1, "");
    auto* t = static_cast<CKSIPCTInvite*>(s.manager.CreateClientTransaction(&caller, invite.Get(), 0));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->SendRequest(invite.Get(), type, "127.0.0.1", peer), 0) << mode;
    bool bye_sent = false;
    CKXPtrCOM<CKSIPWMessage> ack, bye;
    stack->Run(timers, 40000, [&] {
      if (caller.invite && !bye_sent) {
        // Set before anything is sent, so that the ACK and the BYE go out once although Run asks
        // this condition again and again.
        bye_sent = true;
        ack = request("ACK", "z9hG4bK-c-ack", 1, caller.to_tag);
        // The ACK goes out through the INVITE's transaction, so the reference taken by the TU may
        // be dropped only after this call.
        EXPECT_EQ(caller.invite->SendRequest(ack.Get(), type, "127.0.0.1", peer), 0);
        caller.invite->Release();
        caller.invite = nullptr;
        bye = request("BYE", "z9hG4bK-c-bye", 2, caller.to_tag);
        CKSIPTransaction* b = s.manager.CreateClientTransaction(&caller, bye.Get(), 0);
        EXPECT_NE(b, nullptr);
        if (b) {
          EXPECT_EQ(static_cast<CKSIPClientTransaction*>(b)->SendRequest(bye.Get(), type, "127.0.0.1", peer), 0);
        }
      }
      return sipp.Ended();
    });
    EXPECT_TRUE(sipp.Ended()) << mode;
    EXPECT_EQ(sipp.Status(), 0) << mode << "\n" << sipp.Output();
    ASSERT_GE(caller.responses.size(), 3u) << mode;
    EXPECT_EQ(caller.responses.front(), "INVITE 180") << mode;
    // Searched for, not expected at a fixed place, because a 200 can come more than once; the
    // first and the last entry are certain.
    EXPECT_NE(std::find(caller.responses.begin(), caller.responses.end(), "INVITE 200"), caller.responses.end());
    EXPECT_EQ(caller.responses.back(), "BYE 200") << mode;
    Drain();
    EXPECT_TRUE(s.TablesEmpty()) << mode;
    // The messages go back to the stack's factory before the stack goes.
    invite.Reset();
    ack.Reset();
    bye.Reset();
    stack.reset(new SocketStack);
  }
}

// A bounded load over TCP: every transaction ends within its last message (Timers I
// and J are zero there), so the tables are empty as soon as sipp is done.
TEST_F(AgainstSipp, LoadOverTcp) {
  ASSERT_TRUE(stack->Ready());
  uint64_t timers_before[KSIP_STATS_TIMER_KINDS];
  ksip_stats_get_timers(timers_before);
  uint64_t created = ObjectCount(KSIP_STATS_ST_CREATED);
  uint64_t deleted = ObjectCount(KSIP_STATS_ST_DELETED);
  // sipp starts 100 calls a second and keeps at most 200 open, so transactions of different calls
  // can be in the tables together.
  EXPECT_EQ(Sipp({"-sn", "uac", "-t", "t1", "-m", std::to_string(kLoadCalls), "-r", "100", "-l", "200", Target(true)},
                 "uac_load.log"),
            0);
  // One for the INVITE (its ACK included), one for the BYE.
  EXPECT_EQ(ObjectCount(KSIP_STATS_ST_CREATED) - created, 2u * kLoadCalls);
  // No Drain comes before this: over TCP the deletions have to be complete without the clock being
  // moved on.
  EXPECT_EQ(ObjectCount(KSIP_STATS_ST_DELETED) - deleted, 2u * kLoadCalls);
  EXPECT_TRUE(stack->stack.TablesEmpty());
  uint64_t timers_after[KSIP_STATS_TIMER_KINDS];
  ksip_stats_get_timers(timers_after);
  // These kinds are given as bare indexes into the counters, so they have to be adapted if the
  // order of the timer kinds changes.
  for (int kind : {13 /* Timer I */, 11 /* Timer G */})
    EXPECT_EQ(timers_after[kind], timers_before[kind]) << ksip_stats_timer_name(kind);
}

}  // namespace
