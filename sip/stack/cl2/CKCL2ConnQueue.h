// The receive queue of a CL2 connector or listener: a connection-library queue whose
// address is the connection's user data, bound to the object it belongs to, so that a
// callback handed the queue finds its object. The owner empties it before it goes.
#pragma once

#include "common2/src/conn/ports/conn_queue.h"

class CKCL2ConnProtocolHandler;

class CKCL2ConnQueue : public conn_queue {
 public:
  CKCL2ConnQueue();
  CKCL2ConnQueue(const CKCL2ConnQueue&) = delete;
  CKCL2ConnQueue& operator=(const CKCL2ConnQueue&) = delete;
  // Leaves queued buffers alone: the owner clears the queue first.
  ~CKCL2ConnQueue();

  void SetHandler(CKCL2ConnProtocolHandler* handler) { m_handler = handler; }
  CKCL2ConnProtocolHandler* GetHandler() const { return m_handler; }
  // The handler of the queue object whose base is at that address; none for null.
  static CKCL2ConnProtocolHandler* GetHandler(conn_queue* queue);

 private:
  CKCL2ConnProtocolHandler* m_handler = nullptr;
};
