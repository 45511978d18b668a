/*
 * Keeps timers in a min-heap ordered by due time and runs the due ones on the thread that calls
 * ProcessTimers. Records come from a pool of blocks that do not move, so pointers in the heap and
 * the free list survive growth. AddTimer takes a record, keys it and pushes it; DeleteTimer or the
 * end of a one-shot timer returns it to the pool. An id joins the record's index with a
 * generation, which makes ids of finished timers fail. No lock is taken here, so callers must keep
 * calls on one queue apart.
 */
#include "ConnTimerQueue.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "common2/src/base/cmn_log.h"
#include "common2/src/base/conn_clock.h"
#include "api/conn_time_text.h"
#include "conn_timer_clock.h"
#include "api/conn_trace.h"

namespace {

const char kUnit[] = "ConnTimerQueue";
const int kInitialRecords = 32;
// A key is milliseconds times this scale plus a sequence number: 5000 ms with sequence 7 gives
// 5000000007, and key_ms gets 5000 back. The sequence orders timers due in the same millisecond.
const int64_t kKeyScale = 1000000;

// Process-wide sequence numbers of new keys and of fixed-rate re-arms; atomic because
// two instances may run their timers on two threads.
std::atomic<uint32_t> g_sequence{0};
std::atomic<uint32_t> g_rate_sequence{0};

int64_t next_sequence(std::atomic<uint32_t>& cell) {
  uint32_t old = cell.load();
  uint32_t value;
  do {
    // The number must stay below kKeyScale, or it would carry into the milliseconds; after 999999
    // comes 0.
    value = (old + 1) % 1000000u;
  } while (!cell.compare_exchange_weak(old, value));
  return value;
}

int64_t key_for(int64_t timeout) { return (conn_timer_clock_ms() + timeout) * kKeyScale + next_sequence(g_sequence); }

int64_t key_ms(int64_t key) { return key / kKeyScale; }

// The block of an index and the index's place in it: block 0 holds 0-31, block k
// (k >= 1) the 2^(k+4) indexes from 2^(k+4).
int chunk_of(uint32_t index) { return index < uint32_t(kInitialRecords) ? 0 : 31 - __builtin_clz(index) - 4; }
uint32_t chunk_first(int chunk) { return chunk == 0 ? 0 : 1u << (chunk + 4); }

// Clearing the pointer matters because a record passes through here again on its next reinit and
// in the destructor.
void free_name(ConnTimerInfo* record) {
  if (record->name && record->name[0] != '$') free(record->name);
  record->name = nullptr;
}

// Every preparation and return gives the record a new generation; the index stays.
void reinit(ConnTimerInfo* record) {
  uint32_t index = record->id & CONN_TIMER_INDEX_MASK;
  uint32_t generation = ((record->id >> CONN_TIMER_INDEX_BITS) + 1) & CONN_TIMER_GENERATION_MASK;
  free_name(record);
  record->next = nullptr;
  record->due = 0;
  record->id = (generation << CONN_TIMER_INDEX_BITS) | index;
  record->heapIndex = 0;
  record->flags = 0;
  record->timeout = 0;
  record->procedure = nullptr;
  record->handle = record->idLow = record->idHigh = 0;
  record->deferred = nullptr;
}

void copy_description(ConnTimerInfo* record, const CONN_TIMER_INFO* info) {
  if (!info) return;
  record->flags = info->flags;
  record->handle = info->handle;
  record->idLow = info->id_low;
  record->idHigh = info->id_high;
  record->deferred = info->deferred;
}

// The texts come from one per-thread buffer, so each is copied before the next.
void copy_text(char* out, size_t size, const char* text) {
  snprintf(out, size, "%s", text ? text : "");
}

void now_text(char* out, size_t size) { copy_text(out, size, conn_time_text_now('S')); }

void wall_text(int64_t wallMs, char* out, size_t size) {
  // Splits milliseconds into seconds and microseconds: 1234567 becomes 1234 and 567000.
  copy_text(out, size, conn_time_text(wallMs / 1000, static_cast<int32_t>((wallMs % 1000) * 1000), 'S'));
}

}  // namespace

