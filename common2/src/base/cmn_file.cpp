#include "cmn_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool refused(const char* path) { return !path || !*path; }

// The destination is opened without following a symbolic link, so that a link planted
// where a log or spool file goes cannot redirect the write.
FILE* open_destination(const char* path, int mode_flags, const char* mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | mode_flags, 0666);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

extern "C" {

int cmn_file_exists(const char* path) {
  if (refused(path)) return -1;
  FILE* f = fopen(path, "rbe");
  if (!f) return -1;
  fclose(f);
  return 0;
}

int cmn_file_append(const char* destination, const char* source) {
  if (refused(destination) || refused(source)) return -1;
  FILE* in = fopen(source, "rbe");
  if (!in) return -1;
  FILE* out = open_destination(destination, O_APPEND, "ab");
  if (!out) {
    fclose(in);
    return -2;
  }
  // A file appended to itself would keep growing under the reader: copy only the
  // bytes it held at the start.
  struct stat si, so;
  long long limit = -1;
  if (fstat(fileno(in), &si) == 0 && fstat(fileno(out), &so) == 0 && same_file(si, so))
    limit = si.st_size;
  int result = 0;
  char chunk[8192];
  for (;;) {
    size_t want = sizeof chunk;
    if (limit >= 0 && static_cast<unsigned long long>(limit) < want) want = static_cast<size_t>(limit);
    if (want == 0) break;
    size_t got = fread(chunk, 1, want, in);
    if (got == 0) {
      if (ferror(in)) result = -3;
      break;
    }
    if (fwrite(chunk, 1, got, out) != got) {
      result = -4;
      break;
    }
    if (limit >= 0) limit -= static_cast<long long>(got);
  }
  fclose(in);
  if (fclose(out) != 0 && result == 0) result = -4;
  return result;
}

int cmn_file_copy(const char* destination, const char* source) {
  if (refused(destination) || refused(source)) return -1;
  // The source is checked before the destination is truncated, so a missing source
  // leaves the destination as it was; a file copied onto itself is already a copy.
  struct stat si, sd;
  if (stat(source, &si) == 0 && lstat(destination, &sd) == 0 && same_file(si, sd)) {
    return cmn_file_exists(source) == 0 ? 0 : -1;
  }
  if (cmn_file_exists(source) != 0) return -1;
  FILE* out = open_destination(destination, O_TRUNC, "wb");
  if (!out) return -2;
  if (fclose(out) != 0) return -2;
  return cmn_file_append(destination, source);
}

int cmn_file_unlink(const char* path) {
  if (refused(path)) return -1;
  return unlink(path);
}

int cmn_file_rename(const char* from, const char* to) {
  if (refused(from) || refused(to)) return -1;
  return rename(from, to);
}

}  // extern "C"
