#include "conn_version.h"

// Kept whole in the binary so that the version can be found by its marker.
__attribute__((used)) static const char kVersion[] = "~Version: 1.0.0.0 C2 MT-Safe";

extern "C" {

const char* conn_library_version(void) { return kVersion + sizeof("~Version: ") - 1; }

}  // extern "C"
