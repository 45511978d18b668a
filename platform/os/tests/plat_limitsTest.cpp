#include "plat_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

// The soft limit as the process has it, lowered and raised again.
TEST(PlatLimits, DescriptorLimitFollowsTheSoftLimit) {
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit lower = saved;
  lower.rlim_cur = 200;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lower));
  EXPECT_EQ(200, plat::descriptor_limit());
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_EQ(saved.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int>(saved.rlim_cur), plat::descriptor_limit());
}
