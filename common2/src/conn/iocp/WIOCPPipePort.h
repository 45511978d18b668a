// The "pipe" transport of the completion-port provider, a named pipe over a local
// stream socket of the stand-in. The client side opens an existing pipe; the server
// side (a listening port) keeps instances waiting for clients, each an accept
// outstanding on the server's socket; a connected instance becomes the bottom of a
// stack cloned from the listener's and reads from then on, while a new instance takes
// over the waiting. Handlers run on the waiting thread, under the connection's lock
// once an instance has a stack.
#pragma once
#include "WIOCPFilePort.h"

class WIOCPPipePort : public WIOCPFilePort {
 public:
  explicit WIOCPPipePort(WIOCPQueue* owner, WIOCPPipePort* listener = nullptr);
  ~WIOCPPipePort() override;

  int GetPortType() override;
  const char* GetName() override;
  // A server of the address's pipe with as many instances as the backlog (at least
  // one); not the file port's open, which would make a file of the pipe's name.
  int Listen(const CONN_ADDRESS* address, int backlog, int options) override;
  int Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) override;
  int Clone(ConnPort** result) override;
  // On the listening port: an instance that a client connected to.
  int HandleAccept(ConnPort* instance) override;
  int ClosePort(int mode) override;
  int HandleCompletion(WIOCPRecord* record, uint32_t bytes, void* request) override;
  int HandleIOError(WIOCPRecord* record, int error) override;
  int HandleAccepted(uint32_t bytes) override;
  int HandleConnect(int error) override;

  // Added operation: the server side, with n instances.
  virtual int ListenPipe(const CONN_ADDRESS* address, int instances);

  int CreateInstance();
  int Listening();

  WIOCPPipePort* parent;
  // The listener's instances still waiting, linked through nextWaiting.
  WIOCPPipePort* waiting;
  WIOCPPipePort* nextWaiting;
  // An instance whose listener went: it deletes itself once its wait has ended.
  bool orphan;
  char acceptArea[2 * plat::iocp::kAcceptAddressArea];

 private:
  void Unlink(WIOCPPipePort* instance);
  void OrphanInstances();
};

// The pipe name of an address text: a text that begins with a backslash as given,
// any other in the program's prefix; 0, or 1014 when it does not fit.
int wiocp_pipe_name(const char* text, char* name, int size);
