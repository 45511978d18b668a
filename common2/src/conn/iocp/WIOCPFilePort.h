// The "file" transport of the completion-port provider: a file opened by name (created
// anew) and written with overlapped writes, each at its own position, so that writes
// in flight may complete in any order without mixing the content. The named-pipe port
// derives from it for its handle, reads, writes and close. Handlers run on the waiting
// thread under the connection's lock.
#pragma once
#include "WIOCPPort.h"
#include "ports/conn_read_pool.h"

#define WIOCP_NAME_MAX 256

class WIOCPFilePort : public WIOCPPort {
 public:
  explicit WIOCPFilePort(WIOCPQueue* owner);
  ~WIOCPFilePort() override;

  int GetPortHandle() override;
  int GetPortType() override;
  const char* GetName() override;
  int Listen(const CONN_ADDRESS* address, int backlog, int options) override;
  void UnLockPortList() override;
  void LockPortList() override;
  int SendDirect(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  int TrySend(int force, void* raise) override;
  int ClosePort(int mode) override;
  int CancelPortIO() override;
  int HandleRead(uint32_t bytes, void* request) override;

  int PostRead(int raise);
  // Takes an opened handle: associated, and marked as the port's open.
  int Opened(int opened);

  char name[WIOCP_NAME_MAX];
  int handle;
  char readBuffer[CONN_READ_BUFFER_SIZE];
  WIOCPRecord record;
  // The position of the next write; 64 bits, so a file past 4 GiB is not written over
  // from its start.
  uint64_t writeOffset;
};
