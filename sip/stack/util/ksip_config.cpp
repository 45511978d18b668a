/*
 * Reads text options by section and key from a nested list and derives the trace settings from
 * them. The integer and log helpers all go through ksip_config_get, so a missing or wrongly typed
 * entry leads to their defaults.
 */
#include "ksip_config.h"

#include <stdlib.h>
#include <strings.h>

#include "ksip_trace.h"

extern "C" {

const char* ksip_config_get(const TKVList* list, const char* section, const char* key) {
  if (!list || !section || !key) return nullptr;
  const TKVPair* s = kvlist_find(list, section, nullptr);
  // The type must be checked before the value is cast to a list.
  if (!s || kvpair_type_of(s) != KVLIST_LIST) return nullptr;
  const TKVPair* k = kvlist_find(static_cast<const TKVList*>(kvpair_value(s)), key, nullptr);
  if (!k || kvpair_type_of(k) != KVLIST_TEXT) return nullptr;
  return static_cast<const char*>(kvpair_value(k));
}

int ksip_config_get_int(const TKVList* list, const char* section, const char* key, int default_value) {
  const char* text = ksip_config_get(list, section, key);
  if (!text) return default_value;
  // The default covers only an absent text: "12x" gives 12, and a text without leading digits
  // gives 0.
  return static_cast<int>(strtol(text, nullptr, 10));
}

int ksip_log_option_int(const TKVList* list, const char* key, int default_value) {
  return ksip_config_get_int(list, "log", key, default_value);
}

int ksip_log_verbose_enabled(const TKVList* list) {
  const char* verbose = ksip_config_get(list, "log", "verbose");
  if (!verbose) return 0;
  return strcasecmp(verbose, "all") == 0 || strcasecmp(verbose, "debug") == 0 ? 1 : 0;
}

void ksip_update_trace_level(void* unused, const TKVList* list) {
  int on = ksip_log_verbose_enabled(list);
  int level = ksip_log_option_int(list, "x-ksipstack-trace-level", on ? 1 : 0);
  // Reported only on a real change, and before the new settings are applied.
  if (level != ksip_get_trace_level()) ksip_trace1("ksip: KSIP debug level changed to %d\n", level);
  ksip_set_trace_level(on, level);
}

}  // extern "C"
