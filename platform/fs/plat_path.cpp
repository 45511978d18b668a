/*
 * Builds absolute paths as pure text and classifies the file system under a path by its statfs
 * type. The remote check first makes the path absolute, then shortens it one component at a time
 * until statfs succeeds, and looks the type up in the table.
 */
#include "plat_path.h"

#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>

namespace plat {

namespace {

// statfs f_type values of the network file systems (linux/magic.h and the fs sources).
struct RemoteType {
  unsigned long magic;
  const char* name;
};

static const RemoteType kRemoteTypes[] = {
    {0x6969ul, "nfs"},
    {0x517Bul, "smb"},
    {0xFF534D42ul, "cifs"},
    {0xFE534D42ul, "smb2"},
    {0x73757245ul, "coda"},
    {0x5346414Ful, "afs"},
    {0x6B414653ul, "kafs"},
    {0x01021997ul, "9p"},
    {0x00C36400ul, "ceph"},
};

}  // namespace

bool fs_type_is_remote(long type) {
  // Keeps the low 32 bits, so a type with its top bit set matches the table even if it arrives
  // sign-extended as a negative long.
  const unsigned long t = static_cast<unsigned long>(type) & 0xFFFFFFFFul;
  for (const RemoteType& r : kRemoteTypes)
    if (r.magic == t) return true;
  return false;
}

bool path_absolute(const char* path, char* out, size_t size) {
  if (!path || !out || size == 0) return false;
  // After this, every failure leaves an empty string in out.
  out[0] = 0;
  std::string full;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    full = cwd;
    full += '/';
  }
  full += path;
  // Fold the steps: a stack of component start offsets in the result.
  std::string result;
  // For "/var//./log/../tmp/" the result grows to "/var", then "/var/log", is cut back to "/var"
  // by "..", and ends as "/var/tmp".
  size_t i = 0;
  while (i < full.size()) {
    while (i < full.size() && full[i] == '/') ++i;
    size_t j = i;
    while (j < full.size() && full[j] != '/') ++j;
    const std::string part = full.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The last slash starts the last component. With nothing left to cut, ".." does nothing, so
      // a path cannot climb above the root.
      const size_t cut = result.rfind('/');
      result.erase(cut == std::string::npos ? 0 : cut);
      continue;
    }
    result += '/';
    result += part;
  }
  if (result.empty()) result = "/";
  if (result.size() + 1 > size || result.size() + 1 > PATH_MAX) return false;
  memcpy(out, result.c_str(), result.size() + 1);
  return true;
}

bool path_is_remote(const char* path) {
  char abs[PATH_MAX];
  if (!path_absolute(path, abs, sizeof abs)) return false;
  // The file itself usually does not exist yet: ask the nearest existing parent.
  for (;;) {
    struct statfs st;
    if (statfs(abs, &st) == 0) return fs_type_is_remote(long(st.f_type));
    char* slash = strrchr(abs, '/');
    if (!slash) return false;
    // The parent of "/a" is "/", so the slash stays; if "/" itself already failed, there is
    // nothing left to ask and the path counts as local.
    if (slash == abs) {
      if (abs[1] == 0) return false;
      abs[1] = 0;
    } else {
      *slash = 0;
    }
  }
}

}  // namespace plat
