/*
 * Checks which kind of transaction the factory makes for a request and how it gets its transaction
 * user. INVITE leads to the INVITE kinds and the other methods tried lead to the non-INVITE kinds,
 * on the server and on the client side. A server transaction gets its TU through the virtual
 * BindServerTU while it is acquired, a client one gets the TU passed in by the caller. What was
 * acquired goes back through ReleaseTransaction.
 */
#include "transaction/CKSIPTransactionFactory.h"

#include <gtest/gtest.h>

#include "transaction/CKSIPCTInvite.h"
#include "transaction/CKSIPCTNonInvite.h"
#include "transaction/CKSIPSTInvite.h"
#include "transaction/CKSIPSTNonInvite.h"
#include "ksip_st_fixture.h"

namespace {

using namespace ksip_st_test;

class BindingFactory : public CKSIPTransactionFactory {
 public:
  // Called from within AcquireServerTransaction. The count shows that it ran once for each server
  // transaction, and SetTU does the binding and writes the trace line the test looks for.
  int BindServerTU(CKSIPTransaction* t, CKSIPWMessage* request) override {
    ++bound;
    return SetTU(t, tu, request);
  }
  CKSIPTransactionUser* tu = nullptr;
  int bound = 0;
};

class TransactionFactory : public StBase {
 protected:
  BindingFactory factory;
};

TEST_F(TransactionFactory, ServerKindByMethod) {
  factory.tu = &tu;
  struct {
    const char* method;
    int kind;
    const char* trace;
  } cases[] = {
      {"INVITE", KSIP_TRN_SERVER_INVITE, "acquired: SERVER INVITE\n"},
      {"OPTIONS", KSIP_TRN_SERVER_NON_INVITE, "acquired: SERVER NON-INVITE\n"},
      {"BYE", KSIP_TRN_SERVER_NON_INVITE, "acquired: SERVER NON-INVITE\n"},
  };
  int id = 40;
  for (const auto& c : cases) {
    auto request = manager.Parse(StRequest(c.method));
    // Emptied in each pass, so that a line left by an earlier transaction cannot satisfy the
    // searches below.
    sink.ClearText();
    CKSIPTransaction* t = factory.AcquireServerTransaction(request.Get(), ++id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetKind(), c.kind) << c.method;
    EXPECT_EQ(t->GetId(), id);
    // This one reference is the caller's, given back through ReleaseTransaction.
    EXPECT_EQ(t->GetRefCount(), 1);
    EXPECT_EQ(t->IsServer(), 1);
    EXPECT_EQ(t->GetTU(), &tu);
    char head[64];
    snprintf(head, sizeof(head), "ksip:TRF:TRN[%d:%p]: ", id, static_cast<void*>(t));
    EXPECT_NE(sink.Text().find(std::string(head) + c.trace), std::string::npos) << sink.Text();
    EXPECT_NE(sink.Text().find("]: SetTU << "), std::string::npos);
    sink.ClearText();
    factory.ReleaseTransaction(t);
    snprintf(head, sizeof(head), "ksip:TRF[TRN[%p]]: Released\n", static_cast<void*>(t));
    EXPECT_NE(sink.Text().find(head), std::string::npos);
  }
  EXPECT_EQ(factory.bound, 3);
}

TEST_F(TransactionFactory, ClientKindByMethodWithItsTU) {
  for (const char* method : {"INVITE", "MESSAGE"}) {
    auto request = manager.Parse(StRequest(method));
    sink.ClearText();
    CKSIPTransaction* t = factory.AcquireClientTransaction(&tu, request.Get(), 7);
    ASSERT_NE(t, nullptr);
    bool invite = std::string(method) == "INVITE";
    EXPECT_EQ(t->GetKind(), invite ? KSIP_TRN_CLIENT_INVITE : KSIP_TRN_CLIENT_NON_INVITE);
    EXPECT_NE(sink.Text().find(invite ? "acquired: CLIENT INVITE\n" : "acquired: CLIENT NON-INVITE\n"),
              std::string::npos);
    EXPECT_EQ(t->GetTU(), &tu);
    EXPECT_EQ(t->IsServer(), 0);
    factory.ReleaseTransaction(t);
  }
  // The TU of a client comes with the call, so BindServerTU has no part in it.
  EXPECT_EQ(factory.bound, 0);
}

TEST_F(TransactionFactory, SetTURefusesNulls) {
  CKSIPTransactionFactory plain;
  auto request = manager.Parse(StRequest("OPTIONS"));
  // The base factory hands out a transaction even though no TU was bound; NotifyTU then returns
  // -1, as there is nobody to tell.
  CKSIPTransaction* t = plain.AcquireServerTransaction(request.Get(), 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetTU(), nullptr);  // the base binds nobody
  EXPECT_EQ(plain.SetTU(t, nullptr, request.Get()), -1);
  EXPECT_EQ(plain.SetTU(nullptr, &tu, request.Get()), -1);
  EXPECT_EQ(t->NotifyTU(CKSIPTransactionUser::REQUEST), -1);
  plain.DeleteTransaction(nullptr);
  plain.ReleaseTransaction(t);
  EXPECT_EQ(plain.AcquireServerTransaction(nullptr, 2), nullptr);
}

}  // namespace
