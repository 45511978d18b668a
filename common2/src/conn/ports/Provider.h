// An I/O provider: makes the event queue of a library instance for one I/O model.
// Providers live in the process-wide provider registry from the first instance's
// construction until exit.
#pragma once
#include "LINK.h"
#include "Reference.h"

class ConnThreadModel;
class IOQueue;
class IOQueueHolder;

class Provider : public Reference, public LINK {
 public:
  ~Provider() override;
  // 0 when the provider can be used on this machine.
  virtual int Init();
  virtual const char* GetName() = 0;
  virtual const char* GetKind();
  // Makes the queue and puts it in the holder; the information is the instance's
  // start-up record, passed on to the queue's Init.
  virtual int Create(const void* info, ConnThreadModel* model, IOQueueHolder* holder) = 0;

 protected:
  // The common end of Create: holds the new queue (null: 1001) and initialises it; a
  // queue whose Init fails is released again and the holder left empty.
  static int StartQueue(IOQueue* queue, const void* info, IOQueueHolder* holder);
};

const char* RegistrarKind(Provider* object);
