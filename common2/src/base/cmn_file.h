// File helpers over byte-text paths. A null or empty path is refused (-1). Files these
// functions create are opened close-on-exec and never through a symbolic link.
#pragma once

extern "C" {

// 0 when the file opens for reading, else -1.
int cmn_file_exists(const char* path);
// -1 refused name or unreadable source, -2 destination not writable,
// -3 read error, -4 write error, 0 done.
int cmn_file_copy(const char* destination, const char* source);
int cmn_file_append(const char* destination, const char* source);
// -1 refused name, else the result of unlink / rename.
int cmn_file_unlink(const char* path);
int cmn_file_rename(const char* from, const char* to);

}  // extern "C"
