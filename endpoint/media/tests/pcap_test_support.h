// Pieces the media tests that watch the wire share: whether a UDP port is free, and the
// UDP frames of a capture file.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace media_test {

// Whether a UDP socket can bind the port on the address (host byte order).
inline bool udp_port_free(int port, uint32_t host_addr = INADDR_ANY) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(host_addr);
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// (source port, destination port, UDP payload) of each IPv4 UDP frame of a classic pcap
// file (Ethernet, raw IPv4, Linux cooked v1 and v2), in capture order.
struct UdpFrame {
  int from, to;
  std::vector<uint8_t> payload;
};
inline std::vector<UdpFrame> pcap_udp_frames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<UdpFrame> out;
  if (file.size() < 24) return out;
  uint32_t magic, linktype;
  memcpy(&magic, file.data(), 4);
  memcpy(&linktype, file.data() + 20, 4);
  if (magic != 0xA1B2C3D4u && magic != 0xA1B23C4Du) return out;
  const std::map<uint32_t, size_t> link_header = {{1, 14}, {101, 0}, {228, 0}, {113, 16}, {276, 20}};
  if (!link_header.count(linktype)) return out;
  size_t at = 24;
  while (at + 16 <= file.size()) {
    uint32_t captured;
    memcpy(&captured, file.data() + at + 8, 4);
    const size_t start = at + 16;
    at = start + captured;
    if (at > file.size()) break;
    const size_t ip = start + link_header.at(linktype);
    if (ip + 20 > at || (file[ip] >> 4) != 4 || file[ip + 9] != 17) continue;
    const size_t udp = ip + static_cast<size_t>(file[ip] & 0x0F) * 4;
    if (udp + 8 > at) continue;
    const int length = file[udp + 4] << 8 | file[udp + 5];
    if (length < 8 || udp + static_cast<size_t>(length) > at) continue;
    out.push_back({file[udp] << 8 | file[udp + 1], file[udp + 2] << 8 | file[udp + 3],
                   std::vector<uint8_t>(file.begin() + static_cast<long>(udp + 8),
                                        file.begin() + static_cast<long>(udp + length))});
  }
  return out;
}

}  // namespace media_test
