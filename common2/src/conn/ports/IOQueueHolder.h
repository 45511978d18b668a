// Holds one reference on a queue: the slot through which a provider hands out the
// queue it made. Owned by the library instance; not thread-safe.
#pragma once
#include "IOQueue.h"

class IOQueueHolder {
 public:
  IOQueueHolder();
  ~IOQueueHolder();
  IOQueueHolder(const IOQueueHolder&) = delete;
  IOQueueHolder& operator=(const IOQueueHolder&) = delete;

  // Retains the new queue (may be null), then releases the one held before.
  void Set(IOQueue* queue);
  IOQueue* Get() const;

 private:
  IOQueue* queue_;
};
