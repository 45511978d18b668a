// Shared ownership of queues, connections, providers and factories. The count is
// atomic, so any thread may retain and release; the release that drops the last
// reference deletes the object through its virtual destructor.
#pragma once
#include <stdint.h>

#include <atomic>

class Reference {
 public:
  Reference();
  // A copy is a new object: it starts without references.
  Reference(const Reference& other);
  Reference& operator=(const Reference&) = delete;

  // The tag names the reason ("registrar", "Lock", ...) for readers of the code; it
  // does not change the count. Both answer the new count.
  virtual int Retain(const char* tag);
  virtual int Release(const char* tag);
  virtual ~Reference();

  int GetReferenceCount() const;

 protected:
  std::atomic<int32_t> count;
};
