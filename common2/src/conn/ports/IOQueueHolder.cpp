/*
 * Swaps one counted queue reference in and out, dropping it on destruction.
 */
#include "IOQueueHolder.h"

IOQueueHolder::IOQueueHolder() : queue_(nullptr) {}

IOQueueHolder::~IOQueueHolder() { Set(nullptr); }

void IOQueueHolder::Set(IOQueue* queue) {
  // Retaining first matters when the held queue is set again: its count goes 1, 2, 1 instead of
  // reaching 0 and deleting it.
  if (queue) queue->Retain("");
  IOQueue* old = queue_;
  queue_ = queue;
  if (old) old->Release("");
}

IOQueue* IOQueueHolder::Get() const { return queue_; }
