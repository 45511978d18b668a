// Ports of peers that bind one of their own: a port seen free can be taken by another
// program before the peer binds it, and a port seen taken may be held by someone else.
// These helpers tell whether the peer itself (a program this test process started)
// holds the port, and whether a peer that ended lost its port that way, so that a test
// starts it again on another port. Header only; links no project library.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/peer_process.h"

namespace sp_test {

// A port free on 127.0.0.1 for UDP and for TCP when we look (a peer on TCP binds the
// port too, and a UDP look alone misses a TCP connection's port).
inline int free_loopback_port_pair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    close(s);
    if (!bound) continue;
    const int port = ntohs(a.sin_port);
    if (!loopback_port_taken(port, false)) return port;
  }
  return 0;
}

// True when a peer's output says another program held its port (sipp: "Unable to bind
// main socket, errno = 98 (Address already in use)").
inline bool port_was_taken(const std::string& output) {
  return output.find("Address already in use") != std::string::npos ||
         output.find("errno = 98") != std::string::npos;
}

// The inodes of the sockets bound to the port on 127.0.0.1 or on every address (TCP:
// listening ones only), from the kernel's tables.
inline std::vector<unsigned long> bound_socket_inodes(int port, bool udp) {
  std::vector<unsigned long> out;
  const std::vector<const char*> tables =
      udp ? std::vector<const char*>{"/proc/net/udp", "/proc/net/udp6"}
          : std::vector<const char*>{"/proc/net/tcp", "/proc/net/tcp6"};
  for (const char* table : tables) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      const std::string address = local.substr(0, colon);
      const bool ours = address == "0100007F" || address.find_first_not_of('0') == std::string::npos;
      if (ours && (udp || state == "0A") && inode != 0) out.push_back(inode);
    }
  }
  return out;
}

// True once a program this process started (or one that it started in turn: timeout(1)
// in a shell command line leads a group of its own, so the group does not tell) holds
// a socket bound to the port. This process's own sockets do not count.
inline bool held_by_a_child(int port, bool udp) {
  const std::vector<unsigned long> inodes = bound_socket_inodes(port, udp);
  if (inodes.empty()) return false;
  const long self = getpid();
  std::map<long, long> parents;  // pid to parent pid
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      char* end = nullptr;
      const long pid = strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      std::getline(f, line);
      const size_t paren = line.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream rest(line.substr(paren + 1));
      std::string state;
      long parent = 0;
      if (rest >> state >> parent) parents[pid] = parent;
    }
    closedir(proc);
  }
  auto descends = [&](long pid) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      const auto up = parents.find(pid);
      pid = up == parents.end() ? 0 : up->second;
      if (pid == self) return true;
    }
    return false;
  };
  for (const auto& p : parents) {
    if (!descends(p.first)) continue;
    const std::string fds = "/proc/" + std::to_string(p.first) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d) continue;
    bool held = false;
    while (dirent* fd = readdir(d)) {
      char link[64] = {};
      if (readlink((fds + "/" + fd->d_name).c_str(), link, sizeof link - 1) <= 0) continue;
      unsigned long inode = 0;
      if (sscanf(link, "socket:[%lu]", &inode) != 1) continue;
      for (unsigned long i : inodes) held = held || i == inode;
      if (held) break;
    }
    closedir(d);
    if (held) return true;
  }
  return false;
}

// Waits up to ms until the peer (a program of this process) holds the port; false when
// the peer ended first or the time ran out.
inline bool wait_for_peer_port(PeerProcess& peer, int port, bool udp, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (held_by_a_child(port, udp)) return !peer.Ended();
    if (peer.Ended() || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace sp_test
