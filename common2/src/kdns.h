// The resolver entries the connection library calls. The SIP stack's DNS resolver
// implements them; the connection library only declares them so that it does not
// depend on the layer above it.
#pragma once
#include <stdint.h>

extern "C" {

// 0 silent; above 0 the resolver prints its errors; 3 and above also packet dumps.
void kdns_set_trace_level(int32_t level);
// A numeric IP address: query that one server on port 53; anything else restores the
// system's DNS configuration. Answers the status of library control 3019.
int kdns_set_server(const char* address);

}  // extern "C"
