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

}  // namespace plat
