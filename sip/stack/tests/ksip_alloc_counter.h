// Test helper: counts heap allocations (malloc, calloc, realloc, aligned_alloc and
// operator new, all replaced in the test binary) between Start and Stop.
#pragma once

namespace ksip_test {
void AllocCountStart();
long AllocCountStop();
}  // namespace ksip_test