ConnTimerQueue::ConnTimerQueue()
    : recordCount(0), freeHead(nullptr), freeTail(nullptr), shutDown(0) {
  for (ConnTimerInfo*& chunk : chunks) chunk = nullptr;
  GrowRecords();
  // Record 0 is never used, so no valid id has index 0.
  if (freeHead && (freeHead->id & CONN_TIMER_INDEX_MASK) == 0) {
    freeHead = freeHead->next;
    if (!freeHead) freeTail = nullptr;
  }
}

ConnTimerQueue::~ConnTimerQueue() {
  // Covers records still in the heap as well, whose names have not been freed yet.
  for (int i = 0; i < recordCount; ++i) free_name(RecordAt(uint32_t(i)));
  for (ConnTimerInfo* chunk : chunks) free(chunk);
}

ConnTimerInfo* ConnTimerQueue::RecordAt(uint32_t index) const {
  // Index 100 has its highest bit at 6, so it lies in block 2, which starts at 64, at place 36.
  const int chunk = chunk_of(index);
  return &chunks[chunk][index - chunk_first(chunk)];
}

bool ConnTimerQueue::IsShutDown() { return shutDown != 0; }

void ConnTimerQueue::ShutDown() { shutDown = 1; }

// Adds one block and doubles the count, up to CONN_TIMER_MAX_RECORDS: at 32 records the new block
// holds indexes 32 to 63. On failure the existing records are untouched.
bool ConnTimerQueue::GrowRecords() {
  int wanted = recordCount == 0 ? kInitialRecords : recordCount * 2;
  if (recordCount >= CONN_TIMER_MAX_RECORDS) return false;
  if (wanted > CONN_TIMER_MAX_RECORDS) wanted = CONN_TIMER_MAX_RECORDS;
  // Doubling keeps recordCount at 32 times a power of two: a new block starts there.
  ConnTimerInfo* chunk = static_cast<ConnTimerInfo*>(calloc(static_cast<size_t>(wanted - recordCount), sizeof(ConnTimerInfo)));
  if (!chunk) return false;
  chunks[chunk_of(uint32_t(recordCount))] = chunk;
  int i = recordCount;
  for (; i < wanted; ++i) {
    ConnTimerInfo* record = &chunk[i - recordCount];
    record->id = static_cast<uint32_t>(i);
    if (freeTail)
      freeTail->next = record;
    else
      freeHead = record;
    freeTail = record;
  }
  bool grew = i > recordCount;
  recordCount = i;
  return grew;
}

ConnTimerInfo* ConnTimerQueue::TakeRecord() {
  if (!freeHead && !GrowRecords()) return nullptr;
  ConnTimerInfo* record = freeHead;
  freeHead = record->next;
  if (freeHead)
    __builtin_prefetch(freeHead, 1);  // reused as late as possible, so it is cold: fetch it for the next add
  else
    freeTail = nullptr;
  reinit(record);
  return record;
}

// The record must be out of the heap already, since reinit clears heapIndex and the key. Adding at
// the tail puts off its reuse, so old ids stay recognisable for longer.
void ConnTimerQueue::ReturnRecord(ConnTimerInfo* record) {
  reinit(record);
  if (freeTail)
    freeTail->next = record;
  else
    freeHead = record;
  freeTail = record;
}

void ConnTimerQueue::PrepareInfo(ConnTimerInfo* record, uint32_t id, const CONN_TIMER_INFO* info,
                                 conn_event_proc_t proc) {
  if (!record) return;
  // Clears without freeing a name, so the record must not own one. The description's name is not
  // taken over.
  memset(record, 0, sizeof(*record));
  record->id = id;
  copy_description(record, info);
  record->procedure = proc;
}

bool ConnTimerQueue::Traced(const ConnTimerInfo* record) const {
  int level = conn_get_options()->debug_timers;
  return level != 0 && (!(record->flags & CONN_TIMER_QUIET) || level > 1);
}

