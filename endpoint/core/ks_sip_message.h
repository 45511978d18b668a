// The SIP-message replies of the API and the control link, read from the SIP history of
// a call or an account (signalling/SmSIPhistory.h). Any thread: each reads under the
// history lock and answers copies.
#pragma once
#include "common2/src/base/CKSString.h"

typedef struct XKVList XKVList;

// One message of the history of the key (decimal text) as SIP text: by index (0 or more,
// counting from 1) or, with an index below 0, the most recent one matching the name.
// Empty when the history or the message does not exist.
CKSString ks_sip_message_text(const char* key, int index, const char* name);
// The control link's reply for the history of the key: "msg" text (with "skip") or
// number picks one message, answered as (200,"id"=key,"msg"=(...)); without "msg" (or 0)
// (200,"id"=key,"sip"=(summary)); 404 "SIP msg not found" otherwise.
XKVList* ks_get_sip_message(int key, XKVList* request);
