// Clock pair (seconds and microseconds at millisecond resolution) and the fixed time
// texts that log lines start with. Text buffers are per thread: a returned text stays
// valid until the same thread calls a function of the same family again.
#pragma once
#include <stdint.h>

typedef struct timestr_pair_s {
  int32_t seconds;
  int32_t microseconds;
} timestr_pair_t;

extern "C" {

int32_t timestr_get(timestr_pair_t* pair);
int64_t timestr_now(void);
int64_t timestr_after_ms(uint32_t milliseconds);
void timestr_get_pair(timestr_pair_t* pair);
const char* timestr_stamp(void);
const char* timestr_stamp_of(int32_t seconds, int32_t microseconds);
const char* timestr_time_text(void);
const char* timestr_strftime(const char* format);
const char* timestr_date_text(void);
const char* timestr_datetime_text(void);
int timestr_compare_dates(const char* a, const char* b);
int timestr_compare_ymd(int year_a, int month_a, int day_a, int year_b, int month_b, int day_b);
int timestr_month_number(const char* text);
int timestr_set_utc(int value);
int timestr_get_utc(void);

}  // extern "C"
