// A stand-in resolver behind the connection library's resolver interface, for its tests
// (installed by kdns_fake.cpp). It answers from one configured address, either at once
// or through the client's callback when the test runs the queued requests (on the
// thread that polls the library, as the real resolver does).
#pragma once
#include <netdb.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "names/conn_kdns.h"

namespace kdns_fake {

enum Mode {
  kImmediate,  // the resolve call answers 0 with the result
  kQueued,     // the resolve call answers a request id; run_queued() calls back
  kRefused,    // the resolve call answers KDNS_NOT_RESOLVED
};

struct Resolver {
  Mode mode = kImmediate;
  int register_answer = 1;      // the client id, or a negative refusal
  int callback_status = 0;      // status of queued completions (0 resolved)
  uint8_t address[4] = {127, 0, 0, 1};
  std::string canonical;        // name in the result; empty: the name asked for
  int registers = 0;
  int unregisters = 0;
  int shutdowns = 0;
  int name_calls = 0;
  int addr_calls = 0;
  int host_calls = 0;
  std::string last_name;
  kdns_callback callback = nullptr;
  int next_id = 100;
};

Resolver& resolver();
// Back to the defaults; drops queued requests without calling back.
void reset_resolver();
// Requests waiting for their callback.
int queued();
// Calls back every queued request, oldest first, with the configured status; answers
// the number of callbacks made.
int run_queued();

}  // namespace kdns_fake
