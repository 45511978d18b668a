// The process-wide expiry registry: it knows every log file of every file output,
// finds the files that earlier runs left in a folder, and deletes the oldest so that
// only the newest N files, or those of the last N days, stay. With "share-expire" all
// file outputs of the process share one file budget, else each log server has its own.
//
// Every call takes the registry lock; deletions and folder listings run with it
// released, so one server's disk never holds up another's outputs.
#pragma once

struct TLogExpiryRegistry;

#define LOG_EXPIRY_NONE (-1)
// Longest path the registry keeps.
#define LOG_EXPIRY_PATH_MAX 511
// Most files one list holds.
#define LOG_EXPIRY_LIST_MAX 102400

extern "C" {

// The registry of a new file output (share: the output's "share-expire" setting).
TLogExpiryRegistry* log_expiry_acquire(int file_limit, int day_limit, int share, const void* server);
// Drops the output's reference; the last one deletes the registry.
void log_expiry_release(TLogExpiryRegistry* registry);
// A file output opened a file or rolled over in (folder, base): the group is found or
// made (a new one scans its folder, skipping the exclude file, which may be null), the
// limits are stored and applied to the group.
void log_expiry_register(TLogExpiryRegistry* registry, const char* folder, const char* base,
                         int file_limit, int day_limit, const char* exclude);
// A file the output has just opened; it counts against the budget but is not deleted
// while open. Paths longer than 511 characters are ignored.
void log_expiry_add_file(TLogExpiryRegistry* registry, const char* path);
// The output closed that file: from now on it may be deleted.
void log_expiry_file_closed(TLogExpiryRegistry* registry, const char* path);
// The "expire" setting of that server changed: new limits, pruned at once when smaller.
void log_expiry_set_limits_for(int file_limit, int day_limit, const void* server);
// Files the registry holds for that group (tests and diagnostics); -1 without the group.
int log_expiry_group_size(TLogExpiryRegistry* registry, const char* folder, const char* base);
// -1 undecided, 0 one registry per server, 1 one shared registry.
int log_expiry_share_mode(void);

}  // extern "C"
