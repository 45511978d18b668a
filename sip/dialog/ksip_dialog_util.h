// Small helpers of the dialog layer: copying a header set, keeping parsed values in
// buffers of their own, and reading header values (whose spans keep trailing blanks).
// Stack thread only.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPWEndPoint.h"
#include "sip/stack/message/CKSIPWURI.h"
#include "sip/stack/message/TKSpan.h"
#include "TKSIPTransactionDescriptor.h"

class CKSIPWMessage;
class CKSIPWMessageFactory;

// Appends every entry of from to to, in order: table headers by id, extension headers
// by name. -1 when an entry could not be added (the entries before it stay).
int ksip_hdrset_append(CKHdrSet& to, const CKHdrSet& from);
// Every entry of the id replaced by one with the value, at the place of the first
// (at the end when there was none). -1 when the set could not be rebuilt.
int ksip_hdrset_replace(CKHdrSet& set, int id, const CKSString& value);
// The value text of an entry.
CKSString ksip_hdrset_value(const CKHdrInfo* entry);

// A copy of a parsed value in a buffer of its own, so that it outlives the text it
// was parsed from; -1 (out untouched) when in is not parsed or no buffer can be had.
int ksip_dialog_keep(CKSIPWMessageFactory* factory, CKSIPWURI& out, const CKSIPWURI& in);
int ksip_dialog_keep(CKSIPWMessageFactory* factory, CKSIPWEndPoint& out, const CKSIPWEndPoint& in);
// Parses a text copied into a buffer of its own; -1 (out untouched) when it does not
// parse or no buffer can be had.
int ksip_dialog_parse(CKSIPWMessageFactory* factory, CKSIPWURI& out, const char* text, int length);
int ksip_dialog_parse(CKSIPWMessageFactory* factory, CKSIPWEndPoint& out, const char* text, int length);

// The span without leading and trailing blanks and line ends.
TKSpan ksip_dialog_trim(const TKSpan& span);
CKSString ksip_dialog_text(const TKSpan& span);
// The text of a parsed value ("" when not parsed).
CKSString ksip_dialog_value_text(const CKSIPWBase& value);
// Splits a header value at the commas that separate its values (not those inside
// quotes or angle brackets), trimming each and skipping empty ones. Answers the
// number of values found, which may exceed max (only max are stored).
int ksip_dialog_split_values(const TKSpan& value, TKSpan* out, int max);
// The leading decimal number of a trimmed span, 0 when it does not start with a
// digit (capped at the 32-bit range).
uint32_t ksip_dialog_number(const TKSpan& span);
// Case-insensitive equality of a span (absent counts as empty) and a text.
bool ksip_dialog_same_nocase(const TKSpan& span, const CKSString& text);

// The value of the first header of a name (case-insensitive) in a message, trimmed;
// absent when there is none.
TKSpan ksip_dialog_header(const CKSIPWMessage* message, const char* name);
TKSpan ksip_dialog_header(const CKSIPWMessage* message, int id);

// The descriptor of a transaction on the given side, with the CSeq and method of the
// message it carries and the given flags.
TKSIPTransactionDescriptor ksip_dialog_descriptor(CKSIPTransaction* transaction, const CKSIPWMessage* message,
                                                  int side, uint32_t flags);
