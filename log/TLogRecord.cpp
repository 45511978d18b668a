/*
 * Carries a log record to and from its packed message form and manages the record's lifetime.
 * log_record_init prepares the fields, log_record_format_text fills the text, log_record_pack
 * writes the attributes, and log_record_from_message rebuilds a record from them. Unpacking may
 * give the record a heap block of its own, so log_record_release has to follow once the record is
 * done with.
 */
#include "TLogRecord.h"

#include <stdlib.h>
#include <string.h>

#include "common2/src/base/KCIMessage.h"
#include "common2/src/base/KCMessage.h"
#include "log_codes.h"
#include "common2/src/base/msg.h"
#include "common2/src/base/tbuf.h"

namespace {

// Attribute ids of the packed record.
enum {
  kAttrRecordSize = 0,
  kAttrTime = 1,
  kAttrReserved = 2,
  kAttrLevel = 3,
  kAttrKind = 4,
  kAttrMessageId = 5,
  kAttrCategory = 6,
  kAttrHost = 7,
  kAttrApplication = 8,
  kAttrText = 9,
  kAttrDataLength = 10,
  kAttrData = 12,
  kAttrHeader = 13,
  kAttrAppDbid = 14,
  kAttrAppType = 15,
  kAttrMicroseconds = 16,
  kAttrDataKind = 17,
};

// Lets a reader look for an optional attribute first, so that its absence, or another type under
// the same id, leaves the default in place and does not reject the record.
bool has_int(KCIMessage* reader, int id) {
  const KCIMessageAttr* a = reader->find_attr(id);
  return a && a->type == MSG_ATTR_INT;
}

}  // namespace

