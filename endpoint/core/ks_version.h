// The endpoint core's version text: the build's version, as the user agent, the log's
// application name and the start-up banner show it.
#pragma once

extern "C" const char* ks_core_version(void);
