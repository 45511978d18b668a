/*
 * Keeps the library's settings in one global structure that starts as a copy of constant defaults,
 * with C functions to read, change and print it. The option readers write the same structure
 * directly, so the checks in the setters here don't bind them. Option hooks sit in a linked list
 * that conn_configure_options walks through run_hooks. A hook isn't told of earlier readings, so
 * it must be added before the configuration it needs to see.
 */
#include "ConnOptions.h"
#include "ConnOptionsStore.h"

#include <stdlib.h>

#include "ConnOptionTable.h"
#include "framing/ConnADDPProtocol.h"
#include "framing/ConnExternalProtocol.h"
#include "framing/ConnSetupProtocol.h"
#include "framing/ConnSimpleProtocol.h"
#include "common2/src/base/cmn_log.h"
#include "api/conn_trace.h"
#include "platform/net/plat_resolver.h"

namespace {

// The values are positional: a field added to conn_options_t needs its value at the same place
// here, or the later ones shift.
constexpr conn_options_t kDefaults = {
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
    /*max_message_size*/ 16u * 1024u * 1024u,
};

struct HookNode {
  HookNode* next;
  conn_option_hook_t hook;
};
HookNode* g_hooks = nullptr;

}  // namespace

namespace conn_store {
conn_options_t g_opt = kDefaults;
const conn_options_t g_defaults = kDefaults;
// A hook that adds another hook is fine: the new node goes in front of the walk and is first
// called at the next reading.
void run_hooks(const char* name, XKVList* config, int a, int b) {
  for (HookNode* n = g_hooks; n; n = n->next) n->hook(name, config, a, b);
}
}  // namespace conn_store

using conn_store::g_opt;

namespace conn_test {
void options_reset() {
  g_opt = kDefaults;
  while (g_hooks) {
    HookNode* n = g_hooks;
    g_hooks = n->next;
    free(n);
  }
}
}  // namespace conn_test

extern "C" {

const conn_options_t* conn_get_options(void) { return &g_opt; }
int conn_get_trace_flags(void) { return g_opt.trace_flags; }
void conn_set_trace_flags(int flags) { g_opt.trace_flags = flags; }

void conn_print_configuration(const char* word) {
  conn_trace("Connection library configured %s\n", word ? word : "");
  // Stops before kConnOptPrinted because the rows after it have no printed name, and the last has
  // no field to read.
  for (int id = 0; id < kConnOptPrinted; ++id) {
    const ConnOption& row = conn_option(static_cast<ConnOptionId>(id));
    const int32_t value = g_opt.*(row.field);
    if (row.hex)
      conn_trace("\t%s: %x\n", row.printed, static_cast<unsigned>(value));
    else
      conn_trace("\t%s: %d\n", row.printed, value);
  }
}

// Takes 0 to 86399 and silently ignores the rest, a wider range than the readers' 60 to 1799. A
// later configuration without the option puts the default of 60 back.
void conn_set_send_timeout(int seconds) {
  if (seconds >= 0 && seconds < 86400) g_opt.send_timeout = seconds;
}
int conn_get_send_timeout(void) { return g_opt.send_timeout; }

// Once a delay is stored here the field is no longer negative, and both readers then skip their
// own rebind-delay.
void conn_set_rebind_delay(unsigned long seconds) {
  const ConnOption& row = conn_option(kConnOptRebindDelay);
  if (seconds <= static_cast<unsigned long>(row.high)) {
    g_opt.rebind_delay = static_cast<int32_t>(seconds);
    cmn_log(0, "common: option %s is set to the value '%lu'\n", row.printed, seconds);
  } else {
    cmn_log(0, "common: %s ignored, value '%lu' is out of range <%d-%d>\n", row.printed, seconds, row.low,
            row.shownHigh);
  }
}
// Unset (-1) reads as 10 seconds, while an explicit 0 stays 0.
int conn_get_rebind_delay(void) { return g_opt.rebind_delay < 0 ? 10 : g_opt.rebind_delay; }

// Doesn't touch the limit in force; conn_configure_options copies the default there when the
// option is absent and its environment variable isn't set.
void conn_set_request_throttle_default(int n) {
  if (n > 0) g_opt.throttle_default = n;
}

// Kinds 1 and 2 are accepted without effect; kind 3 stores the value unchecked.
int conn_set_tunable(int kind, int value) {
  switch (kind) {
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

int conn_set_max_message_size(uint32_t bytes) {
  if (bytes == 0) return -1;
  g_opt.max_message_size = bytes;
  return 0;
}
uint32_t conn_get_max_message_size(void) { return g_opt.max_message_size; }
int conn_get_reuse(void) { return g_opt.reuse; }
int conn_get_max_files(void) { return g_opt.max_files; }
int conn_get_pending_writes(void) { return g_opt.pending_writes; }
int conn_get_debug_security(void) { return g_opt.debug_security; }
int conn_ipv6_enabled(void) { return g_opt.ipv6; }

// Apart from options_reset nothing clears the switch, so a configured 0 leaves IPv6 on once
// enabled.
int conn_enable_ipv6(void) {
  if (!plat::ipv6_available()) return 0;
  g_opt.ipv6 = 1;
  return 1;
}

int conn_hide_sensitive_data(void) { return g_opt.hide_sensitive == 1; }
int conn_socket_rejected(int socket) { return 0; }

// The same hook added twice is called twice.
int conn_add_option_hook(conn_option_hook_t hook) {
  if (!hook) return -1;
  HookNode* n = static_cast<HookNode*>(malloc(sizeof(HookNode)));
  if (!n) return -1;
  n->hook = hook;
  n->next = g_hooks;
  g_hooks = n;
  return 0;
}

int conn_register_builtin_protocols(void) {
  // The framing classes that the stack assembly and the set-protocol control construct.
  conn_register_simple_protocol();
  conn_register_addp_protocol();
  conn_register_setup_protocol();
  conn_register_external_protocol();
  return 0;
}

}  // extern "C"
