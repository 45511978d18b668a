/*
 * Replaces two C entry points with versions that record their calls in one shared object, which
 * reset() returns to its initial state.
 */
#include "kdns_fake.h"

#include "kdns.h"

namespace kdns_fake {
Calls& calls() {
  static Calls c;
  return c;
}
void reset() { calls() = Calls(); }
}  // namespace kdns_fake

extern "C" {

void kdns_set_trace_level(int32_t level) {
  kdns_fake::calls().trace_level_calls++;
  kdns_fake::calls().trace_level = level;
}

int kdns_set_server(const char* address) {
  kdns_fake::calls().server_calls++;
  kdns_fake::calls().server = address ? address : "";
  return 0;
}

}  // extern "C"
