// Random bytes from the kernel's generator (getrandom(2)); thread-safe.
#pragma once
#include <cstddef>

namespace plat {

// Fills n bytes. 0, or an errno value (the bytes are then unusable).
int random_bytes(void* out, size_t n);

// Test hook: while error is not 0, random_bytes fails with it. 0 restores the kernel.
void random_fake_failure(int error);

}  // namespace plat
