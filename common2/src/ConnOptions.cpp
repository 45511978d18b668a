/*
 * Holds the connection library's settings in one process-wide structure, fills it from the command
 * line or the environment, and serves it through C getters and setters.
 * conn_read_command_line_options finds each text with lookup, turns it into a number and, for most
 * settings, checks it before it replaces the present value. The trace and debug switches are read
 * first, because the trace flag bits and the saved copies are derived from them. Some values are
 * also handed on to the resolver and the memory pools. Nothing here takes a lock.
 */
#include "ConnOptions.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "cmn_log.h"
#include "cmn_pool.h"
#include "conn_trace.h"
#include "kdns.h"
#include "platform/net/plat_resolver.h"

namespace {

// The values are positional, so their order must follow the fields of conn_options_t; the names
// beside them are not checked. A rebind_delay of -1 means not set yet.
const conn_options_t kDefaults = {
    /*trace_flags*/ CONN_TF_ERROR,
    /*saved_trace_flags*/ CONN_TF_ERROR,
    0, 0, 0, 0, 0, 0, 0, 0,  // debug switches
    0, 0, 0, 0, 0, 0, 0, 0,  // saved debug switches
    /*send_timeout*/ 60,
    /*rebind_delay*/ -1,
    /*pending_writes*/ 16,
    /*reuse*/ 0,
    /*max_files*/ 4096,
    /*async_dns*/ 0,
    /*ipv6*/ 0,
    /*memory_pool*/ -2,
    /*throttle_limit*/ 100,
    /*throttle_default*/ 100,
    /*timers_warning_ms*/ 300,
    /*timers_maximum_ms*/ 1000,
    /*timers_break_loop*/ 0,
    /*timers_extended*/ 0,
    /*background_budget_ms*/ 0,
    /*hide_sensitive*/ -1,
};

conn_options_t g_opt = kDefaults;

// Nodes come from malloc and are owned by the g_hooks list; options_reset frees them.
struct HookNode {
  HookNode* next;
  conn_option_hook_t hook;
};
HookNode* g_hooks = nullptr;

// Decimal value of a text; what isn't a number reads as 0, and values beyond int clamp.
int parse_int(const char* text) {
  if (!text) return 0;
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  // No digits were found, so "abc" gives 0, while "12abc" gives 12 because strtol stops at the
  // first other character.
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
      // The next argument is taken whatever it looks like: in "-conn-reuse -conn-max-files 10" the
      // value of -conn-reuse is "-conn-max-files", which parses as 0. The first match wins, and
      // the result points into argv, not to a copy.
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
  // Each bit is cleared as well as set, and any non-zero level counts as on, so debug_open 2 gives
  // the same bit as 1.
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

// debug_dns is not consulted, so that switch alone does not cause the configuration to be printed.
bool any_debug_switch() {
  return g_opt.debug_api || g_opt.debug_open || g_opt.debug_security || g_opt.debug_write ||
         g_opt.debug_timers || g_opt.debug_select;
}

void take_send_timeout(int v) {
  // 60 to 1799 is accepted; any other value leaves the timeout as it was.
  if (v >= 60 && v < 1800) {
    g_opt.send_timeout = v;
    cmn_log(0, "common: option send-timeout is set to the value '%d'\n", v);
  } else {
    cmn_log(0, "common: send-timeout ignored, value '%d' is out of range <%d-%d>\n", v, 60, 1800);
  }
}

void take_rebind_delay(int v) {
  // Both ends count, so 0 and 600 are accepted. A stored 0 is a real setting, unlike the negative
  // default.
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
  // The option field is set by conn_enable_ipv6, and only when the platform has IPv6, so a failure
  // leaves it unchanged.
  if (v && !conn_enable_ipv6()) cmn_log(0, "common: FAILED to enable IPv6\n");
}

// Zero counts as a given value only when the text says "0..." (not when it isn't a number).
bool applies(const char* text, int v) { return v != 0 || (text && text[0] == '0'); }

// The member pointer lets one loop fill a different field of g_opt for each row.
struct DebugSwitch {
  const char* name;
  const char* env;
  int32_t conn_options_t::*field;
};

// Names are compared whole with strcmp, so the spelling here is exactly what must be typed. A new
// row needs no other code to be read, but saving, printing and trace bits are listed separately.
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

// Copies the flags and switches field by field, so a new debug switch needs its own line here.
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

}  // namespace

namespace conn_test {
void options_reset() {
  // Restores the fields only; what was already passed to the pools or the resolver is not undone.
  g_opt = kDefaults;
  while (g_hooks) {
    HookNode* n = g_hooks;
    // The link is read before the node is freed.
    g_hooks = n->next;
    free(n);
  }
}
}  // namespace conn_test

extern "C" {

// Points at the live structure, so later changes show through it and callers must not free it.
const conn_options_t* conn_get_options(void) { return &g_opt; }
int conn_get_trace_flags(void) { return g_opt.trace_flags; }
void conn_set_trace_flags(int flags) { g_opt.trace_flags = flags; }

int conn_read_command_line_options(int argc, char** argv) {
  const char* v;
  // These switches only add bits: with the default flags, "-conn-tf-error 0" still leaves
  // CONN_TF_ERROR on.
  for (const FlagSwitch& s : kFlagSwitches)
    if ((v = lookup(argc, argv, s.name, s.env)) && parse_int(v)) g_opt.trace_flags |= s.bits;

  // A text starting with +, t or T selects level 2; anything else is read as a number.
  if ((v = lookup(argc, argv, "-conn-debug-open", "KCTI_CONN_DEBUG_OPEN")))
    g_opt.debug_open = (v[0] == '+' || v[0] == 't' || v[0] == 'T') ? 2 : parse_int(v);
  for (const DebugSwitch& s : kDebugSwitches)
    if ((v = lookup(argc, argv, s.name, s.env))) g_opt.*(s.field) = parse_int(v);
  // Read after the single switches so that it overrides them: "-conn-debug-write 0 -conn-debug-all
  // 1" ends with debug_write at 1. A zero clears debug_all alone and leaves the others as read.
  if ((v = lookup(argc, argv, "-conn-debug-all", "KCTI_CONN_DEBUG_ALL"))) {
    if (parse_int(v))
      set_all_debug();
    else
      g_opt.debug_all = 0;
  }
  // Has to follow the switches above, since the bits come from their final values, and precede the
  // save, so that the saved flags include them.
  apply_debug_bits();
  kdns_set_trace_level(g_opt.debug_dns);
  save_debug_defaults();

  if ((v = lookup(argc, argv, "-conn-reuse", "KCTI_CONN_REUSEADDR"))) {
    int n = parse_int(v);
    // Anything but 0 or 1 becomes 0, so "5" turns reuse off instead of keeping the former value.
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
    // "0" is applied as a real zero, while "abc" also parses to 0 but leaves the setting alone.
    take_memory_pool(n, applies(v, n));
  }
  if ((v = lookup(argc, argv, "-conn-send-timeout", "KCTI_CONN_SEND_TIMEOUT"))) take_send_timeout(parse_int(v));
  // Read only while the delay is still negative, so a value set earlier through
  // conn_set_rebind_delay wins over the command line and environment.
  if ((v = lookup(argc, argv, "-conn-rebind-delay", "KCTI_CONN_REBIND_DELAY")) && g_opt.rebind_delay < 0) {
    int n = parse_int(v);
    if (applies(v, n)) take_rebind_delay(n);
  }
  if ((v = lookup(argc, argv, "-penging-writes", "KCTI_PENDING_WRITES"))) take_pending_writes(parse_int(v));
  if ((v = lookup(argc, argv, "-enable-async-dns", "KCTI_ENABLE_ASYNC_DNS"))) {
    int n = parse_int(v);
    if (applies(v, n)) g_opt.async_dns = n;
  }
  if ((v = lookup(argc, argv, "-dns-server", "KCTI_DNS_SERVER")) && v[0]) kdns_set_server(v);
  if ((v = lookup(argc, argv, "-conn-timers-warning-processing-timeout", "KCTI_CONN_TIMERS_WARNING_TIMEOUT"))) {
    // Zero, negative and non-numeric texts keep the present limit; the maximum below follows the
    // same rule.
    int n = parse_int(v);
    if (n > 0) g_opt.timers_warning_ms = n;
  }
  if ((v = lookup(argc, argv, "-conn-timers-maximum-processing-timeout",
                  "KCTI_CONN_TIMERS_MAXIMUM_PROCESSING_TIMEOUT"))) {
    int n = parse_int(v);
    if (n > 0) g_opt.timers_maximum_ms = n;
  }
  // This switch and the next can only turn their option on; a zero does not turn it off.
  if ((v = lookup(argc, argv, "-conn-timers-break-processing-loop", "KCTI_CONN_TIMERS_BREAK_PROCESSING_LOOP")) &&
      parse_int(v))
    g_opt.timers_break_loop = 1;
  if ((v = lookup(argc, argv, "-conn-timers-enable-extended-processing",
                  "KCTI_CONN_TIMERS_ENABLE_EXTENDED_PROCESSING")) &&
      parse_int(v))
    g_opt.timers_extended = 1;

  // Comes last so that the printout shows the values after all the switches have been read.
  if (any_debug_switch()) conn_print_configuration("from environment");
  return 0;
}

void conn_print_configuration(const char* word) {
  const conn_options_t& o = g_opt;
  conn_trace("Connection library configured %s\n", word ? word : "");
  conn_trace("\tconn-debug-open: %d\n", o.debug_open);
  conn_trace("\tconn-debug-select: %d\n", o.debug_select);
  conn_trace("\tconn-debug-timers: %d\n", o.debug_timers);
  conn_trace("\tconn-debug-write: %d\n", o.debug_write);
  conn_trace("\tconn-debug-security: %d\n", o.debug_security);
  conn_trace("\tconn-debug-api: %d\n", o.debug_api);
  conn_trace("\tconn-debug-dns: %x\n", static_cast<unsigned>(o.debug_dns));
  conn_trace("\tconn-debug-all: %d\n", o.debug_all);
  conn_trace("\tconn-trace-flags: %x\n", static_cast<unsigned>(o.trace_flags));
  conn_trace("\tsend-timeout: %d\n", o.send_timeout);
  conn_trace("\tenable-async-dns: %d\n", o.async_dns);
  conn_trace("\trebind-delay: %d\n", o.rebind_delay);
  conn_trace("\tpending-writes: %d\n", o.pending_writes);
  conn_trace("\tenable-ipv6: %d\n", o.ipv6);
  conn_trace("\tconn-reuse: %d\n", o.reuse);
  conn_trace("\tconn-max-files: %d\n", o.max_files);
  conn_trace("\tenable-memory-pool: %d\n", o.memory_pool);
  conn_trace("\textended_timers_processing_enabled: %d\n", o.timers_extended);
  conn_trace("\tbreak_timers_processing_loop: %d\n", o.timers_break_loop);
  conn_trace("\twarning_timers_processing_timeout_msec: %d\n", o.timers_warning_ms);
  conn_trace("\tconn-timers-maximum-processing-timeout: %d\n", o.timers_maximum_ms);
}

void conn_set_send_timeout(int seconds) {
  // Wider than the command-line range: 0 to 86399 is accepted, and anything else is dropped
  // without a log line.
  if (seconds >= 0 && seconds < 86400) g_opt.send_timeout = seconds;
}
int conn_get_send_timeout(void) { return g_opt.send_timeout; }

void conn_set_rebind_delay(unsigned long seconds) {
  // The argument is unsigned, so a negative number passed in arrives as a huge one and is refused.
  if (seconds <= 600) {
    g_opt.rebind_delay = static_cast<int32_t>(seconds);
    cmn_log(0, "common: option rebind-delay is set to the value '%lu'\n", seconds);
  } else {
    cmn_log(0, "common: rebind-delay ignored, value '%lu' is out of range <%d-%d>\n", seconds, 0, 600);
  }
}
// An unset delay reads as 10 here, while conn_get_options and the printout show the raw -1.
int conn_get_rebind_delay(void) { return g_opt.rebind_delay < 0 ? 10 : g_opt.rebind_delay; }

void conn_set_request_throttle_default(int n) {
  if (n > 0) g_opt.throttle_default = n;
}

int conn_set_tunable(int kind, int value) {
  switch (kind) {
    // Kinds 1 and 2 are accepted but store nothing; kind 3 stores its value unchecked, and unknown
    // kinds answer -1.
    case 1:
    case 2:
      return 0;
    case 3:
      g_opt.background_budget_ms = value;
      return 0;
    default:
      return -1;
  }
}

int conn_get_background_budget(void) { return g_opt.background_budget_ms; }
int conn_get_reuse(void) { return g_opt.reuse; }
int conn_get_max_files(void) { return g_opt.max_files; }
int conn_get_pending_writes(void) { return g_opt.pending_writes; }
int conn_get_debug_security(void) { return g_opt.debug_security; }
int conn_ipv6_enabled(void) { return g_opt.ipv6; }

int conn_enable_ipv6(void) {
  if (!plat::ipv6_available()) return 0;
  g_opt.ipv6 = 1;
  return 1;
}

// Only 1 counts as yes, so the default of -1 reads as no.
int conn_hide_sensitive_data(void) { return g_opt.hide_sensitive == 1; }
int conn_socket_rejected(int socket) { return 0; }

int conn_add_option_hook(conn_option_hook_t hook) {
  if (!hook) return -1;
  HookNode* n = static_cast<HookNode*>(malloc(sizeof(HookNode)));
  if (!n) return -1;
  n->hook = hook;
  // New hooks go to the front, so the list runs from newest to oldest. Adding the same hook twice
  // makes two nodes.
  n->next = g_hooks;
  g_hooks = n;
  return 0;
}

int conn_register_builtin_protocols(void) { return 0; }

}  // extern "C"
