// Plain files for private data of the program (spill files and the like): created
// only when absent, never through a symbolic link, closed on exec and readable by the
// owner alone.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace plat {

// A new file for writing: -1 when it exists, is a link, or cannot be made.
int file_create_private(const char* path);
// An existing file for reading, not following a final link; -1 on failure.
int file_open_read(const char* path);
// Writes all bytes; 0, or -1 on a short write.
int file_write_all(int fd, const void* bytes, size_t length);
// Reads up to length bytes, retrying short reads; the count read, or -1.
long file_read_full(int fd, void* bytes, size_t length);
void file_close(int fd);
// 0, or -1 when the file could not be removed.
int file_remove(const char* path);
bool file_exists(const char* path);

// Log, snapshot and memory files hold call content: a new file only (an existing name
// or a planted link is refused), closed on exec, readable by the owner alone. The
// descriptor, or the negated error number (-EEXIST when the name is taken).
int file_create_log(const char* path);
// Writes all bytes; 0, or the error number of the failing write (EIO for a write
// that makes no progress).
int file_write_log(int fd, const void* bytes, size_t length);
// 0, or the error number of the failing close.
int file_close_log(int fd);
// Removes a file; 0, or the error number (ENOENT when it is already gone).
int file_unlink(const char* path);

// Test seam for the log-file calls above: the next `count` calls of a kind fail with
// the error number without touching the disk (count -1: until cleared).
namespace fs_test {
enum FaultKind { kFaultOpen = 0, kFaultWrite = 1, kFaultRemove = 2, kFaultKinds = 3 };
void set_fault(FaultKind kind, int error_number, int count);
void clear_faults();
}  // namespace fs_test

}  // namespace plat
