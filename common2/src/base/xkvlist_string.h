// Key-value lists rendered as CKSString: the XKVList in its tag-driven layout (the tag of
// a pair picks its separator, sign, quote character or decimals) and a TKVList in its
// text form.
#pragma once
#include "CKSString.h"
#include "kvlist.h"
#include "xkvlist.h"

// "(" body ")"; "NULL" for no list.
CKSString xkvlist_to_string(XKVList* list);
// The pairs in the tag-driven layout; moves the list's cursor. Empty for a corrupt list.
CKSString xkvlist_string_body(XKVList* list);
CKSString kvlist_to_string(const TKVList* list);
