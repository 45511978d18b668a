// The older procedural interface of the connection library: integer handles, parameter
// lists (XKVList) instead of info records, answers of 0 / -1 (or a handle / -1) and
// plain callback functions. Every call is a thin layer over the C entries of
// ConnLibEntry.h and the connection's controls; they reach the instance chosen by
// ConnLibInstance, so they run on any thread once conn_startup has run.
#pragma once
#include <stdint.h>

#include "ports/ConnAddress.h"
#include "ports/ConnectionPort.h"  // new_handler_t, conn_ioctl_handler_t, conn_request_handler_t
#include "framing/conn_protocol.h"
#include "ports/conn_queue.h"
#include "common2/src/base/timestr.h"

typedef int CONN_HANDLE;
typedef struct XKVList XKVList;

// Mode flags of the open calls.
#define CONN_MODE_ASYNC 0x1u     // returns before the connection is up; bits 10-30: time limit (ms)
#define CONN_MODE_MT 0x2u        // the parameters hold "mt"
#define CONN_MODE_PIPE 0x10u     // a pipe path instead of host and port
#define CONN_MODE_DATAGRAM 0x100u  // C2K_PROTO_UDP
#define C2K_PROTO_UDP CONN_MODE_DATAGRAM
#define CONN_MODE_TIMEOUT_SHIFT 10
#define CONN_MODE_TIMEOUT_MASK (0x1FFFFFu << CONN_MODE_TIMEOUT_SHIFT)

// conn_startup_ex's process default bits (conn_set_startup_defaults): bit 0 turns a
// provider of 0 into the select provider.
#define CONN_STARTUP_DEFAULT_SELECT 0x1

// The flags of the endpoint's main-loop wait.
#define CONN_MAIN_LOOP_FLAGS 0x790u
// conn_poll: pass the flags without bits 8-10 and report a pending socket error.
#define CONN_POLL_CHECK_ERROR 0x20u

// Timer callbacks receive the data given with them.
typedef void (*conn_timer_callback_t)(void* data);
// Output handler of the transports that know control 17.
typedef int (*conn_output_handler_t)(int fd);

