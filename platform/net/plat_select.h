// The Winsock-style select of the descriptor providers: a set is a count followed by
// up to 4096 socket numbers (never the 1024-bit system fd_set, so descriptors above
// 1023 work), waited with poll(2). Thread-safe; a set belongs to its caller.
#pragma once
#include <cstdint>

namespace plat {

constexpr uint32_t kSetSize = 4096;

struct fd_set_ws {
  uint32_t fd_count;
  int fd_array[kSetSize];
};

struct timeval_ws {
  long tv_sec;
  long tv_usec;
};

// Adds a socket once; false when the set is full.
bool fd_set_add(fd_set_ws* set, int socket);
bool fd_set_has(const fd_set_ws* set, int socket);

// Waits until a socket of a set is ready or the time runs out (null: no limit). The
// sets (each may be null) are rewritten to the ready sockets; answers their count
// (a socket in two sets counts twice), 0 on time-out, -1 with the socket error set
// (the interrupted error for a signal). The first argument is ignored, as in Winsock.
int select(int ignored, fd_set_ws* read, fd_set_ws* write, fd_set_ws* except, const timeval_ws* timeout);

}  // namespace plat
