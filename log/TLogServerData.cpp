/*
 * Turns a message id and its optional attributes into a filled log record, and renders the time
 * stamp and header that go in front of its text. PrepareRecord takes level, format and category
 * from the catalogue and attaches the data block. It also zeroes the record's time, so the time
 * must be set between that call and FormatHeader. All stamps share one cached text of the last
 * second formatted, guarded by m_stamp_lock, and only the milliseconds are patched in while the
 * second stays the same.
 */
#include "TLogServerData.h"

#include <stdlib.h>
#include <string.h>

#include "common2/src/base/conn_clock.h"
#include "log_interaction.h"
#include "log_levels.h"
#include "common2/src/base/msg.h"
#include "common2/src/base/tbuf.h"

namespace {

struct LevelName {
  const char* code;
  const char* name;
};

// Indexed by level; any other level prints as the last row.
static const LevelName kLevelNames[] = {
    {"Non", "None"},
    {"Dbg", "Debug"},
    {"Trc", "Trace"},
    {"Int", "Interaction"},
    {"Std", "Standard"},
    {"Alr", "Alarm"},
    {"Unk", "Unknown "},
};

const LevelName& level_name(uint32_t level) {
  const uint32_t last = sizeof kLevelNames / sizeof kLevelNames[0] - 1;
  return kLevelNames[level < last ? level : last];
}

// Room for ".mmm" and a NUL after the cached text.
const int kStampRoom = LOG_STAMP_TEXT_SIZE - 5;

// strncpy leaves a name of full length unterminated, so the buffer needs LOG_RECORD_NAME_MAX + 1
// bytes; longer names are cut.
void copy_name(char* buffer, const char* text) {
  strncpy(buffer, text, LOG_RECORD_NAME_MAX);
  buffer[LOG_RECORD_NAME_MAX] = 0;
}

}  // namespace

TLogServerData::TLogServerData()
    : m_app_type(0),
      m_app_dbid(0),
      m_time_format(LOG_TIME_FORMAT_TIME),
      m_utc(false),
      m_message_format(LOG_MESSAGE_FORMAT_SHORT),
      m_debug_header(0),
      m_attribute_mask(0),
      m_writer_running(false),
      m_packer(nullptr),
      m_stamp_valid(false),
      m_stamp_seconds(0),
      m_stamp_ms(-1),
      m_stamp_length(0) {
  strcpy(m_host_name, "localhost");
  m_app_name[0] = 0;
  m_app_directory[0] = 0;
  log_catalogue_init(&m_catalogue);
  memset(&m_stamp_tm, 0, sizeof m_stamp_tm);
  m_stamp_text[0] = 0;
}

TLogServerData::~TLogServerData() {
  log_catalogue_free(&m_catalogue);
  if (m_packer) log_attr_packer_destroy(m_packer);
  m_packer = nullptr;
}

// Dropping the cached stamp under the same lock makes the next call convert again, even within the
// same second.
void TLogServerData::SetTimeConvert(bool utc) {
  m_stamp_lock.Lock();
  m_utc = utc;
  m_stamp_valid = false;
  m_stamp_lock.Unlock();
}

// The caller must hold m_stamp_lock. A new second overwrites the cached text, so m_stamp_ms goes
// to -1, which no real value equals, and FormatTimeStamp appends the fraction again.
void TLogServerData::StampSecond(int64_t seconds) {
  if (m_stamp_valid && seconds == m_stamp_seconds) return;
  m_stamp_valid = true;
  m_stamp_seconds = seconds;
  m_stamp_ms = -1;
  // A failed conversion leaves a zeroed time, which the plain pattern prints as 00:00:00.
  if (!(m_utc ? conn_gmtime(seconds, &m_stamp_tm) : conn_localtime(seconds, &m_stamp_tm)))
    memset(&m_stamp_tm, 0, sizeof m_stamp_tm);
  const char* pattern = "%H:%M:%S";
  if (m_time_format == LOG_TIME_FORMAT_ISO8601)
    pattern = "%Y-%m-%dT%H:%M:%S";
  else if (m_time_format == LOG_TIME_FORMAT_LOCALE)
    pattern = "%c";
  // strftime returns 0 when the text does not fit and leaves the buffer undefined; the terminator
  // then makes it an empty text.
  m_stamp_length = int32_t(strftime(m_stamp_text, kStampRoom, pattern, &m_stamp_tm));
  m_stamp_text[m_stamp_length] = 0;
}

