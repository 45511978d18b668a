/*
 * Sends each message to one of three places: nowhere when silenced, the installed callback, or
 * standard error. The other printers here end in cmn_vlog, except cmn_fprintf when it is given a
 * stream. The state is three separate atomics, so logging takes no lock.
 */
#include "cmn_log.h"

#include <atomic>

#include "timestr.h"

namespace {
std::atomic<cmn_log_callback_t> g_callback{nullptr};
std::atomic<void*> g_context{nullptr};
std::atomic<bool> g_silenced{false};
}  // namespace

namespace cmn_test {
void log_reset() {
  g_silenced = false;
  g_callback = nullptr;
  g_context = nullptr;
}
}  // namespace cmn_test

extern "C" {

int cmn_vlog(int level, const char* format, va_list args) {
  if (g_silenced.load()) return 0;
  cmn_log_callback_t cb = g_callback.load();
  if (cb) return cb(g_context.load(), level, format, args);
  // Level 0 gets no stamp, which lets cmn_log_hexline build one line out of many calls.
  if (level != 0) fprintf(stderr, "@%s [%d] ", timestr_stamp(), level);
  return vfprintf(stderr, format, args);
}

int cmn_log(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = cmn_vlog(level, format, ap);
  va_end(ap);
  return r;
}

int cmn_fprintf(FILE* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = stream ? vfprintf(stream, format, ap) : cmn_vlog(0, format, ap);
  va_end(ap);
  return r;
}

int cmn_set_log_callback(void* context, cmn_log_callback_t callback) {
  // The context is stored before the callback, so a thread that sees the new callback does not
  // pair it with the earlier context.
  g_context = context;
  g_callback = callback;
  // A null callback silences the log; it does not bring standard error back.
  g_silenced = callback == nullptr;
  return 0;
}

void cmn_log_hexline(const void* bytes, int length, int width) {
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  if (!b) length = 0;  // blank columns only, nothing read
  for (int i = 0; i < width; ++i) {
    // Missing bytes become three blanks, so the text column lines up with that of a full line.
    if (i < length)
      cmn_log(0, "%.2X ", b[i]);
    else
      cmn_log(0, "   ");
  }
  for (int i = 0; i < width && i < length; ++i) cmn_log(0, "%c", b[i] < 32 ? '.' : b[i]);
  cmn_log(0, "\n");
}

void cmn_log_hexdump(const void* bytes, int count) {
  if (!bytes) return;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  // At most 32 bytes are shown: a count of 20 gives lines of 16 and 4 bytes, and a negative count
  // gives none.
  if (count > 32) count = 32;
  for (int off = 0; off < count; off += 16) {
    int n = count - off < 16 ? count - off : 16;
    cmn_log_hexline(b + off, n, 16);
  }
}

}  // extern "C"
