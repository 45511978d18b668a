/*
 * Serves as a port without a handle: sending on it fails, and closing or cancelling succeeds at
 * once. Its work is in HandleCompletion, which unpacks a posted record and raises the event on the
 * owning queue.
 */
#include "WIOCPEventPort.h"

#include <new>

#include "WIOCPQueue.h"
#include "api/ConnStatus.h"

WIOCPEventPort::WIOCPEventPort(WIOCPQueue* owner) : WIOCPPort(owner) {}

WIOCPEventPort::~WIOCPEventPort() {}

int WIOCPEventPort::GetPortHandle() { return -1; }

int WIOCPEventPort::GetPortType() { return PORT_TYPE_EVENT; }

const char* WIOCPEventPort::GetName() { return "event"; }

void WIOCPEventPort::UnLockPortList() {}

void WIOCPEventPort::LockPortList() {}

int WIOCPEventPort::Clone(ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  *result = new (std::nothrow) WIOCPEventPort(queue);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

int WIOCPEventPort::SendDirect(const conn_iobuf_t*, int, void*, const CONN_ADDRESS*) { return CONN_ERR_INTERNAL; }

int WIOCPEventPort::ClosePort(int) { return CONN_SUCCESS; }

int WIOCPEventPort::CancelPortIO() { return CONN_SUCCESS; }

// Takes ownership of the record. Its batch fields carry the event's length and data pointer, and
// they are copied out first because the record is deleted before RaiseEvent runs.
int WIOCPEventPort::HandleCompletion(WIOCPRecord* record, uint32_t, void*) {
  if (!record) return CONN_ERR_ARG;
  int kind = record->kind;
  int length = record->batch.total;
  void* data = record->batch.buffers;
  delete record;
  return queue->RaiseEvent(kind, data, length, nullptr);
}

int WIOCPEventPort::HandleIOError(WIOCPRecord*, int) { return CONN_SUCCESS; }
