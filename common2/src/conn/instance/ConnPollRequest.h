// The poll request that a library instance's wait loop hands to its queue's
// WaitEvents, and the single-port wait record of the descriptor queues.
#pragma once
#include <stdint.h>

typedef struct _CONN_POLL_REQUEST {
  uint32_t flags;       // CONN_POLL_*; the other bits belong to the queues
  int32_t timeout;      // milliseconds, negative: no limit
  int32_t events;       // set while events are handled
  const void* handles;  // optional set of sockets: a 32-bit count, then the sockets
  int32_t* eventList;   // optional: count, then up to 4096 handles with events
  int32_t handleCount;
  const int* handle;
} CONN_POLL_REQUEST;

// Poll request flags read by the library (the others are the queues').
#define CONN_POLL_LISTED_ONLY 0x1u   // the threaded library delivers only the listed handles' events
#define CONN_POLL_CONNECTIONS 0x10u  // without a handle list, admit connection events
#define CONN_POLL_TIMERS 0x80u       // run timers and background work inside the wait

// Flags of the single-port wait.
#define FD_WAIT_READ 0x01
#define FD_WAIT_WRITE 0x02
#define FD_WAIT_ONLY 0x20  // wait, do not dispatch

typedef struct _FD_WAIT_RECORD {
  uint32_t flags;
  int32_t timeout;  // milliseconds
} FD_WAIT_RECORD;
