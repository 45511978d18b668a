// A new file mapped shared into memory, so that what the process writes into the block
// reaches the file even when the process dies. The file is made only when the name is
// free (never through a link), readable by the owner alone, held with an exclusive
// lock so that a second process does not share it, and its blocks are reserved before
// mapping so that a full disk fails here rather than as SIGBUS on a later write.
#pragma once
#include <stddef.h>

namespace plat {

struct MappedFile {
  int fd;      // -1 when none
  void* base;  // null when none
  size_t size;
};

// 0 with the mapping of exactly size bytes, or the error number of the failing step;
// on failure nothing is left open and a file that was made is removed again.
int mapped_file_create(const char* path, size_t size, MappedFile* out);
// Unmaps and closes; with unlink_path (may be null) also removes that file.
void mapped_file_close(MappedFile* file, const char* unlink_path);

// Test seam: the next `count` creations fail with the error number (0 clears).
namespace mapped_file_test {
void fail_next(int error_number, int count);
}  // namespace mapped_file_test

}  // namespace plat
