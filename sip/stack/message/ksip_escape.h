// %XX escaping and unescaping of the texts the stack puts into and reads from URIs.
#pragma once
#include "common2/src/base/CKSString.h"
#include "TKSpan.h"

// Copies the text, turning "%" and at least two following characters that read as a
// hexadecimal number (a two-digit scan: either case, leading white space skipped, one
// digit suffices) into one byte; any other "%" is copied. A "%" with fewer than two
// characters after it, or a NUL, ends the output. A null text or length 0 gives "".
void ksip_unescape(const char* text, int length, CKSString& out);
void ksip_unescape_span(const TKSpan& text, CKSString& out);
void ksip_unescape(const CKSString& text, CKSString& out);

// Copies the text, writing LF, CR and "$%&+,/:;=?@" as "%" and two upper-case hex
// digits; every other byte is copied as it is; a NUL ends the output.
void ksip_escape(const char* text, int length, CKSString& out);
void ksip_escape_string(const CKSString& text, CKSString& out);
void ksip_escape_span(const TKSpan& text, CKSString& out);
