// Limits the process runs under; thread-safe.
#pragma once

namespace plat {

// How many descriptors (sockets, files) the process may hold open at once (the soft
// limit); -1 when there is none or it cannot be read.
int descriptor_limit();

}  // namespace plat
