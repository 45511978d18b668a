/*
 * Wraps the dl calls and copies the text of a failure into a per-thread buffer, since dlerror
 * gives each message only once. A success leaves the buffer as it was, so library_error speaks for
 * a call only when that call failed.
 */
#include "plat_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

namespace plat {
namespace {
thread_local char t_error[512];

void keep_error(const char* text) {
  if (!text || !*text) text = "Unknown error";
  strncpy(t_error, text, sizeof(t_error) - 1);
  t_error[sizeof(t_error) - 1] = 0;
}
}  // namespace

const char* library_suffix() { return ".so"; }

void* library_open(const char* absolute_path) {
  if (!absolute_path || absolute_path[0] != '/') {
    keep_error("not an absolute path");
    return nullptr;
  }
  void* handle = dlopen(absolute_path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) keep_error(dlerror());
  return handle;
}

void* library_symbol(void* library, const char* name) {
  if (!library || !name) {
    keep_error("no library or symbol name");
    return nullptr;
  }
  // Drops any leftover message, so that the text read after dlsym belongs to this lookup.
  dlerror();
  void* symbol = dlsym(library, name);
  if (!symbol) keep_error(dlerror());
  return symbol;
}

int library_close(void* library) {
  if (!library) {
    keep_error("no library");
    return -1;
  }
  if (dlclose(library) != 0) {
    keep_error(dlerror());
    return -1;
  }
  return 0;
}

const char* library_error() { return t_error[0] ? t_error : "Unknown error"; }

bool program_folder(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return false;
  // readlink adds no terminator; the size passed above left one byte for it.
  path[n] = 0;
  char* slash = strrchr(path, '/');
  if (!slash) return false;
  // Counts the slash: "/opt/app/run" gives 9 for "/opt/app/", so the buffer needs 10 bytes.
  size_t length = static_cast<size_t>(slash - path) + 1;
  if (length + 1 > size) return false;
  memcpy(buffer, path, length);
  buffer[length] = 0;
  return true;
}

}  // namespace plat
