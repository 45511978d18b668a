// The SIP history lines of a DN that the endpoint's dialogs write: a received message
// ("<<" and its method or status) and a sent one (its method id or status code and its
// text). Nothing without a DN or a message. Main-loop thread.
#pragma once

class CKSIPWMessage;
class VodoDN;

void sm_record_incoming(VodoDN* dn, CKSIPWMessage* message);
// kind 0: the message's own method id or status code.
void sm_record_outgoing(VodoDN* dn, CKSIPWMessage* message, int kind = 0);
