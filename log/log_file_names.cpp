/*
 * Makes time-stamped file names that sort in creation order. The last stamp handed out is kept
 * under a lock, and each new one is pushed at least a millisecond past it, even if the clock
 * stands still or is set back. The unique-name search relies on this: each retry gets a different
 * stamp.
 */
#include "log_file_names.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "common2/src/base/conn_clock.h"
#include "log_clock.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_path.h"

namespace {

std::mutex& stamp_lock() {
  static std::mutex lock;
  return lock;
}

int64_t g_last_seconds = 0;
// Starts below any real fraction, so the first reading is accepted as it is.
int32_t g_last_microseconds = -1;

// A name that keeps clashing means a broken clock or folder: give up rather than spin.
const int kUniqueTries = 100000;

}  // namespace

extern "C" {

int log_file_time_name(char* buffer, int size, int64_t seconds_back, const char* suffix) {
  if (!buffer || size <= 0) return 0;
  int64_t seconds = 0;
  int32_t us = 0;
  log_time_of_day(&seconds, &us);
  if (us < 0) us = 0;
  {
    std::lock_guard<std::mutex> guard(stamp_lock());
    if (seconds < g_last_seconds || (seconds == g_last_seconds && us <= g_last_microseconds)) {
      seconds = g_last_seconds;
      // After a stamp ending in 999 ms, the sum of 1000000 becomes 0 in the next second.
      us = g_last_microseconds + 1000;
      if (us > 999999) {
        us -= 1000000;
        ++seconds;
      }
    }
    g_last_seconds = seconds;
    g_last_microseconds = us;
  }
  struct tm tm;
  // Subtracted after the counter has moved, so asking for a past time uses up a stamp too.
  if (!conn_localtime(seconds - seconds_back, &tm)) memset(&tm, 0, sizeof tm);
  char text[64];
  const size_t n = strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
  text[n] = 0;
  const int written = snprintf(buffer, size_t(size), "%s_%03d%s", text, us / 1000, suffix ? suffix : "");
  if (written < 0) {
    buffer[0] = 0;
    return 0;
  }
  return written < size ? written : size - 1;
}

char* log_unique_file_name(char* buffer, int size, const char* path, const char* suffix) {
  if (!buffer || size <= 0 || !path) return nullptr;
  buffer[0] = 0;
  const int suffix_length = suffix ? int(strlen(suffix)) : 0;
  int keep = int(strlen(path));
  // Reserves the dot, 23 stamp characters and the NUL: a 100-byte buffer keeps at most 75
  // characters of the path.
  if (keep > size - 25) keep = size - 25;
  if (keep > size - 1 - 1 - LOG_STAMP_LENGTH - suffix_length)
    keep = size - 1 - 1 - LOG_STAMP_LENGTH - suffix_length;
  if (keep < 1) return nullptr;
  for (int i = 0; i < kUniqueTries; ++i) {
    memcpy(buffer, path, size_t(keep));
    buffer[keep] = '.';
    log_file_time_name(buffer + keep + 1, size - keep - 1, 0, suffix);
    if (!plat::file_exists(buffer)) return buffer;
  }
  buffer[0] = 0;
  return nullptr;
}

int log_path_is_remote(const char* path) { return path && plat::path_is_remote(path) ? 1 : 0; }

}  // extern "C"

namespace log_test {
void forget_file_stamps() {
  std::lock_guard<std::mutex> guard(stamp_lock());
  g_last_seconds = 0;
  g_last_microseconds = -1;
}
}  // namespace log_test
