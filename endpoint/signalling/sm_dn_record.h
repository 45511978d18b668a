// The SIP history lines of a DN that the endpoint's dialogs write: a received message
// ("<<" and its method or status) and a sent one (its method id or status code and its
// text). Nothing without a DN or a message. Main-loop thread.
#pragma once

class CKSIPDialogManager;
class CKSIPTransactionManager;
class CKSIPWMessage;
class CKSIPWMessageFactory;
class SIPstackSM;
class VodoDN;
struct TKSIPTransactionDescriptor;

void sm_record_incoming(VodoDN* dn, CKSIPWMessage* message);
// kind 0: the message's own method id or status code.
void sm_record_outgoing(VodoDN* dn, CKSIPWMessage* message, int kind = 0);

// What a DN's dialogs reach through it; null without a DN or stack.
SIPstackSM* sm_stack_of(VodoDN* dn);
CKSIPWMessageFactory* sm_factory_of(VodoDN* dn);
CKSIPTransactionManager* sm_transactions_of(VodoDN* dn);
CKSIPDialogManager* sm_dialogs_of(VodoDN* dn);
// The event's transaction's last response (request), else the dialog's last one.
CKSIPWMessage* sm_response_of(const TKSIPTransactionDescriptor* d, CKSIPWMessage* last);
CKSIPWMessage* sm_request_of(const TKSIPTransactionDescriptor* d, CKSIPWMessage* last);
