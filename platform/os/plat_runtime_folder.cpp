/*
 * Picks the folder's path from the environment, makes the folder if it is missing, then examines
 * what is really there. The checks form one chain, and the first to fail supplies the reason.
 */
#include "plat_runtime_folder.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

std::string runtime_folder(std::string* reason) {
  std::string folder;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    folder = std::string(runtime) + "/softphone";
  } else {
    const char* temp = ::getenv("TMPDIR");
    folder = std::string(temp && *temp ? temp : "/tmp") + "/softphone-" + std::to_string(::getuid());
  }
  std::string why;
  struct stat st;
  // EEXIST goes on to the checks below, as the existing entry may be a good folder from an earlier
  // run.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot make " + folder + ": " + ::strerror(errno);
  } else if (::lstat(folder.c_str(), &st) != 0) {
    why = "cannot examine " + folder + ": " + ::strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    // lstat does not follow links, so a link to a good folder ends here too.
    why = folder + " is not a folder";
  } else if (st.st_uid != ::getuid()) {
    why = folder + " belongs to uid " + std::to_string(st.st_uid);
  } else if ((st.st_mode & 077) != 0) {
    why = folder + " is open to group or others";
  } else {
    return folder;
  }
  if (reason) *reason = "unsafe runtime folder: " + why;
  return std::string();
}

}  // namespace plat