// Returns the characters written without the NUL, cutting the stamp to fit. "12:34:56.045" needs
// size 13 and returns 12; with size 10 the caller gets "12:34:56." and 9.
int TLogServerData::FormatTimeStamp(int64_t seconds, int32_t microseconds, char* buffer,
                                    int size) {
  if (!buffer || size <= 0) return 0;
  m_stamp_lock.Lock();
  StampSecond(seconds);
  // Negative microseconds count as 0 and anything from a second upwards as 999, so the fraction
  // keeps three digits: 45678 gives ".045".
  int32_t ms = (microseconds > 0 ? microseconds : 0) / 1000;
  if (ms > 999) ms = 999;
  if (ms != m_stamp_ms) {
    m_stamp_ms = ms;
    char* p = m_stamp_text + m_stamp_length;
    p[0] = '.';
    p[1] = char('0' + ms / 100);
    p[2] = char('0' + ms / 10 % 10);
    p[3] = char('0' + ms % 10);
    p[4] = 0;
  }
  const int n = size < m_stamp_length + 5 ? size : m_stamp_length + 5;
  memcpy(buffer, m_stamp_text, size_t(n));
  m_stamp_lock.Unlock();
  buffer[n - 1] = 0;
  return n - 1;
}

void TLogServerData::FormatHeader(TLogRecord* r) {
  if (!r) return;
  r->header[0] = 0;
  // Such debug records keep an empty header, without even a time.
  if (r->level == LOG_LEVEL_DEBUG && (r->message_id == -1 || m_debug_header == 0)) return;
  const int length = FormatTimeStamp(int64_t(r->time), int32_t(r->microseconds), r->header,
                                     LOG_RECORD_HEADER_SIZE);
  char* tail = r->header + length;
  const int room = LOG_RECORD_HEADER_SIZE - length;
  const LevelName& level = level_name(r->level);
  if (m_message_format == LOG_MESSAGE_FORMAT_FULL) {
    tbuf_snprintf(tail, room, "   %s   %s   %s   KCTI-%02.2d-%05.5d   ", level.name, r->host_name,
                  r->app_name, int(r->kind), r->message_id);
    return;
  }
  // The last five digits of the id, zero-padded.
  uint32_t id = r->message_id < 0 ? 0u - uint32_t(r->message_id) : uint32_t(r->message_id);
  // Id 4120 at level Standard becomes " Std 04120 "; the digits are filled in from the right.
  id %= 100000;
  char tag[16];
  tag[0] = ' ';
  memcpy(tag + 1, level.code, 3);
  tag[4] = ' ';
  for (int i = 9; i >= 5; --i) {
    tag[i] = char('0' + id % 10);
    id /= 10;
  }
  tag[10] = ' ';
  tag[11] = 0;
  // The tag needs 11 characters and a NUL. With less room the header keeps the time alone.
  if (room > 11) memcpy(tail, tag, 12);
}

