/*
 * Hands the variable arguments on to cmn_vlog as a va_list.
 */
#include "sm_log.h"

#include <stdarg.h>

#include "common2/src/base/cmn_log.h"

void sm_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  cmn_vlog(0, format, args);
  va_end(args);
}
