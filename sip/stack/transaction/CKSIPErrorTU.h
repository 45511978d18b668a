// A transaction user that answers a request with an error response: the status stored
// in the transaction (500 when there is none). The endpoint binds it to the server
// transactions that nobody else takes. Stack thread only.
#pragma once

#include "CKSIPTransactionUser.h"

class CKSIPWMessageFactory;

class CKSIPErrorTU : public CKSIPTransactionUser {
 public:
  explicit CKSIPErrorTU(CKSIPWMessageFactory* factory) : m_factory(factory) {}
  CKSIPErrorTU(const CKSIPErrorTU&) = delete;
  CKSIPErrorTU& operator=(const CKSIPErrorTU&) = delete;

  // REQUEST of a server transaction is answered; everything else is ignored (0).
  int OnTransactionEvent(int event, CKSIPTransaction* transaction) override;
  // 0 when the response went to the transaction, -1 without request or response.
  virtual int AnswerRequest(CKSIPTransaction* transaction);
  ~CKSIPErrorTU() override {}

 private:
  CKSIPWMessageFactory* m_factory;
};
