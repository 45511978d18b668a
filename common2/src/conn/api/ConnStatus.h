// Status codes of the connection library and the portable socket-error numbers, with
// their names. Every ConnLib operation answers a status: below 1000 success, 1000 and
// above an error. Text functions need no library instance and never fail.
#pragma once
#include <stdint.h>

enum {
  CONN_SUCCESS = 0,
  CONN_QUEUE_EMPTY = 1,
  CONN_PENDING = 2,
  CONN_WAIT_TIMEOUT = 5,  // a wait or poll ended by its time limit

  CONN_ERR_INIT = 1000,
  CONN_ERR_NOMEM = 1001,
  CONN_ERR_PROTOCOL = 1002,
  CONN_ERR_LISTEN = 1003,
  CONN_ERR_ACCEPT = 1004,
  CONN_ERR_BIND = 1005,
  CONN_ERR_CONNECT = 1006,
  CONN_ERR_RESOLVE = 1007,
  CONN_ERR_SEND = 1008,
  CONN_ERR_RECV = 1009,
  CONN_ERR_IO = 1010,
  CONN_ERR_CLOSE = 1011,
  CONN_ERR_INTERNAL = 1012,
  CONN_ERR_QUEUE = 1013,
  CONN_ERR_ARG = 1014,
  CONN_ERR_STATE = 1015,
  CONN_ERR_COMMAND = 1016,
  CONN_ERR_SCAN = 1017,
  CONN_ERR_DESTROY = 1018,
  CONN_ERR_TIMERID = 1019,
  CONN_ERR_NOTIMERS = 1020,
  CONN_ERR_UNUSED_1021 = 1021,  // no operation answers it
  CONN_ERR_IOCTL = 1022,
  CONN_ERR_TIMEOUT = 1023,
  CONN_ERR_HANDLE = 1024,
  CONN_ERR_ABORTED = 1025,
  CONN_ERR_SECURITY = 1026,
  CONN_ERR_PROXY = 1027,
  CONN_ERR_TOO_SLOW = 1028,
  CONN_ERR_NO_HANDLE_WAIT = 1030,  // the completion-port queue cannot wait on given handles
};

#define CONN_FAILED(status) ((status) >= 1000)

extern "C" {

// "unknown" for every code without a text.
const char* conn_status_name(int code);
// Windows or Winsock error to the portable number; -1 when it has none.
int conn_errno_code(int os_error);
// Name of a portable number; "unknown" outside the table.
const char* conn_errno_text(int portable);
// conn_errno_text(conn_errno_code(os_error)).
const char* conn_errno_name(int os_error);

}  // extern "C"
