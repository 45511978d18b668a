// The endpoint's logger and the single end of all its logging: ks_log, the common
// library's log sink (commonlib and the connection library), the engines' trace lines
// and the front ends all write here. Lines go through one log-library handle into
// segmented files, each with the time in milliseconds, the thread id and a level tag.
// A second, bandwidth-limited channel feeds Forward, which derived loggers override;
// it drops information and debug lines while too much went through, and says so.
//
// Any thread may log. Installing and deleting loggers happen on the GUI thread while no
// other thread logs (before the endpoint starts, after it stopped).
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "SmDoNotCopy.h"

class KsEpConfig;
class KsLogger;

// Log levels and their tags.
enum {
  KS_LOG_FATAL = 0,  // "***"
  KS_LOG_ERROR = 1,  // "ERR"
  KS_LOG_WARN = 2,   // "Wrn"
  KS_LOG_INFO = 3,   // "-i-"
  KS_LOG_DEBUG = 4,  // "dbg"
  KS_LOG_RAW = 5,    // no tag
};

// What the logger tells the endpoint core that owns it.
class IKsLoggerOwner {
 public:
  virtual void DetachLogger(KsLogger* logger) = 0;

 protected:
  ~IKsLoggerOwner() = default;
};

typedef void (*ks_log_line_callback_t)(void* context, int level, const char* text);

// The settings a logger is configured with (from section diagnostics of domain system).
struct ks_logger_settings {
  int enabled;              // enable_logging
  int level;                // log_level
  CKSString options;        // log_options_provider
  CKSString files;          // comma-separated; empty: the default
  CKSString segment;        // empty: "10 MB"
  CKSString expire;         // empty: "10"
  CKSString time_format;    // empty: the log library's
  CKSString time_convert;
  int limited_level;        // highest level of the limited channel; -1 off
  int bandwidth;            // the limited channel's rate in 128 bytes per second
  int conn_debug;           // x-conn-debug: 1 drops the connection library's "._" lines
};

class KsLogger : private SmDoNotCopy {
 public:
  // With no configuration the logger writes nothing.
  explicit KsLogger(KsEpConfig* config);
  virtual ~KsLogger();

  virtual void Line(int level, const char* text);
  virtual void VPrint(int level, const char* format, va_list args);
  virtual void Print(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The limited channel's end; nothing in this logger.
  virtual void Forward(int level, const char* text, int length);

  // Opens the log-library handle; 0, or the library's error (the logger then writes no file).
  int Configure(const ks_logger_settings& settings, const char* application_name);
  // Becomes the logger of ks_log and of the common library's sink.
  void Install();
  // The bytes as one line with the prefix over its first characters (in front when the
  // prefix is at least as long), whatever the level.
  void WriteRaw(const char* prefix, int level, const char* bytes, int length);

  void SetLineCallback(void* context, ks_log_line_callback_t callback);
  void BindOwner(IKsLoggerOwner* owner);

  int Level() const { return m_level; }
  // Whether a line of that level reaches the file or the limited channel.
  bool Wants(int level) const { return level <= m_level || level <= m_limited_level; }
  int Handle() const { return m_handle; }
  const CKSString& OptionsText() const { return m_options; }
  bool ConnDebug() const { return m_conn_debug != 0; }

  // The settings that the constructor reads from a configuration.
  static ks_logger_settings SettingsFrom(KsEpConfig* config);

 protected:
  // The limited channel: drains the budget by the time passed, forwards or drops.
  void Limit(int level, const char* text);

  CKSString m_options;
  int m_level;
  int m_handle;
  void* m_callback_context;
  ks_log_line_callback_t m_callback;
  int m_limited_level;
  int m_bandwidth;
  int64_t m_last_time;
  int m_budget;
  int m_allowed_level;
  IKsLoggerOwner* m_owner;
  int m_conn_debug;
};

// The installed logger, or null.
KsLogger* ks_installed_logger();
// The line prefix: the time with milliseconds, "|%5u|" with the thread id, the tag, " ".
CKSString ks_log_line(KsLogger* logger, int level);

extern "C" {

// printf-style; 0, and nothing happens while no logger is installed. A level that the
// installed logger takes in neither channel is dropped before anything is formatted.
int ks_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int ks_vlog(int level, const char* format, va_list args);
void ks_log_raw(int level, const char* text);
// The common library's log callback: message ids 0, 8103, 53050 and 53052 at level 3,
// every other at 1; pieces without a line end wait for the rest of their line.
int ks_log_sink(void* context, int message_id, const char* format, va_list args);
// Creates the missing folders of a file path (split at "/" and "\"), mode 0750. 0 or -1.
int ks_make_log_dir(const char* path);

}  // extern "C"
