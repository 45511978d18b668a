// Loading shared libraries by absolute path, and the folder of the running program.
// Never searches the library path: a bare name is refused, so nothing on
// LD_LIBRARY_PATH or in the system folders can stand in for a module we meant to load
// from a known place. Thread-safe; error texts are per thread.
#pragma once
#include <cstddef>

namespace plat {

// The platform's suffix of shared-library files (".so").
const char* library_suffix();

// Loads the file (symbols resolved at once, kept local to the library). Null on
// failure; library_error() then tells why.
void* library_open(const char* absolute_path);
// The exported symbol, or null.
void* library_symbol(void* library, const char* name);
// 0, or -1 when the system refuses (library_error() tells why).
int library_close(void* library);
// Text of the calling thread's last failure of the three calls above; "Unknown error"
// when there is none.
const char* library_error();

// The running program's folder with a trailing "/". False when it cannot be found or
// does not fit in size bytes.
bool program_folder(char* buffer, size_t size);

}  // namespace plat
