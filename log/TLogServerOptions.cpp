// The option readers of the log server, in the order they are read.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "TLogServer.h"
#include "common2/src/base/cmn_text.h"
#include "ks_stub.h"
#include "log_expiry.h"
#include "log_level_names.h"
#include "common2/src/base/timestr.h"

namespace {

// Matched without regard to case but otherwise whole, so hyphen and underscore spellings need
// separate entries. An option whose name is missing here is still stored and read; it only draws
// message 4105 from SetOptionDefaults.
static const char* const kKnownOptions[] = {
    "verbose", "all", "alarm", "standard", "interaction", "trace", "debug", "buffering",
    "segment", "expire", "share-expire", "message_file", "MessageFile", "message-file",
    "debug_level", "debug-level", "event_log_host", "EventLogHost", "event-log-host",
    "time_format", "time-format", "time_convert", "time-convert", "message_format",
    "message-format", "spool", "snapshot", "memory_storage_size", "memory-storage-size",
    "compatible_output_priority", "compatible-output-priority", "print_attributes",
    "print-attributes", "memory", "no_memory_mapping", "no-memory-mapping", "check_point",
    "check-point", "keep-startup-file", "enable-thread", "throttle-threshold",
    "throttle-period", "recovery-timeout",
};

bool known_option(const char* name) {
  if (!name) return false;
  // Keys that begin with '#', ';' or "x-" pass as known, so disabled or private entries in the
  // section raise no message.
  if (name[0] == '#' || name[0] == ';' || strncasecmp(name, "x-", 2) == 0) return true;
  for (const char* k : kKnownOptions)
    if (strcasecmp(k, name) == 0) return true;
  return false;
}

// The text of a pair, or fallback when it is absent or not a text.
const char* find_text(const TKVList* list, const char* name, const char* fallback) {
  // The result points into the list itself, so it is good only as long as the list is.
  // SetOptionDefaults frees the old section, which ends the life of texts taken from it earlier.
  if (!list || !name) return fallback;
  TKVPair* p = kvlist_find(list, name, nullptr);
  // A name with hyphens gets a second look with underscores: "time-format" is tried first, then
  // "time_format". It does not work the other way round, so callers should ask for the hyphen
  // form. When both are present the hyphen form wins.
  if (!p && strchr(name, '-')) {
    char alt[64];
    snprintf(alt, sizeof alt, "%s", name);
    for (char* c = alt; *c; ++c)
      if (*c == '-') *c = '_';
    p = kvlist_find(list, alt, nullptr);
  }
  if (!p || p->type != KVLIST_TEXT) return fallback;
  return static_cast<const char*>(p->value);
}

// Both bounds are allowed values. An absent option gives the fallback silently, while an
// unreadable or out-of-range one is reported with 4104 first. The fallback itself is not checked
// against the range.
int int_option(TLogServer* s, const char* name, const char* text, int min, int max, int fallback) {
  long n = 0;
  if (!text) return fallback;
  if (!log_parse_number(text, &n, nullptr) || n < min || n > max) {
    s->WriteMessage(4104, name, text);
    return fallback;
  }
  return int(n);
}

}  // namespace

const char* TLogServer::GetOption(const char* name, const char* fallback) {
  return find_text(m_log_section, name, fallback);
}

int TLogServer::GetIntOption(const char* name, int min, int max, int fallback) {
  return int_option(this, name, GetOption(name, nullptr), min, max, fallback);
}

// Same lookup as GetOption, but in the extended list, which SetOptionDefaults neither replaces nor
// reads.
const char* TLogServer::GetExtOption(const char* name, const char* fallback) {
  return find_text(m_log_extended, name, fallback);
}

int TLogServer::GetExtIntOption(const char* name, int min, int max, int fallback) {
  return int_option(this, name, GetExtOption(name, nullptr), min, max, fallback);
}

