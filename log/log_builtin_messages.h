// The built-in message set: the library's own messages and the common messages of
// the other subsystems, registered under application type 0 (version "Internal")
// when the common catalogue file cannot be loaded.
#pragma once
#include "TLogCatalogue.h"

extern "C" {

const TLogMessageRow* lms_builtin_rows(int* count);
// The result of registering the rows (0, or 10).
int lms_register_builtin_set(TLogCatalogue* catalogue);

}  // extern "C"
