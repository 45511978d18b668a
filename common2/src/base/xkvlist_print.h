// Readable renderings of an XKVList: the indented dump and the XML-like print, written
// to a file, or to the common log sink when the file is NULL.
#pragma once
#include <stdio.h>

#include "xkvlist.h"

extern "C" {

void xkvlist_print_named(FILE* file, XKVList* list, const char* name);
void xkvlist_dump(FILE* file, XKVList* list, int indent);
void xkvpair_dump(FILE* file, XKVPair* pair, int indent);
void xkvlist_print_xml(FILE* file, XKVList* list, const char* name);
void xkvlist_print_xml_body(FILE* file, XKVList* list, int indent);

}  // extern "C"
