// The base of the event queues of the I/O providers and of the library instance: a
// port with its own registry of transport factories, shared through its Reference part.
// The instance sits above its provider's queue; transports are created by name through
// the lowest queue, so they register with the queue that watches them. Set up on the
// thread that creates the instance; afterwards used by the polling thread, except
// PostEvent, which other threads call.
#pragma once
#include "ConnPort.h"
#include "PortFactoryRegistrar.h"
#include "Reference.h"

class ConnThreadModel;

class IOQueue : public ConnPort, public Reference {
 public:
  explicit IOQueue(ConnThreadModel* model);
  ~IOQueue() override;

  // The queue is locked by its own means, not by a connection above it.
  void Lock() override;
  void Unlock() override;

  // Added operations, in order.
  // Creates the OS objects and registers the queue's factories. The information is
  // the instance's start-up record, passed through unread here.
  virtual int Init(const void* info) = 0;
  virtual int Reserved();
  virtual int CreatePort(const char* name, const char* args, ConnPort** result);
  // Hands an event to the queue's waiting thread from another thread.
  virtual int PostEvent(int kind, void* data, int length);
  // The library instance that owns the queue stack, null when none.
  virtual void* GetOwner();
  virtual int ReleaseHandle(int handle);

  PortFactoryRegistrar factories;
  ConnThreadModel* threadModel;

 private:
  IOQueue(const IOQueue&) = delete;
  IOQueue& operator=(const IOQueue&) = delete;
};
