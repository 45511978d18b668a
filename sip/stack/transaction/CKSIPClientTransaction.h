// The base of the client transactions: it keeps the request, takes the transport to
// the target, transmits the request (unless the manager is an HA backup) and matches
// responses by CSeq method. Counted in the stack's object statistics. Stack thread.
#pragma once

#include "CKSIPTransaction.h"

class CKSIPClientTransaction : public CKSIPTransaction {
 public:
  CKSIPClientTransaction();
  ~CKSIPClientTransaction() override;

  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) override;
  int Match(const CKSIPWMessage* message, const char* branch) override;
  int IsServer() override { return 0; }

  virtual int Transmit();
  // -1 for a null request or host, a port not positive, a request already stored, or
  // no transport; 0.
  virtual int SendRequest(CKSIPWMessage* request, int type, const char* host, int port);
};
