// Runs the engine factory twice from wherever it was copied to and prints what it got
// and every log line, for the loader tests.
#include <stdarg.h>
#include <stdio.h>

#include "options/ConnOptions.h"
#include "tls/ISChannel.h"
#include "common2/src/base/cmn_log.h"
#include "api/conn_trace.h"

namespace {
int print_line(void*, int level, const char* format, va_list args) {
  printf("L%d:", level);
  int n = vprintf(format, args);
  fflush(stdout);
  return n;
}
}  // namespace

int main() {
  cmn_set_log_callback(nullptr, print_line);
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  CONN_SC_CONFIG config = {};
  config.client_auth = 1;
  for (int i = 1; i <= 2; ++i) {
    ISChannel* engine = nullptr;
    int created = ISChannel_Create(nullptr, &config, &engine);
    int control = engine ? engine->Control(1, nullptr, 0) : -1;
    printf("create%d=%d control%d=%d\n", i, created, i, control);
    if (engine) engine->Release();
  }
  return 0;
}
