// What an application tells the library about a new connection (CONN_INFO), the
// handler record of the older handler interface, and the connection types of stack
// assembly. Zero-filled by their makers.
#pragma once
#include <stdint.h>

#include "ConnEvent.h"

typedef struct XKVList XKVList;
typedef struct conn_queue_s conn_queue;
struct protocol;

// Connection types of ConnLib::CreatePort.
#define CONN_SERVER 0
#define CONN_SERVER_CLIENT 1
#define CONN_EXTERNAL 4

// CONN_INFO flags: bit 0 asynchronous connect; bits 10-30 the connect time limit (ms).
#define CONN_FLAG_ASYNC 0x1u
#define CONN_CONNECT_LIMIT_MS(flags) (((flags) >> 10) & 0x1FFFFFu)

// Handlers of the older interface (read by the connection).
typedef struct _CONN_HANDLERS {
  conn_queue* inputQueue;
  void* newHandler;
  void* exceptionHandler;
} CONN_HANDLERS;

typedef struct _CONN_INFO {
  const char* name;  // the connection's name; the file path for OpenFile
  uint32_t flags;
  int32_t protocol;  // protocol id: 0 default, 1 tcp, 2 udp, 3 simple, 4 addp, ...
  uint32_t cookie;
  uint32_t id;
  uint32_t reserved1;
  CONN_HANDLERS* handlers;
  struct protocol* external;  // the protocol description of protocol id 6
  XKVList* options;           // the sublist "transport" holds transport options
  conn_event_proc_t deferredHandler;  // set by the threaded library: the application's handler
  uint32_t deferredFlag;              // 1 when set by the threaded library
  uint32_t reserved2;
} CONN_INFO;