int ConnTimerQueue::AddTimer(const CONN_TIMER_INFO* info, conn_event_proc_t proc, int timeout, uint32_t* result) {
  if (!proc) {
    CONN_ARG_NULL(kUnit, "proc");
    return CONN_ERR_ARG;
  }
  if (!result) {
    CONN_ARG_NULL(kUnit, "result");
    return CONN_ERR_ARG;
  }
  if (timeout < 0) {
    CONN_ARG_VALUE(kUnit, "timeout >= 0");
    return CONN_ERR_ARG;
  }
  uint32_t flags = info ? info->flags : 0;
  // A periodic timer without an interval would be due again as soon as it was re-armed.
  if ((flags & (CONN_TIMER_FIXED_RATE | CONN_TIMER_FIXED_DELAY)) && timeout == 0) return CONN_ERR_ARG;

  ConnTimerInfo* record = TakeRecord();
  if (!record) return CONN_ERR_NOMEM;
  record->timeout = timeout;
  record->due = key_for(timeout);
  record->procedure = proc;
  copy_description(record, info);
  if (info && info->name) {
    if (info->name[0] == '$') {
      record->name = const_cast<char*>(info->name);
    } else {
      record->name = strdup(info->name);
      if (!record->name) {
        // From here on each failure gives the record back, or the pool would lose it.
        ReturnRecord(record);
        return CONN_ERR_NOMEM;
      }
    }
  }
  if (!Push(record)) {
    ReturnRecord(record);
    return CONN_ERR_NOMEM;
  }
  if (Traced(record)) {
    char now[64], due[64];
    now_text(now, sizeof(now));
    wall_text(conn_wall_clock_ms(nullptr) + timeout, due, sizeof(due));
    cmn_log(0, "._%s_AddTimer(%d,id=%x,%s)->%s\n", now, timeout, record->id, record->name ? record->name : "", due);
  }
  *result = record->id;
  return CONN_SUCCESS;
}

int ConnTimerQueue::DeleteTimer(uint32_t id) {
  uint32_t index = id & CONN_TIMER_INDEX_MASK;
  if (index == 0 || index >= static_cast<uint32_t>(recordCount)) return CONN_ERR_TIMERID;
  ConnTimerInfo* record = RecordAt(index);
  // If index 5 was handed out with generation 1, its return makes that 2, so the old id no longer
  // matches. The heapIndex test turns down a free record whose present id was not handed out.
  if (record->id != id || record->heapIndex == 0) return CONN_ERR_TIMERID;

  // Lifted out of the heap first and returned last: the trace between them still needs the name
  // and the id, which ReturnRecord clears or changes.
  Remove(record);

  if (Traced(record)) {
    char now[64];
    now_text(now, sizeof(now));
    cmn_log(0, "._%s_DeleteTimer(%d,%x,%s)\n", now, record->timeout, record->id, record->name ? record->name : "");
  }
  ReturnRecord(record);
  return CONN_SUCCESS;
}

// Due at 5200 with the clock at 5000 gives 200; an overdue timer gives 0. With no timers the
// result is CONN_QUEUE_EMPTY and the output is left as it was.
int ConnTimerQueue::NextTimeout(int* milliseconds) {
  ConnTimerInfo* root = Top();
  if (!root) return CONN_QUEUE_EMPTY;
  int64_t wait = key_ms(root->due) - conn_timer_clock_ms();
  if (wait < 0) wait = 0;
  if (wait > INT32_MAX) wait = INT32_MAX;
  if (milliseconds) *milliseconds = static_cast<int>(wait);
  return CONN_SUCCESS;
}

