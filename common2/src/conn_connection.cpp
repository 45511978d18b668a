// The older procedural interface of the connection library (first cut: every call
// answers failure until its body lands).
#include "conn_connection.h"

extern "C" {

// The calls below read no argument and keep no state, so their results are constants and do not
// depend on call order. C linkage rules out overloads, which is why the variants carry distinct
// names.
int conn_startup(void) { return -1; }
int conn_startup_ex(int, char**, int, uint32_t) { return -1; }
// Being void, this has no result through which a caller could learn that nothing was stored.
void conn_set_startup_defaults(int) {}
int conn_cleanup(void) { return -1; }

// The creating and connecting calls give -1 in place of a handle, in the blocking and the async
// forms alike. The handlers passed in are neither kept nor called, so a caller must check the
// result and not wait for a callback.
CONN_HANDLE conn_create_server(uint32_t, XKVList*, new_handler_t, conn_ioctl_handler_t, conn_queue*) { return -1; }
CONN_HANDLE conn_create_server_port(int, int, new_handler_t, conn_ioctl_handler_t, conn_queue*) { return -1; }
CONN_HANDLE conn_create_server_at(const void*, int, new_handler_t, conn_ioctl_handler_t, protocol*, conn_queue*) {
  return -1;
}
CONN_HANDLE conn_connect_to(uint32_t, const CONN_ADDRESS*, const CONN_ADDRESS*, new_handler_t, conn_ioctl_handler_t,
                            protocol*, conn_queue*, XKVList*) {
  return -1;
}
CONN_HANDLE conn_connect(uint32_t, XKVList*, new_handler_t, conn_ioctl_handler_t, conn_queue*) { return -1; }
CONN_HANDLE conn_connect_host(uint32_t, const char*, int, new_handler_t, conn_ioctl_handler_t, protocol*,
                              conn_queue*) {
  return -1;
}
CONN_HANDLE conn_connect_tcp(const char*, int, conn_ioctl_handler_t, conn_queue*) { return -1; }
CONN_HANDLE conn_connect_tcp_async(const char*, int, new_handler_t, conn_ioctl_handler_t, conn_queue*) { return -1; }
CONN_HANDLE conn_connect_pipe(const char*, conn_ioctl_handler_t, conn_queue*) { return -1; }
CONN_HANDLE conn_connect_pipe_async(const char*, new_handler_t, conn_ioctl_handler_t, conn_queue*) { return -1; }
// The address record stays unwritten, so its content means nothing after the -1.
int conn_fill_address(CONN_ADDRESS*, uint32_t, const char*, int) { return -1; }
CONN_HANDLE conn_connect_sockaddr(uint32_t, const void*, const void*, new_handler_t, conn_ioctl_handler_t, protocol*,
                                  conn_queue*) {
  return -1;
}
CONN_HANDLE conn_open_sockaddr(uint32_t, const void*, const void*, conn_ioctl_handler_t, conn_request_handler_t,
                               conn_queue*) {
  return -1;
}
CONN_HANDLE conn_bind_sockaddr(const void*, const void*, conn_ioctl_handler_t, conn_request_handler_t, conn_queue*) {
  return -1;
}
int conn_register_input_handler(int, conn_ioctl_handler_t) { return -1; }
int conn_upgrade_security(CONN_HANDLE, XKVList*, int, const void*, int) { return -1; }

int conn_set_request_handler(CONN_HANDLE, conn_request_handler_t) { return -1; }
int conn_set_input_queue(CONN_HANDLE, conn_request_handler_t, conn_queue*) { return -1; }
int conn_set_input_handler(CONN_HANDLE, conn_ioctl_handler_t) { return -1; }
int conn_set_exception_handler(CONN_HANDLE, conn_ioctl_handler_t) { return -1; }
int conn_unregister_input_handler(CONN_HANDLE) { return -1; }
int conn_get_parent(CONN_HANDLE) { return -1; }
// Null must be checked for before the result is dereferenced.
connection* conn_get_connection(CONN_HANDLE) { return nullptr; }
// 0 means no here; -1 would count as true in a plain condition.
int conn_is_connection(CONN_HANDLE) { return 0; }
// The queries from here to the statistics call give -1, which is nonzero, so callers must look at
// the sign and not just test for truth.
int conn_is_open(CONN_HANDLE) { return -1; }
int conn_get_output_queued(CONN_HANDLE) { return -1; }
int conn_has_output(CONN_HANDLE) { return -1; }
int conn_nread(CONN_HANDLE) { return -1; }
int conn_query_port_flag(CONN_HANDLE) { return -1; }
int conn_socket_error(CONN_HANDLE) { return -1; }
int conn_print_statistics(void) { return -1; }

int conn_write(CONN_HANDLE, const void*, int) { return -1; }
int conn_write_to(CONN_HANDLE, const void*, int, const void*) { return -1; }
int conn_close(CONN_HANDLE) { return -1; }
int conn_close_mode(CONN_HANDLE, int) { return -1; }
// Zero lets a loop that waits for pending output to drain end at once.
int64_t conn_total_pending_output(void) { return 0; }
// The nonzero result is the only signal: the second argument is not filled in.
int conn_get_peer_data(const conn_queue_node*, void*) { return 1; }
int conn_get_peer_sockaddr4(const conn_queue_node*, void*) { return 1; }

// The id is unsigned, so -1 would become 4294967295 and could pass for a real timer; 0 is returned
// instead, and the callback is never run.
uint32_t conn_set_timer(int, conn_timer_callback_t, void*) { return 0; }
uint32_t conn_set_timer_ex(int, int, conn_timer_callback_t, void*) { return 0; }
int conn_delete_timer(uint32_t) { return -1; }
uint32_t conn_add_bg_timer(conn_timer_callback_t, void*) { return 0; }
// This is a wait length and not a status: 50 comes back whether the argument is 10 or 1000.
int conn_next_timeout(int) { return 50; }

// The run, wait and poll calls return at once without sleeping, whatever timeout they get, so a
// caller that repeats them on -1 without a pause would spin.
int conn_run(uint32_t, void*, int) { return -1; }
int conn_wait(void*, int, uint32_t) { return -1; }
int conn_wait_until(void*, const timestr_pair_t*, uint32_t) { return -1; }
int conn_poll(CONN_HANDLE, int, uint32_t) { return -1; }
int conn_poll_seconds(CONN_HANDLE, int, uint32_t) { return -1; }
int conn_poll_until(CONN_HANDLE, const timestr_pair_t*, uint32_t) { return -1; }
int conn_poll_seconds_default(CONN_HANDLE, int) { return -1; }
int conn_main_loop(void) { return -1; }
int conn_stop_main_loop(void) { return -1; }
int conn_resume_main_loop(void) { return -1; }

int conn_current_handle(void) { return -1; }
int conn_current_reason(void) { return 0; }
void conn_keep_handle(CONN_HANDLE, int) {}

int conn_set_buffer_cache_limit(int) { return 0; }
int conn_register_output_handler(CONN_HANDLE, conn_output_handler_t) { return -1; }
int conn_unregister_output_handler(CONN_HANDLE) { return -1; }
// Both output switches give 0 while the input pair below gives -1, so the two pairs cannot share
// one success check.
int conn_enable_output(CONN_HANDLE) { return 0; }
int conn_disable_output(CONN_HANDLE) { return 0; }
int conn_write_now(CONN_HANDLE) { return -1; }
int conn_flush_all_out(void) { return -1; }
int conn_disable_input(CONN_HANDLE) { return -1; }
int conn_enable_input(CONN_HANDLE) { return -1; }
// The list is left as it was, despite the 0.
int conn_stats_xkvlist(XKVList*) { return 0; }
int kpl_configure(CONN_HANDLE, XKVList*) { return -1; }
int setup_protocol_from_xkvlist(CONN_HANDLE, XKVList*) { return -1; }

}  // extern "C"
