// Folder listing by name: entries one at a time, "." and ".." left out.
#pragma once

namespace plat {

struct DirListing;

// null when the folder cannot be opened.
DirListing* dir_open(const char* folder);
// The next entry's name (valid until the next call), or null at the end.
const char* dir_next(DirListing* listing);
// Starts the listing over.
void dir_rewind(DirListing* listing);
void dir_close(DirListing* listing);

}  // namespace plat
