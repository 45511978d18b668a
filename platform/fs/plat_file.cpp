#include "plat_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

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
  return path && ::lstat(path, &st) == 0;
}

}  // namespace plat
