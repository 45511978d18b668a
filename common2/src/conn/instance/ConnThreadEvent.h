// A copy of a connection or timer event that the I/O thread of the threaded library
// queues for delivery on the application's thread. It keeps a reference on its
// connection and a copy of the event's data (from the library's block cache).
#pragma once
#include "ConnEvent.h"

class ConnLibConnection;

class ConnThreadEvent : public CONN_EVENT {
 public:
  // Copies the event and its data (when data and a positive length are present);
  // forApplication marks a copy for an application handler. ok() is false when the
  // data copy failed.
  ConnThreadEvent(const CONN_EVENT* source, int forApplication);
  virtual ~ConnThreadEvent();
  bool ok() const { return copyOk; }
  ConnLibConnection* Connection() const;

  int32_t forApplication;
  ConnThreadEvent* nextEvent;
  ConnThreadEvent* prevEvent;

 private:
  ConnThreadEvent(const ConnThreadEvent&) = delete;
  ConnThreadEvent& operator=(const ConnThreadEvent&) = delete;
  bool copyOk;
};