// Takes a private copy of the section and then runs each reader on it, with a fallback text for
// what is absent. The order matters: ReadVerbose sets the mask that decides whether the later
// readers' reports are written, and ReadKeepStartupFile depends on the m_segment_on that
// ReadSegment leaves.
void TLogServer::SetOptionDefaults(const TKVList* section) {
  TKVList* copy = nullptr;
  if (section) {
    copy = kvlist_copy(section);
  } else {
    // Without a section only these three values are set; the other options take the fallbacks
    // passed to the readers below.
    copy = kvlist_new();
    if (copy) {
      kvlist_add_string(copy, "verbose", "all");
      kvlist_add_string(copy, "standard", "stderr");
      kvlist_add_string(copy, "buffering", "off");
    }
  }
  // The old section goes only after the copy has been made. If copying a given section fails, the
  // old one stays in force; if there was no section and no list could be made, the member becomes
  // null and the fallbacks apply.
  if (copy || !section) {
    if (m_log_section) kvlist_free(m_log_section);
    m_log_section = copy;
  }
  for (TKVPair* p = m_log_section ? m_log_section->first : nullptr; p; p = p->next)
    if (!known_option(p->key)) WriteMessage(4105, p->key);

  ReadBoolOption("no-memory-mapping", &m_no_memory_mapping, 0);
  ReadVerbose(GetOption("verbose", "all"));
  ReadBuffering(GetOption("buffering", "yes"));
  ReadExpire(GetOption("expire", "10"));
  ReadShareExpire(GetOption("share-expire", "no"));
  ReadSegment(GetOption("segment", "100MB"));
  ReadSpool(GetOption("spool", ""));
  ReadSnapshot(GetOption("snapshot", ""));
  ReadEnableThread(GetOption("enable-thread", "0"));
  ReadThrottleThreshold(GetOption("throttle-threshold", "5000"));
  ReadThrottlePeriod(GetOption("throttle-period", "30"));
  ReadRecoveryTimeout(GetOption("recovery-timeout", "30"));
  ReadKeepStartupFile(GetOption("keep-startup-file", "no"));
  // "MessageFile" wins over "message-file", which through find_text also covers "message_file".
  const char* message_file = GetOption("MessageFile", nullptr);
  ReadMessageFile(message_file ? message_file : GetOption("message-file", ""));
  const char* host = GetOption("eventloghost", nullptr);
  ReadEventLogHost(host ? host : GetOption("event-log-host", ""));
  ReadTimeFormat(GetOption("time-format", "time"));
  ReadTimeConvert(GetOption("time-convert", "local"));
  ReadMessageFormat(GetOption("message-format", "short"));
  ReadMemoryStorageSize(GetOption("memory-storage-size", "2 Mb"));
  ReadBoolOption("compatible-output-priority", &m_compatible_priority, 0);
  ReadBoolOption("print-attributes", &m_print_attributes, 0);
  ReadCheckPoint(GetOption("check-point", "1"));
  ReadMemory(GetOption("memory", ""));
}

void TLogServer::ReadVerbose(const char* text) {
  // Yes and no words are normalised first; any other text comes through unchanged, so level names
  // still reach log_verbose_level.
  const char* t = log_yes_no(text, text);
  const int level = log_verbose_level(t);
  // A negative level means the text was not recognised; the level and masks in force are then
  // kept.
  if (level < 0) {
    WriteMessage(4104, "verbose", text ? text : "");
    return;
  }
  const int old = m_verbose_level;
  // Said while it can still be written.
  if (level == LOG_VERBOSE_NONE && old != level)
    WriteMessage(4102, log_level_name(old), log_level_name(level));
  m_verbose_level = level;
  // Both masks get the same value, because QueueRecord tests the effective one: a level newly
  // switched on would otherwise still be dropped on its way to the writer thread.
  m_server_mask = uint32_t(log_verbose_mask(level));
  m_effective_mask = m_server_mask.load();
  if (m_initial_config)
    WriteMessage(4110, "verbose", log_level_name(level));
  else if (old != level)
    WriteMessage(4102, log_level_name(old), log_level_name(level));
}

