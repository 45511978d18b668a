// An output function in the printf manner (context, format, arguments) that appends what
// it is given to the std::string its context points to: for the printers that take one.
#pragma once
#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace sp_test {

inline int printf_collect(void* context, const char* format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  *static_cast<std::string*>(context) += line;
  return n;
}

}  // namespace sp_test
