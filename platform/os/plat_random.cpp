/*
 * Fills a buffer from getrandom, looping over short reads, unless a test has stored an error to
 * return instead.
 */
#include "plat_random.h"

#include <errno.h>
#include <sys/random.h>

#include <atomic>

namespace plat {
namespace {
std::atomic<int> g_fake_error{0};
}  // namespace

int random_bytes(void* out, size_t n) {
  int fake = g_fake_error.load();
  if (fake) return fake;
  unsigned char* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      // Nothing was delivered, so p and n still describe the rest.
      if (errno == EINTR) continue;
      return errno;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}

void random_fake_failure(int error) { g_fake_error = error; }

}  // namespace plat
