/*
 * Cuts the channel's input into the 12-byte records that FDQueue::PostEvent writes and raises them
 * on the owning queue.
 */
#include "FDEventPort.h"

#include <stdint.h>
#include <string.h>

#include "api/ConnStatus.h"

FDEventPort::FDEventPort(FDQueue* owner, int handle) : FDTCPPort(owner, handle) {}

FDEventPort::~FDEventPort() {}

const char* FDEventPort::GetName() { return "event"; }

// With 30 bytes, the records at 0 and 12 are raised and the last 6 bytes dropped; null data raises
// nothing.
int FDEventPort::HandleInput(void* data, int length, CONN_ADDRESS* address, int) {
  const char* p = static_cast<const char*>(data);
  // Whole records only; a torn tail is not raised.
  for (int offset = 0; p && offset + 12 <= length; offset += 12) {
    int32_t record[3];
    memcpy(record, p + offset, sizeof(record));
    queue->RaiseEvent(record[0], reinterpret_cast<void*>(static_cast<intptr_t>(record[1])), record[2], address);
  }
  return CONN_SUCCESS;
}
