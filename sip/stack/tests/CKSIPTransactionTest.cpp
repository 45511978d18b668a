/*
 * Drives a non-INVITE client transaction through the behaviour of sending, queuing, refusing and
 * ending. A test sets up the fixture's manager first, makes and registers a transaction, hands it
 * a request and then plays the network, the clock or the TU by hand. Outcomes are read from the
 * transport's sent list, the trace text in the sink and the TU's event string, where "R200 D" is a
 * 200 response followed by the destroy event. Manager settings such as backup, missing transport
 * or timer source are made before registration.
 */
#include "transaction/CKSIPTransaction.h"

#include <gtest/gtest.h>

#include "transaction/CKSIPCTNonInvite.h"
#include "transaction/ktime_wheel.h"
#include "ksip_trn_fixture.h"

namespace {

using namespace ksip_trn_test;

// Overrides the hook without calling the base version, so counting is all it does here.
class Counting : public CKSIPCTNonInvite {
 public:
  void OnDataSent() override { ++data_sent; }
  int data_sent = 0;
};

class Transaction : public Base {
 protected:
  // The returned pointer is borrowed: tests never delete it, and one that needs the object after
  // its end takes its own reference first.
  Counting* Make() {
    auto* t = new Counting;
    t->SetTU(&tu);
    manager.Register(t);
    return t;
  }
};

TEST_F(Transaction, QueuedWhileConnectingAndFlushedInOrder) {
  // Cleared before the first send, so that everything the transaction sends lands in its queue.
  manager.transport.m_connected = 0;
  Counting* t = Make();
  auto request = Message(Request("OPTIONS"));
  ASSERT_EQ(t->SendRequest(request.Get(), 2, "192.0.2.9", 5060), 0);
  EXPECT_EQ(t->Transmit(), 0);
  EXPECT_EQ(t->SendData("raw", nullptr, 3), 0);  // copied: the caller's bytes need not live on
  // One entry each from SendRequest, Transmit and SendData; the 0 these calls return means
  // accepted, not sent.
  EXPECT_EQ(t->PendingSends(), 3);
  EXPECT_TRUE(manager.transport.sent.empty());
  EXPECT_EQ(t->data_sent, 0);
  manager.transport.OnConnect(0);
  ASSERT_EQ(manager.transport.sent.size(), 3u);
  EXPECT_EQ(manager.transport.sent[0].text, manager.transport.sent[1].text);
  EXPECT_EQ(manager.transport.sent[0].text, Request("OPTIONS"));
  EXPECT_EQ(manager.transport.sent[2].text, "raw");
  // Three messages left, yet the hook ran once: it follows the flush as a whole, not each queued
  // entry.
  EXPECT_EQ(t->data_sent, 1);
  EXPECT_EQ(t->PendingSends(), 0);
  EXPECT_NE(sink.Text().find("ksip:TRN[1]:Transport[7]: connected\n"), std::string::npos);
  // Connected now: straight out, and the hook follows each send.
  EXPECT_GT(t->Transmit(), 0);
  EXPECT_EQ(t->data_sent, 2);
}

TEST_F(Transaction, HaBackupSuppressesTransmit) {
  manager.SetBackup(true);
  // With the transport down, a message that escaped suppression would show up in PendingSends
  // instead of vanishing unnoticed.
  manager.transport.m_connected = 0;
  Counting* t = Make();
  auto request = Message(Request("OPTIONS"));
  ASSERT_EQ(t->SendRequest(request.Get(), 1, "192.0.2.9", 5060), 0);
  EXPECT_EQ(t->Transmit(), 0);
  EXPECT_NE(sink.Text().find("ksip:TRN[1]:MSG:>>>>SUPPRESSED(HA:BACKUP)<<<<\n"), std::string::npos);
  EXPECT_EQ(t->PendingSends(), 0);
  // Sets the flag without OnConnect, so a retransmission during the wait would go straight into
  // the sent list and fail the test.
  manager.transport.m_connected = 1;
  // 32000 ms is 64 times the 500 ms T1 of SIP.
  timers.Advance(32000);  // ends by Timer F, having sent nothing
  EXPECT_TRUE(manager.transport.sent.empty());
  EXPECT_EQ(tu.Trace(), "T D");
}

TEST_F(Transaction, SendRequestRefusals) {
  Counting* t = Make();
  auto request = Message(Request("OPTIONS"));
  struct {
    const char* what;
    CKSIPWMessage* request;
    const char* host;
    int port;
  } refused[] = {
      {"no request", nullptr, "192.0.2.9", 5060},
      {"no host", request.Get(), nullptr, 5060},
      {"port 0", request.Get(), "192.0.2.9", 0},
      {"negative port", request.Get(), "192.0.2.9", -1},
  };
  // A refusal must leave the transaction in state 0 with no request, which is why one object can
  // serve all four rows and still accept the valid request afterwards.
  for (const auto& r : refused) {
    EXPECT_EQ(t->SendRequest(r.request, 1, r.host, r.port), -1) << r.what;
    EXPECT_EQ(t->GetState(), 0) << r.what;
    EXPECT_EQ(t->GetRequest(), nullptr) << r.what;
  }
  EXPECT_EQ(manager.acquired, 0);
  ASSERT_EQ(t->SendRequest(request.Get(), 1, "192.0.2.9", 5060), 0);
  EXPECT_EQ(t->GetCallId(), CKSString("call-1@192.0.2.1"));
  EXPECT_EQ(t->GetBranch(), CKSString(kBranch));
  EXPECT_EQ(t->GetFromTag(), CKSString("ft1"));
  EXPECT_EQ(t->GetCSeq(), 11);
  auto other = Message(Request("OPTIONS"));
  EXPECT_EQ(t->SendRequest(other.Get(), 2, "192.0.2.9", 5060), -1);  // one request per transaction
  EXPECT_EQ(t->GetRequest(), request.Get());
  EXPECT_EQ(t->IsReliable(), 0);
  // Only the accepted request went out; the refused second one sent nothing.
  EXPECT_EQ(manager.transport.sent.size(), 1u);
}

TEST_F(Transaction, NoTransport) {
  manager.no_transport = true;
  Counting* t = Make();
  auto request = Message(Request("OPTIONS"));
  EXPECT_EQ(t->SendRequest(request.Get(), 1, "192.0.2.9", 5060), -1);
  // The failed SendRequest leaves nothing to fall back on: raw data needs a transport too.
  EXPECT_EQ(t->SendData("x", nullptr, 1), -1);
  EXPECT_NE(sink.Text().find("ksip:TRN[1]:TRANSMIT:NO TRANSPORT;EXIT\n"), std::string::npos);
}

TEST_F(Transaction, TerminateRaisesDestroyOnceAndKeepsTheObjectToTheEnd) {
  Counting* t = Make();
  auto request = Message(Request("OPTIONS"));
  ASSERT_EQ(t->SendRequest(request.Get(), 2, "192.0.2.9", 5060), 0);
  int refs_at_destroy = 0;
  // The count is taken inside the callback because the object may be gone once the event has been
  // handled.
  tu.hook = [&](int event, CKSIPTransaction* tr) {
    if (event == CKSIPTransactionUser::DESTROY) refs_at_destroy = tr->GetRefCount();
  };
  // The request went out over type 2, so the 200 ends the transaction at once, with no timer
  // advance. From here on t must not be touched.
  EXPECT_EQ(manager.Route(Reply(200, "OPTIONS")), 0);  // ends inside the action: no use after free
  EXPECT_EQ(tu.Trace(), "R200 D");
  EXPECT_GE(refs_at_destroy, 2);  // the factory's and the action's

  // Terminate called directly by a holder of a reference.
  Counting* u = Make();
  // This reference keeps u alive through Terminate, which drops the other one and leaves a count
  // of 1.
  u->AddRef();
  EXPECT_EQ(u->Terminate(), 0);
  EXPECT_EQ(u->GetRefCount(), 1);
  EXPECT_TRUE(u->GetCallId().IsEmpty());
  EXPECT_EQ(u->GetManager(), nullptr);
  EXPECT_EQ(tu.Trace(), "R200 D D");
  u->SetTU(nullptr);
  EXPECT_EQ(u->NotifyTU(CKSIPTransactionUser::Response), -1);
  // Drops the last reference, so u is invalid afterwards.
  u->Release();
}

TEST_F(Transaction, RegistrationAttachesTheManagersTimerSource) {
  ktime_wheel endpoint_source;  // as the endpoint builds it: bit 0, no slots
  endpoint_source.SetOptions(KTIME_WHEEL_USE_LIB_TIMERS);
  // Has to precede Make, because registration is the moment the source is attached.
  manager.SetTimerSource(&endpoint_source);
  Counting* t = Make();
  EXPECT_EQ(t->GetWheel(), &endpoint_source);
  EXPECT_EQ(t->GetMode(), 1);
  auto request = Message(Request("OPTIONS"));
  ASSERT_EQ(t->SendRequest(request.Get(), 1, "192.0.2.9", 5060), 0);
  EXPECT_EQ(timers.Live(), 2u);  // Timers E and F on the library
  // The source is a local and dies before the fixture's manager, so the transactions must let go
  // of their timers here.
  manager.ReleaseAll();
  EXPECT_EQ(timers.Live(), 0u);
}

}  // namespace
