// Critical sections of the log library: recursive locks that answer -1 for a null
// pointer and 0 otherwise.
#pragma once
#include "common2/src/base/cmn_os.h"

typedef cmn_cs_t log_cs_t;

extern "C" {

int log_cs_init(log_cs_t* section);
int log_cs_delete(log_cs_t* section);
int log_cs_enter(log_cs_t* section);
int log_cs_leave(log_cs_t* section);
// 0 when entered (also by the thread that holds it), 1 when another thread holds it.
int log_cs_try_enter(log_cs_t* section);

}  // extern "C"
