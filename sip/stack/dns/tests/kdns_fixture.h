// Shared fixture of the resolver tests: an in-memory connection library (recorded
// datagrams, timers fired by hand, replies injected as if from a server), files for
// resolv.conf and the hosts file, a captured log, and a DNS message builder.
#pragma once
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <resolv.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common2/src/conn/options/ConnOptions.h"
#include "common2/src/base/cmn_log.h"
#include "kdns.h"
#include "kdns_internal.h"
#include "kdns_io.h"
#include "platform/dnsconf/plat_dnsconf.h"
#include "platform/os/plat_clock.h"

namespace kdns_test {

// One captured query with its destination. The accessors read the DNS message in place and need a
// complete one: the id is the first two bytes, high byte first, and the question starts at offset
// 12, after the fixed header.
struct Sent {
  std::vector<uint8_t> bytes;
  sockaddr_in to;
  uint16_t id() const { return uint16_t((bytes[0] << 8) | bytes[1]); }
  std::string name() const {
    char out[256];
    return dn_expand(bytes.data(), bytes.data() + bytes.size(), bytes.data() + 12, out, sizeof out) < 0 ? "" : out;
  }
  int type() const {
    // The type follows the encoded name. For h.example the name takes 11 bytes, so the type is in
    // bytes 23 and 24.
    int n = dn_skipname(bytes.data() + 12, bytes.data() + bytes.size());
    return (bytes[12 + n] << 8) | bytes[13 + n];
  }
};

// State shared by the fake connection library and the tests, replaced as a whole in SetUp. The
// fail_ flags make the matching call return -1 before it records anything.
struct FakeNet {
  std::vector<Sent> sent;
  // Maps a timer id to its context and kind. A timer is armed exactly as long as it is in this
  // map.
  std::map<uint64_t, std::pair<kdns_context*, int>> timers;
  uint64_t next_timer = 1;
  kdns_context* context = nullptr;
  bool fail_send = false;
  bool fail_tcp = false;
  bool fail_open = false;
  std::vector<Sent> tcp;
  uintptr_t instance = 0;  // a new connection-library instance per test
};
inline FakeNet& net() {
  // A static local in an inline function is one object for the whole program, so the test files
  // share the same state.
  static FakeNet n;
  return n;
}

inline void* io_instance() { return reinterpret_cast<void*>(net().instance); }
inline int io_model(void*) { return 2; }
inline int io_open(kdns_context* c, void** port) {
  if (net().fail_open) return -1;
  // Gives the tests and reply() their way to the context. A refused open leaves the previous value
  // in place.
  net().context = c;
  *port = &net();
  return 0;
}
inline void io_close(void*) {}
inline int io_send(void*, const void* bytes, int length, const sockaddr* to, int) {
  if (net().fail_send) return -1;
  Sent s;
  // Takes a copy of the bytes, so the capture does not depend on the sender's buffer after the
  // call.
  s.bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
  memcpy(&s.to, to, sizeof s.to);
  net().sent.push_back(s);
  return 0;
}
inline int io_add_timer(const char* name, int, kdns_context* c, int kind, uint64_t* id) {
  EXPECT_STREQ(name, "$kdns");
  *id = net().next_timer++;
  net().timers[*id] = {c, kind};
  return 0;
}
inline void io_delete_timer(uint64_t* id) {
  net().timers.erase(*id);
  *id = 0;
}
// Queries over TCP go to a list of their own, so they do not show up in last() or in counts of
// net().sent.
inline int io_tcp(kdns_context*, const sockaddr* to, int, const void* query, int length) {
  if (net().fail_tcp) return -1;
  Sent s;
  s.bytes.assign(static_cast<const uint8_t*>(query), static_cast<const uint8_t*>(query) + length);
  memcpy(&s.to, to, sizeof s.to);
  net().tcp.push_back(s);
  return 0;
}
inline int io_control(int command) { return command == 3019 ? 0 : 1000; }
inline const kdns_io* fake_io() {
  static const kdns_io io = {io_instance, io_model, io_open, io_close, io_send, io_add_timer, io_delete_timer,
                             io_tcp, io_control};
  return &io;
}

// Fires every armed timer of a kind once, as the polling thread would.
inline void fire(int kind) {
  // The timers are taken out first and run afterwards, because a handler may add or delete timers,
  // which would disturb the loop over the map. One armed again by its handler waits for the next
  // fire().
  std::vector<std::pair<kdns_context*, int>> due;
  for (auto it = net().timers.begin(); it != net().timers.end();) {
    if (it->second.second == kind) {
      due.push_back(it->second);
      it = net().timers.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& d : due) kdns_timer_fired(d.first, d.second);
}
// Moves the clock by ticks × 100 ms, one wheel tick each.
inline void ticks(int n) {
  for (int i = 0; i < n; i++) {
    // The clock moves before the timer runs, so the handler sees the new time. Going step by step
    // lets a timer that is armed again run in each step: ticks(21) is 2.1 seconds in 21 runs.
    plat::fake_clock_advance(100);
    fire(KDNS_TIMER_WHEEL);
  }
}

// A resource record for response(); data is the record's content already in wire form, as a4(),
// a6(), srv() or name_bytes() build it.
struct RR {
  std::string name;
  int type;
  uint32_t ttl;
  std::vector<uint8_t> data;
};
inline std::vector<uint8_t> name_bytes(const std::string& name) {
  uint8_t out[300];
  // Null pointer tables turn off name compression, so the bytes are valid at any offset of a
  // message. A name that cannot be encoded gives an empty vector.
  int n = dn_comp(name.c_str(), out, sizeof out, nullptr, nullptr);
  return std::vector<uint8_t>(out, out + (n < 0 ? 0 : n));
}
inline std::vector<uint8_t> a4(const char* text) {
  std::vector<uint8_t> v(4);
  inet_pton(AF_INET, text, v.data());
  return v;
}
inline std::vector<uint8_t> a6(const char* text) {
  std::vector<uint8_t> v(16);
  inet_pton(AF_INET6, text, v.data());
  return v;
}
inline std::vector<uint8_t> srv(int priority, int weight, int port, const std::string& target) {
  // Three 16-bit fields, high byte first, precede the target name; port 5060 becomes 0x13 0xC4.
  std::vector<uint8_t> v = {uint8_t(priority >> 8), uint8_t(priority), uint8_t(weight >> 8), uint8_t(weight),
                            uint8_t(port >> 8), uint8_t(port)};
  auto n = name_bytes(target);
  v.insert(v.end(), n.begin(), n.end());
  return v;
}
inline void put16(std::vector<uint8_t>& v, int x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
// A response to query q (its id and question unless given), answers and additional records.
inline std::vector<uint8_t> response(uint16_t id, const std::string& qname, int qtype, int rcode,
                                     const std::vector<RR>& answers, const std::vector<RR>& additional = {},
                                     int extra_flags = 0) {
  std::vector<uint8_t> m;
  put16(m, id);
  // 0x8180 marks a response with recursion desired and available. The rcode fills the low four
  // bits, so a non-existent domain, 3, gives 0x8183.
  put16(m, 0x8180 | rcode | extra_flags);
  put16(m, 1);
  put16(m, int(answers.size()));
  put16(m, 0);
  put16(m, int(additional.size()));
  auto q = name_bytes(qname);
  m.insert(m.end(), q.begin(), q.end());
  put16(m, qtype);
  put16(m, 1);
  // The order must match the counts written above: the answers, no authority records, then the
  // additional ones.
  for (const auto* list : {&answers, &additional}) {
    for (const RR& r : *list) {
      auto n = name_bytes(r.name);
      m.insert(m.end(), n.begin(), n.end());
      put16(m, r.type);
      put16(m, 1);
      // The 32-bit TTL is written as two halves, high one first: 86401 becomes 0x0001 and 0x5181.
      put16(m, int(r.ttl >> 16));
      put16(m, int(r.ttl & 0xffff));
      put16(m, int(r.data.size()));
      m.insert(m.end(), r.data.begin(), r.data.end());
    }
  }
  return m;
}

// One callback as it was received. The record is the pointer that was passed, not a copy, so a
// test has to read it while the resolver still holds the data.
struct Delivery {
  uint32_t handle;
  void* context;
  int status;
  void* record;
  int64_t expiry;
};
inline std::vector<Delivery>& deliveries() {
  static std::vector<Delivery> d;
  return d;
}
inline int record_callback(uint32_t handle, void* context, int status, void* record, int64_t expiry) {
  deliveries().push_back({handle, context, status, record, expiry});
  return 0;
}

inline std::string& log_text() {
  static std::string s;
  return s;
}
inline int capture_log(void*, int, const char* format, va_list args) {
  char line[4096];
  // A line longer than 4095 characters is cut. Lines are joined exactly as formatted, and logged()
  // searches the joined text.
  vsnprintf(line, sizeof line, format, args);
  log_text() += line;
  return 0;
}

// Gives each test a new fake network, a fixed clock and its own directory. A test changes resolv_
// or hosts_ first and then calls start(), since the files are written there.
class KdnsTest : public ::testing::Test {
 protected:
  std::string dir_;
  std::string resolv_ = "nameserver 127.0.0.3\nsearch a.com b.com\n";
  std::string hosts_ = "10.0.0.5 alpha alpha.example.com # note\n";
  uint32_t handle_ = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/kdnsXXXXXX";
    dir_ = mkdtemp(tmpl);
    // Static, so the number keeps rising from test to test. It is stored after net() is replaced,
    // which would otherwise reset it to 0.
    static uintptr_t instances = 0x1000;
    net() = FakeNet();
    net().instance = ++instances;
    deliveries().clear();
    log_text().clear();
    conn_test::options_reset();
    cmn_set_log_callback(nullptr, capture_log);
    kdns_set_io(fake_io());
    kdns_set_trace_level(2);
    kdns_set_server(nullptr);
    plat::dns_set_host_name("");
    // The time is in milliseconds, which is why expected expiries are written as 1700000000 plus a
    // number of seconds.
    plat::fake_clock_set(1700000000000LL, 1000000);
    unsetenv("KCTI_DNS_USE_RESOLV");
    unsetenv("KCTI_DNS_USE_HOSTSFILE");
  }
  void TearDown() override {
    // Comes first because shutting down still uses the fake library, for example to delete its
    // timers; the next line takes that library away.
    kdns_shutdown();
    kdns_set_io(nullptr);
    kdns_set_server(nullptr);
    kdns_set_trace_level(0);
    cmn_set_log_callback(nullptr, nullptr);
    plat::fake_clock_clear();
    plat::dns_set_paths(nullptr, nullptr);
    plat::dns_set_host_name(nullptr);
    conn_test::options_reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string write(const std::string& file, const std::string& text) {
    std::string path = dir_ + "/" + file;
    std::ofstream(path) << text;
    return path;
  }
  // Writes the files and registers one client.
  void start() {
    plat::dns_set_paths(write("resolv.conf", resolv_).c_str(), write("hosts", hosts_).c_str());
    int h = kdns_register_client(record_callback, 0);
    ASSERT_GT(h, 0);
    handle_ = uint32_t(h);
  }
  // Injects a reply as if from 127.0.0.3:53 (or the given sender).
  void reply(const std::vector<uint8_t>& m, const char* from = "127.0.0.3", int port = 53, int tcp = 0) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, from, &sa.sin_addr);
    // Goes straight into the resolver on the calling thread, using the context recorded by
    // io_open, so start() must have succeeded before.
    kdns_input(net().context, m.data(), int(m.size()), reinterpret_cast<sockaddr*>(&sa), sizeof sa, tcp);
  }
  // Needs at least one datagram sent. The reference points into the vector, so it must not be kept
  // across a call that may send again.
  const Sent& last() { return net().sent.back(); }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
};

}  // namespace kdns_test
