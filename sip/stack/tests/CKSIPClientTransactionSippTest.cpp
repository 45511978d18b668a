// Client transactions of the test stack against sipp as the server, on loopback UDP
// and TCP, with the stack's timers on the fake clock moved by real time.
#include <gtest/gtest.h>

#include <algorithm>

#include "transaction/CKSIPCTInvite.h"
#include "transaction/CKSIPClientTransaction.h"
#include "ksip_socket_stack.h"
#include "testsupport/peer_port.h"

namespace {

using namespace ksip_stack_test;

// Records what the transactions report: "R<code>" for a response, "T" for TIMEOUT,
// "D" for DESTROY; keeps the answered INVITE transaction for its ACK.
class RecordingTU : public CKSIPTransactionUser {
 public:
  // Entries are joined by a comma and a blank, so a call that rings and is answered reads "INVITE
  // 180, INVITE 200". Response events without a stored response add nothing.
  int OnTransactionEvent(int event, CKSIPTransaction* t) override {
    if (event == Response && t->GetLastResponse()) {
      CKSIPWMessage* r = t->GetLastResponse();
      Add(std::string(ksip_method_name(t->GetMethod())) + " " + std::to_string(r->GetStatusCode()));
      // Only the first 200 to an INVITE is kept. A repeated 200 still enters the trace but takes
      // no second reference, so one Release is enough.
      if (t->GetMethod() == KSIP_METHOD_INVITE && r->GetStatusCode() == 200 && !answered) {
        const TKSpan& tag = r->m_toValue.m_paramList.m_tag;
        // The tag is a pointer with a length into the message, so it is copied by length into a
        // string that stays valid on its own. A missing tag gives an empty string.
        to_tag = tag.ptr ? std::string(tag.ptr, static_cast<size_t>(tag.len)) : "";
        answered = static_cast<CKSIPCTInvite*>(t);
        // This reference keeps the transaction usable for the ACK whatever the stack does with its
        // own. The test gives it back before it replaces the stack.
        answered->AddRef();
      }
    } else if (event == TIMEOUT) {
      Add("TIMEOUT");
    } else if (event == DESTROY) {
      Add("DESTROY");
    }
    return 0;
  }
  std::string Trace() const { return trace; }
  bool Saw(const std::string& what) const { return trace.find(what) != std::string::npos; }

  std::string trace;
  std::string to_tag;
  CKSIPCTInvite* answered = nullptr;

 private:
  void Add(const std::string& what) { trace += (trace.empty() ? "" : ", ") + what; }
};

class ClientAgainstSipp : public ::testing::Test {
 protected:
  ClientAgainstSipp() {
    ksip_set_trace_level(1, 3);
    // Taken before the stack exists, so each client transaction made during the test falls into
    // the difference checked in the destructor.
    ksip_stats_get_objects(m_objects);
    stack.reset(new SocketStack);
  }
  ~ClientAgainstSipp() override {
    // The stack goes first: what it still holds must be released before created and deleted
    // transactions are compared and the live timers counted.
    stack.reset();
    uint64_t now[KSIP_STATS_OBJECT_KINDS];
    ksip_stats_get_objects(now);
    EXPECT_EQ(now[KSIP_STATS_CT_CREATED] - m_objects[KSIP_STATS_CT_CREATED],
              now[KSIP_STATS_CT_DELETED] - m_objects[KSIP_STATS_CT_DELETED]);
    EXPECT_EQ(timers.Live(), 0u);
    ksip_set_trace_level(0, 0);
  }

  // Starts sipp as the server with a scenario of tests/sipp and waits (bounded) until
  // it holds its port; a sipp that lost the port to another program runs again on
  // another.
  std::unique_ptr<sp_test::PeerProcess> StartSipp(const std::string& scenario, const char* mode) {
    // Request, Send and Type read m_tcp and m_peer, so StartSipp has to run before them in each
    // round.
    m_tcp = std::string(mode) == "t1";
    std::unique_ptr<sp_test::PeerProcess> sipp;
    // Only a lost port leads to another attempt. The loop stops when sipp failed to start, when it
    // holds its port, or when it failed for another reason, and the caller gets that last process
    // to check.
    for (int attempt = 1; attempt <= 5; ++attempt) {
      m_peer = sp_test::free_loopback_port_pair();
      // With -m 1 sipp exits after one call, which is the end the tests wait for. The -timeout and
      // -timeout_error options make a stalled scenario end with a failure status instead of
      // hanging.
      std::vector<std::string> args = {"sipp", "-sf", std::string(TEST_SOURCE_DIR) + "/sipp/" + scenario,
                                       "-t", mode, "-m", "1", "-i", "127.0.0.1", "-p", std::to_string(m_peer),
                                       "-timeout", "20", "-timeout_error", "-nostdin"};
      sipp.reset(new sp_test::PeerProcess(
          args, peer_options(::testing::TempDir() + "ct_" + mode + "_" + scenario + ".log", 40)));
      if (!sipp->Started() || sp_test::wait_for_peer_port(*sipp, m_peer, !m_tcp, 10000) ||
          !sp_test::port_was_taken(sipp->Output()))
        break;
    }
    return sipp;
  }

