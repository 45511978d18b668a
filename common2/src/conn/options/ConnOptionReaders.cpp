#include "ConnOptions.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "api/ConnLibEntry.h"
#include "ConnOptionsStore.h"
#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_pool.h"
#include "common2/src/base/cmn_text.h"
#include "api/conn_trace.h"
#include "names/conn_kdns.h"
#include "common2/src/base/xkvlist.h"

// The two readers fill the store; they are the only callers of the resolver entries,
// so programs that only read settings need no resolver.

using conn_store::g_opt;

namespace {

// Decimal value of a text; what isn't a number reads as 0, and values beyond int clamp.
int parse_int(const char* text) {
  if (!text) return 0;
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text) return 0;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The argument after the switch (from the second argument on), else the environment.
// A switch in last place has no value and falls back to the environment.
const char* lookup(int argc, char** argv, const char* name, const char* env) {
  for (int i = 1; i < argc && argv; ++i) {
    if (argv[i] && strcmp(argv[i], name) == 0) {
      if (i + 1 < argc && argv[i + 1]) return argv[i + 1];
      break;
    }
  }
  return getenv(env);
}

void set_bit(int bit, int on) {
  if (on)
    g_opt.trace_flags |= bit;
  else
    g_opt.trace_flags &= ~bit;
}

// The open, write and select switches each own a trace flag bit.
void apply_debug_bits() {
  set_bit(CONN_TF_OPEN, g_opt.debug_open);
  set_bit(CONN_TF_WRITE, g_opt.debug_write);
  set_bit(CONN_TF_SELECT, g_opt.debug_select);
}

void set_all_debug() {
  g_opt.debug_open = g_opt.debug_select = g_opt.debug_timers = g_opt.debug_write = 1;
  g_opt.debug_security = g_opt.debug_api = g_opt.debug_dns = 1;
  g_opt.debug_all = 1;
  g_opt.trace_flags = static_cast<int32_t>(CONN_TF_EVERYTHING);
}

bool any_debug_switch() {
  return g_opt.debug_api || g_opt.debug_open || g_opt.debug_security || g_opt.debug_write ||
         g_opt.debug_timers || g_opt.debug_select;
}

void take_send_timeout(int v) {
  if (v >= 60 && v < 1800) {
    g_opt.send_timeout = v;
    cmn_log(0, "common: option send-timeout is set to the value '%d'\n", v);
  } else {
    cmn_log(0, "common: send-timeout ignored, value '%d' is out of range <%d-%d>\n", v, 60, 1800);
  }
}

void take_rebind_delay(int v) {
  if (v >= 0 && v <= 600) {
    g_opt.rebind_delay = v;
    cmn_log(0, "common: option rebind-delay is set to the value '%d'\n", v);
  } else {
    cmn_log(0, "common: rebind-delay ignored, value '%d' is out of range <%d-%d>\n", v, 0, 600);
  }
}

void take_pending_writes(int v) {
  if (v >= 1 && v <= 1024) {
    g_opt.pending_writes = v;
    cmn_log(0, "common: option pending-writes is set to the value '%d'\n", v);
  } else {
    cmn_log(0, "common: pending-writes ignored, value '%d' is out of range <%d-%d>\n", v, 1, 1024);
  }
}

void take_memory_pool(int v, bool apply) {
  if (apply) {
    g_opt.memory_pool = v;
    cmn_pools_enable(v);
  }
  cmn_log(0, "common: option enable-memory-poll is set to the value '%d'\n", v);
}

void take_ipv6(int v) {
  cmn_log(0, "common: option enable-ipv6 is set to the value '%d'\n", v);
  if (v && !conn_enable_ipv6()) cmn_log(0, "common: FAILED to enable IPv6\n");
}

// Zero counts as a given value only when the text says "0..." (not when it isn't a number).
bool applies(const char* text, int v) { return v != 0 || (text && text[0] == '0'); }

struct DebugSwitch {
  const char* name;
  const char* env;
  int32_t conn_options_t::*field;
};

const DebugSwitch kDebugSwitches[] = {
    {"-conn-debug-select", "KCTI_CONN_DEBUG_SELECT", &conn_options_t::debug_select},
    {"-conn-debug-timers", "KCTI_CONN_DEBUG_TIMERS", &conn_options_t::debug_timers},
    {"-conn-debug-write", "KCTI_CONN_DEBUG_WRITE", &conn_options_t::debug_write},
    {"-conn-debug-securiry", "KCTI_CONN_DEBUG_SECURITY", &conn_options_t::debug_security},
    {"-conn-debug-api", "KCTI_CONN_DEBUG_API", &conn_options_t::debug_api},
    {"-conn-debug-dns", "KCTI_CONN_DEBUG_DNS", &conn_options_t::debug_dns},
};

struct FlagSwitch {
  const char* name;
  const char* env;
  int32_t bits;
};

const FlagSwitch kFlagSwitches[] = {
    {"-conn-tf-error", "KCTI_CONN_TF_ERROR", CONN_TF_ERROR},
    {"-conn-tf-trace", "KCTI_CONN_TF_TRACE", CONN_TF_TRACE},
    {"-conn-tf-debug", "KCTI_CONN_TF_DEBUG", CONN_TF_DEBUG},
    {"-conn-tf-all", "KCTI_CONN_TF_ALL", CONN_TF_ERROR | CONN_TF_TRACE | CONN_TF_DEBUG},
};

void save_debug_defaults() {
  g_opt.saved_trace_flags = g_opt.trace_flags;
  g_opt.saved_debug_open = g_opt.debug_open;
  g_opt.saved_debug_select = g_opt.debug_select;
  g_opt.saved_debug_timers = g_opt.debug_timers;
  g_opt.saved_debug_write = g_opt.debug_write;
  g_opt.saved_debug_security = g_opt.debug_security;
  g_opt.saved_debug_api = g_opt.debug_api;
  g_opt.saved_debug_dns = g_opt.debug_dns;
  g_opt.saved_debug_all = g_opt.debug_all;
}

// Configuration options: sections are list pairs, options string pairs.
const char* option_text(XKVList* config, const char* section, const char* option) {
  int flag = 0;
  XKVList* s = xkvlist_get_list(config, section, &flag);
  if (flag != 1 || !s) return nullptr;
  return xkvlist_get_string(s, option, &flag);  // null for a pair that holds no text
}

// Boolean words first (folding compare), then a decimal number.
int option_number(const char* text) {
  static const char* const kTrue[] = {"true", "yes", "on", "y", "1"};
  static const char* const kFalse[] = {"false", "no", "off", "n", "0"};
  for (const char* t : kTrue)
    if (cmn_stricmp(text, t) == 0) return 1;
  for (const char* f : kFalse)
    if (cmn_stricmp(text, f) == 0) return 0;
  return parse_int(text);
}

// The option's value, or the default when it is absent; present tells which.
int read_option(XKVList* config, const char* section, const char* option, int def, bool* present = nullptr) {
  const char* text = option_text(config, section, option);
  if (present) *present = text != nullptr;
  return text ? option_number(text) : def;
}

struct LogSwitch {
  const char* option;
  int32_t conn_options_t::*field;
  int32_t conn_options_t::*saved;
};

const LogSwitch kLogSwitches[] = {
    {"x-conn-debug-open", &conn_options_t::debug_open, &conn_options_t::saved_debug_open},
    {"x-conn-debug-select", &conn_options_t::debug_select, &conn_options_t::saved_debug_select},
    {"x-conn-debug-timers", &conn_options_t::debug_timers, &conn_options_t::saved_debug_timers},
    {"x-conn-debug-write", &conn_options_t::debug_write, &conn_options_t::saved_debug_write},
    {"x-conn-debug-security", &conn_options_t::debug_security, &conn_options_t::saved_debug_security},
    {"x-conn-debug-api", &conn_options_t::debug_api, &conn_options_t::saved_debug_api},
    {"x-conn-debug-dns", &conn_options_t::debug_dns, &conn_options_t::saved_debug_dns},
};

void take_timer_timeout(XKVList* config, const char* option, int def, int32_t conn_options_t::*field) {
  bool present = false;
  int v = read_option(config, "common", option, def, &present);
  if (v > 0)
    g_opt.*field = v;
  else if (present)
    cmn_log(0, "common: '%s' option ignored, as its new value '%d' is negative.\n", option, v);
}

}  // namespace

