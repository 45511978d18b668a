#include "ConnOptions.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "api/ConnLibEntry.h"
#include "ConnOptionTable.h"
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

int32_t& value_of(ConnOptionId id) { return g_opt.*(conn_option(id).field); }

void set_all_debug() {
  for (int id = kConnOptDebugOpen; id <= kConnOptDebugDns; ++id) value_of(static_cast<ConnOptionId>(id)) = 1;
  g_opt.debug_all = 1;
  g_opt.trace_flags = static_cast<int32_t>(CONN_TF_EVERYTHING);
}

bool any_debug_switch() {
  return g_opt.debug_api || g_opt.debug_open || g_opt.debug_security || g_opt.debug_write ||
         g_opt.debug_timers || g_opt.debug_select;
}

// A setting with a range (send-timeout, rebind-delay, pending-writes): taken with its
// message, or left alone with the range in the message.
void take_in_range(ConnOptionId id, int v) {
  const ConnOption& row = conn_option(id);
  if (v >= row.low && v <= row.high) {
    g_opt.*(row.field) = v;
    cmn_log(0, "common: option %s is set to the value '%d'\n", row.printed, v);
  } else {
    cmn_log(0, "common: %s ignored, value '%d' is out of range <%d-%d>\n", row.printed, v, row.low, row.shownHigh);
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
  cmn_log(0, "common: option %s is set to the value '%d'\n", conn_option(kConnOptIpv6).printed, v);
  if (v && !conn_enable_ipv6()) cmn_log(0, "common: FAILED to enable IPv6\n");
}

// Zero counts as a given value only when the text says "0..." (not when it isn't a number).
bool applies(const char* text, int v) { return v != 0 || (text && text[0] == '0'); }

// The setting's switch value on the command line, else its environment variable.
const char* switch_value(int argc, char** argv, ConnOptionId id) {
  const ConnOption& row = conn_option(id);
  return lookup(argc, argv, row.flag, row.env);
}

// The trace flag switches name bits of one setting.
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

// The debug switches and trace flags as the command line left them.
void save_debug_defaults() {
  for (int id = 0; id < kConnOptCount; ++id) {
    const ConnOption& row = conn_option(static_cast<ConnOptionId>(id));
    if (row.saved) g_opt.*(row.saved) = g_opt.*(row.field);
  }
}

// Configuration options: sections are list pairs, options string pairs.
const char* option_text(XKVList* config, ConnOptionId id) {
  const ConnOption& row = conn_option(id);
  int flag = 0;
  XKVList* s = xkvlist_get_list(config, row.section, &flag);
  if (flag != 1 || !s) return nullptr;
  return xkvlist_get_string(s, row.option, &flag);  // null for a pair that holds no text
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
int read_option(XKVList* config, ConnOptionId id, int def, bool* present = nullptr) {
  const char* text = option_text(config, id);
  if (present) *present = text != nullptr;
  return text ? option_number(text) : def;
}

// The option's value, or the setting's start-up value when it is absent.
int read_option_or_default(XKVList* config, ConnOptionId id, bool* present) {
  return read_option(config, id, conn_store::g_defaults.*(conn_option(id).field), present);
}

void take_timer_timeout(XKVList* config, ConnOptionId id) {
  bool present = false;
  int v = read_option_or_default(config, id, &present);
  if (v > 0)
    value_of(id) = v;
  else if (present)
    cmn_log(0, "common: '%s' option ignored, as its new value '%d' is negative.\n", conn_option(id).option, v);
}

}  // namespace

extern "C" {

int conn_read_command_line_options(int argc, char** argv) {
  const char* v;
  for (const FlagSwitch& s : kFlagSwitches)
    if ((v = lookup(argc, argv, s.name, s.env)) && parse_int(v)) g_opt.trace_flags |= s.bits;

  if ((v = switch_value(argc, argv, kConnOptDebugOpen)))
    g_opt.debug_open = (v[0] == '+' || v[0] == 't' || v[0] == 'T') ? 2 : parse_int(v);
  for (int id = kConnOptDebugSelect; id <= kConnOptDebugDns; ++id)
    if ((v = switch_value(argc, argv, static_cast<ConnOptionId>(id))))
      value_of(static_cast<ConnOptionId>(id)) = parse_int(v);
  if ((v = switch_value(argc, argv, kConnOptDebugAll))) {
    if (parse_int(v))
      set_all_debug();
    else
      g_opt.debug_all = 0;
  }
  apply_debug_bits();
  conn_kdns_set_trace_level(g_opt.debug_dns);
  save_debug_defaults();

  if ((v = switch_value(argc, argv, kConnOptReuse))) {
    int n = parse_int(v);
    g_opt.reuse = (n == 0 || n == 1) ? n : 0;
    cmn_log(0, "common: option %s set to the value '%d'\n", conn_option(kConnOptReuse).printed, g_opt.reuse);
  }
  if ((v = switch_value(argc, argv, kConnOptMaxFiles))) {
    const char* name = conn_option(kConnOptMaxFiles).printed;
    int n = parse_int(v);
    if (n > 0) {
      g_opt.max_files = n;
      cmn_log(0, "common: option %s set to the value '%d'\n", name, n);
    } else {
      cmn_log(0, "common: %s ignored, value '%d' is not positive \n", name, n);
    }
  }
  if ((v = switch_value(argc, argv, kConnOptIpv6))) {
    int n = parse_int(v);
    if (n) take_ipv6(n);
  }
  if ((v = switch_value(argc, argv, kConnOptMemoryPool))) {
    int n = parse_int(v);
    take_memory_pool(n, applies(v, n));
  }
  if ((v = switch_value(argc, argv, kConnOptSendTimeout))) take_in_range(kConnOptSendTimeout, parse_int(v));
  if ((v = switch_value(argc, argv, kConnOptRebindDelay)) && g_opt.rebind_delay < 0) {
    int n = parse_int(v);
    if (applies(v, n)) take_in_range(kConnOptRebindDelay, n);
  }
  if ((v = switch_value(argc, argv, kConnOptPendingWrites))) take_in_range(kConnOptPendingWrites, parse_int(v));
  if ((v = switch_value(argc, argv, kConnOptAsyncDns))) {
    int n = parse_int(v);
    if (applies(v, n)) g_opt.async_dns = n;
  }
  if ((v = switch_value(argc, argv, kConnOptDnsServer)) && v[0]) conn_kdns_set_server(v);
  for (ConnOptionId id : {kConnOptTimersWarning, kConnOptTimersMaximum}) {
    if ((v = switch_value(argc, argv, id))) {
      int n = parse_int(v);
      if (n > 0) value_of(id) = n;
    }
  }
  for (ConnOptionId id : {kConnOptTimersBreakLoop, kConnOptTimersExtended})
    if ((v = switch_value(argc, argv, id)) && parse_int(v)) value_of(id) = 1;

  if (any_debug_switch()) conn_print_configuration("from environment");
  return 0;
}

int conn_configure_options(const char* name, XKVList* config, int a, int b) {
  bool present = false;
  int v;

  // 1. Debug switches, each defaulting to its command-line value.
  for (int id = kConnOptDebugOpen; id <= kConnOptDebugDns; ++id) {
    const ConnOption& row = conn_option(static_cast<ConnOptionId>(id));
    g_opt.*(row.field) = read_option(config, static_cast<ConnOptionId>(id), g_opt.*(row.saved));
  }
  v = read_option(config, kConnOptDebugAll, -1, &present);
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
  v = read_option(config, kConnOptMemoryPool, 0, &present);
  if (present) take_memory_pool(v, true);
  const ConnOption& throttle = conn_option(kConnOptThrottleLimit);
  if (!getenv(throttle.env)) {
    v = read_option(config, kConnOptThrottleLimit, g_opt.throttle_default, &present);
    g_opt.throttle_limit = v;
    if (present) cmn_log(0, "setting %s to %d", throttle.option, v);
  }
  v = read_option_or_default(config, kConnOptSendTimeout, &present);
  if (present)
    take_in_range(kConnOptSendTimeout, v);
  else
    g_opt.send_timeout = v;
  if (g_opt.rebind_delay < 0) {
    v = read_option(config, kConnOptRebindDelay, -1, &present);
    if (present) take_in_range(kConnOptRebindDelay, v);
  }
  v = read_option_or_default(config, kConnOptPendingWrites, &present);
  if (present)
    take_in_range(kConnOptPendingWrites, v);
  else
    g_opt.pending_writes = v;
  v = read_option_or_default(config, kConnOptAsyncDns, &present);
  g_opt.async_dns = v;
  if (present) cmn_log(0, "common: option %s is set to the value %d\n", conn_option(kConnOptAsyncDns).printed, v);

  // 3. The print filter of the library instance.
  int flag = 0;
  XKVList* filter = xkvlist_get_list(config, "log-filter", &flag);
  XKVList* filter_data = xkvlist_get_list(config, "log-filter-data", &flag);
  ConnSetTKVListPrintFilter(filter, filter_data);

  // 4. Only the first reading counts.
  v = read_option(config, kConnOptHideSensitive, 0, &present);
  if (present && g_opt.hide_sensitive < 0) g_opt.hide_sensitive = v != 0;

  // 5.
  v = read_option(config, kConnOptIpv6, 0, &present);
  if (present) take_ipv6(v);

  // 6. Most recently added first.
  conn_store::run_hooks(name, config, a, b);

  // 7.
  const char* server = option_text(config, kConnOptDnsServer);
  if (server && server[0]) conn_kdns_set_server(server);

  // 8.
  take_timer_timeout(config, kConnOptTimersWarning);
  take_timer_timeout(config, kConnOptTimersMaximum);
  for (ConnOptionId id : {kConnOptTimersBreakLoop, kConnOptTimersExtended})
    value_of(id) = read_option(config, id, value_of(id)) != 0;

  // 9.
  if (any_debug_switch()) conn_print_configuration("");
  return 0;
}

}  // extern "C"
