// Unique identifiers of the endpoint (the gateway's call ids): the Base64 text of a
// fresh version-4 GUID and two more random bytes, 24 characters. Any thread.
#pragma once

#include "common2/src/base/CKSString.h"

CKSString sm_unique_id();