// An empty text means "yes". Any other text that does not come out as "yes" turns buffering off,
// without a 4104 message.
void TLogServer::ReadBuffering(const char* text) {
  const char* t = log_yes_no(text, text);
  if (!t || !*t) t = "yes";
  const int on = strcasecmp(t, "yes") == 0;
  const bool changed = on != m_buffering;
  m_buffering = on;
  if (Reporting(changed)) WriteMessage(4110, "buffering", t);
}

// Sets a limit by file count or by days, never both: the unused one is -1, and "no" makes both -1.
// So "20" gives 20 files and -1 days, while "7 day" gives -1 files and 7 days. A bad number
// becomes 10 in the unit that was asked for: "200 day" is reported and ends up as 10 days.
void TLogServer::ReadExpire(const char* text) {
  const int old_files = m_expire_files, old_days = m_expire_days;
  char report[64];
  const char* yn = log_yes_no(text, nullptr);
  if (yn && strcmp(yn, "no") == 0) {
    m_expire_files = m_expire_days = -1;
    snprintf(report, sizeof report, "no");
  } else {
    long n = 0;
    const char* unit = "";
    bool days = false;
    // With no readable number the unit is not looked at, so the result is 10 files.
    if (!log_parse_number(text, &n, &unit)) {
      WriteMessage(4104, "expire", text ? text : "");
      n = 10;
    } else if (log_unit_is(unit, "day")) {
      days = true;
      if (n < 1 || n > 100) {
        WriteMessage(4104, "expire", text);
        n = 10;
      }
    } else if (!*unit || log_unit_is(unit, "file")) {
      if (n < 1 || n > 1000) {
        WriteMessage(4104, "expire", text);
        n = 10;
      }
    } else {
      WriteMessage(4104, "expire", text);
      n = 10;
    }
    m_expire_files = days ? -1 : int(n);
    m_expire_days = days ? int(n) : -1;
    snprintf(report, sizeof report, "%ld %s", n, days ? "day" : "file");
  }
  if (Reporting(old_files != m_expire_files || old_days != m_expire_days))
    WriteMessage(4110, "expire", report);
  // The limits are handed on at each read, even when they have not changed and nothing was
  // reported.
  log_expiry_set_limits_for(m_expire_files, m_expire_days, this);
}

void TLogServer::ReadShareExpire(const char* text) {
  const char* yn = log_yes_no(text, nullptr);
  // Only a recognised "no" switches sharing off; a text that log_yes_no does not know leaves it
  // on.
  m_share_expire = !(yn && strcmp(yn, "no") == 0);
}

void TLogServer::ReadSegment(const char* text) {
  const int old_on = m_segment_on, old_hours = m_segment_hours;
  const int64_t old_bytes = m_segment_bytes;
  const char* yn = log_yes_no(text, nullptr);
  if (yn && strcmp(yn, "no") == 0) {
    m_segment_on = 0;
  } else {
    // Off until a value is accepted: an unreadable or out-of-range number returns with
    // segmentation off, and the size and hours keep their old values.
    m_segment_on = 0;
    long n = 0;
    const char* unit = "";
    if (!log_parse_number(text, &n, &unit) || n < 1) {
      WriteMessage(4104, "segment", text ? text : "");
      return;
    }
    int64_t bytes = 0;
    int hours = 0;
    bool valid = true;
    // A bare number counts as kilobytes, so "512" gives 512 * 1024 = 524288 bytes. The upper
    // limits keep both units below 2 GB: 2097151 Kb is 2147482624 bytes and 2047 Mb is 2146435072.
    if (!*unit || log_unit_is(unit, "Kb")) {
      valid = n >= 100 && n <= 2097151;
      bytes = int64_t(n) * 1024;
    } else if (log_unit_is(unit, "Mb")) {
      valid = n <= 2047;
      bytes = int64_t(n) * 1048576;
    } else if (log_unit_is(unit, "Hr")) {
      // Hours replace the size: "8 Hr" stores 0 bytes and 8 hours.
      hours = int(n);
    } else {
      WriteMessage(4104, "segment", text);
      // An unknown unit, unlike a bad number, switches segmentation on at 100 * 1048576 bytes and
      // reports that value.
      m_segment_on = 1;
      m_segment_bytes = 104857600;
      m_segment_hours = 0;
      WriteMessage(4110, "segment", "100MB");
      return;
    }
    if (!valid) {
      WriteMessage(4104, "segment", text);
      return;
    }
    m_segment_on = 1;
    m_segment_bytes = bytes;
    m_segment_hours = hours;
  }
  if (Reporting(old_on != m_segment_on || old_bytes != m_segment_bytes ||
                old_hours != m_segment_hours))
    WriteMessage(4110, "segment", text ? text : "100MB");
}

