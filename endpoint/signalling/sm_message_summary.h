// The message-summary body of a message-waiting NOTIFY (RFC 3842): the three texts the
// account reports for its mailbox. Plain function over the caller's text; any thread.
#pragma once

#include "common2/src/base/CKSString.h"

struct sm_message_summary {
  CKSString waiting;  // Messages-Waiting
  CKSString account;  // Message-Account
  CKSString voice;    // Voice-Message
};

// Lines end at LF (a CR before it is part of the line end); a header counts only at the
// start of a line, its name compared without case, blanks allowed before the colon.
// Each text is the rest of its line without blanks or control characters; a later line
// of the same header replaces an earlier one; the texts of absent headers stay empty.
void sm_message_summary_parse(const char* body, int length, sm_message_summary* out);