// Works in rounds. A round that ran something is followed by another, to catch timers that came
// due meanwhile; a full round of CONN_TIMER_PASS_MAX ends the call, so a flood of timers cannot
// hold the caller, and NextTimeout then reports 0 if more are due.
int ConnTimerQueue::ProcessTimers(int* count, int* nextTimeout) {
  const conn_options_t* options = conn_get_options();
  int64_t start = key_for(0);
  int total = 0;
  int ran;
  do {
    if (IsShutDown()) break;
    ran = 0;
    // The fresh sequence number closes the round. If now is 5000000008, a zero-timeout timer added
    // by a procedure in that millisecond gets 5000000009 and waits for the next round.
    int64_t now = key_for(0);
    bool stop = false;
    while (ran < CONN_TIMER_PASS_MAX && Top() && Top()->due <= now) {
      ConnTimerInfo* record = Pop();

      CONN_EVENT event;
      memset(&event, 0, sizeof(event));
      event.event = CONN_EVENT_TIMER;
      event.handle = -1;
      // Taken while the record still has the id the caller knows; ReturnRecord below changes the
      // generation.
      event.value = static_cast<int32_t>(record->id);
      event.cookie = record->handle;
      event.id = static_cast<int64_t>((static_cast<uint64_t>(record->idHigh) << 32) | record->idLow);
      event.deferred = record->deferred;

      if (Traced(record)) {
        char text[64];
        now_text(text, sizeof(text));
        cmn_log(0, "._%s_timer(%d,%lx,%s,%d)\n", text, record->timeout, static_cast<unsigned long>(record->id),
                record->name ? record->name : "", static_cast<int>(key_ms(now) - key_ms(record->due)));
      }
      // The record may be reused by the procedure; the warnings name the timer from a copy.
      char name[32];
      name[0] = '\0';
      if (options->timers_extended && record->name) {
        strncpy(name, record->name, sizeof(name) - 1);
        name[sizeof(name) - 1] = '\0';
      }
      // Copied out because ReturnRecord clears the procedure and changes the id before the call is
      // made.
      conn_event_proc_t procedure = record->procedure;
      uint32_t id = record->id;

      // Re-armed or freed before the call: a procedure may delete or add timers.
      if (record->flags & CONN_TIMER_FIXED_RATE) {
        // Counts from the previous due time, so lateness does not add up: due at 5000, interval
        // 100, run at 5030 gives 5100. When run at 5250 it is still overdue and runs again in the
        // same round.
        record->due = (key_ms(record->due) + record->timeout) * kKeyScale + next_sequence(g_rate_sequence);
        if (!Push(record)) ReturnRecord(record);
      } else if (record->flags & CONN_TIMER_FIXED_DELAY) {
        // Counts from the present time, before the procedure runs: the same timer run at 5030 is
        // next due at 5130.
        record->due = key_for(record->timeout);
        if (!Push(record)) ReturnRecord(record);
      } else {
        // A one-shot timer's id is already invalid inside its own procedure, so deleting it there
        // answers CONN_ERR_TIMERID.
        ReturnRecord(record);
      }

      if (!options->timers_extended) {
        if (procedure) procedure(&event);
        ++ran;
        continue;
      }
      int64_t before = conn_timer_clock_ms();
      if (procedure) procedure(&event);
      ++ran;
      int64_t after = conn_timer_clock_ms();
      if (after - before > options->timers_warning_ms) {
        char text[64];
        now_text(text, sizeof(text));
        cmn_log(0, "._%s_timer(id=%lx,name='%s') WARNING: long timer procedure %d ms\n", text,
                static_cast<unsigned long>(id), name, static_cast<int>(after - before));
      }
      // Measured from the start of the whole call, over all rounds, not from this procedure.
      int64_t elapsed = after - key_ms(start);
      if (elapsed > options->timers_maximum_ms) {
        char text[64];
        now_text(text, sizeof(text));
        cmn_log(0, "._%s_timers WARNING: timers processing exceeded maximum timeout %d ms and took %d ms\n", text,
                options->timers_maximum_ms, static_cast<int>(elapsed));
        if (options->timers_break_loop) {
          // Ends both loops; the procedure just run is already in ran and still enters the total.
          stop = true;
          break;
        }
      }
    }
    total += ran;
    if (stop) break;
  } while (ran > 0 && ran < CONN_TIMER_PASS_MAX);
  if (count) *count = total;
  // The result tells about the timers that remain: CONN_QUEUE_EMPTY can come back although count
  // shows that some ran.
  return NextTimeout(nextTimeout);
}
