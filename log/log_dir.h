// Folder listing of the expiry registry's scans.
#pragma once

struct TLogDirListing;

extern "C" {

// null when the folder cannot be listed; an empty folder text means ".".
TLogDirListing* log_dir_open(const char* folder);
// The next entry name ("." and ".." left out), valid until the next call; null at the end.
const char* log_dir_next(TLogDirListing* listing);
void log_dir_rewind(TLogDirListing* listing);
void log_dir_close(TLogDirListing* listing);

}  // extern "C"