// Names given in the attributes are copied into the record; otherwise it points at the server's
// own name fields, which must outlive it. A failure to get the data block still returns a usable
// record, only without data.
TLogRecord* TLogServerData::PrepareRecord(TLogRecord* r, int32_t id,
                                          const TLogAttrDescriptor* attributes) {
  if (!r) return r;
  r->record_size = LOG_RECORD_SIZE;
  r->message_id = id;
  r->app_type = uint32_t(m_app_type);
  r->app_dbid = uint32_t(m_app_dbid);
  r->host_buffer[0] = 0;
  r->app_buffer[0] = 0;
  r->app_name = m_app_name;
  r->host_name = m_host_name;
  r->time = 0;
  r->reserved = 0;
  r->category = 0;
  r->header[0] = 0;
  r->text[0] = 0;
  r->format = nullptr;
  r->data_length = 0;
  r->data = nullptr;
  r->data_kind = 0;
  r->microseconds = 0;
  r->attributes = nullptr;
  r->app_given = 0;
  r->data_owned = 0;
  if (attributes && attributes->app) {
    const TLogAppDescriptor* app = attributes->app;
    copy_name(r->app_buffer, app->name ? app->name : "");
    r->app_name = r->app_buffer;
    r->app_type = uint32_t(app->type);
    r->app_dbid = uint32_t(app->dbid);
    r->app_given = 1;
  }
  if (attributes && attributes->host) {
    copy_name(r->host_buffer, attributes->host);
    r->host_name = r->host_buffer;
  }
  // Negative ids skip the catalogue, so format stays null.
  if (id < 0) {
    r->level = LOG_LEVEL_DEBUG;
    r->level_mask = 1;
  } else if (const TLogMessageEntry* e = log_catalogue_find(&m_catalogue, id)) {
    r->level = uint32_t(e->level);
    r->level_mask = e->level_bit;
    r->format = e->text;
    r->category = uint32_t(e->category);
    r->message_id = e->real_id;
  } else {
    // Unknown ids are still written, with the Debug bit.
    r->level = LOG_LEVEL_NONE;
    r->level_mask = 1;
  }
  // Uses the id after the catalogue may have replaced it. Ids below 10000, negative ones included,
  // get kind 0.
  r->kind = r->message_id < 10000 ? 0 : r->app_type;

  if (!attributes || !attributes->data) return r;
  const void* block = nullptr;
  int length = 0;
  uint32_t kind = uint32_t(attributes->data_kind);
  switch (attributes->data_kind) {
    case LOG_DATA_ATTRIBUTES: {
      TLogAttrPacker* packer = static_cast<TLogAttrPacker*>(const_cast<void*>(attributes->data));
      if (log_attr_packer_finish(packer, &block, &length) != 0) return r;
      break;
    }
    case LOG_DATA_TELEPHONY_EVENT:
    case LOG_DATA_ATTRIBUTE_MESSAGE: {
      msg_t* message =
          attributes->data_kind == LOG_DATA_ATTRIBUTE_MESSAGE
              ? static_cast<msg_t*>(const_cast<void*>(attributes->data))
              : static_cast<const TLogTelephonyEvent*>(attributes->data)->message;
      // The message is unpacked only for levels selected in m_attribute_mask; otherwise the record
      // goes on without data.
      if (!(uint32_t(r->level_mask) & m_attribute_mask) || !message) return r;
      if (log_interaction_attributes(m_packer, message, &block, &length) != 0) return r;
      // The block now holds packed attributes, so the record must no longer carry the kind the
      // caller passed.
      kind = LOG_DATA_ATTRIBUTES;
      break;
    }
    default:
      block = attributes->data;
      length = attributes->data_length;
      break;
  }
  if (!block || length <= 0) return r;
  r->data_kind = kind;
  r->data_length = length;
  if (m_writer_running) {
    // The record outlives this call in the writer queue: it takes a copy of its own.
    r->data = malloc(size_t(length));
    if (!r->data) {
      r->data_length = 0;
      r->data_kind = 0;
      return r;
    }
    memcpy(r->data, block, size_t(length));
    r->data_owned = 1;
  } else {
    // Borrowed, with data_owned left at 0: the record must be finished with before the caller's
    // data or the packer's block changes.
    r->data = const_cast<void*>(block);
  }
  return r;
}

extern "C" {

// Gives whole seconds from the same cache. The byte copied after the seconds may be the '.' of a
// cached fraction; the final terminator replaces it, so "12:34:56.045" yields "12:34:56" and 8.
int log_format_time(TLogServerData* server, int64_t seconds, char* buffer, int size) {
  if (!server || !buffer || size <= 0) return 0;
  server->m_stamp_lock.Lock();
  server->StampSecond(seconds);
  const int n = size < server->m_stamp_length + 1 ? size : server->m_stamp_length + 1;
  memcpy(buffer, server->m_stamp_text, size_t(n));
  server->m_stamp_lock.Unlock();
  buffer[n - 1] = 0;
  return n - 1;
}

}  // extern "C"
