// The timers of one library instance: a min-heap of timer records ordered by a key of
// due millisecond and sequence number, a table of all records addressed by the low
// bits of the timer id, and a FIFO free list so that a record is reused as late as
// possible. No lock of its own: the instance calls it under its timer lock, and the
// procedures run on the polling thread inside that lock.
#pragma once
#include <stdint.h>

#include "ConnEvent.h"
#include "ConnPriorityQueue.h"
#include "ConnTimerEntry.h"

// Timer ids: bits 0-19 the record's index, bits 20-29 its generation.
#define CONN_TIMER_INDEX_BITS 20
#define CONN_TIMER_INDEX_MASK 0xFFFFFu
#define CONN_TIMER_GENERATION_MASK 0x3FFu
#define CONN_TIMER_MAX_RECORDS 0x100000  // 2^20
// Event kind of timers and background jobs.
#define CONN_EVENT_TIMER 12
// Timers run in one pass of ProcessTimers at most.
#define CONN_TIMER_PASS_MAX 1000

struct ConnTimerInfo {
  ConnTimerInfo* next;  // free-list link
  int64_t due;          // key: due ms x 1000000 + sequence
  uint32_t id;
  int32_t heapIndex;  // 1-based; 0 when not in the heap
  uint32_t flags;
  int32_t timeout;  // ms
  char* name;       // owned unless it begins with "$"
  conn_event_proc_t procedure;
  uint32_t handle;
  uint32_t idLow;
  uint32_t idHigh;
  conn_event_proc_t deferred;
};

class ConnTimerQueue : public ConnPriorityQueue<ConnTimerInfo, long long> {
 public:
  ConnTimerQueue();
  ~ConnTimerQueue() override;

  virtual bool IsShutDown();

  int AddTimer(const CONN_TIMER_INFO* info, conn_event_proc_t proc, int timeout, uint32_t* result);
  int DeleteTimer(uint32_t id);
  // Runs the due timers; count receives how many ran. Answers like NextTimeout.
  int ProcessTimers(int* count, int* nextTimeout);
  // 1 when no timer waits, else 0 and the ms until the earliest one (0 when due).
  int NextTimeout(int* milliseconds);
  void ShutDown();

  // Readies a record for use outside the queue (background jobs): cleared, with the
  // id, the description's flags and user words and the procedure, and no due time.
  static void PrepareInfo(ConnTimerInfo* record, uint32_t id, const CONN_TIMER_INFO* info, conn_event_proc_t proc);

  int GetRecordCount() const { return recordCount; }

 private:
  bool GrowRecords();
  ConnTimerInfo* TakeRecord();
  void ReturnRecord(ConnTimerInfo* record);
  bool Traced(const ConnTimerInfo* record) const;

  ConnTimerInfo* RecordAt(uint32_t index) const;

  // The table of records: the first 32 in one block, then one block per doubling
  // (32 at index 32, 64 at 64 ...), so an index finds its record by arithmetic.
  static const int kChunks = 17;
  ConnTimerInfo* chunks[kChunks];
  int recordCount;
  ConnTimerInfo* freeHead;
  ConnTimerInfo* freeTail;
  uint8_t shutDown;
};