// Shared by the directory options. The value buffer must hold LOG_PATH_MAX + 1 bytes, as strcpy
// does not check. Cleaned paths are compared, so two spellings that clean to the same path are no
// change; the report shows the text as it was given.
void TLogServer::ReadPath(const char* name, const char* text, char* value, bool* changed) {
  char clean[LOG_PATH_MAX + 1];
  log_clean_path(clean, text ? text : "");
  *changed = strcmp(clean, value) != 0;
  strcpy(value, clean);
  if (Reporting(*changed)) WriteMessage(4110, name, text ? text : "");
}

void TLogServer::ReadSpool(const char* text) {
  bool changed = false;
  ReadPath("spool", text, m_spool, &changed);
  // Counts real changes only; reading the same spool path again leaves the counter alone.
  if (changed) ++m_spool_changes;
}

void TLogServer::ReadSnapshot(const char* text) {
  bool changed = false;
  ReadPath("snapshot", text, m_snapshot, &changed);
}

void TLogServer::ReadMemory(const char* text) {
  bool changed = false;
  ReadPath("memory", text, m_memory_dir, &changed);
}

// Only records the wish in m_thread_wanted; no thread is started or stopped here. An unrecognised
// text is reported and taken as "no".
void TLogServer::ReadEnableThread(const char* text) {
  const char* yn = log_yes_no(text, nullptr);
  if (!yn) {
    WriteMessage(4104, "enable-thread", text ? text : "");
    yn = "no";
  }
  m_thread_wanted = strcmp(yn, "yes") == 0;
  // Compared with whether the writer is running now, not with the previous wish.
  if (Reporting(m_thread_wanted != int(m_writer_running))) WriteMessage(4110, "enable-thread", yn);
}

// Leaves new limits for the writer under its lock and raises the changed flag. A negative argument
// means "keep the present one", which lets each throttle reader pass -1 for the other value; 0 is
// a real setting.
void TLogServer::SetThrottle(int threshold, int period) {
  m_writer_lock.Lock();
  if (threshold >= 0) m_req_threshold = threshold;
  if (period >= 0) m_req_period = period;
  m_writer.changed = 1;
  m_writer_lock.Unlock();
}

void TLogServer::ReadThrottleThreshold(const char* text) {
  if (!text || !*text) return;
  long n = 0;
  if (!log_parse_number(text, &n, nullptr) || n < 0 || n > 10000) {
    WriteMessage(4104, "throttle-threshold", text);
    return;
  }
  // Reporting decides more than the message here: when it says no, the value is neither stored nor
  // passed to SetThrottle.
  if (!Reporting(n != m_throttle_threshold)) return;
  m_throttle_threshold = int(n);
  SetThrottle(int(n), -1);
  WriteMessage(4110, "throttle-threshold", text);
}

void TLogServer::ReadThrottlePeriod(const char* text) {
  if (!text || !*text) return;
  long n = 0;
  if (!log_parse_number(text, &n, nullptr) || n < 0 || n > 3600) {
    WriteMessage(4104, "throttle-period", text);
    return;
  }
  if (!Reporting(n != m_throttle_period)) return;
  m_throttle_period = int(n);
  SetThrottle(-1, int(n));
  WriteMessage(4110, "throttle-period", text);
}