extern "C" {

// The two names are skipped when null, while header and text go out even when empty. Null
// arguments give 0 and write nothing.
int log_record_pack(TLogRecord* r, KCMessage* m) {
  if (!r || !m) return 0;
  m->add_int(kAttrRecordSize, r->record_size);
  // Just the low 32 bits of this word and of the time travel, since both attributes are 32-bit
  // integers.
  m->add_int(kAttrReserved, int32_t(uint32_t(r->reserved)));
  m->add_int(kAttrKind, int32_t(r->kind));
  m->add_int(kAttrCategory, int32_t(r->category));
  if (r->host_name) m->add_string(kAttrHost, r->host_name);
  if (r->app_name) m->add_string(kAttrApplication, r->app_name);
  m->add_string(kAttrHeader, r->header);
  m->add_int(kAttrTime, int32_t(uint32_t(r->time)));
  m->add_int(kAttrLevel, int32_t(r->level));
  m->add_int(kAttrMessageId, r->message_id);
  m->add_int(kAttrAppDbid, int32_t(r->app_dbid));
  m->add_int(kAttrAppType, int32_t(r->app_type));
  m->add_int(kAttrMicroseconds, int32_t(r->microseconds));
  m->add_string(kAttrText, r->text);
  // Kind, length and block go out together or not at all. A block of 70000 bytes is sent as 65535,
  // and the record's own length is lowered first so that the stated length and the block agree.
  if (r->data_length > 0 && r->data) {
    if (r->data_length > LOG_RECORD_DATA_MAX) r->data_length = LOG_RECORD_DATA_MAX;
    m->add_int(kAttrDataKind, int32_t(r->data_kind));
    m->add_int(kAttrDataLength, r->data_length);
    m->add_binary(kAttrData, r->data, r->data_length);
  }
  return int(m->used());
}

int log_record_unpack(TLogRecord* record, const void* bytes, int length) {
  if (!record) return -1;
  KCIMessage reader(bytes, length);
  return log_record_from_message(record, &reader);
}

int log_record_from_message(TLogRecord* r, KCIMessage* reader) {
  if (!r) return -1;
  // Runs before the reader is checked, so even a rejected record has valid name pointers and no
  // data. It overwrites the data and attribute pointers without freeing them; a record that owns
  // either must be released first.
  log_record_init(r, nullptr);
  if (!reader || reader->error_flag()) return -1;
  int32_t reserved = 0;
  uint32_t seconds = 0;
  reader->get_int(kAttrRecordSize, &r->record_size);
  // The reserved word is signed on the wire; the time is read unsigned so that
  // replayed records keep right times until 2106.
  if (reader->get_int(kAttrReserved, &reserved) == 0) r->reserved = uint64_t(int64_t(reserved));
  reader->get_int(kAttrKind, &r->kind);
  reader->get_int(kAttrCategory, &r->category);
  reader->get_string(kAttrHost, r->host_buffer, 257);
  reader->get_string(kAttrApplication, r->app_buffer, LOG_RECORD_APP_SIZE);
  reader->get_string(kAttrHeader, r->header, LOG_RECORD_HEADER_SIZE);
  if (reader->get_int(kAttrTime, &seconds) == 0) r->time = seconds;
  reader->get_int(kAttrLevel, &r->level);
  reader->get_int(kAttrMessageId, &r->message_id);
  reader->get_int(kAttrAppDbid, &r->app_dbid);
  reader->get_int(kAttrAppType, &r->app_type);
  if (has_int(reader, kAttrMicroseconds)) reader->get_int(kAttrMicroseconds, &r->microseconds);
  if (has_int(reader, kAttrDataKind)) reader->get_int(kAttrDataKind, &r->data_kind);
  reader->get_string(kAttrText, r->text, LOG_RECORD_TEXT_MAX + 1);
  if (has_int(reader, kAttrDataLength)) {
    int32_t stated = 0;
    reader->get_int(kAttrDataLength, &stated);
    const unsigned char* data = nullptr;
    int n = 0;
    if (reader->find_attr(kAttrData)) n = reader->get_binary(kAttrData, &data);
    // The length never claims more bytes than the block that came with it.
    if (n > 0 && data && stated > 0) {
      // With 10 stated and 4 received the length becomes 4; with 4 stated and 10 received it stays
      // 4, though all 10 bytes are copied. If the allocation fails, the record is still accepted,
      // without data.
      r->data_length = stated < n ? stated : n;
      r->data = malloc(size_t(n));
      if (r->data) {
        memcpy(r->data, data, size_t(n));
        r->data_owned = 1;
      } else {
        r->data_length = 0;
      }
    }
  }
  // The reader's error flag gathers the failures of the reads above, so one test here covers them.
  // The block may already have been copied and is dropped.
  if (reader->error_flag()) {
    if (r->data_owned) free(r->data);
    r->data = nullptr;
    r->data_length = 0;
    r->data_owned = 0;
    return -1;
  }
  return 0;
}

// Clears the pointers it frees, so a second call does nothing more. A borrowed block is merely
// forgotten.
int log_record_release(TLogRecord* r) {
  if (!r) return LOG_ERR_BAD_ARGUMENT;
  if (r->data_owned) free(r->data);
  r->data = nullptr;
  r->data_owned = 0;
  if (r->attributes) kvlist_free(r->attributes);
  r->attributes = nullptr;
  return LOG_OK;
}

void log_record_init(TLogRecord* r, const TLogAppDescriptor* app, const char* host) {
  if (!r) return;
  r->record_size = LOG_RECORD_SIZE;
  r->time = 0;
  r->reserved = 0;
  r->level = 0;
  r->level_mask = 0;
  r->message_id = 0;
  r->category = 0;
  r->host_buffer[0] = 0;
  r->app_buffer[0] = 0;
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
  if (app) {
    r->app_type = uint32_t(app->type);
    r->app_dbid = uint32_t(app->dbid);
    // The names are pointed to, not copied, so the strings of the application and the host must
    // outlive the record's use.
    r->app_name = app->name ? app->name : r->app_buffer;
    r->host_name = host ? host : r->host_buffer;
    // Application type 43 gets kind 4, any other type kind 2. Without an application the host
    // argument is ignored.
    r->kind = app->type == 43 ? 4 : 2;
  } else {
    r->app_type = 0;
    r->app_dbid = 0;
    r->app_name = r->app_buffer;
    r->host_name = r->host_buffer;
    r->kind = 2;
  }
}

void log_record_format_text(TLogRecord* r, va_list args) {
  if (!r) return;
  if (r->format) {
    // Formatting consumes a copy, so the caller's argument list can still be used afterwards.
    va_list copy;
    va_copy(copy, args);
    // A text cut at the limit keeps what was written.
    tbuf_vsnprintf(r->text, LOG_RECORD_TEXT_MAX, r->format, copy);
    va_end(copy);
  } else if (r->level == LOG_LEVEL_DEBUG) {
    tbuf_snprintf(r->text, LOG_RECORD_TEXT_MAX, "%s ID = %d", "NO MESSAGE\n", r->message_id);
  } else {
    tbuf_snprintf(r->text, LOG_RECORD_TEXT_MAX, "%s", "NO MESSAGE\n");
  }
}

}  // extern "C"
