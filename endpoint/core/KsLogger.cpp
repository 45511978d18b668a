/*
 * Turns log calls into prefixed lines and sends them to the log library, an optional callback and
 * a bandwidth-limited channel. The C functions find the installed logger through one atomic
 * pointer, VPrint formats and Line writes; Line applies one threshold to log and callback and
 * another to Limit. SettingsFrom reads the diagnostics section and Configure opens the log from
 * the result. Install publishes the logger and hooks the common library's sink, so that library's
 * messages join the same path. While no logger is installed the C logging functions drop what they
 * get.
 */
#include "KsLogger.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_text.h"
#include "common2/src/base/kvlist.h"
#include "common2/src/base/timestr.h"
#include "log/log_api.h"
#include "platform/os/plat_clock.h"
#include "platform/os/plat_thread.h"
#include "KsEpConfig.h"
#include "ks_time.h"
#include "ks_version.h"

namespace {

// Indexed by level, so the order must follow the KS_LOG_ values and KS_LOG_RAW must not pass the
// last entry; tag_of clamps to that range.
const char* const kTags[] = {"***", "ERR", "Wrn", "-i-", "dbg", ""};

const int kDefaultBandwidth = 56;  // x 128 bytes per second
// Info lines stop above 65536 bytes and debug lines above 32768; both resume once the budget is
// under 16384. The gap keeps the channel from switching off and on at every line.
const int kResumeBudget = 0x4000;
const int kInfoBudget = 0x10000;
const int kDebugBudget = 0x8000;
const int kApplicationType = 75;

// The release store in Install pairs with the acquire load in ks_installed_logger, so a thread
// that sees the pointer also sees the logger set up before it.
std::atomic<KsLogger*> g_installed{nullptr};

// The common library's sink keeps a line that arrives in pieces until its end.
std::mutex g_sink_lock;
CKSString g_pending;

const char* tag_of(int level) {
  if (level < 0) level = 0;
  if (level > KS_LOG_RAW) level = KS_LOG_RAW;
  return kTags[level];
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int clamp_level(int level) {
  // A negative configured level becomes info, not off; off is told by enabled, for which Configure
  // stores -1 without coming here.
  if (level < 0) return KS_LOG_INFO;
  return level > KS_LOG_RAW ? KS_LOG_RAW : level;
}

}  // namespace

KsLogger* ks_installed_logger() { return g_installed.load(std::memory_order_acquire); }

namespace {

// The time text of the current second, per thread: the log library formats it under its
// server lock, which every line would otherwise take twice.
struct TimeText {
  int handle = -1;
  int64_t second = -1;
  char text[48];
};
thread_local TimeText t_time;

// The line prefix into out (at least 96 bytes); its length.
int format_prefix(int handle, int level, char* out, size_t size) {
  const int64_t ms = plat::wall_ms();
  const int64_t second = ms / 1000;
  TimeText& t = t_time;
  // The handle is part of the key because each log may have its own time format. Both start at -1,
  // so a thread's first line is formatted.
  if (t.handle != handle || t.second != second) {
    const int n = handle ? log_format_stamp(handle, second, t.text, sizeof t.text) : 0;
    if (n <= 0) {
      const time_t seconds = static_cast<time_t>(second);
      struct tm local;
      localtime_r(&seconds, &local);
      strftime(t.text, sizeof t.text, "%H:%M:%S", &local);
    }
    t.handle = handle;
    t.second = second;
  }
  // Example: "12:34:56.007| 1234|ERR " for thread 1234 at level 1. The milliseconds are added for
  // each line, since only the whole second is cached.
  const int n = snprintf(out, size, "%s.%03d|%5u|%s ", t.text, static_cast<int>(ms % 1000),
                         static_cast<unsigned>(plat::thread_id()), tag_of(level));
  // snprintf answers the length it wanted, so a cut prefix is counted as size - 1, the characters
  // really there.
  return n < 0 ? 0 : n >= static_cast<int>(size) ? static_cast<int>(size) - 1 : n;
}

const size_t kPrefixSize = 96;

}  // namespace

CKSString ks_log_line(KsLogger* logger, int level) {
  char prefix[kPrefixSize];
  const int n = format_prefix(logger ? logger->Handle() : 0, level, prefix, sizeof prefix);
  return CKSString(prefix, n);
}

// With logger_type "file", or a type that has no child section, log_level governs the log and the
// limited channel stays off (-1). With a type that names a child, log_level moves to the limited
// channel and the child supplies file, level and bandwidth.
ks_logger_settings KsLogger::SettingsFrom(KsEpConfig* config) {
  ks_logger_settings s;
  s.enabled = 1;
  s.level = KS_LOG_INFO;
  s.limited_level = -1;
  s.bandwidth = kDefaultBandwidth;
  s.conn_debug = 0;
  if (!config) return s;
  KsXML* diagnostics = config->Section("system", "diagnostics");
  auto text = [](KsXML* node, const char* name) { return CKSString(KsXML::GetValue(node, name)); };
  CKSString type = text(diagnostics, "logger_type");
  if (type.IsEmpty()) type = "file";
  s.files = text(diagnostics, "log_file");
  s.enabled = KsXML::GetInt(diagnostics, "enable_logging", 1);
  s.level = KsXML::GetInt(diagnostics, "log_level", KS_LOG_INFO);
  s.options = text(diagnostics, "log_options_provider");
  s.segment = text(diagnostics, "log_segment");
  if (!KsXML::GetValue(diagnostics, "log_segment")) {
    s.segment = text(diagnostics, "log_segmentation");
    // A bare number counts megabytes.
    if (!s.segment.IsEmpty() && s.segment.FindOneOf("KkMmBbHhRr") < 0) s.segment += " MB";
  }
  s.expire = KsXML::GetValue(diagnostics, "log_expire") ? text(diagnostics, "log_expire")
                                                         : text(diagnostics, "log_expiration");
  s.time_format = text(diagnostics, "log_time_format");
  s.time_convert = text(diagnostics, "log_time_convert");
  s.conn_debug = KsXML::GetInt(diagnostics, "x-conn-debug", 0);

  KsXML* channel = cmn_stricmp(type, "file") != 0 ? KsXML::FindChild(diagnostics, type) : nullptr;
  if (channel) {
    s.bandwidth = KsXML::GetInt(channel, "bandwidth", kDefaultBandwidth);
    s.limited_level = s.level;
    s.level = KsXML::GetInt(channel, "log_level", s.level);
    const char* file = KsXML::GetValue(channel, "log_file");
    if (!file || !*file) {
      // Turns off the log and the callback only: limited_level is already set and keeps the
      // limited channel working.
      s.enabled = 0;
    } else {
      s.files = file;
      if (KsXML::GetValue(channel, "log_expire")) s.expire = text(channel, "log_expire");
      if (KsXML::GetValue(channel, "log_segment")) s.segment = text(channel, "log_segment");
      if (KsXML::GetValue(channel, "time_format")) s.time_format = text(channel, "time_format");
      if (KsXML::GetValue(channel, "time_convert")) s.time_convert = text(channel, "time_convert");
    }
  }
  return s;
}

KsLogger::KsLogger(KsEpConfig* config)
    : m_level(-1),
      m_handle(0),
      m_callback_context(nullptr),
      m_callback(nullptr),
      m_limited_level(-1),
      m_bandwidth(kDefaultBandwidth),
      m_last_time(0),
      m_budget(0),
      m_allowed_level(KS_LOG_DEBUG),
      m_owner(nullptr),
      m_conn_debug(0) {
  // Without a config the logger stays closed, at level -1, until Configure is called.
  if (!config) return;
  const CKSString name = CKSString::Sprintf("%s %s (Vantor %s)", config->ProductName().GetString(),
                                            config->ProductVersion().GetString(), ks_core_version());
  Configure(SettingsFrom(config), name);
}

KsLogger::~KsLogger() {
  KsLogger* self = this;
  // Clears the pointer only if this logger is still the installed one, so deleting a replaced
  // logger does not silence its successor. A failed exchange overwrites self, hence the local
  // copy.
  g_installed.compare_exchange_strong(self, nullptr);
  if (m_handle) log_close(m_handle);
  m_handle = 0;
  if (m_owner) {
    IKsLoggerOwner* owner = m_owner;
    m_owner = nullptr;
    owner->DetachLogger(this);
  }
}

// May be called again: the open log is closed first. Returns the log library's code; when opening
// fails m_handle stays 0, but m_level is set, so a line callback still receives lines.
int KsLogger::Configure(const ks_logger_settings& s, const char* application_name) {
  if (m_handle) log_close(m_handle);
  m_handle = 0;
  m_level = s.enabled ? clamp_level(s.level) : -1;
  m_options = s.options;
  m_limited_level = s.limited_level;
  m_bandwidth = s.bandwidth;
  m_conn_debug = s.conn_debug;
  const CKSString segment = s.segment.IsEmpty() ? CKSString("10 MB") : s.segment;
  const CKSString expire = s.expire.IsEmpty() ? CKSString("10") : s.expire;

  // The log library names the segments itself: it gets each file without ".log".
  std::string files;
  if (m_level >= 0) {
    const std::string given = s.files.IsEmpty() ? "logs/SipEndpoint" : s.files.GetString();
    size_t start = 0;
    for (;;) {
      // Splits at commas: "logs/a.log,logs/b" becomes "logs/a,logs/b".
      const size_t comma = given.find(',', start);
      std::string entry = given.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      ks_make_log_dir(entry.c_str());
      if (entry.size() >= 4 && entry.compare(entry.size() - 4, 4, ".log") == 0) entry.resize(entry.size() - 4);
      if (!files.empty() || start > 0) files += ',';
      files += entry;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  TKVList* options = kvlist_from_text("(Log=(buffering=false))");
  TKVList* log = kvlist_get_list(options, "Log", nullptr);
  kvlist_add_string(log, "verbose", m_level < 0 ? "none" : "all");
  kvlist_add_string(log, "all", files.c_str());
  kvlist_add_string(log, "segment", segment);
  kvlist_add_string(log, "expire", expire);
  kvlist_add_string(log, "MessageFile", "n/a");
  if (!s.time_format.IsEmpty()) kvlist_add_string(log, "time_format", s.time_format);
  if (!s.time_convert.IsEmpty()) kvlist_add_string(log, "time_convert", s.time_convert);

  TLogApplication application{0, application_name, kApplicationType, nullptr, options, nullptr};
  int handle = 0;
  const int r = log_create_ex(&handle, &application, nullptr, nullptr, nullptr, "app-version-not-specified");
  // Freed only after the create call, which gets the options through application.
  kvlist_free(options);
  if (r == 0) m_handle = handle;
  return r;
}

void KsLogger::Install() {
  // Published before the sink is hooked, so the library's first message already finds a logger.
  // The sink stays hooked after the logger is gone and then drops its lines.
  g_installed.store(this, std::memory_order_release);
  cmn_set_log_callback(nullptr, ks_log_sink);
}

// The callback runs on the thread that logs. Its line is gone once the call returns, so it must
// copy what it keeps.
void KsLogger::SetLineCallback(void* context, ks_log_line_callback_t callback) {
  m_callback_context = context;
  m_callback = callback;
}

void KsLogger::BindOwner(IKsLoggerOwner* owner) {
  if (m_owner && m_owner != owner) {
    IKsLoggerOwner* previous = m_owner;
    m_owner = nullptr;
    previous->DetachLogger(this);
  }
  m_owner = owner;
}

void KsLogger::Line(int level, const char* text) {
  if (!text || !Wants(level)) return;
  // Trailing white space goes, so text with or without its own line end is written with exactly
  // one.
  size_t n = strlen(text);
  while (n > 0 && is_space(text[n - 1])) --n;
  if (level <= m_level && (m_handle || m_callback)) {
    // Prefix, text and line end in one piece, on the stack for lines of ordinary length.
    char stack[2048];
    std::string heap;
    char* line = stack;
    const int p = format_prefix(m_handle, level, stack, kPrefixSize);
    // The 2 is for the line end and the null: with a 24-byte prefix, 2022 bytes of text just fit
    // the stack and 2023 go to the heap.
    const size_t need = static_cast<size_t>(p) + n + 2;
    if (need > sizeof stack) {
      heap.resize(need);
      line = &heap[0];
      memcpy(line, stack, static_cast<size_t>(p));
    }
    memcpy(line + p, text, n);
    line[p + n] = '\n';
    line[p + n + 1] = '\0';
    // The log gets the line end; the callback gets the same buffer cut before it. "%s" keeps
    // percent signs in the text from being read as conversions.
    if (m_handle) log_printf(m_handle, "%s", line);
    line[p + n] = '\0';
    if (m_callback) m_callback(m_callback_context, level, line);
  }
  if (level <= m_limited_level) Limit(level, CKSString(text, static_cast<int>(n)));
}

namespace {

// True when every conversion of the format is one the C library knows as the common
// string does: no UTF-16 "%S", "%ls", "%C", "%lc", no "I64", nothing unknown.
bool plain_c_format(const char* format) {
  // Follows printf order: flags, width and precision, length letters, type. "%5.2f" and "%lld"
  // pass; "%I64d" stops at the I, and a lone % at the end fails too. False only means that the
  // common string formats it.
  for (const char* p = strchr(format, '%'); p; p = strchr(p, '%')) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    while (*p && strchr("-+ #0'", *p)) ++p;
    while ((*p >= '0' && *p <= '9') || *p == '*' || *p == '.') ++p;
    int longs = 0;
    for (;; ++p) {
      if (*p == 'l') {
        ++longs;
      } else if (*p == 'h' || *p == 'j' || *p == 'z' || *p == 't' || *p == 'L' || *p == 'q') {
      } else {
        break;
      }
    }
    if (!*p || !strchr("diouxXeEfFgGaAcsp", *p)) return false;
    if (longs == 1 && (*p == 's' || *p == 'c')) return false;
    ++p;
  }
  return true;
}

}  // namespace

void KsLogger::VPrint(int level, const char* format, va_list args) {
  if (!format || !Wants(level)) return;
  // The common string's formatting: the C conversions plus UTF-16 "%S" and "I64". A
  // format with C conversions only goes to the C library directly, into the stack.
  if (plain_c_format(format)) {
    char stack[2048];
    va_list copy;
    // A va_list can be walked only once, and VSprintf below needs args again when the text does
    // not fit, so the first try uses a copy.
    va_copy(copy, args);
    const int n = vsnprintf(stack, sizeof stack, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < sizeof stack) {
      Line(level, stack);
      return;
    }
  }
  const CKSString text = CKSString::VSprintf(format, args);
  Line(level, text);
}

void KsLogger::Print(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrint(level, format, args);
  va_end(args);
}

void KsLogger::Forward(int, const char*, int) {}

// Forwarded lines add their length to a budget that time drains. At 7168 bytes a second, 500 ms
// take off 3584, so 40000 becomes 36416; from 65536 it takes about 6.9 seconds to fall under
// 16384. Draining is worked out only when a line arrives, refused ones included.
void KsLogger::Limit(int level, const char* text) {
  const int64_t now = ks_time_ms64();
  if (m_last_time && m_budget > 0) {
    const int64_t drained = (now - m_last_time) * (static_cast<int64_t>(m_bandwidth) * 128) / 1000;
    const int64_t left = m_budget - drained;
    m_budget = left < 0 ? 0 : static_cast<int>(left);
    if (m_budget < kResumeBudget) m_allowed_level = KS_LOG_DEBUG;
  }
  m_last_time = now;
  // The allowed level does not go below KS_LOG_WARN, so errors and warnings still pass.
  if (level > m_allowed_level) return;
  const CKSString line = ks_log_line(this, KS_LOG_RAW) + text;
  Forward(level, line, line.GetLength());
  m_budget += line.GetLength();
  if (level == KS_LOG_INFO && m_budget > kInfoBudget) {
    // Lowered before the notice is sent. The notice is a warning, so it passes the new limit and
    // meets neither branch, and the call goes only one deep.
    m_allowed_level = KS_LOG_WARN;
    Limit(KS_LOG_WARN, CKSString::Sprintf(".....skip(-i-,%d).....", m_budget));
  } else if (level == KS_LOG_DEBUG && m_budget > kDebugBudget) {
    m_allowed_level = KS_LOG_INFO;
    Limit(KS_LOG_WARN, CKSString::Sprintf(".....skip(dbg,%d).....", m_budget));
  }
}

// No level check, and the limited channel is left out. A prefix shorter than the data takes the
// place of that many leading bytes: 10 characters on 50 bytes give 50, but 10 on 8 give 18.
void KsLogger::WriteRaw(const char* prefix, int level, const char* bytes, int length) {
  if (!bytes || length < 0) return;
  const CKSString head(prefix);
  CKSString line(bytes, length);
  if (head.GetLength() < length)
    line = head + line.Mid(head.GetLength());
  else
    line = head + line;
  if (m_handle) log_printf(m_handle, "%s\n", line.GetString());
  if (m_callback) m_callback(m_callback_context, level, line);
}

extern "C" {

int ks_vlog(int level, const char* format, va_list args) {
  KsLogger* logger = ks_installed_logger();
  if (logger) logger->VPrint(level, format, args);
  return 0;
}

int ks_log(int level, const char* format, ...) {
  KsLogger* logger = ks_installed_logger();
  // Nothing is formatted for a level that neither channel takes.
  if (!logger || !logger->Wants(level)) return 0;
  va_list args;
  va_start(args, format);
  logger->VPrint(level, format, args);
  va_end(args);
  return 0;
}

void ks_log_raw(int level, const char* text) {
  KsLogger* logger = ks_installed_logger();
  if (logger) logger->Line(level, text);
}

int ks_log_sink(void*, int message_id, const char* format, va_list args) {
  // Ids other than these four are logged as errors. Text that came in pieces takes the level of
  // its last piece.
  const int level = (message_id == 0 || message_id == 8103 || message_id == 53050 || message_id == 53052)
                        ? KS_LOG_INFO
                        : KS_LOG_ERROR;
  KsLogger* logger = ks_installed_logger();
  if (!logger || !format) return 0;
  // "%.3T" is the common library's time stamp. At the start of a line the prefix already
  // carries the time, so the stamp and the two characters after it go.
  CKSString rewritten;
  const char* stamp = strstr(format, "%.3T");
  if (stamp) {
    const size_t at = static_cast<size_t>(stamp - format);
    // Example: "%.3T: up" becomes "up"; a stamp at position 2 or later is replaced in place by the
    // current time.
    if (at <= 1) {
      const size_t length = strlen(format);
      rewritten = format + (at + 6 <= length ? at + 6 : length);
    } else {
      rewritten = format;
    }
    rewritten.Replace("%.3T", timestr_stamp());
    format = rewritten;
  }
  CKSString text = CKSString::VSprintf(format, args);
  {
    // The lock covers the joining only; Line runs after it, so a slow write does not hold up other
    // threads here.
    std::lock_guard<std::mutex> hold(g_sink_lock);
    if (text.IsEmpty() || text[text.GetLength() - 1] != '\n') {
      g_pending += text;
      return 0;
    }
    if (!g_pending.IsEmpty()) {
      text = g_pending + text;
      g_pending.Empty();
    }
  }
  if (text.GetLength() == 1) return 0;  // only the line end
  if (logger->ConnDebug() && text.GetLength() >= 2 && text[0] == '.' && text[1] == '_') return 0;
  logger->Line(level, text);
  return 0;
}

// Makes the directories leading to path, not path itself, outermost first: for "/var/log/app/x"
// the recursion sees to /var/log before /var/log/app is made. 0 means that nothing is left to do,
// -1 that a level could not be made.
int ks_make_log_dir(const char* path) {
  if (!path) return 0;
  const std::string p = path;
  const size_t cut = p.find_last_of("/\\");
  if (cut == std::string::npos || cut <= 1) return 0;
  const std::string dir = p.substr(0, cut);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return 0;
  if (ks_make_log_dir(dir.c_str()) != 0) return -1;
  // EEXIST counts as success: another thread or process may have made the directory since the
  // stat.
  if (mkdir(dir.c_str(), 0750) == 0 || errno == EEXIST) return 0;
  return -1;
}

}  // extern "C"
