/*
 * Creates, reads, writes and removes files through raw descriptors. The log calls answer error
 * numbers and first ask a table of injected faults whether to fail, close excepted; the
 * private-file calls answer -1 and ignore that table. Both write loops resume after partial writes
 * and interrupted calls.
 */
#include "plat_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace plat {

namespace {

// A count above 0 is the number of failures left, 0 means off, and a negative count never runs
// down.
struct Fault {
  std::atomic<int> error_number{0};
  std::atomic<int> count{0};
};

Fault g_faults[fs_test::kFaultKinds];

// The injected error number for one call of that kind, or 0.
int take_fault(fs_test::FaultKind kind) {
  Fault& f = g_faults[kind];
  int n = f.count.load();
  while (n != 0) {
    if (n < 0) return f.error_number.load();
    // The exchange lets concurrent callers use up exactly count failures; when it loses, n holds
    // the fresh count and the loop tests it again.
    if (f.count.compare_exchange_weak(n, n - 1)) return f.error_number.load();
  }
  return 0;
}

}  // namespace

namespace fs_test {

void set_fault(FaultKind kind, int error_number, int count) {
  if (kind < 0 || kind >= kFaultKinds) return;
  // The number is stored before the count, so a call that sees the new count also finds its error
  // number.
  g_faults[kind].error_number = error_number;
  g_faults[kind].count = count;
}

void clear_faults() {
  for (Fault& f : g_faults) {
    f.count = 0;
    f.error_number = 0;
  }
}

}  // namespace fs_test

int file_create_log(const char* path) {
  if (!path || !*path) return -EINVAL;
  if (const int e = take_fault(fs_test::kFaultOpen)) return -e;
  // O_EXCL refuses any existing name, even a dangling link, so an old file is never truncated or
  // reused.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd >= 0 ? fd : -errno;
}

int file_write_log(int fd, const void* bytes, size_t length) {
  if (const int e = take_fault(fs_test::kFaultWrite)) return e;
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this exit, a write that keeps returning 0 would loop forever.
    if (n == 0) return EIO;
    p += n;
    length -= size_t(n);
  }
  return 0;
}

int file_close_log(int fd) {
  if (fd < 0) return EBADF;
  // Linux releases the descriptor even when close reports an error; no retry.
  return ::close(fd) == 0 ? 0 : errno;
}

int file_unlink(const char* path) {
  if (!path || !*path) return ENOENT;
  if (const int e = take_fault(fs_test::kFaultRemove)) return e;
  return ::unlink(path) == 0 ? 0 : errno;
}

int file_create_private(const char* path) {
  if (!path || !*path) return -1;
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int file_open_read(const char* path) {
  if (!path || !*path) return -1;
  return ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int file_write_all(int fd, const void* bytes, size_t length) {
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    length -= size_t(n);
  }
  return 0;
}

long file_read_full(int fd, void* bytes, size_t length) {
  char* p = static_cast<char*>(bytes);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of file ends the loop early, so a result below length means the file ran out, not an
    // error.
    if (n == 0) break;
    done += size_t(n);
  }
  return long(done);
}

void file_close(int fd) {
  if (fd >= 0) ::close(fd);
}

int file_remove(const char* path) { return path && ::unlink(path) == 0 ? 0 : -1; }

bool file_exists(const char* path) {
  struct stat st;
  // lstat looks at the name itself, so a link whose target is gone still exists.
  return path && ::lstat(path, &st) == 0;
}

}  // namespace plat
