// Creates the four transaction kinds, gives each its id and its TU, and takes them back
// when they end. The endpoint derives from it: its own client kinds, and BindServerTU,
// which chooses the TU of a new server transaction. Stack thread only.
#pragma once

#include "message/CKSIPWMessage.h"

class CKSIPTransaction;
class CKSIPTransactionUser;
class CKSIPSTNonInvite;
class CKSIPSTInvite;
class CKSIPCTNonInvite;
class CKSIPCTInvite;

class CKSIPTransactionFactory {
 public:
  CKSIPTransactionFactory() {}
  CKSIPTransactionFactory(const CKSIPTransactionFactory&) = delete;
  CKSIPTransactionFactory& operator=(const CKSIPTransactionFactory&) = delete;
  virtual ~CKSIPTransactionFactory() {}

  // A new server transaction for the request (INVITE or non-INVITE kind) with the id,
  // holding the reference that ReleaseTransaction drops, its TU bound; null when none
  // can be made.
  virtual CKSIPTransaction* AcquireServerTransaction(CKSIPWMessage* request, int id);
  // The same for a client transaction of the TU.
  virtual CKSIPTransaction* AcquireClientTransaction(CKSIPTransactionUser* tu, CKSIPWMessage* request, int id);
  virtual void ReleaseTransaction(CKSIPTransaction* transaction);
  virtual CKSIPSTNonInvite* NewServerNonInvite();
  virtual CKSIPSTInvite* NewServerInvite();
  virtual CKSIPCTNonInvite* NewClientNonInvite();
  virtual CKSIPCTInvite* NewClientInvite();
  virtual void DeleteTransaction(CKSIPTransaction* transaction);
  // No behaviour here; the factories in use choose the TU.
  virtual int BindServerTU(CKSIPTransaction* transaction, CKSIPWMessage* request);
  // -1 for a null transaction or TU; else the TU is stored, 0.
  virtual int SetTU(CKSIPTransaction* transaction, CKSIPTransactionUser* tu, CKSIPWMessage* request);
};
