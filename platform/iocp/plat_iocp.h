// A completion port of our own on epoll. Handles (sockets, regular files, local pipe
// sockets) are associated with a port and a key; overlapped operations started on them
// finish into the port's queue of completions, from which waiting threads take one at
// a time. Each handle is registered with epoll once, edge-triggered for input and
// output; an operation that can finish when it is started (a send the socket takes, a
// receive or accept on a handle known to be ready, any regular-file transfer) is
// performed at once and its completion queued, so epoll_wait runs only while no
// completion is ready and touches only the handles it reports.
//
// Every call is thread-safe (one process-wide lock, never held across epoll_wait);
// several threads may wait on one port. Error numbers are the ones the connection
// library tests: the Windows system errors below and the Winsock numbers of
// platform/net.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/net/plat_socket.h"

namespace plat {
namespace iocp {

// Answers of the operations: 0 when the operation finished at once (its completion
// is queued all the same), ERROR_IO_PENDING_ when it completes later, any other number
// when it failed at once (nothing is queued).
enum {
  ERROR_FILE_NOT_FOUND_ = 2,
  ERROR_ACCESS_DENIED_ = 5,
  ERROR_INVALID_HANDLE_ = 6,
  ERROR_NOT_ENOUGH_MEMORY_ = 8,
  ERROR_INVALID_PARAMETER_ = 87,
  ERROR_BROKEN_PIPE_ = 109,
  ERROR_INVALID_NAME_ = 123,
  ERROR_FILENAME_EXCED_RANGE_ = 206,
  ERROR_PIPE_BUSY_ = 231,
  WAIT_TIMEOUT_ = 258,
  ERROR_OPERATION_ABORTED_ = 995,
  ERROR_IO_PENDING_ = 997,
};

// Buffers of one send.
constexpr uint32_t kMaxSendBuffers = 64;
// Each of the two address areas an accept fills (local, then remote).
constexpr uint32_t kAcceptAddressArea = 48;

struct Port;

// The caller's block of one operation. The caller keeps it alive and untouched until
// the operation's completion has been taken (or the handle closed); only `offset` is
// the caller's to set.
struct OVERLAPPED_ws {
  uint64_t offset;  // position of a file read or write

