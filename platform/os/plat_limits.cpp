/*
 * Reads the soft descriptor limit and fits it into an int, capping larger values at INT_MAX.
 */
#include "plat_limits.h"

#include <limits.h>
#include <sys/resource.h>

namespace plat {

int descriptor_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return limit.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit.rlim_cur);
}

}  // namespace plat
