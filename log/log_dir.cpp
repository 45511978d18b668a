/*
 * Passes folder listing through to the platform layer behind an opaque pointer type.
 */
#include "log_dir.h"

#include "platform/fs/plat_dir.h"

// No object of this type is created: the pointer really addresses a plat::DirListing, hence the
// casts.
struct TLogDirListing {};

extern "C" {

TLogDirListing* log_dir_open(const char* folder) {
  return reinterpret_cast<TLogDirListing*>(plat::dir_open(folder && *folder ? folder : "."));
}

const char* log_dir_next(TLogDirListing* listing) {
  return plat::dir_next(reinterpret_cast<plat::DirListing*>(listing));
}

void log_dir_rewind(TLogDirListing* listing) { plat::dir_rewind(reinterpret_cast<plat::DirListing*>(listing)); }

void log_dir_close(TLogDirListing* listing) { plat::dir_close(reinterpret_cast<plat::DirListing*>(listing)); }

}  // extern "C"
