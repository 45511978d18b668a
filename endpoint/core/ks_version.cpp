/*
 * Returns the version text fixed at compile time, "0.0.0" unless the build defines another.
 */
#include "ks_version.h"

#ifndef KS_CORE_VERSION_TEXT
#define KS_CORE_VERSION_TEXT "0.0.0"
#endif

extern "C" const char* ks_core_version(void) { return KS_CORE_VERSION_TEXT; }
