/*
 * Starts the queue empty and leads from a library queue to its handler.
 */
#include "CKCL2ConnQueue.h"

CKCL2ConnQueue::CKCL2ConnQueue() {
  first = nullptr;
  last = nullptr;
}

CKCL2ConnQueue::~CKCL2ConnQueue() {}

CKCL2ConnProtocolHandler* CKCL2ConnQueue::GetHandler(conn_queue* queue) {
  return queue ? static_cast<CKCL2ConnQueue*>(queue)->m_handler : nullptr;
}
