// Process-wide counters of the stack: messages per method and per status code, parse
// errors per code, timer firings, objects created and deleted, bytes sent and received
// and a histogram of INVITE response times. Plain memory on the stack's one thread;
// never reset.
#pragma once
#include <stdint.h>

class CKSIPWMessage;
class CKSIPBufferManager;

enum {
  KSIP_STATS_GENERATED = 0,
  KSIP_STATS_SENT = 1,
  KSIP_STATS_RECEIVED = 2,
  KSIP_STATS_DUPLICATE = 3,
  KSIP_STATS_INVALID = 4,
};

enum {
  KSIP_STATS_DIALOGS_CREATED = 0,
  KSIP_STATS_DIALOGS_DELETED = 1,
  KSIP_STATS_MESSAGES_CREATED = 2,
  KSIP_STATS_MESSAGES_DELETED = 3,
  KSIP_STATS_CT_CREATED = 4,
  KSIP_STATS_CT_DELETED = 5,
  KSIP_STATS_ST_CREATED = 6,
  KSIP_STATS_ST_DELETED = 7,
  KSIP_STATS_TRANSPORTS_CREATED = 8,
  KSIP_STATS_TRANSPORTS_DELETED = 9,
  KSIP_STATS_DATA_SENT = 10,
  KSIP_STATS_DATA_RECEIVED = 11,
  KSIP_STATS_RT_BELOW_20MS = 12,
  KSIP_STATS_RT_ABOVE_10S = 20,
};

#define KSIP_STATS_MESSAGE_KINDS 5
#define KSIP_STATS_METHOD_RECORDS 16
#define KSIP_STATS_STATUS_RECORDS 56
#define KSIP_STATS_ERROR_COUNTERS 33
#define KSIP_STATS_TIMER_KINDS 17
#define KSIP_STATS_OBJECT_KINDS 21
#define KSIP_STATS_POOL_VALUES 10

// One counter per message kind: Generated, Sent, Received, Duplicate, Invalid.
struct TKSIPStatsMessage {
  uint64_t count[KSIP_STATS_MESSAGE_KINDS];
};

// Counting.
void ksip_stats_message(const CKSIPWMessage* message, int kind);
void ksip_stats_get_pools(const CKSIPBufferManager* manager, uint64_t* out);

extern "C" {

void ksip_stats_method(int method_id, int kind);
void ksip_stats_status(int status_code, int kind);
void ksip_stats_error(int code);
void ksip_stats_timer(int kind);
void ksip_stats_update(int kind, int32_t amount);
// Counts the time since start (a value of the stack's millisecond clock) in the
// response-time histogram.
void ksip_stats_response_time(int64_t start);
// The stack's millisecond clock (monotonic).
int64_t ksip_stats_clock_ms(void);

// Snapshots: each copies one block into a caller buffer of the block's size; 0.
int ksip_stats_get_methods(TKSIPStatsMessage* out);
int ksip_stats_get_statuses(TKSIPStatsMessage* out);
int ksip_stats_get_timers(uint64_t* out);
int ksip_stats_get_errors(uint32_t* out);
int ksip_stats_get_objects(uint64_t* out);

// Names of kinds; "Unknown" out of range.
const char* ksip_stats_object_name(int kind);
const char* ksip_stats_message_kind_name(int kind);
const char* ksip_stats_timer_name(int kind);
const char* ksip_stats_pool_name(int kind);

}  // extern "C"
