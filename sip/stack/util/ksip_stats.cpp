/*
 * Counts stack events in static arrays that start at zero, and hands out copies of them. Counting
 * functions check the index first: a kind or error code out of range is dropped, while an unknown
 * method or status code is counted in record 0. Messages are routed to a method or a status record
 * by whether they are requests. Pool figures are not counted here but worked out on demand from
 * the buffer manager and the header info pool.
 */
#include "ksip_stats.h"

#include <string.h>

#include "message/CKSIPBufferManager.h"
#include "message/CKSIPWMessage.h"
#include "CKXObjectPool.h"
#include "common2/src/base/conn_clock.h"

namespace {

TKSIPStatsMessage g_methods[KSIP_STATS_METHOD_RECORDS];
TKSIPStatsMessage g_statuses[KSIP_STATS_STATUS_RECORDS];
uint32_t g_errors[KSIP_STATS_ERROR_COUNTERS];
uint64_t g_timers[KSIP_STATS_TIMER_KINDS];
// Shares one array between event counts, data totals and the response-time histogram; the kind
// decides how a slot is updated.
uint64_t g_objects[KSIP_STATS_OBJECT_KINDS];

// Status codes of records 1..55; record 0 collects every other code.
static const int16_t kStatusCodes[KSIP_STATS_STATUS_RECORDS - 1] = {
    100, 180, 181, 182, 183, 200, 202, 300, 301, 302, 303, 305, 380, 400, 401, 402, 403, 404, 405,
    406, 407, 408, 409, 410, 411, 413, 414, 415, 416, 420, 421, 422, 423, 480, 481, 482, 483, 484,
    485, 486, 487, 488, 491, 493, 500, 501, 502, 503, 504, 505, 513, 600, 603, 604, 606,
};

static const char* const kMessageKinds[KSIP_STATS_MESSAGE_KINDS] = {
    "Generated", "Sent", "Received", "Duplicate", "Invalid",
};

static const char* const kTimerNames[KSIP_STATS_TIMER_KINDS] = {
    "Client transaction timer A",
    "Client transaction timer B",
    "Client transaction timer D",
    "Client non invite transaction timer E",
    "Client non invite transaction timer F",
    "Client non invite transaction timer K",
    "Subscribe timer expire",
    "Subscribe timer renew",
    "491 timer resend",
    "Session timer expire",
    "Session timer refresh",
    "Server transaction timer G",
    "Server transaction timer H",
    "Server transaction timer I",
    "Server transaction timer P",
    "Server transaction timer retransmit",
    "Server transaction timer C",
};

// The position is the kind number, so entries must stay in the order of the header's enum; entry
// 12 starts the histogram.
static const char* const kObjectNames[KSIP_STATS_OBJECT_KINDS] = {
    "Dialogs created",
    "Dialogs deleted",
    "Messages created",
    "Messages deleted",
    "Client transactions created",
    "Client transactions deleted",
    "Server transactions created",
    "Server transactions deleted",
    "Transports created",
    "Transports deleted",
    "Data sent",
    "Data received",
    "Response time less than 20 ms",
    "Response time 20 to 50 ms",
    "Response time 50 to 100 ms",
    "Response time 100 to 200 ms",
    "Response time 200 to 500 ms",
    "Response time 500 ms to 1sec",
    "Response time 1 to 5 sec",
    "Response time 5 to 10 sec",
    "Response time more than 10 sec",
};

static const char* const kPoolNames[KSIP_STATS_POOL_VALUES] = {
    "16 bytes", "32 bytes", "64 bytes", "128 bytes", "248 bytes", "504 bytes", "1016 bytes", "2040 bytes", "4080 bytes", "Hdr infos",
};

// Upper bounds (exclusive) of the response-time classes 12..19; class 20 takes the rest.
static const int64_t kResponseBounds[8] = {20, 50, 100, 200, 500, 1000, 5000, 10000};

// Adding one to the table index keeps record 0 free for unlisted codes: 100 gives 1, 200 gives 6,
// 606 gives 55 and 199 gives 0.
int status_record(int code) {
  for (int i = 0; i < KSIP_STATS_STATUS_RECORDS - 1; ++i)
    if (kStatusCodes[i] == code) return i + 1;
  return 0;
}

const char* name_of(const char* const* names, int count, int kind) {
  return kind >= 0 && kind < count ? names[kind] : "Unknown";
}

}  // namespace

void ksip_stats_message(const CKSIPWMessage* message, int kind) {
  if (!message) return;
  if (message->IsRequest())
    ksip_stats_method(message->GetMethodId(), kind);
  else
    ksip_stats_status(message->GetStatusCode(), kind);
}

