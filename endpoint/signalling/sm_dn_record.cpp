/*
 * Hands a DN's sent and received messages to its history callbacks, and walks from a DN through
 * its stack to the factory and managers. Each step checks for null, so a caller can pass what it
 * has and test only the result.
 */
#include "sm_dn_record.h"

#include "signalling/SIPstackSM.h"
#include "signalling/SmSIPmessage.h"
#include "signalling/VodoDN.h"
#include "sip/dialog/TKSIPTransactionDescriptor.h"
#include "sip/stack/transaction/CKSIPTransaction.h"

void sm_record_incoming(VodoDN* dn, CKSIPWMessage* message) {
  if (!dn || !message || !message->MessageStart()) return;
  // The wrapper lives on this stack frame, so the DN may use it only during the callback.
  SmSIPmessage wrapped("<<", message, true);
  dn->OnIncomingMessage(&wrapped);
}

void sm_record_outgoing(VodoDN* dn, CKSIPWMessage* message, int kind) {
  if (!dn || !message || !message->MessageStart()) return;
  dn->OnOutgoingMessage(kind != 0 ? kind : sm_message_kind_code(message), message->MessageStart(),
                        message->MessageLength());
}

SIPstackSM* sm_stack_of(VodoDN* dn) { return dn ? dn->GetStack() : nullptr; }
CKSIPWMessageFactory* sm_factory_of(VodoDN* dn) { return sm_stack_of(dn) ? sm_stack_of(dn)->MessageFactory() : nullptr; }
CKSIPTransactionManager* sm_transactions_of(VodoDN* dn) {
  return sm_stack_of(dn) ? sm_stack_of(dn)->GetTransactionManager() : nullptr;
}
CKSIPDialogManager* sm_dialogs_of(VodoDN* dn) { return sm_stack_of(dn) ? sm_stack_of(dn)->DialogManager() : nullptr; }

// Falls back to last when there is no event, no transaction, or a transaction without a response
// yet; the result is null only when last is too.
CKSIPWMessage* sm_response_of(const TKSIPTransactionDescriptor* d, CKSIPWMessage* last) {
  CKSIPWMessage* r = d && d->transaction ? d->transaction->GetLastResponse() : nullptr;
  return r ? r : last;
}

CKSIPWMessage* sm_request_of(const TKSIPTransactionDescriptor* d, CKSIPWMessage* last) {
  CKSIPWMessage* r = d && d->transaction ? d->transaction->GetRequest() : nullptr;
  return r ? r : last;
}