  // The port's, while the operation is outstanding.
  OVERLAPPED_ws* link;
  void* key;
  struct Pending* pending;  // a send's buffers, kept while it waits
  int32_t handle;           // the handle the completion is reported for
  int32_t target;           // an accept's socket
  int32_t op;
  int32_t error;
  uint32_t bytes;
  char* data;
  uint32_t length;
  void* address;        // accept areas; receive-from source
  int* addressLength;   // receive-from
};

// A port; concurrency is accepted for the callers' sake and not used. Null with the
// error in *error when epoll or the wake-up descriptor cannot be had.
Port* create_port(int concurrency, int* error);
// Closes the port's descriptors and forgets its handles; completions still queued are
// dropped. The handles themselves stay open.
void close_port(Port* port);
// The epoll descriptor, for traces.
int port_descriptor(Port* port);

// Ties a handle to the port with the key that its completions carry; 0 or an error.
// A handle is associated once; associating it again only changes its key.
int associate(Port* port, int handle, void* key);
// Queues a completion of bytes for the key; the block must not be outstanding. 0 or
// an error.
int post(Port* port, uint32_t bytes, void* key, OVERLAPPED_ws* overlapped);
// Takes one completion, waiting up to timeout_ms (negative: no limit). 0 when an
// operation succeeded (bytes, key and block set); the operation's error when it failed
// (key and block set); WAIT_TIMEOUT_ when nothing completed in time (block null).
int get_queued_completion(Port* port, int timeout_ms, uint32_t* bytes, void** key, OVERLAPPED_ws** overlapped);

// Drops the queued completions that carry the key (their owner goes before taking
// them), posted ones included.
void drop_key(Port* port, void* key);

// Input readiness of a descriptor that its owner reads itself (a socket pair's end, a
// netlink or inotify descriptor): one completion of 0 bytes for the key once it is
// readable, at its end, or on an error. Level-triggered, one report per watch: a
// descriptor still readable when its owner watches it again is reported at the next
// wait, a drained one is not. The first watch associates the descriptor (one that cannot
// be polled, a regular file, counts as always readable); a handle associated for
// overlapped operations is refused. ERROR_IO_PENDING_, 0 when reported at once, or an
// error (ERROR_INVALID_PARAMETER_ while a watch is outstanding).
int watch_input(Port* port, int handle, void* key, OVERLAPPED_ws* overlapped);
// Forgets a handle without closing it (its owner does): what waits on it and what it has
// queued is dropped. 0, or ERROR_INVALID_HANDLE_ for a handle not associated.
int dissociate(int handle);

// Every outstanding operation of the handle completes with ERROR_OPERATION_ABORTED_;
// 0, or ERROR_INVALID_HANDLE_ for a handle that is not associated.
int cancel_io(int handle);
// Forgets the handle (its outstanding operations and queued completions are dropped,
// not completed) and closes it; also for handles that were never associated.
int close_handle(int handle);

// Socket operations.
// Accepts a connection of the listening socket onto accept_socket (which then is the
// connected socket, close-on-exec); the output area receives the local and the remote
// address. The completion goes to accept_socket's key when it is associated, else to
// the listener's.
int accept_ex(int listener, int accept_socket, void* output, uint32_t local_length, uint32_t remote_length,
              OVERLAPPED_ws* overlapped);
// Reads the two addresses of an accept's output area.
void get_accept_addresses(const void* output, uint32_t local_length, uint32_t remote_length, void* local,
                          int* local_size, void* remote, int* remote_size);
// Connects a bound socket; it completes with the connect's result.
typedef int (*ConnectExFunction)(int socket, const void* address, int length, OVERLAPPED_ws* overlapped);
// The connect extension; null while the test switch makes it missing.
ConnectExFunction connect_ex_function();
// A receive into one buffer, or of zero bytes (null data): that one completes once the
// handle is known to have input (or the end of the stream), without reading it; the
// owner then reads with recv_now.
int recv(int socket, void* data, uint32_t length, OVERLAPPED_ws* overlapped);
// A receive at once, not overlapped, as after a zero-byte receive reported input: the
// count (0 at the end of the stream), or -1 with the socket error set (would-block when
// nothing is there). It keeps the handle's readiness up to date for the next receive.
long recv_now(int socket, void* data, uint32_t length);
// A gathered send of up to 64 buffers; it completes when all bytes are taken.
int send(int socket, const WSABUF_ws* buffers, uint32_t count, OVERLAPPED_ws* overlapped);
// One datagram; the source goes to address / *address_length (in: its size). A refused
// earlier datagram (an ICMP unreachable) fails a receive with
// plat::WSAECONNRESET_.
int recv_from(int socket, void* data, uint32_t length, void* address, int* address_length,
              OVERLAPPED_ws* overlapped);
// One datagram to the address (null: the connected peer).
int send_to(int socket, const void* data, uint32_t length, const void* address, int address_length,
            OVERLAPPED_ws* overlapped);

// Files: a regular file is written and read at once at the block's 64-bit offset; a
// pipe socket like a stream socket, except that a read finding the other end closed
// fails with ERROR_BROKEN_PIPE_.
// Opens a file for reading and writing, created anew (an existing one is truncated).
int open_file(const char* name, int* handle);
int write_file(int handle, const void* data, uint32_t length, OVERLAPPED_ws* overlapped);
int read_file(int handle, void* data, uint32_t length, OVERLAPPED_ws* overlapped);

// Named pipes: local stream sockets in a private folder (mode 0700): "pipes" of
// $XDG_RUNTIME_DIR/softphone, else of softphone-<uid> in the temporary folder. A name
// is a Windows pipe name ("\\.\pipe\<rest>", the prefix in any case, or the rest
// alone); the socket is the folder's entry <rest>.
// The socket path of a pipe name: 0, ERROR_INVALID_NAME_, ERROR_FILENAME_EXCED_RANGE_
// (longer than a socket path allows) or ERROR_ACCESS_DENIED_ (an unsafe folder).
int pipe_path(const char* name, char* path, size_t size);
// A server of the name: the listening socket. ERROR_ACCESS_DENIED_ while another
// server of the name runs; the entry of a dead one is replaced. Closing the handle
// removes the entry.
int create_pipe_server(const char* name, int* handle);
// An instance of a server: a socket that an accept_ex on the server turns into the
// connected one.
int create_pipe_instance(int server, int* handle);
// A client of the name: ERROR_FILE_NOT_FOUND_ without a server, ERROR_PIPE_BUSY_ when
// its backlog is full.
int open_pipe(const char* name, int* handle);

namespace test {
// While on, connect_ex_function answers null.
void set_connect_ex_missing(bool missing);
// The next `count` receive-froms fail at once with `error`.
void fail_receives(int count, int error);
// While on, sends wait instead of being performed; switching it off performs them.
void hold_sends(bool on);
// Handles associated with the port.
int associated_count(Port* port);
// Outstanding operations of a handle (started, not completed).
int outstanding(int handle);
}  // namespace test

}  // namespace iocp
}  // namespace plat