// out needs room for one value per buffer class plus a last one for the header infos. Without a
// manager the class values are 0, but the last is still filled in.
void ksip_stats_get_pools(const CKSIPBufferManager* manager, uint64_t* out) {
  if (!out) return;
  for (int i = 0; i < KSIP_BUFFER_CLASSES; ++i) {
    int32_t bytes = manager ? manager->BytesInUse(i) : 0;
    // Turns bytes into blocks: 96 bytes in use in a 32-byte class give 3. Testing for a positive
    // value keeps a negative one from becoming a huge unsigned count.
    out[i] = bytes > 0 ? static_cast<uint64_t>(bytes / CKSIPBufferManager::ClassSize(i)) : 0;
  }
  int32_t live = ksip_hdr_info_pool().LiveCount();
  out[KSIP_BUFFER_CLASSES] = live > 0 ? static_cast<uint64_t>(live) : 0;
}

extern "C" {

void ksip_stats_method(int method_id, int kind) {
  if (kind < 0 || kind >= KSIP_STATS_MESSAGE_KINDS) return;
  // Record 0 thus mixes method id 0 with every id outside 0 to 15.
  if (method_id < 0 || method_id >= KSIP_STATS_METHOD_RECORDS) method_id = 0;
  ++g_methods[method_id].count[kind];
}

void ksip_stats_status(int status_code, int kind) {
  if (kind < 0 || kind >= KSIP_STATS_MESSAGE_KINDS) return;
  ++g_statuses[status_record(status_code)].count[kind];
}

void ksip_stats_error(int code) {
  // Error codes start at 1, so code 1 uses slot 0 and code 33 the last slot.
  if (code < 1 || code > KSIP_STATS_ERROR_COUNTERS) return;
  ++g_errors[code - 1];
}

void ksip_stats_timer(int kind) {
  if (kind < 0 || kind >= KSIP_STATS_TIMER_KINDS) return;
  ++g_timers[kind];
}

void ksip_stats_update(int kind, int32_t amount) {
  if (kind < 0 || kind >= KSIP_STATS_OBJECT_KINDS) return;
  // Kinds 0 to 9 count one event per call and ignore amount; later kinds add it. Widening through
  // int64_t keeps the sign, so an amount of -5 lowers the total by 5 in modulo arithmetic.
  if (kind <= KSIP_STATS_TRANSPORTS_DELETED)
    ++g_objects[kind];
  else
    g_objects[kind] += static_cast<uint64_t>(static_cast<int64_t>(amount));
}

int64_t ksip_stats_clock_ms(void) {
  return conn_monotonic_ms();
}

// start must come from ksip_stats_clock_ms, as the difference means nothing against another clock.
void ksip_stats_response_time(int64_t start) {
  int64_t elapsed = ksip_stats_clock_ms() - start;
  // Stands when no bound matches, that is from 10000 ms up.
  int kind = KSIP_STATS_RT_ABOVE_10S;
  for (int i = 0; i < 8; ++i) {
    // The first larger bound wins: 75 ms passes 20 and 50, stops at 100 with i = 2 and lands in
    // kind 14. Exactly 20 ms belongs to kind 13.
    if (elapsed < kResponseBounds[i]) {
      kind = KSIP_STATS_RT_BELOW_20MS + i;
      break;
    }
  }
  ++g_objects[kind];
}

int ksip_stats_get_methods(TKSIPStatsMessage* out) {
  // The array's own size sets the length, so out must hold all 16 records, and raising a record
  // count in the header enlarges what callers of the snapshots must provide.
  memcpy(out, g_methods, sizeof(g_methods));
  return 0;
}

int ksip_stats_get_statuses(TKSIPStatsMessage* out) {
  memcpy(out, g_statuses, sizeof(g_statuses));
  return 0;
}

int ksip_stats_get_timers(uint64_t* out) {
  memcpy(out, g_timers, sizeof(g_timers));
  return 0;
}

int ksip_stats_get_errors(uint32_t* out) {
  // These counters are 32 bits wide, unlike the 64-bit ones of the other snapshots.
  memcpy(out, g_errors, sizeof(g_errors));
  return 0;
}

int ksip_stats_get_objects(uint64_t* out) {
  memcpy(out, g_objects, sizeof(g_objects));
  return 0;
}

const char* ksip_stats_object_name(int kind) { return name_of(kObjectNames, KSIP_STATS_OBJECT_KINDS, kind); }

const char* ksip_stats_message_kind_name(int kind) {
  return name_of(kMessageKinds, KSIP_STATS_MESSAGE_KINDS, kind);
}

const char* ksip_stats_timer_name(int kind) { return name_of(kTimerNames, KSIP_STATS_TIMER_KINDS, kind); }

const char* ksip_stats_pool_name(int kind) { return name_of(kPoolNames, KSIP_STATS_POOL_VALUES, kind); }

}  // extern "C"
