// The process's resource limits that bound what a server may hold open.
#pragma once

namespace plat {

// How many descriptors the process may have open (the soft limit); -1 when there is
// no limit or it cannot be read.
int open_files_limit();

}  // namespace plat
