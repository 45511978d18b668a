#include "sm_dn_record.h"

#include "signalling/SmSIPmessage.h"
#include "signalling/VodoDN.h"

void sm_record_incoming(VodoDN* dn, CKSIPWMessage* message) {
  if (!dn || !message || !message->MessageStart()) return;
  SmSIPmessage wrapped("<<", message, true);
  dn->OnIncomingMessage(&wrapped);
}

void sm_record_outgoing(VodoDN* dn, CKSIPWMessage* message, int kind) {
  if (!dn || !message || !message->MessageStart()) return;
  dn->OnOutgoingMessage(kind != 0 ? kind : sm_message_kind_code(message), message->MessageStart(),
                        message->MessageLength());
}