  // The Call-ID depends only on the peer port and the From tag is fixed, so an INVITE, its ACK and
  // its BYE in one round belong to one dialog. An empty tag leaves the To header without a tag, as
  // a first request needs.
  CKXPtrCOM<CKSIPWMessage> Request(const std::string& method, const std::string& branch, int cseq,
                                   const std::string& tag) {
    const std::string target = "sip:service@127.0.0.1:" + std::to_string(m_peer);
    std::string text = method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/" + (m_tcp ? "TCP" : "UDP") +
                       " 127.0.0.1:" + std::to_string(m_tcp ? stack->tcp_port : stack->udp_port) +
                       ";branch=" + branch + "\r\nMax-Forwards: 70\r\nFrom: <sip:stack@127.0.0.1>;tag=ct-1\r\n"
                       "To: <" + target + ">" + (tag.empty() ? "" : ";tag=" + tag) +
                       "\r\nCall-ID: ct-call-" + std::to_string(m_peer) + "\r\nCSeq: " + std::to_string(cseq) + " " +
                       method + "\r\nContact: <sip:stack@127.0.0.1>\r\nContent-Length: 0\r\n\r\n";
    Stack& s = stack->stack;
    CKXPtrCOM<CKSIPWMessage> m;
    s.messages.NewMessage(m);
    CKXPtr<char> buffer;
    // The buffer holds exactly the text without a terminating zero, so the parser is given the
    // length.
    s.buffers.AllocBuffer(buffer, static_cast<int>(text.size()));
    memcpy(buffer.Get(), text.data(), text.size());
    m->ParseShared(buffer, static_cast<int>(text.size()));
    return m;
  }

  // Creates a client transaction for the request and sends it to sipp.
  CKSIPClientTransaction* Send(RecordingTU& tu, CKSIPWMessage* request) {
    auto* t = static_cast<CKSIPClientTransaction*>(stack->stack.manager.CreateClientTransaction(&tu, request, 0));
    // A failed send is recorded as a test failure, but the pointer is still returned. Callers see
    // null only if the manager created no transaction.
    if (t && t->SendRequest(request, Type(), "127.0.0.1", m_peer) != 0) ADD_FAILURE() << "SendRequest";
    return t;
  }
  int Type() const { return m_tcp ? 2 : 1; }

  // Runs the stack until sipp ends, then lets the last timers run out on the fake clock.
  void RunUntilEnded(sp_test::PeerProcess& sipp, const char* mode, const std::function<void()>& step = nullptr) {
    // The step runs before the end check each time the condition is evaluated, so a step that
    // sends something must remember that it already did. The 40000 limit bounds the wait if sipp
    // never exits.
    stack->Run(timers, 40000, [&] {
      if (step) step();
      return sipp.Ended();
    });
    EXPECT_TRUE(sipp.Ended()) << mode;
    EXPECT_EQ(sipp.Status(), 0) << mode << "\n" << sipp.Output();
    // This jump is longer than the 32000 ms for which SIP transactions linger by default, so their
    // DESTROY events arrive before the test reads the trace.
    timers.Advance(40000);
  }