extern "C" {

int conn_read_command_line_options(int argc, char** argv) {
  const char* v;
  for (const FlagSwitch& s : kFlagSwitches)
    if ((v = lookup(argc, argv, s.name, s.env)) && parse_int(v)) g_opt.trace_flags |= s.bits;

  if ((v = lookup(argc, argv, "-conn-debug-open", "KCTI_CONN_DEBUG_OPEN")))
    g_opt.debug_open = (v[0] == '+' || v[0] == 't' || v[0] == 'T') ? 2 : parse_int(v);
  for (const DebugSwitch& s : kDebugSwitches)
    if ((v = lookup(argc, argv, s.name, s.env))) g_opt.*(s.field) = parse_int(v);
  if ((v = lookup(argc, argv, "-conn-debug-all", "KCTI_CONN_DEBUG_ALL"))) {
    if (parse_int(v))
      set_all_debug();
    else
      g_opt.debug_all = 0;
  }
  apply_debug_bits();
  conn_kdns_set_trace_level(g_opt.debug_dns);
  save_debug_defaults();

  if ((v = lookup(argc, argv, "-conn-reuse", "KCTI_CONN_REUSEADDR"))) {
    int n = parse_int(v);
    g_opt.reuse = (n == 0 || n == 1) ? n : 0;
    cmn_log(0, "common: option conn-reuse set to the value '%d'\n", g_opt.reuse);
  }
  if ((v = lookup(argc, argv, "-conn-max-files", "KCTI_MAX_FILES"))) {
    int n = parse_int(v);
    if (n > 0) {
      g_opt.max_files = n;
      cmn_log(0, "common: option conn-max-files set to the value '%d'\n", n);
    } else {
      cmn_log(0, "common: conn-max-files ignored, value '%d' is not positive \n", n);
    }
  }
  if ((v = lookup(argc, argv, "-conn-ipv6-on", "KCTI_CONN_IPV6_ON"))) {
    int n = parse_int(v);
    if (n) take_ipv6(n);
  }
  if ((v = lookup(argc, argv, "-enable-memory-pool", "KCTI_ENABLE_MEMORY_POOL"))) {
    int n = parse_int(v);
    take_memory_pool(n, applies(v, n));
  }
  if ((v = lookup(argc, argv, "-conn-send-timeout", "KCTI_CONN_SEND_TIMEOUT"))) take_send_timeout(parse_int(v));
  if ((v = lookup(argc, argv, "-conn-rebind-delay", "KCTI_CONN_REBIND_DELAY")) && g_opt.rebind_delay < 0) {
    int n = parse_int(v);
    if (applies(v, n)) take_rebind_delay(n);
  }
  if ((v = lookup(argc, argv, "-penging-writes", "KCTI_PENDING_WRITES"))) take_pending_writes(parse_int(v));
  if ((v = lookup(argc, argv, "-enable-async-dns", "KCTI_ENABLE_ASYNC_DNS"))) {
    int n = parse_int(v);
    if (applies(v, n)) g_opt.async_dns = n;
  }
  if ((v = lookup(argc, argv, "-dns-server", "KCTI_DNS_SERVER")) && v[0]) conn_kdns_set_server(v);
  if ((v = lookup(argc, argv, "-conn-timers-warning-processing-timeout", "KCTI_CONN_TIMERS_WARNING_TIMEOUT"))) {
    int n = parse_int(v);
    if (n > 0) g_opt.timers_warning_ms = n;
  }
  if ((v = lookup(argc, argv, "-conn-timers-maximum-processing-timeout",
                  "KCTI_CONN_TIMERS_MAXIMUM_PROCESSING_TIMEOUT"))) {
    int n = parse_int(v);
    if (n > 0) g_opt.timers_maximum_ms = n;
  }
  if ((v = lookup(argc, argv, "-conn-timers-break-processing-loop", "KCTI_CONN_TIMERS_BREAK_PROCESSING_LOOP")) &&
      parse_int(v))
    g_opt.timers_break_loop = 1;
  if ((v = lookup(argc, argv, "-conn-timers-enable-extended-processing",
                  "KCTI_CONN_TIMERS_ENABLE_EXTENDED_PROCESSING")) &&
      parse_int(v))
    g_opt.timers_extended = 1;

  if (any_debug_switch()) conn_print_configuration("from environment");
  return 0;
}

int conn_configure_options(const char* name, XKVList* config, int a, int b) {
  bool present = false;
  int v;

  // 1. Debug switches, each defaulting to its command-line value.
  for (const LogSwitch& s : kLogSwitches) g_opt.*(s.field) = read_option(config, "log", s.option, g_opt.*(s.saved));
  v = read_option(config, "log", "x-conn-debug-all", -1, &present);
  if (!present || v < 0) {
    g_opt.trace_flags = g_opt.saved_trace_flags;
    g_opt.debug_all = g_opt.saved_debug_all;
  } else if (v == 0) {
    g_opt.debug_all = 0;
    g_opt.trace_flags = CONN_TF_ERROR;
  } else {
    set_all_debug();
  }
  apply_debug_bits();
  conn_kdns_set_trace_level(g_opt.debug_dns);

  // 2. Section "common".
  v = read_option(config, "common", "enable-memory-pool", 0, &present);
  if (present) take_memory_pool(v, true);
  if (!getenv("KCTI_CONN_REQ_THROTTLE_LIMIT")) {
    v = read_option(config, "common", "conn-request-throttle-limit", g_opt.throttle_default, &present);
    g_opt.throttle_limit = v;
    if (present) cmn_log(0, "setting conn-request-throttle-limit to %d", v);
  }
  v = read_option(config, "common", "send-timeout", 60, &present);
  if (present)
    take_send_timeout(v);
  else
    g_opt.send_timeout = v;
  if (g_opt.rebind_delay < 0) {
    v = read_option(config, "common", "rebind-delay", -1, &present);
    if (present) take_rebind_delay(v);
  }
  v = read_option(config, "common", "pending-writes", 16, &present);
  if (present)
    take_pending_writes(v);
  else
    g_opt.pending_writes = v;
  v = read_option(config, "common", "enable-async-dns", 0, &present);
  g_opt.async_dns = v;
  if (present) cmn_log(0, "common: option enable-async-dns is set to the value %d\n", v);

  // 3. The print filter of the library instance.
  int flag = 0;
  XKVList* filter = xkvlist_get_list(config, "log-filter", &flag);
  XKVList* filter_data = xkvlist_get_list(config, "log-filter-data", &flag);
  ConnSetTKVListPrintFilter(filter, filter_data);

  // 4. Only the first reading counts.
  v = read_option(config, "log-filter", "hide-orklib-sensitive-data", 0, &present);
  if (present && g_opt.hide_sensitive < 0) g_opt.hide_sensitive = v != 0;

  // 5.
  v = read_option(config, "common", "enable-ipv6", 0, &present);
  if (present) take_ipv6(v);

  // 6. Most recently added first.
  conn_store::run_hooks(name, config, a, b);

  // 7.
  const char* server = option_text(config, "common", "dns-server");
  if (server && server[0]) conn_kdns_set_server(server);

  // 8.
  take_timer_timeout(config, "conn-timers-warning-processing-timeout", 300, &conn_options_t::timers_warning_ms);
  take_timer_timeout(config, "conn-timers-maximum-processing-timeout", 1000, &conn_options_t::timers_maximum_ms);
  g_opt.timers_break_loop =
      read_option(config, "common", "conn-timers-break-processing-loop", g_opt.timers_break_loop) != 0;
  g_opt.timers_extended =
      read_option(config, "common", "conn-timers-enable-extended-processing", g_opt.timers_extended) != 0;

  // 9.
  if (any_debug_switch()) conn_print_configuration("");
  return 0;
}

}  // extern "C"
