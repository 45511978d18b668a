/*
 * Checks a transaction user that answers requests by itself with the error status stored on the
 * server transaction. A request delivered to such a transaction comes back to the error TU as an
 * event, and the TU has its factory build the response that the transaction sends. Other events,
 * client transactions and null are expected to be ignored.
 */
#include "transaction/CKSIPErrorTU.h"

#include <gtest/gtest.h>

#include "transaction/CKSIPCTNonInvite.h"
#include "transaction/CKSIPSTNonInvite.h"
#include "ksip_st_fixture.h"

namespace {

using namespace ksip_st_test;

class ErrorTU : public StBase {
 protected:
  // The base class is constructed first, so the factory whose address is passed here already
  // exists.
  ErrorTU() : errors(&manager.factory) {}
  CKSIPErrorTU errors;
};

TEST_F(ErrorTU, AnswersWithTheStoredStatus) {
  // Zero and negative values mean that no status was chosen and give 500; a positive one such as
  // 405 is used as it stands.
  struct {
    int status;
    const char* line;
  } cases[] = {
      {0, "SIP/2.0 500 Server Internal Error\r\n"},
      {-3, "SIP/2.0 500 Server Internal Error\r\n"},
      {405, "SIP/2.0 405 Method Not Allowed\r\n"},
  };
  for (const auto& c : cases) {
    manager.transport.sent.clear();
    auto* t = Make<CKSIPSTNonInvite>();
    t->SetTU(&errors);
    t->SetErrorStatus(c.status);
    ASSERT_EQ(Deliver(t, StRequest("SUBSCRIBE")), 0);
    ASSERT_EQ(manager.transport.sent.size(), 1u) << c.status;
    // Comparing only the length of the expected text checks the status line and leaves the headers
    // open.
    EXPECT_EQ(manager.transport.sent[0].text.compare(0, strlen(c.line), c.line), 0) << manager.transport.sent[0].text;
    EXPECT_EQ(t->GetState(), 3);
    manager.ReleaseAll();
  }
}

TEST_F(ErrorTU, IgnoresEverythingElse) {
  auto* st = Make<CKSIPSTNonInvite>();
  st->SetTU(&tu);
  ASSERT_EQ(Deliver(st, StRequest("OPTIONS")), 0);
  for (int event : {CKSIPTransactionUser::DESTROY, CKSIPTransactionUser::TIMEOUT, CKSIPTransactionUser::ACK})
    EXPECT_EQ(errors.OnTransactionEvent(event, st), 0);
  // REQUEST is among the events here, so this shows that the kind of transaction matters and not
  // just the event.
  auto* ct = new CKSIPCTNonInvite;
  ct->AddRef();
  auto request = manager.Parse(StRequest("OPTIONS"));
  for (int event : {CKSIPTransactionUser::REQUEST, CKSIPTransactionUser::Response, CKSIPTransactionUser::DESTROY})
    EXPECT_EQ(errors.OnTransactionEvent(event, ct), 0);
  ct->Release();
  EXPECT_EQ(manager.transport.sent.size(), 0u);
  EXPECT_EQ(errors.OnTransactionEvent(CKSIPTransactionUser::REQUEST, nullptr), 0);
}

TEST_F(ErrorTU, WithoutRequestOrResponseNothingIsSent) {
  auto* t = Make<CKSIPSTNonInvite>();
  EXPECT_EQ(errors.AnswerRequest(t), -1);  // no request yet
  // Without a factory no response can be built. Deliver still returns 0, so the failure shows only
  // in the log and in the empty send list.
  CKSIPErrorTU broken(nullptr);
  t->SetTU(&broken);
  t->SetErrorStatus(404);
  ASSERT_EQ(Deliver(t, StRequest("OPTIONS")), 0);
  EXPECT_NE(sink.Text().find("ksip:CKSIPErrorTU:ERROR - failed to generate 404 response for TRN=1\n"),
            std::string::npos);
  EXPECT_TRUE(manager.transport.sent.empty());
}

}  // namespace
