// Cached time texts of the connection library: letter 'S' gives "HH:MM:SS", 'L'
// "MM/DD/YY HH:MM:SS", each followed by ".ffff" (tenths of milliseconds), in UTC or
// local time as the time-text switch says. Per thread: a text stays valid until the
// same thread formats again.
#pragma once
#include <stdint.h>

extern "C" {

// "error format" for any other letter.
const char* conn_time_text(int64_t seconds, int32_t microseconds, char letter);
const char* conn_time_text_now(char letter);
void conn_time_text_clear(void);

}  // extern "C"
