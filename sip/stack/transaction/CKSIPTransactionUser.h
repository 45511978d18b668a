// The receiver of a transaction's events (a dialog, an endpoint object, the error
// user), called only through the transaction's NotifyTU. It reads what it needs from
// the transaction; after DESTROY returns it must not use the transaction again.
#pragma once

class CKSIPTransaction;

class CKSIPTransactionUser {
 public:
  // Event codes; 2 and 7 are never raised by transactions.
  enum {
    REQUEST = 0,
    Response = 1,
    timer = 2,
    TransportERR = 3,
    TIMEOUT = 4,
    ACK = 5,
    DESTROY = 6,
    COMPLETE = 7,
  };

  virtual int OnTransactionEvent(int event, CKSIPTransaction* transaction) = 0;

 protected:
  virtual ~CKSIPTransactionUser() {}
};
