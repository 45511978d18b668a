// What the resolver needs of the connection library: the calling instance, its thread
// model, one datagram port, two one-shot timers, a framed TCP exchange and control 3019.
// The connection library fills it in; tests install their own (real UDP on loopback or
// in memory). Every callback into the resolver runs on the instance's polling thread.
#pragma once
#include <stdint.h>
#include <sys/socket.h>

typedef struct kdns_context kdns_context;

// Timer kinds of a context.
#define KDNS_TIMER_SWEEP 0
#define KDNS_TIMER_WHEEL 1

struct kdns_io {
  void* (*instance)(void);              // key of the calling thread's context
  int (*thread_model)(void* instance);  // 2 multi-thread (the context lock is taken), 1 single
  // Opens the datagram port whose input reaches kdns_input; 0, or -1.
  int (*open)(kdns_context* context, void** port);
  void (*close)(void* port);
  // One datagram to a socket address; 0, or -1.
  int (*send_to)(void* port, const void* bytes, int length, const struct sockaddr* to, int to_length);
  // One-shot timer named name that calls kdns_timer_fired(context, kind); 0, or 1000 and above.
  int (*add_timer)(const char* name, int ms, kdns_context* context, int kind, uint64_t* id);
  void (*delete_timer)(uint64_t* id);
  // Sends query over TCP (two-byte length prefix) to the server; the answer reaches
  // kdns_input with tcp set, a failure kdns_tcp_failed. 0 when started, -1.
  int (*tcp_query)(kdns_context* context, const struct sockaddr* to, int to_length, const void* query,
                   int length);
  int (*control)(int command);  // the library's ConnControl(0, command, null, 0)
};

extern "C" {

// Installs the io used by contexts created from now on; null restores the default.
void kdns_set_io(const kdns_io* io);
const kdns_io* kdns_get_io(void);

// Frees every context that holds nothing of the connection library (run at exit).
void kdns_context_table_destroy(void);

// Entries of the io, each taking the context lock.
void kdns_input(kdns_context* context, const void* data, int length, const struct sockaddr* from, int from_length,
                int tcp);
void kdns_tcp_failed(kdns_context* context, uint16_t id);
void kdns_timer_fired(kdns_context* context, int kind);

}  // extern "C"
