/*
 * Lets an event outlive the call that reported it. Data with a positive length is copied into a
 * block that the destructor returns with the same size.
 */
#include "ConnThreadEvent.h"

#include <string.h>

#include "ConnLibConnection.h"
#include "ports/conn_block_pool.h"

ConnThreadEvent::ConnThreadEvent(const CONN_EVENT* source, int application)
    : CONN_EVENT(*source), forApplication(application), nextEvent(nullptr), prevEvent(nullptr), copyOk(true) {
  if (source->data && source->size > 0) {
    data = conn_block_copy(source->data, static_cast<size_t>(source->size));
    copyOk = data != nullptr;
  } else {
    data = source->data;
    size = source->data ? source->size : 0;
  }
  // The address belongs to the connection's stack, which may change before delivery.
  address = nullptr;
}

ConnThreadEvent::~ConnThreadEvent() {
  // A borrowed pointer has a size of zero or less and is left alone.
  if (data && size > 0 && copyOk) conn_block_free(data, static_cast<size_t>(size));
}

ConnLibConnection* ConnThreadEvent::Connection() const { return static_cast<ConnLibConnection*>(connection); }
