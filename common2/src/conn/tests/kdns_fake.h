// What the test resolver (kdns_fake.cpp) recorded of the server and trace-level options.
#pragma once
#include <string>

namespace kdns_fake {
struct Calls {
  int trace_level_calls = 0;
  int trace_level = -1;
  int server_calls = 0;
  std::string server;
};
Calls& calls();
void reset();
}  // namespace kdns_fake
