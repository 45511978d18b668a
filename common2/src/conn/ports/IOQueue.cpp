#include "IOQueue.h"

#include "api/ConnStatus.h"

IOQueue::IOQueue(ConnThreadModel* model) : threadModel(model) {}

// The factory registry is a member, so it is emptied before the ConnPort and
// Reference parts go.
IOQueue::~IOQueue() {}

void IOQueue::Lock() {}

void IOQueue::Unlock() {}

int IOQueue::Reserved() { return CONN_ERR_INIT; }

int IOQueue::CreatePort(const char* name, const char* args, ConnPort** result) {
  if (IOQueue* below = dynamic_cast<IOQueue*>(next)) return below->CreatePort(name, args, result);
  return factories.CreatePort(name, args, this, result);
}

int IOQueue::PostEvent(int kind, void* data, int length) {
  if (IOQueue* below = dynamic_cast<IOQueue*>(next)) return below->PostEvent(kind, data, length);
  return CONN_ERR_INIT;
}

void* IOQueue::GetOwner() {
  if (IOQueue* above = dynamic_cast<IOQueue*>(prev)) return above->GetOwner();
  return nullptr;
}

int IOQueue::ReleaseHandle(int) { return CONN_SUCCESS; }
