// The endpoint's main loop: one thread that does all network work (ConnLib's queue, the
// ICE library's poll) and reads one-line text commands from a socket pair, which any
// thread writes with ks_mlc_post. A line is an opcode character, then ":%d" (an id of 0
// or more), "+%d" (an argument above 0), ",%s" (a text) and a newline.
//
// Also here: the account table (340 slots, under mxAcct), the endpoint's table locks, and
// the small time and socket helpers the endpoint shares.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "common2/src/base/CKMutex.h"
#include "core/ks_settings.h"
#include "core/ks_time.h"

class KSeptAccount;

// mxAcct: the account table and count; mxCall: the call tree; mxCalls: the global call
// list and the accounts' call lists; mxVideo: the local video state. mxCall before mxCalls.
extern CKMutex mxAcct;
extern CKMutex mxCall;
extern CKMutex mxCalls;
extern CKMutex mxVideo;

constexpr int KS_ACCOUNT_SLOTS = 340;
// The longest command line a writer may post (texts longer than this are refused).
constexpr int KS_MLC_MAX_LINE = 65536;

// Starts the loop (call tree, socket pair, input handler, thread); 0 or -1.
int ks_mlc_start();
// After 'Q' was posted: waits for the thread and closes the write end.
void ks_mlc_stop();
// Formats and sends one line; 0, or -1 when the text holds CR or LF (nothing is sent),
// is too long, or the loop has no socket.
int ks_mlc_post(int opcode, int id, int argument, const char* text);
// Runs fn(data) on the main-loop thread and waits until it has run: at once when called
// there or while the loop has no command socket. For work on ConnLib sockets and timers
// that another thread (the front end's) must start.
void ks_mlc_call(void (*fn)(void*), void* data);
// Sends a line that the writer formatted (without its newline); the same checks.
int ks_mlc_send_line(const char* line);
// The read end's input handler (main-loop thread).
int ks_mlc_dispatch(int socket);
// One tick of budget ms; 1 while running, 0 when the loop has ended.
int ks_mlc_tick(int budget_ms);
// Ticks through the API object until it answers 0.
void ks_mlc_loop();
// Milliseconds since the current tick started; 0 before the first tick.
int ks_mlc_elapsed();
bool ks_mlc_running();
// True on the main-loop thread while the loop runs.
bool ks_mlc_on_loop_thread();
// Steps of 'W' for the engine: arm (argument: ms) or delete (0) the ring-tone timer; stop
// the audio of the legs whose audio runs; retry the failed audio of the kinds in the
// argument's mask.
constexpr int KSEPT_STEP_RING_TIMER = 100;
constexpr int KSEPT_STEP_STOP_AUDIO = 101;
constexpr int KSEPT_STEP_RESTART_AUDIO = 102;
// The read and write sockets (-1 when stopped); for tests.
void ks_mlc_sockets(int* read_end, int* write_end);
// Tests without a running loop: the write end that posts go to (-1: none), and the
// received text not yet run is dropped.
void ks_mlc_set_write_socket(int write_end);
void ks_mlc_clear_line_buffer();

// The account table; the caller holds mxAcct.
KSeptAccount* ks_account_alloc(int* id, int app_id, const ks_account_settings* settings);
KSeptAccount* ks_account_find(int id);
// Takes mxAcct and empties the account's slot.
void ks_account_remove(int id);
// Every account of the table in slot order (caller holds mxAcct); answers the count.
int ks_account_list(KSeptAccount** out, int max);
// The process-wide account count (read under mxAcct while the engine waits).
int ks_account_count();
void ks_account_count_add(int delta);
// For tests: empties the table and sets the allocation cursor.
void ks_account_table_reset(int cursor);

// The wall-clock moment at which ks_time_ms64 read the stamp, through strftime; the first
// "$ms" of the result becomes the milliseconds. Answers the length.
int ks_format_time(char* buffer, size_t size, const char* format, int64_t stamp, int utc);
// The calling thread's id (gettid).
unsigned ks_thread_id();
int ks_sock_recv(int socket, void* buffer, int length);
int ks_sock_send(int socket, const void* buffer, int length);
int ks_sock_close(int socket);
// The period; nothing to change here.
int ks_timer_resolution(int period);
// 0, -1 when the pair cannot be made, -2 when the read end cannot be made non-blocking.
int ks_socket_pair(int pair[2]);
