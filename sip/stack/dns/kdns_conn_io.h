// The resolver's I/O on the connection library: the calling thread's instance, one
// datagram port per context fed through its receive queue, the "$kdns" timers, the
// framed TCP exchange of a truncated answer, and the library's controls. It is the io
// every context uses unless a test installs another (kdns_set_io).
#pragma once
#include "kdns_io.h"

extern "C" {

const kdns_io* kdns_conn_io(void);

}  // extern "C"
