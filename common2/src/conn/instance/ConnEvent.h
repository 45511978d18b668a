// The event record that every application callback of the connection library receives,
// and the text of an exception event.
#pragma once
#include <stdint.h>

#include "ports/ConnAddress.h"

typedef int CONN_HANDLE;

#define CONN_EVENT_EXCEPTION 8
#define CONN_MIN_ERROR_STRING 400

struct _CONN_EVENT;
// The application's event procedure.
typedef int (*conn_event_proc_t)(struct _CONN_EVENT* event);

typedef struct _CONN_EVENT {
  int32_t event;
  CONN_HANDLE handle;     // 0 for library events, -1 for timer and background events
  int32_t value;          // timer id for timer and background events
  uint64_t time;          // wall-clock ms when made; delay or clock jump for events 104 and 13
  uint32_t cookie;
  int64_t id;
  CONN_ADDRESS* address;  // peer address or null
  void* data;
  int32_t size;
  conn_event_proc_t deferred;  // handler kept for deferred delivery, else null
  void* connection;       // library-internal
  uint32_t deleted;       // 1 on a queued timer event whose timer was deleted
} CONN_EVENT;

// Data of an exception event.
typedef struct _PORT_ERROR_INFO {
  int32_t status;
  int32_t os_error;
  CONN_ADDRESS* address;  // may be null
} PORT_ERROR_INFO;

extern "C" {

// Formats an exception event into msg (at least CONN_MIN_ERROR_STRING bytes); the
// status and OS error go to the outputs when given. 0 or 1014.
int ConnGetErrorText(const CONN_EVENT* event, char* msg, int size, int* status, int* os_error);

}  // extern "C"
