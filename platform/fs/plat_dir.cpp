/*
 * Wraps an opendir stream in a small heap object that the caller owns from dir_open until
 * dir_close; the calls between them share its read position.
 */
#include "plat_dir.h"

#include <dirent.h>
#include <string.h>

#include <new>

namespace plat {

struct DirListing {
  DIR* dir;
};

DirListing* dir_open(const char* folder) {
  if (!folder) return nullptr;
  // An empty folder name means the current folder, since opendir refuses "".
  DIR* d = opendir(*folder ? folder : ".");
  if (!d) return nullptr;
  DirListing* l = new (std::nothrow) DirListing{d};
  if (!l) closedir(d);
  return l;
}

const char* dir_next(DirListing* listing) {
  if (!listing) return nullptr;
  while (struct dirent* e = readdir(listing->dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    return e->d_name;
  }
  return nullptr;
}

void dir_rewind(DirListing* listing) {
  if (listing) rewinddir(listing->dir);
}

void dir_close(DirListing* listing) {
  if (!listing) return;
  closedir(listing->dir);
  delete listing;
}

}  // namespace plat
