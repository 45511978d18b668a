// Write access to the settings store for the option readers (ConnOptionReaders.cpp).
#pragma once
#include "ConnOptions.h"

namespace conn_store {
// The store itself, and its start-up values (the configuration's defaults too).
extern conn_options_t g_opt;
extern const conn_options_t g_defaults;
// Calls every option hook, most recently added first.
void run_hooks(const char* name, XKVList* config, int a, int b);
}  // namespace conn_store