extern "C" {

// Start-up and clean-up: 0 or -1 (conn_cleanup answers ConnCleanup's status).
int conn_startup(void);
int conn_startup_ex(int argc, char** argv, int provider, uint32_t flags);
void conn_set_startup_defaults(int value);
int conn_cleanup(void);
// The name of the queue the started instance runs on ("iocp", "select"); null before
// conn_startup.
const char* conn_queue_name(void);

// Listening: the new handle, or -1.
CONN_HANDLE conn_create_server(uint32_t flags, XKVList* params, new_handler_t newHandler,
                               conn_ioctl_handler_t exceptionHandler, conn_queue* queue);
CONN_HANDLE conn_create_server_port(int port, int backlog, new_handler_t newHandler,
                                    conn_ioctl_handler_t exceptionHandler, conn_queue* queue);
CONN_HANDLE conn_create_server_at(const void* sockaddr, int backlog, new_handler_t newHandler,
                                  conn_ioctl_handler_t exceptionHandler, protocol* descriptor, conn_queue* queue);

// Connecting: the new handle, or -1.
CONN_HANDLE conn_connect_to(uint32_t flags, const CONN_ADDRESS* local, const CONN_ADDRESS* remote,
                            new_handler_t newHandler, conn_ioctl_handler_t exceptionHandler, protocol* descriptor,
                            conn_queue* queue, XKVList* params);
CONN_HANDLE conn_connect(uint32_t flags, XKVList* params, new_handler_t newHandler,
                         conn_ioctl_handler_t exceptionHandler, conn_queue* queue);
CONN_HANDLE conn_connect_host(uint32_t flags, const char* hostOrPath, int port, new_handler_t newHandler,
                              conn_ioctl_handler_t exceptionHandler, protocol* descriptor, conn_queue* queue);
CONN_HANDLE conn_connect_tcp(const char* host, int port, conn_ioctl_handler_t exceptionHandler, conn_queue* queue);
CONN_HANDLE conn_connect_tcp_async(const char* host, int port, new_handler_t newHandler,
                                   conn_ioctl_handler_t exceptionHandler, conn_queue* queue);
CONN_HANDLE conn_connect_pipe(const char* path, conn_ioctl_handler_t exceptionHandler, conn_queue* queue);
CONN_HANDLE conn_connect_pipe_async(const char* path, new_handler_t newHandler, conn_ioctl_handler_t exceptionHandler,
                                    conn_queue* queue);
int conn_fill_address(CONN_ADDRESS* addr, uint32_t flags, const char* text, int port);
CONN_HANDLE conn_connect_sockaddr(uint32_t flags, const void* local, const void* remote, new_handler_t newHandler,
                                  conn_ioctl_handler_t exceptionHandler, protocol* descriptor, conn_queue* queue);
// Datagram ports: with a remote address connected, else bound to local (or any address).
CONN_HANDLE conn_open_sockaddr(uint32_t flags, const void* local, const void* remote,
                               conn_ioctl_handler_t exceptionHandler, conn_request_handler_t requestHandler,
                               conn_queue* queue);
CONN_HANDLE conn_bind_sockaddr(const void* local, const void* remote, conn_ioctl_handler_t exceptionHandler,
                               conn_request_handler_t requestHandler, conn_queue* queue);
// An existing socket as an external connection whose handle is the socket.
int conn_register_input_handler(int socket, conn_ioctl_handler_t handler);
int conn_upgrade_security(CONN_HANDLE handle, XKVList* params, int server, const void* message, int size);

// Handlers and controls: 0 / -1 unless said otherwise.
int conn_set_request_handler(CONN_HANDLE handle, conn_request_handler_t handler);
int conn_set_input_queue(CONN_HANDLE handle, conn_request_handler_t handler, conn_queue* queue);
int conn_set_input_handler(CONN_HANDLE handle, conn_ioctl_handler_t handler);
int conn_set_exception_handler(CONN_HANDLE handle, conn_ioctl_handler_t handler);
int conn_unregister_input_handler(CONN_HANDLE handle);
// The listener's transport handle of an accepted connection, else -1.
int conn_get_parent(CONN_HANDLE handle);
// Null on failure.
connection* conn_get_connection(CONN_HANDLE handle);
int conn_is_connection(CONN_HANDLE handle);  // 1 or 0
int conn_is_open(CONN_HANDLE handle);        // 1 or -1
int conn_get_output_queued(CONN_HANDLE handle);
int conn_has_output(CONN_HANDLE handle);     // 1, 0 or -1
int conn_nread(CONN_HANDLE handle);          // 1, 0 or -1
int conn_query_port_flag(CONN_HANDLE handle);  // 1, 0 or -1
int conn_socket_error(CONN_HANDLE handle);
int conn_print_statistics(void);

// Data and closing.
int conn_write(CONN_HANDLE handle, const void* data, int length);
int conn_write_to(CONN_HANDLE handle, const void* data, int size, const void* sockaddr);
int conn_close(CONN_HANDLE handle);  // ConnClose's status
int conn_close_mode(CONN_HANDLE handle, int mode);
int64_t conn_total_pending_output(void);
// Copy the node's 32-byte peer address (its first 16 bytes); 1 for a null argument, else 0.
int conn_get_peer_data(const conn_queue_node* node, void* out);
int conn_get_peer_sockaddr4(const conn_queue_node* node, void* out);

// Timers: the timer id, or 0 for a null callback or a failure.
uint32_t conn_set_timer(int timeout, conn_timer_callback_t callback, void* data);
uint32_t conn_set_timer_ex(int ignored, int timeout, conn_timer_callback_t callback, void* data);
int conn_delete_timer(uint32_t id);
uint32_t conn_add_bg_timer(conn_timer_callback_t callback, void* data);
// Milliseconds until the next timer; 50 when the instance can't tell.
int conn_next_timeout(int ignored);

// Polling and the main loop: the poll's count, -2 when nothing was ready, -1 on failure.
// handles: a 32-bit count, then the handles.
int conn_run(uint32_t flags, void* handles, int timeout);
int conn_wait(void* handles, int timeout, uint32_t flags);
int conn_wait_until(void* handles, const timestr_pair_t* deadline, uint32_t flags);
int conn_poll(CONN_HANDLE handle, int timeout, uint32_t flags);
int conn_poll_seconds(CONN_HANDLE handle, int seconds, uint32_t flags);
int conn_poll_until(CONN_HANDLE handle, const timestr_pair_t* deadline, uint32_t flags);
int conn_poll_seconds_default(CONN_HANDLE handle, int seconds);
int conn_main_loop(void);
int conn_stop_main_loop(void);
int conn_resume_main_loop(void);

// Per-thread information of the exception being reported on this thread.
int conn_current_handle(void);
int conn_current_reason(void);
// The system error code of the exception being reported on this thread.
int conn_current_os_error(void);
void conn_keep_handle(CONN_HANDLE handle, int flag);

// Old calls kept as stubs that trace "Unimplemented call - " under the API debug switch.
int conn_set_buffer_cache_limit(int limit);
int conn_register_output_handler(CONN_HANDLE handle, conn_output_handler_t handler);
int conn_unregister_output_handler(CONN_HANDLE handle);
int conn_enable_output(CONN_HANDLE handle);
int conn_disable_output(CONN_HANDLE handle);
int conn_write_now(CONN_HANDLE handle);
int conn_flush_all_out(void);
int conn_disable_input(CONN_HANDLE handle);
int conn_enable_input(CONN_HANDLE handle);
int conn_stats_xkvlist(XKVList* list);
int kpl_configure(CONN_HANDLE handle, XKVList* params);
int setup_protocol_from_xkvlist(CONN_HANDLE handle, XKVList* params);

}  // extern "C"
