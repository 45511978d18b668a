// TMCRecord: the one message of the management protocol. A record travels as a packed
// message whose type is the record type, written on a "simple"-framed connection;
// received messages are read back into records. The record owns its text, its two
// lists and its payload.
//
// Records belong to one thread at a time (the management client's, see TMCManager.h).
#pragma once
#include <stdint.h>

#include "common2/src/base/kvlist.h"
#include "common2/src/base/msg.h"

// Message types.
#define TMC_TYPE_HELLO 101
#define TMC_TYPE_SETUP 102
#define TMC_TYPE_CLOSED 103  // local only: the client closed the connection
#define TMC_TYPE_LOST 104    // local only: the connection broke
#define TMC_TYPE_REQUEST_201 201
#define TMC_TYPE_REQUEST_202 202
#define TMC_TYPE_REQUEST_203 203
#define TMC_TYPE_REQUEST_250 250
#define TMC_TYPE_REQUEST_251 251
#define TMC_TYPE_REQUEST_252 252
#define TMC_TYPE_LOG_RECORD 1101

#define TMC_SUBTYPE_REQUEST 1
#define TMC_SUBTYPE_DEFAULT 2

// Flag bits: which optional fields travel.
#define TMC_FLAG_VALUE1 0x1
#define TMC_FLAG_VALUE2 0x2
#define TMC_FLAG_TEXT 0x4

// A setup value above this switches the connection to its configured protocol.
#define TMC_SETUP_SWITCH_ABOVE 0xFFFF

#define TMC_INVALID_HANDLE (-1)

// Attribute ids of the packed form.
enum {
  TMC_ATTR_ID1 = 0,
  TMC_ATTR_ID2 = 1,
  TMC_ATTR_ID3 = 2,
  TMC_ATTR_ID4 = 3,
  TMC_ATTR_TYPE = 4,
  TMC_ATTR_SUBTYPE = 5,
  TMC_ATTR_SENDER = 6,
  TMC_ATTR_FLAGS = 7,
  TMC_ATTR_VALUE1 = 8,
  TMC_ATTR_VALUE2 = 9,
  TMC_ATTR_TEXT = 10,
  TMC_ATTR_LIST1 = 11,
  TMC_ATTR_SENT = 12,
  TMC_ATTR_RECEIVED = 13,
  TMC_ATTR_ARGUMENT = 14,
  TMC_ATTR_PAYLOAD = 15,
  TMC_ATTR_PAYLOAD_LENGTH = 16,
  TMC_ATTR_LIST2 = 17,
};

struct TMCRecordId {
  uint32_t part1;
  uint16_t part2;
  uint16_t part3;
  uint8_t part4[8];
};

struct TMCRecord {
  TMCRecordId id;
  int32_t type;
  int32_t subtype;
  int32_t sender;  // database id of the sending application
  int32_t flags;
  int32_t value1;
  int32_t value2;
  char* text;
  TKVList* list1;
  int32_t sent;      // seconds since 1970, low 32 bits as on the wire
  int32_t received;  // likewise; 0 until received
  int32_t argument;
  int32_t reserved;
  void* payload;
  int32_t payload_length;
  TKVList* list2;
  int32_t connection;  // received records: the connection's handle
};

// The four-field argument of the requests 203 and 252.
struct TMCRequestBlock {
  int32_t flags;
  int32_t value1;
  int32_t value2;
  const char* text;
};

extern "C" {

// Adds the record's attributes to the message (newest first on the wire). 0, or -1
// when either is missing.
int tmc_record_to_kvlist(const TMCRecord* record, msg_t* message);
// Reads an unpacked message into the record. 0, or -1 for a missing argument or an
// attribute of the wrong type (what was read before stays in the record).
int tmc_record_from_kvlist(const msg_t* message, TMCRecord* record);
// The same from the received bytes, read in place and bounded by length. 0, or -1.
int tmc_record_from_message(TMCRecord* record, const void* bytes, int length);
// The packed size of the record's message, or -1.
int tmc_record_packed_size(const TMCRecord* record);

int tmc_is_invalid_handle(int handle);
int32_t tmc_record_setup_value(const TMCRecord* record);
TMCRecord* tmc_record_new(void);
void tmc_record_free(TMCRecord* record);
int tmc_record_make_id(TMCRecord* record);
void* tmc_record_take_payload(TMCRecord* record, int32_t* length);
TKVList* tmc_record_take_list(TMCRecord* record);
void tmc_free(void* pointer);
void tmc_free_list(TKVList* list);
const char* tmc_library_version(void);
int tmc_not_supported(void);

}  // extern "C"

// The current time in seconds, as the record's 32-bit fields carry it.
int32_t tmc_record_now(void);
