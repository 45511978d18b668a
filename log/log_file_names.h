// Time-stamped names of log, snapshot and memory files, and the network-drive test.
// Stamps come from one process-wide generator, strictly increasing in steps of at
// least one millisecond, so two files made in the same millisecond still differ.
#pragma once
#include <stdint.h>

// Stamp characters: "YYYYMMDD_hhmmss_mmm".
#define LOG_STAMP_LENGTH 19
// The stamp, ".log" and the NUL: kept free at the end of every name buffer.
#define LOG_STAMP_RESERVE 24

extern "C" {

// The stamp of now (local time), seconds_back earlier, followed by the suffix (may be
// null); its length, cut to the buffer. Every call takes a new stamp.
int log_file_time_name(char* buffer, int size, int64_t seconds_back, const char* suffix);
// path "." stamp suffix, with new stamps until no file of that name exists; the path
// is cut so that the name fits. The buffer, or null when no room is left for the path.
char* log_unique_file_name(char* buffer, int size, const char* path, const char* suffix);
// 1 when the path lies on a network drive, else 0.
int log_path_is_remote(const char* path);

}  // extern "C"

namespace log_test {
// Forgets the last stamp: a test that sets the clock back must not get names that
// carry on from a later time a test before it used.
void forget_file_stamps();
}  // namespace log_test
