// Lookups in the stack's option list: a TKVList of sections, each a nested list.
#pragma once
#include "common2/src/base/kvlist.h"

extern "C" {

// The text of key in section (both found without regard to case), or null: for a null
// list, a section that is not a nested list or a key that is not a text.
const char* ksip_config_get(const TKVList* list, const char* section, const char* key);
// Its decimal value, or the default when there is none.
int ksip_config_get_int(const TKVList* list, const char* section, const char* key, int default_value);
// The same in section "log".
int ksip_log_option_int(const TKVList* list, const char* key, int default_value);
// 1 when "log"/"verbose" is "all" or "debug" (without regard to case), else 0.
int ksip_log_verbose_enabled(const TKVList* list);
// The trace switch from the verbose option, the level from "log"/"x-ksipstack-trace-level"
// (default 1 when the switch is on, else 0).
void ksip_update_trace_level(void* unused, const TKVList* list);

}  // extern "C"
