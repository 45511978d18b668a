// Small shared pieces of the SIP side: which failures of an outgoing request allow a
// retry, reading bodies and header values of a parsed message, random tokens and GUID
// texts.
#pragma once

#include "common2/src/base/CKSString.h"

class CKSIPWMessage;

// True for -408, -480, -486, -500, -503, -504 and -1 (a transport failure).
bool sm_is_retryable_failure(int negated_code);
// The body text (empty without body) and, when asked and the body is not empty, its
// Content-Type text.
void sm_message_body(CKSString& out, CKSIPWMessage* message, CKSString* content_type);
// Every value of the header in message order, joined by ",".
void sm_header_values_by_id(CKSString& out, CKSIPWMessage* message, int header_id);
void sm_header_values_by_name(CKSString& out, CKSIPWMessage* message, const char* name);
// 24 Base64 characters of a new GUID and 16 random bits; no "=". Any thread.
void sm_random_token(CKSString& out);
// A new GUID as 8-4-4-4-12 upper-case hexadecimal digits; empty when none could be made.
void sm_guid_text(CKSString& out);
