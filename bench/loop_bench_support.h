// What the event-loop benchmarks share: the loopback listener their connections come from.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A loopback TCP listener on a port of the system's choice, its address in *a; -1.
inline int loopback_listener(sockaddr_in* a) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  *a = sockaddr_in();
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *a;
  if (bind(listener, reinterpret_cast<sockaddr*>(a), sizeof *a) != 0 || listen(listener, 256) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(a), &length) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}
