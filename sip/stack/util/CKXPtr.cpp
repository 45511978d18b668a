/*
 * Releases objects without an allocator; delete needs CKHdrInfo's full definition, included here.
 */
#include "CKXPtr.h"

#include <stdlib.h>

#include "message/CKHdrInfo.h"

void ksip_xptr_plain_free(char* object) { free(object); }

void ksip_xptr_plain_free(CKHdrInfo* object) { delete object; }