  // Members are destroyed in reverse order, so the sink and the timers, declared before the stack,
  // outlive it.
  KsipTestSink sink;
  KsipFakeTimers timers;
  std::unique_ptr<SocketStack> stack;
  uint64_t m_objects[KSIP_STATS_OBJECT_KINDS] = {};
  bool m_tcp = false;
  int m_peer = 0;
};

const char* const kModes[] = {"u1", "t1"};

TEST_F(ClientAgainstSipp, OptionsGetsOk) {
  for (const char* mode : kModes) {
    ASSERT_TRUE(stack->Ready());
    auto sipp = StartSipp("uas_options.xml", mode);
    ASSERT_TRUE(sipp->Started());
    RecordingTU tu;
    auto options = Request("OPTIONS", "z9hG4bK-ct-opt", 1, "");
    ASSERT_NE(Send(tu, options.Get()), nullptr) << mode;
    RunUntilEnded(*sipp, mode);
    EXPECT_EQ(tu.Trace(), "OPTIONS 200, DESTROY") << mode;
    EXPECT_TRUE(stack->stack.TablesEmpty()) << mode;
    // The message came from this stack's message source, so the reference is dropped before the
    // stack is replaced.
    options.Reset();
    // Each mode gets a new stack, so table entries and send records of the UDP round cannot affect
    // the TCP round.
    stack.reset(new SocketStack);
  }
}

TEST_F(ClientAgainstSipp, BusyIsAcknowledged) {
  for (const char* mode : kModes) {
    ASSERT_TRUE(stack->Ready());
    auto sipp = StartSipp("uas_busy.xml", mode);
    ASSERT_TRUE(sipp->Started());
    RecordingTU tu;
    auto invite = Request("INVITE", "z9hG4bK-ct-busy", 1, "");
    ASSERT_NE(Send(tu, invite.Get()), nullptr) << mode;
    RunUntilEnded(*sipp, mode);
    // Searching the trace, instead of comparing all of it, lets the test pass whether or not
    // provisional responses came before the 486.
    EXPECT_TRUE(tu.Saw("INVITE 486")) << mode << ": " << tu.Trace();
    EXPECT_FALSE(tu.Saw("TIMEOUT")) << mode;
    // "DESTROY" has seven characters, so this checks that it is the last entry.
    EXPECT_EQ(tu.trace.substr(tu.trace.size() - 7), "DESTROY") << mode;
    // sipp's <recv request="ACK"> took it; a closed TCP connection's record is gone.
    if (!m_tcp) {
      // A lower bound, because a repeated 486 over UDP is answered with another ACK.
      EXPECT_GE(stack->stack.Sent("ACK "), 1) << mode;
    }
    EXPECT_TRUE(stack->stack.TablesEmpty()) << mode;
    invite.Reset();
    stack.reset(new SocketStack);
  }
}

TEST_F(ClientAgainstSipp, AnsweredCallIsAcknowledgedAndHungUp) {
  for (const char* mode : kModes) {
    ASSERT_TRUE(stack->Ready());
    auto sipp = StartSipp("uas_answer.xml", mode);
    ASSERT_TRUE(sipp->Started());
    RecordingTU tu;
    auto invite = Request("INVITE", "z9hG4bK-ct-ans", 1, "");
    ASSERT_NE(Send(tu, invite.Get()), nullptr) << mode;
    CKXPtrCOM<CKSIPWMessage> ack, bye;
    // The step below is called many times; this flag makes the ACK and the BYE go out once.
    bool hung_up = false;
    RunUntilEnded(*sipp, mode, [&] {
      if (!tu.answered || hung_up) return;
      hung_up = true;
      // The ACK reuses the INVITE's CSeq number and the To tag learned from the 200, and goes out
      // through the kept INVITE transaction, not through a new one.
      ack = Request("ACK", "z9hG4bK-ct-ans", 1, tu.to_tag);
      EXPECT_EQ(tu.answered->SendRequest(ack.Get(), Type(), "127.0.0.1", m_peer), 0) << mode;
      // The BYE is a new request in the dialog, so it has its own branch, CSeq 2 and its own
      // transaction.
      bye = Request("BYE", "z9hG4bK-ct-bye", 2, tu.to_tag);
      EXPECT_NE(Send(tu, bye.Get()), nullptr) << mode;
    });
    // Balances the AddRef in RecordingTU. It must come before the stack is replaced.
    if (tu.answered) tu.answered->Release();
    tu.answered = nullptr;
    EXPECT_TRUE(tu.Saw("INVITE 180")) << mode << ": " << tu.Trace();
    EXPECT_TRUE(tu.Saw("INVITE 200")) << mode << ": " << tu.Trace();
    EXPECT_TRUE(tu.Saw("BYE 200")) << mode << ": " << tu.Trace();
    EXPECT_FALSE(tu.Saw("TIMEOUT")) << mode;
    if (!m_tcp) {
      EXPECT_EQ(stack->stack.Sent("ACK "), 1) << mode;
    }
    EXPECT_TRUE(stack->stack.TablesEmpty()) << mode;
    invite.Reset();
    ack.Reset();
    bye.Reset();
    stack.reset(new SocketStack);
  }
}

// Over UDP an unanswered INVITE is retransmitted; sipp's retransmission detection
// absorbs the copies. Counted on the sending side, then Timer B ends it.
TEST_F(ClientAgainstSipp, SilentServerGetsRetransmissions) {
  ASSERT_TRUE(stack->Ready());
  auto sipp = StartSipp("uas_silent.xml", "u1");
  ASSERT_TRUE(sipp->Started());
  RecordingTU tu;
  auto invite = Request("INVITE", "z9hG4bK-ct-silent", 1, "");
  ASSERT_NE(Send(tu, invite.Get()), nullptr);
  // Run is called directly, without the clock jump of RunUntilEnded, so that the copies counted
  // below were sent while sipp was listening.
  stack->Run(timers, 40000, [&] { return sipp->Ended(); });
  EXPECT_TRUE(sipp->Ended());
  EXPECT_EQ(sipp->Status(), 0) << sipp->Output();
  // With SIP's default timing the sends fall at 0, 500, 1500 and 3500 ms, so four are due after
  // three and a half seconds. Real time drives the clock, hence a lower bound.
  EXPECT_GE(stack->stack.Sent("INVITE "), 4);
  timers.Advance(40000);
  // The exact trace also shows that no response was reported.
  EXPECT_EQ(tu.Trace(), "TIMEOUT, DESTROY");
  EXPECT_TRUE(stack->stack.TablesEmpty());
  invite.Reset();
}

}  // namespace
