/*
 * Supplies provider defaults and the shared last step of queue creation, in which the holder takes
 * its reference before the queue is initialised.
 */
#include "Provider.h"

#include "api/ConnStatus.h"
#include "IOQueue.h"
#include "IOQueueHolder.h"

Provider::~Provider() {}

int Provider::Init() { return CONN_SUCCESS; }

const char* Provider::GetKind() { return "IO provider"; }

const char* RegistrarKind(Provider* object) { return object ? object->GetKind() : ""; }

int Provider::StartQueue(IOQueue* queue, const void* info, IOQueueHolder* holder) {
  if (!holder) {
    if (queue) queue->Destroy();
    return CONN_ERR_ARG;
  }
  holder->Set(queue);
  // A null queue also passes through Set, which empties the holder, so a failed allocation shows
  // up here.
  if (!holder->Get()) return CONN_ERR_NOMEM;
  int r = queue->Init(info);
  if (r != CONN_SUCCESS) {
    holder->Set(nullptr);
    return r;
  }
  return CONN_SUCCESS;
}
