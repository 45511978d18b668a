/*
 * Creates, locks, fills out and maps a file in that order, carrying one error number through the
 * steps so that a single exit can undo them. On success the caller owns the descriptor and the
 * mapping until mapped_file_close gives them back.
 */
#include "plat_mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace plat {

namespace {

std::atomic<int> g_fail_error{0};
std::atomic<int> g_fail_count{0};

// Spends one planned failure by compare-exchange, so two creations at once cannot use up the same
// one. A failed exchange reloads n.
int take_failure() {
  int n = g_fail_count.load();
  while (n > 0)
    if (g_fail_count.compare_exchange_weak(n, n - 1)) return g_fail_error.load();
  return 0;
}

}  // namespace

namespace mapped_file_test {
void fail_next(int error_number, int count) {
  g_fail_error = error_number;
  g_fail_count = error_number ? count : 0;
}
}  // namespace mapped_file_test

int mapped_file_create(const char* path, size_t size, MappedFile* out) {
  if (!out) return EINVAL;
  // Set before the checks, so closing a failed result touches neither a mapping nor a descriptor.
  out->fd = -1;
  out->base = nullptr;
  out->size = 0;
  if (!path || !*path || size == 0) return EINVAL;
  if (const int e = take_failure()) return e;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int err = 0;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) err = errno;
  if (!err) err = posix_fallocate(fd, 0, off_t(size));
  void* base = MAP_FAILED;
  if (!err) {
    base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) err = errno;
  }
  // O_EXCL means this call made the name, so the unlink does not take away an earlier file.
  if (err) {
    ::close(fd);
    ::unlink(path);
    return err;
  }
  out->fd = fd;
  out->base = base;
  out->size = size;
  return 0;
}

void mapped_file_close(MappedFile* file, const char* unlink_path) {
  if (!file) return;
  if (file->base) munmap(file->base, file->size);
  if (file->fd >= 0) ::close(file->fd);
  if (unlink_path && *unlink_path) ::unlink(unlink_path);
  file->fd = -1;
  file->base = nullptr;
  file->size = 0;
}

}  // namespace plat