void TLogServer::ReadRecoveryTimeout(const char* text) {
  if (!text || !*text) return;
  long n = 0;
  // Accepts 5 to 30. Anything else falls back to 30 without a message, so "4" gives 30 and "5"
  // gives 5.
  if (log_parse_number(text, &n, nullptr) && n > 4 && n <= 30) {
    m_recovery_timeout = int(n);
    WriteMessage(4110, "recovery-timeout", text);
  } else {
    m_recovery_timeout = 30;
  }
}

// The result is 0 for off, 1 for a plain "yes", or a size in bytes. The smallest accepted size is
// 100 Kb, 102400 bytes, so a size cannot be mistaken for the 1. Once m_keep_startup_taken is set
// the option stays 0.
void TLogServer::ReadKeepStartupFile(const char* text) {
  if (m_keep_startup_taken) {
    m_keep_startup_file = 0;
    return;
  }
  m_keep_startup_file = 0;
  const char* yn = log_yes_no(text, nullptr);
  // Keeping the file only applies with segmentation on, so ReadSegment must have run before.
  if (m_segment_on && !(yn && strcmp(yn, "no") == 0)) {
    if (yn && strcmp(yn, "yes") == 0) {
      m_keep_startup_file = 1;
    } else {
      long n = 0;
      const char* unit = "";
      if (!log_parse_number(text, &n, &unit) || n <= 0) {
        WriteMessage(4104, "keep-startup-file", text ? text : "");
        return;
      }
      if (!*unit || log_unit_is(unit, "Kb")) {
        if (n < 100 || n > 2097151) {
          WriteMessage(4104, "keep-startup-file", text);
          return;
        }
        m_keep_startup_file = int(n * 1024 > 0x7FFFFFFF ? 0x7FFFFFFF : n * 1024);
      } else if (log_unit_is(unit, "Mb")) {
        if (n >= 2048) {
          WriteMessage(4104, "keep-startup-file", text);
          return;
        }
        m_keep_startup_file = int(n * 1048576 > 0x7FFFFFFF ? 0x7FFFFFFF : n * 1048576);
      } else {
        WriteMessage(4104, "keep-startup-file", text);
        WriteMessage(4110, "keep-startup-file", "no");
        return;
      }
    }
  }
  WriteMessage(4110, "keep-startup-file", text ? text : "");
}

void TLogServer::ReadMessageFile(const char* text) {
  char old[LOG_PATH_MAX + 1];
  strcpy(old, m_message_file);
  if (text && *text) {
    // An empty option keeps a name set earlier. Only when there is none, and the application type
    // is not 0, is a name built from the type's text with ".lms" added.
    log_clean_path(m_message_file, text);
  } else if (!m_message_file[0] && m_app_type != 0) {
    snprintf(m_message_file, sizeof m_message_file, "%s.lms", ks_stub_app_type(0, m_app_type));
  }
  if (Reporting(strcmp(old, m_message_file) != 0)) WriteMessage(4110, "MessageFile", m_message_file);
}

void TLogServer::ReadEventLogHost(const char* text) {
  // Stored as given, cut to the buffer; there is no check and no report.
  snprintf(m_event_log_host, sizeof m_event_log_host, "%s", text ? text : "");
}

void TLogServer::ReadTimeFormat(const char* text) {
  static const struct {
    const char* name;
    int format;
  } kFormats[] = {{"locale", LOG_TIME_FORMAT_LOCALE}, {"iso8601", LOG_TIME_FORMAT_ISO8601},
                  {"time", LOG_TIME_FORMAT_TIME}};
  // An empty text selects "time"; an unknown name is reported below and leaves the format as it
  // was.
  const char* t = text && *text ? text : "time";
  for (const auto& f : kFormats) {
    if (strcasecmp(f.name, t) != 0) continue;
    const bool changed = m_time_format != f.format;
    SetTimeFormat(f.format);
    if (Reporting(changed)) WriteMessage(4110, "time-format", t);
    return;
  }
  WriteMessage(4104, "time-format", text);
}

