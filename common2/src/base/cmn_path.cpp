/*
 * Splits a path by finding its last separator and then the last dot behind it. Copies are cut to n
 * characters, yet the lengths answered are those of the full part, so a result above n means the
 * text was cut. Outputs are cleared before the path is read and so must not overlap it.
 */
#include "cmn_path.h"

#include <string.h>

namespace {

bool is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

const char* file_name_of(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (is_separator(*p)) name = p + 1;
  return name;
}

void clear(char* output) {
  if (output) *output = '\0';
}

// Writes at most n characters of [begin, begin + length) and a terminator.
void put(char* output, const char* begin, size_t length, int n) {
  if (!output) return;
  size_t room = n > 0 ? static_cast<size_t>(n) : 0;
  if (length > room) length = room;
  memcpy(output, begin, length);
  output[length] = '\0';
}

}  // namespace

extern "C" {

int cmn_path_name(const char* path, char* output, int n) {
  clear(output);
  if (!path) return 0;
  const char* name = file_name_of(path);
  size_t length = strlen(name);
  put(output, name, length, n);
  return static_cast<int>(length);
}

int cmn_path_ext(const char* path, char* output, int n) {
  clear(output);
  if (!path) return 0;
  // Searching the file name alone keeps a dot in a folder out: "a.b/c" has no extension.
  const char* dot = strrchr(file_name_of(path), '.');
  if (!dot) return 0;
  size_t length = strlen(dot + 1);
  put(output, dot + 1, length, n);
  return static_cast<int>(length);
}

// "C:\dir\a.tar.gz" gives the folder "C:\dir\", the name "a.tar" and the extension "gz";
// ".profile" gives an empty name and "profile".
int cmn_path_split(const char* path, char* folder, char* name, char* extension, int n) {
  clear(folder);
  clear(name);
  clear(extension);
  if (!path) return -1;
  const char* file = file_name_of(path);
  put(folder, path, static_cast<size_t>(file - path), n);
  const char* dot = strrchr(file, '.');
  size_t name_length = dot ? static_cast<size_t>(dot - file) : strlen(file);
  put(name, file, name_length, n);
  cmn_path_ext(path, extension, n);
  return 0;
}

}  // extern "C"
