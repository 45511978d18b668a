// TLogRecord: the one-event record of the log library. The log server fills one for
// every message it writes and hands it to the outputs; the network output sends it
// as a packed message (type 0) whose attribute ids and order are fixed below.
//
// A record belongs to one thread at a time. Its data block (when data_owned) and its
// attribute list are its own; the two name pointers never own memory.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "common2/src/base/kvlist.h"
#include "log_levels.h"

class KCMessage;
class KCIMessage;

// The record size every record carries (attribute 0), whatever its layout in memory.
#define LOG_RECORD_SIZE 11280
#define LOG_RECORD_HOST_SIZE 260
#define LOG_RECORD_APP_SIZE 256
#define LOG_RECORD_HEADER_SIZE 674
#define LOG_RECORD_TEXT_SIZE 10002
#define LOG_RECORD_TEXT_MAX 10000
// Names given with a call are cut to this many characters.
#define LOG_RECORD_NAME_MAX 255
// Sent data blocks are cut to this many bytes.
#define LOG_RECORD_DATA_MAX 0xFFFF

// Data kinds.
enum {
  LOG_DATA_BYTES = 0,
  LOG_DATA_ATTRIBUTES = 2,        // a name/value block (TLogAttrPacker)
  LOG_DATA_TELEPHONY_EVENT = 3,   // a TLogTelephonyEvent with its attribute message
  LOG_DATA_ATTRIBUTE_MESSAGE = 4  // an attribute message (msg_t)
};

struct TLogRecord {
  int32_t record_size;  // LOG_RECORD_SIZE
  uint64_t time;        // seconds since 1970 UTC
  uint64_t reserved;
  uint32_t level;
  int32_t level_mask;  // the level's bit for the output filter; never sent
  uint32_t kind;       // 0 below id 10000, else the application type
  int32_t message_id;
  uint32_t category;  // 0 application, 1 alarm, 2 audit
  uint32_t app_type;
  uint32_t app_dbid;
  char host_buffer[LOG_RECORD_HOST_SIZE];
  const char* app_name;
  const char* host_name;
  char app_buffer[LOG_RECORD_APP_SIZE];
  char header[LOG_RECORD_HEADER_SIZE];
  char text[LOG_RECORD_TEXT_SIZE];
  const char* format;  // borrowed from the catalogue; never sent
  int32_t data_length;
  void* data;
  uint32_t data_kind;
  uint32_t microseconds;  // whole milliseconds times 1000
  TKVList* attributes;    // never sent
  uint32_t app_given;
  // 1 when data is the record's own heap block; otherwise it is borrowed from the
  // caller for the duration of one write and never freed here.
  uint32_t data_owned;
};

// An application given with a call in place of the server's.
struct TLogAppDescriptor {
  int32_t dbid;
  const char* name;
  int32_t type;
};

// What a writer passes with a message.
struct TLogAttrDescriptor {
  int32_t data_length;
  const void* data;
  int32_t data_kind;
  const TLogAppDescriptor* app;  // may be null
  const char* host;              // may be null
};

struct msg_s;
// The telephony event of data kind 3; the library reads only its attribute message.
struct TLogTelephonyEvent {
  struct msg_s* message;
};

extern "C" {

// Appends the record to a message made with type 0; answers the message's length.
// A data block above 65535 bytes is cut to that length, in the record too.
int log_record_pack(TLogRecord* record, KCMessage* message);
// 0, or -1 when a mandatory attribute is missing or of the wrong type, or a text is
// too long; a rejected record keeps what was read, without a data block.
int log_record_unpack(TLogRecord* record, const void* bytes, int length);
int log_record_from_message(TLogRecord* record, KCIMessage* reader);
// Frees the record's own data block and its attribute list; 29 for null.
int log_record_release(TLogRecord* record);
// The empty record: with an application its type, dbid and names (the host may be
// null), else the record's own empty name buffers.
void log_record_init(TLogRecord* record, const TLogAppDescriptor* app, const char* host = nullptr);
// The message text of a prepared record through the common printf engine, or the
// "NO MESSAGE" texts for a record without a format.
void log_record_format_text(TLogRecord* record, va_list args);

}  // extern "C"