void TLogServer::ReadTimeConvert(const char* text) {
  bool utc;
  if (!text || !*text || strcasecmp(text, "local") == 0)
    utc = false;
  else if (strcasecmp(text, "utc") == 0)
    utc = true;
  else {
    WriteMessage(4104, "time-convert", text);
    // After a bad value the current setting is applied again, so the steps below change nothing.
    utc = m_utc;
  }
  const bool changed = utc != m_utc;
  // The time text library has a switch of its own. Both are set each time, so that it and the
  // server agree on UTC or local time.
  timestr_set_utc(utc ? 1 : 0);
  SetTimeConvert(utc);
  if (Reporting(changed)) WriteMessage(4110, "time-convert", utc ? "utc" : "local");
}

void TLogServer::ReadMessageFormat(const char* text) {
  int format;
  // An empty value means full, whereas a missing option arrives as "short" from SetOptionDefaults.
  if (!text || !*text || strcasecmp(text, "full") == 0) {
    format = LOG_MESSAGE_FORMAT_FULL;
  } else if (strcasecmp(text, "short") == 0) {
    // This application type must use full headers: a request for short is answered with a message
    // and full is set.
    if (m_app_type == 43) {
      m_message_format = LOG_MESSAGE_FORMAT_FULL;
      WriteMessage(9900, "Log options 'message-format' ignored for Tolvar\n");
      return;
    }
    format = LOG_MESSAGE_FORMAT_SHORT;
  } else {
    WriteMessage(4104, "message-format", text);
    return;
  }
  const bool changed = format != m_message_format;
  m_message_format = format;
  if (Reporting(changed)) WriteMessage(4110, "message-format", text ? text : "");
}

void TLogServer::ReadMemoryStorageSize(const char* text) {
  if (!text || !*text) return;
  long n = 0;
  const char* unit = "";
  // Stays -1 unless a unit and its range both fit. Both units end at the same limit, 65536 Kb or
  // 64 Mb, which is 67108864 bytes and fits the int member. The default "2 Mb" gives 2097152.
  int64_t bytes = -1;
  if (log_parse_number(text, &n, &unit) && n > 0) {
    if ((!*unit || log_unit_is(unit, "Kb")) && n >= 128 && n <= 65536)
      bytes = int64_t(n) * 1024;
    else if (log_unit_is(unit, "Mb") && n <= 64)
      bytes = int64_t(n) * 1048576;
  }
  if (bytes < 0) {
    WriteMessage(4104, "memory-storage-size", text);
    return;
  }
  const bool changed = bytes != m_memory_storage_size;
  m_memory_storage_size = int(bytes);
  if (Reporting(changed)) WriteMessage(4110, "memory-storage-size", text);
}

// An absent option sets the fallback, while an unrecognised text is reported and leaves the old
// value. The report says "no" for an absent option, which matches the fallback of 0 that
// SetOptionDefaults passes.
void TLogServer::ReadBoolOption(const char* name, int* value, int fallback) {
  const char* text = GetOption(name, nullptr);
  const int old = *value;
  if (text) {
    const char* yn = log_yes_no(text, nullptr);
    if (!yn) {
      WriteMessage(4104, name, text);
      return;
    }
    *value = strcmp(yn, "yes") == 0;
  } else {
    *value = fallback;
  }
  if (Reporting(old != *value)) WriteMessage(4110, name, text ? text : "no");
}

void TLogServer::ReadCheckPoint(const char* text) {
  if (!text || !*text) return;
  long n = 0;
  if (!log_parse_number(text, &n, nullptr) || n < 0 || n > 24) {
    WriteMessage(4104, "check-point", text);
    return;
  }
  // When nothing is to be reported the running timer is left alone, so reading the same value
  // again does not restart its interval.
  if (!Reporting(n != m_check_point)) return;
  m_check_point = int(n);
  WriteMessage(4110, "check-point", text);
  // The old timer goes before a new one is added, so at most one is held. A value of 0 stops here
  // with no timer; 24 hours give 86400000 ms, well within an int.
  if (m_check_point_timer) DeleteTimer(&m_check_point_timer);
  if (n > 0)
    AddTimer("logCheckPoint", log_check_point_timer, int(n) * 3600000, &m_check_point_timer);
}
