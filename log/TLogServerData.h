// The data block of a log server and the operations that need only a few of its
// fields: line headers with their per-second stamp cache, and the preparation of a
// record for a catalogue message. The log server derives from this block and adds
// its outputs, options, writer and life cycle.
//
// Every operation runs under the server's lock, except the stamp cache, which has a
// lock of its own because the writer thread stamps too.
#pragma once
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "common2/src/base/CKMutex.h"
#include "TLogCatalogue.h"
#include "TLogRecord.h"
#include "log_attr_packer.h"

#define LOG_HOST_NAME_MAX 256
#define LOG_APP_NAME_MAX 255
#define LOG_APP_DIRECTORY_MAX 255
#define LOG_STAMP_TEXT_SIZE 128

// "time-format" values.
enum { LOG_TIME_FORMAT_LOCALE = 0, LOG_TIME_FORMAT_ISO8601 = 1, LOG_TIME_FORMAT_TIME = 2 };
// "message-format" values.
enum { LOG_MESSAGE_FORMAT_SHORT = 0, LOG_MESSAGE_FORMAT_FULL = 1 };

class TLogServerData {
 public:
  TLogServerData();
  // Frees the catalogue and the attribute packer when they are still held.
  virtual ~TLogServerData();
  TLogServerData(const TLogServerData&) = delete;
  TLogServerData& operator=(const TLogServerData&) = delete;

  // Fills the record's header text: the stamp, then the short or the full tag.
  void FormatHeader(TLogRecord* record);
  // The stamp with milliseconds; characters written (0 without a buffer).
  int FormatTimeStamp(int64_t seconds, int32_t microseconds, char* buffer, int size);
  // The record for catalogue message id with the caller's attributes (may be null).
  TLogRecord* PrepareRecord(TLogRecord* record, int32_t id, const TLogAttrDescriptor* attributes);

  // "time-convert": the next stamp is made afresh even within the same second.
  void SetTimeConvert(bool utc);
  // "time-format": takes effect at the next new second.
  void SetTimeFormat(int format) { m_time_format = format; }

  // Identity.
  char m_host_name[LOG_HOST_NAME_MAX + 1];
  char m_app_name[LOG_APP_NAME_MAX + 1];
  int32_t m_app_type;
  int32_t m_app_dbid;
  // Where message files without a path are looked for; ends in a separator or is empty.
  char m_app_directory[LOG_APP_DIRECTORY_MAX + 1];

  // Settings used here.
  int32_t m_time_format;
  std::atomic<bool> m_utc;  // also read by the engine's time conversions
  int32_t m_message_format;
  int32_t m_debug_header;
  uint32_t m_attribute_mask;  // levels whose records carry interaction attributes
  // Records then take copies of their data blocks; read by the writer thread too.
  std::atomic<bool> m_writer_running;

  TLogCatalogue m_catalogue;
  TLogAttrPacker* m_packer;  // owned; may be null

  // The stamp cache.
  CKMutex m_stamp_lock;
  bool m_stamp_valid;
  int64_t m_stamp_seconds;
  int32_t m_stamp_ms;  // -1 when the digits are not written
  struct tm m_stamp_tm;
  char m_stamp_text[LOG_STAMP_TEXT_SIZE];
  int32_t m_stamp_length;

  // Brings the cache to the given second (the caller holds the stamp lock).
  void StampSecond(int64_t seconds);
};

extern "C" {

// The time text without milliseconds through the server's cache; its length.
int log_format_time(TLogServerData* server, int64_t seconds, char* buffer, int size);

}  // extern "C"
