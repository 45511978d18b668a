// The message-server parameter list as the log server reads it: a "primary" and a
// "backup" half, each with host, port, dbid, name, transportParams and the reconnect
// values (see log_msgsrv_params.h for the builders).
#pragma once
#include <stdint.h>

#include "common2/src/base/kvlist.h"

// One server of the list. Texts point into the list read; absent values are null or 0.
struct TLogServerParamsHalf {
  const char* host;
  int32_t port;
  int32_t dbid;
  const char* name;
  const char* transport_params;
  int32_t reconnect_attempts;
  int32_t reconnect_timeout;
};

struct TLogServerParams {
  TLogServerParamsHalf primary;
  TLogServerParamsHalf backup;
};

extern "C" {

// Fills both halves from the list (a missing sublist or list leaves its half empty).
void log_read_server_params(TLogServerParams* record, const TKVList* list);
// 0 when equal, 1 otherwise. Names are not compared; two null lists are equal.
int log_server_params_differ(const TKVList* a, const TKVList* b);

}  // extern "C"
