/*
 * Makes server and client transactions according to the request's method, INVITE or anything else,
 * and ends them by dropping a reference. An acquired transaction gets its id first, then one
 * reference, then its TU; the virtual New and bind methods let a derived factory change the kinds
 * and the choice of TU without touching that order.
 */
#include "CKSIPTransactionFactory.h"

#include <new>

#include "CKSIPCTInvite.h"
#include "CKSIPCTNonInvite.h"
#include "CKSIPSTInvite.h"
#include "CKSIPSTNonInvite.h"
#include "message/ksip_method.h"
#include "util/ksip_trace.h"

CKSIPTransaction* CKSIPTransactionFactory::AcquireServerTransaction(CKSIPWMessage* request, int id) {
  if (!request) return nullptr;
  bool invite = request->GetMethodId() == KSIP_METHOD_INVITE;
  CKSIPTransaction* t = invite ? static_cast<CKSIPTransaction*>(NewServerInvite())
                               : static_cast<CKSIPTransaction*>(NewServerNonInvite());
  if (!t) return nullptr;
  t->SetId(id);
  if (invite)
    ksip_trace3("ksip:TRF:TRN[%d:%p]: acquired: SERVER INVITE\n", id, static_cast<void*>(t));
  else
    ksip_trace3("ksip:TRF:TRN[%d:%p]: acquired: SERVER NON-INVITE\n", id, static_cast<void*>(t));
  // The count starts at 0; this is the reference ReleaseTransaction drops. BindServerTU comes
  // after it, so an override receives a transaction that already has its id and one reference.
  t->AddRef();
  BindServerTU(t, request);
  return t;
}

CKSIPTransaction* CKSIPTransactionFactory::AcquireClientTransaction(CKSIPTransactionUser* tu,
                                                                    CKSIPWMessage* request, int id) {
  if (!request) return nullptr;
  bool invite = request->GetMethodId() == KSIP_METHOD_INVITE;
  CKSIPTransaction* t = invite ? static_cast<CKSIPTransaction*>(NewClientInvite())
                               : static_cast<CKSIPTransaction*>(NewClientNonInvite());
  if (!t) return nullptr;
  t->SetId(id);
  if (invite)
    ksip_trace3("ksip:TRF:TRN[%d:%p]: acquired: CLIENT INVITE\n", id, static_cast<void*>(t));
  else
    ksip_trace3("ksip:TRF:TRN[%d:%p]: acquired: CLIENT NON-INVITE\n", id, static_cast<void*>(t));
  t->AddRef();
  // The result is not checked: with a null TU the transaction is still returned, and its NotifyTU
  // gives -1.
  SetTU(t, tu, request);
  return t;
}

void CKSIPTransactionFactory::ReleaseTransaction(CKSIPTransaction* transaction) {
  ksip_trace3("ksip:TRF[TRN[%p]]: Released\n", static_cast<void*>(transaction));
  DeleteTransaction(transaction);
}

CKSIPSTNonInvite* CKSIPTransactionFactory::NewServerNonInvite() { return new (std::nothrow) CKSIPSTNonInvite; }

CKSIPSTInvite* CKSIPTransactionFactory::NewServerInvite() { return new (std::nothrow) CKSIPSTInvite; }

CKSIPCTNonInvite* CKSIPTransactionFactory::NewClientNonInvite() { return new (std::nothrow) CKSIPCTNonInvite; }

CKSIPCTInvite* CKSIPTransactionFactory::NewClientInvite() { return new (std::nothrow) CKSIPCTInvite; }

void CKSIPTransactionFactory::DeleteTransaction(CKSIPTransaction* transaction) {
  // Release rather than delete: when the call comes from Terminate, that method still holds a
  // reference and goes on using the object.
  if (transaction) transaction->Release();
}

int CKSIPTransactionFactory::BindServerTU(CKSIPTransaction*, CKSIPWMessage*) { return 0; }

int CKSIPTransactionFactory::SetTU(CKSIPTransaction* transaction, CKSIPTransactionUser* tu, CKSIPWMessage*) {
  if (!transaction || !tu) return -1;
  ksip_trace3("ksip:TRN[%d]: SetTU << %p;  ", transaction->GetId(), static_cast<void*>(tu));
  transaction->SetTU(tu);
  return 0;
}
