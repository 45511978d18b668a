/*
 * Reads the host name, the operating system's name and the kernel release and formats them into
 * the caller's buffer. Each text function refuses a null or empty buffer first, and snprintf cuts
 * what does not fit and still ends it with a zero. The text buffer is written only after its
 * sources have been read, so a false return leaves it as it was.
 */
#include "plat_hostinfo.h"

#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace plat {

bool host_name(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  char name[257];
  if (gethostname(name, sizeof name - 1) != 0) return false;
  // gethostname may leave a cut name without its zero.
  name[sizeof name - 1] = 0;
  snprintf(buffer, size, "%s", name);
  return true;
}

namespace {

// The value of PRETTY_NAME with its quotes removed.
bool pretty_name(const char* path, char* out, size_t size) {
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    if (strncmp(line, "PRETTY_NAME=", 12) != 0) continue;
    const char* v = line + 12;
    size_t n = strcspn(v, "\r\n");
    // A pair needs two characters and the same quote at both ends; a lone or unbalanced quote
    // stays in the name.
    if (n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0]) {
      ++v;
      n -= 2;
    }
    snprintf(out, size, "%.*s", int(n), v);
    found = true;
  }
  fclose(f);
  return found;
}

}  // namespace

bool host_os_release_text(char* buffer, size_t size, const char* os_release_path) {
  if (!buffer || size == 0) return false;
  char name[256];
  const char* path = os_release_path ? os_release_path : "/etc/os-release";
  if (!pretty_name(path, name, sizeof name)) {
    // A path given by the caller is final; only the system's own file has a second place.
    if (os_release_path || !pretty_name("/usr/lib/os-release", name, sizeof name)) return false;
  }
  struct utsname u;
  if (uname(&u) != 0) return false;
  snprintf(buffer, size, "%s (%s %s)", name, u.release, u.machine);
  return true;
}

bool host_uname_text(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  struct utsname u;
  if (uname(&u) != 0) return false;
  snprintf(buffer, size, "Linux %s, %s, %s", u.release, u.version, u.machine);
  return true;
}

bool parse_release_numbers(const char* release, int numbers[3]) {
  numbers[0] = numbers[1] = numbers[2] = 0;
  if (!release || *release < '0' || *release > '9') return false;
  const char* p = release;
  for (int i = 0; i < 3; ++i) {
    long v = 0;
    while (*p >= '0' && *p <= '9') {
      // Growth stops at seven digits, so v stays below 10000000 and cannot overflow, while the
      // loop still steps over the remaining digits.
      if (v < 1000000) v = v * 10 + (*p - '0');
      ++p;
    }
    numbers[i] = static_cast<int>(v < 1000000 ? v : 1000000);
    // "6.1.0-18" stops at the "-": the numbers after a dot belong to the release.
    if (*p != '.' || p[1] < '0' || p[1] > '9') break;
    ++p;
  }
  return true;
}

bool host_release_numbers(int numbers[3]) {
  numbers[0] = numbers[1] = numbers[2] = 0;
  struct utsname u;
  if (uname(&u) != 0) return false;
  parse_release_numbers(u.release, numbers);
  return true;
}

}  // namespace plat
