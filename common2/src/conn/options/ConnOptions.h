// The process-wide settings store of the connection library: trace flags and debug
// switches, timeouts and limits the ports read, the IPv6 switch. Filled at start-up
// from the command line and environment, then from the application's configuration.
// No lock: it is written from the application's control thread only, and readers on
// other threads see single aligned words.
#pragma once
#include <stdint.h>

typedef struct XKVList XKVList;

typedef struct conn_options_s {
  int32_t trace_flags;
  int32_t saved_trace_flags;  // value after the command line
  int32_t debug_open;
  int32_t debug_select;
  int32_t debug_timers;
  int32_t debug_write;
  int32_t debug_security;
  int32_t debug_api;
  int32_t debug_dns;
  int32_t debug_all;
  int32_t saved_debug_open;
  int32_t saved_debug_select;
  int32_t saved_debug_timers;
  int32_t saved_debug_write;
  int32_t saved_debug_security;
  int32_t saved_debug_api;
  int32_t saved_debug_dns;
  int32_t saved_debug_all;
  int32_t send_timeout;    // seconds
  int32_t rebind_delay;    // seconds, -1 while unset
  int32_t pending_writes;
  int32_t reuse;
  int32_t max_files;
  int32_t async_dns;
  int32_t ipv6;
  int32_t memory_pool;       // -2 while not set
  int32_t throttle_limit;    // in force
  int32_t throttle_default;
  int32_t timers_warning_ms;
  int32_t timers_maximum_ms;
  int32_t timers_break_loop;
  int32_t timers_extended;
  int32_t background_budget_ms;
  int32_t hide_sensitive;  // -1 until first read, then 0 or 1
  uint32_t max_message_size;  // bytes; bounds every size a peer announces
} conn_options_t;

// Called with (name, config, a, b) by every configuration read, most recent first.
typedef void (*conn_option_hook_t)(const char* name, XKVList* config, int a, int b);

extern "C" {

const conn_options_t* conn_get_options(void);
int conn_get_trace_flags(void);
void conn_set_trace_flags(int flags);

int conn_read_command_line_options(int argc, char** argv);
int conn_configure_options(const char* name, XKVList* config, int a, int b);
void conn_print_configuration(const char* word);

void conn_set_send_timeout(int seconds);
int conn_get_send_timeout(void);
void conn_set_rebind_delay(unsigned long seconds);
int conn_get_rebind_delay(void);
void conn_set_request_throttle_default(int n);
int conn_set_tunable(int kind, int value);
int conn_get_background_budget(void);
// The largest message a peer may announce (bytes, default 16 MiB); 0 is refused (-1).
int conn_set_max_message_size(uint32_t bytes);
uint32_t conn_get_max_message_size(void);
int conn_get_reuse(void);
int conn_get_max_files(void);
int conn_get_pending_writes(void);
int conn_get_debug_security(void);
int conn_ipv6_enabled(void);
int conn_enable_ipv6(void);
int conn_hide_sensitive_data(void);
int conn_socket_rejected(int socket);
int conn_add_option_hook(conn_option_hook_t hook);
int conn_register_builtin_protocols(void);

}  // extern "C"

namespace conn_test {
// Back to the start-up defaults (IPv6 off, no hooks); tests only.
void options_reset();
}  // namespace conn_test
