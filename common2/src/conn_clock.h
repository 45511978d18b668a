// Wall clock in milliseconds and calendar breakdown, shared by commonlib and ConnLib.
#pragma once
#include <stdint.h>
#include <time.h>

extern "C" {

int64_t conn_time_ms(int64_t* out);
// Answer a per-thread conversion record (null on failure); copied to out when given.
const struct tm* conn_gmtime(int64_t seconds, struct tm* out);
const struct tm* conn_localtime(int64_t seconds, struct tm* out);

}  // extern "C"
