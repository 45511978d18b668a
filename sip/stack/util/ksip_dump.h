// The text of received or sent bytes as the traces print it: exactly the given length,
// read without a terminator and never changed, with the secrets masked: the values of
// Authorization and Proxy-Authorization (with their folded lines) and the keys of SDP
// "inline:" parameters become "****". Embedded NUL bytes print as ".".
#pragma once

#include "common2/src/base/CKSString.h"

void ksip_dump_text(const char* data, int length, CKSString& out);
