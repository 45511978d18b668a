/*
 * Opens the file named by an address and moves its data through the completion port. Listen opens
 * and associates the file, TrySend writes one queued batch at an offset that advances with each
 * accepted write, and HandleRead passes on the data and posts the next read. SendDirect bypasses
 * the queue and writes synchronously. Closing takes two stages when operations are outstanding:
 * they are cancelled first, and the handle is closed by a later call.
 */
#include "WIOCPFilePort.h"

#include <errno.h>
#include <unistd.h>

#include "WIOCPQueue.h"
#include "api/ConnStatus.h"
#include "api/conn_trace.h"
#include "platform/net/plat_socket.h"

WIOCPFilePort::WIOCPFilePort(WIOCPQueue* owner) : WIOCPPort(owner), name(), handle(-1), record(), writeOffset(0) {}

WIOCPFilePort::~WIOCPFilePort() {
  // Covers a port destroyed without a completed ClosePort, including one whose association failed
  // after the file was opened.
  if (handle != -1) plat::iocp::close_handle(handle);
  handle = -1;
}

int WIOCPFilePort::GetPortHandle() { return handle; }

int WIOCPFilePort::GetPortType() { return PORT_TYPE_FILE; }

const char* WIOCPFilePort::GetName() { return "file"; }

void WIOCPFilePort::UnLockPortList() {}

void WIOCPFilePort::LockPortList() {}

int WIOCPFilePort::Listen(const CONN_ADDRESS* address, int, int) {
  // The text form of the address is used as the file's path.
  int r = ConnAddressToString(address, name, sizeof(name));
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "ConnAddressToString(&addr,name,sizeof(name))= %d\n", r);
    return r;
  }
  int opened = -1;
  r = plat::iocp::open_file(name, &opened);
  if (r != 0) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("CreateFile(%s) failed %d\n", name, r);
    return CONN_ERR_CONNECT;
  }
  r = Opened(opened);
  if (r != CONN_SUCCESS) return r;
  if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("CreateFile(%s)=%d\n", name, handle);
  SetState(PORT_STATE_CONNECTED);
  SetMode(PORT_MODE_ASYNC);
  return CONN_SUCCESS;
}

int WIOCPFilePort::Opened(int opened) {
  // Stored before the association, so that the destructor closes the file if Associate fails.
  handle = opened;
  int r = Associate();
  if (r != CONN_SUCCESS) return r;
  record.kind = WIOCP_OP_CONNECT;
  return CONN_SUCCESS;
}

int WIOCPFilePort::SendDirect(const conn_iobuf_t* buffers, int count, void*, const CONN_ADDRESS*) {
  // A null buffer list is accepted when the count is 0, and nothing is written.
  if (count < 0 || (!buffers && count > 0)) return CONN_ERR_ARG;
  for (int i = 0; i < count; ++i) {
    const char* p = static_cast<const char*>(buffers[i].data);
    int32_t left = buffers[i].length;
    while (left > 0) {
      // A write may take part of the data: if 60 of 100 bytes go out, the next round starts 60
      // bytes further on with 40 left.
      ssize_t n = ::write(handle, p, static_cast<size_t>(left));
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 also counts as failure, since otherwise the loop could spin without
      // progress. Data written before the failure stays in the file.
      if (n <= 0) {
        if (TraceEnabled(WIOCP_TRACE_IO)) conn_trace("WriteFile: error %d\n", plat::wsa_error_from_errno(errno));
        return CONN_ERR_SEND;
      }
      p += n;
      left -= static_cast<int32_t>(n);
    }
  }
  return CONN_SUCCESS;
}

int WIOCPFilePort::TrySend(int force, void* raise) {
  IOBatchPair entry;
  IOSendBatch* batch = BuildSingleBatch(&entry, force & WIOCP_SEND_FORCE);
  if (!batch) {
    // The written event is raised when the output queue is empty and no write is in flight, so it
    // does not come while data is still on its way.
    if (state == PORT_STATE_CONNECTED && !output.head && outstandingWrites == 0)
      return Notify(PORT_EVENT_WRITTEN, nullptr, 0, nullptr, 0);
    return CONN_SUCCESS;
  }
  if (TraceEnabled(WIOCP_TRACE_IO)) conn_trace("FilePort(%d):Write(%d)\n", handle, static_cast<int>(entry.length));
  WIOCPRecord* write = wiocp_record_of(batch);
  write->kind = WIOCP_OP_WRITE;
  // Batches of 100 and 50 bytes go to offsets 0 and 100, whatever the order in which they
  // complete.
  write->overlapped.offset = writeOffset;
  int r = plat::iocp::write_file(handle, entry.data, entry.length, &write->overlapped);
  if (!wiocp_pending(r)) {
    if (TraceEnabled(WIOCP_TRACE_IO)) conn_trace("WriteFile: error %d\n", r);
    if (raise) raise_exception(CONN_ERR_SEND, r, nullptr);
    // A write that did not start has no completion to release its batch, so that happens here.
    ReleaseBatch(batch, CONN_ERR_SEND);
    return CONN_ERR_SEND;
  }
  // Advanced after the write is accepted, so a failed batch leaves no gap in the file.
  writeOffset += entry.length;
  WriteStarted(write);
  BeginOp(WIOCP_OP_WRITE);
  return CONN_SUCCESS;
}

// Reads share one record and one buffer, so a new read may be posted only after the previous one
// has completed. The raise argument chooses whether a failure is also raised as an exception.
int WIOCPFilePort::PostRead(int raise) {
  record.kind = WIOCP_OP_READ;
  int r = plat::iocp::read_file(handle, readBuffer, sizeof(readBuffer), &record.overlapped);
  if (!wiocp_pending(r)) {
    if (TraceEnabled(WIOCP_TRACE_IO)) conn_trace("ReadFile: %d\n", r);
    if (raise) raise_exception(CONN_ERR_RECV, r, nullptr);
    return CONN_ERR_RECV;
  }
  BeginOp(WIOCP_OP_READ);
  return CONN_SUCCESS;
}

int WIOCPFilePort::HandleRead(uint32_t bytes, void*) {
  // The handler gets a pointer into the read buffer, which the next PostRead reuses, so it must
  // copy whatever it wants to keep.
  if (bytes > 0) Notify(PORT_EVENT_INPUT, readBuffer, static_cast<int>(bytes), nullptr, 0);
  EndOp(WIOCP_OP_READ);
  // A closing port reads no further.
  if (state > PORT_STATE_ERROR) return CONN_SUCCESS;
  return PostRead(1);
}

int WIOCPFilePort::ClosePort(int) {
  if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("FilePort::ClosePort(%d)\n", handle);
  // The handle stays open until the cancelled operations have reported; the caller has to close
  // again after CONN_PENDING.
  if (outstanding > 0) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("FilePort::ClosePort(%d) - pending\n", handle);
    plat::iocp::cancel_io(handle);
    return CONN_PENDING;
  }
  if (handle == -1) return CONN_ERR_CLOSE;
  if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("FilePort::Closed(%d)\n", handle);
  plat::iocp::close_handle(handle);
  // Keeps the destructor from closing the handle again and makes a further ClosePort answer
  // CONN_ERR_CLOSE.
  handle = -1;
  return CONN_SUCCESS;
}

int WIOCPFilePort::CancelPortIO() {
  plat::iocp::cancel_io(handle);
  return CONN_SUCCESS;
}
