// Support for the HTTP API tests: a services double that answers and records, a log
// capture installed as the endpoint logger, a connection-library instance pumped on
// the test's thread, connector settings as a configuration, a raw socket client on a
// thread of its own (it touches no library socket) and curl runs.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CHTTPListener.h"
#include "IKsChannel.h"
#include "IKsConnServices.h"
#include "KsHTTPChannel.h"
#include "common2/src/base/xkvlist_string.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/tests/connlib_test_support.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"
#include "http_service.h"
#include "testsupport/peer_process.h"

namespace http_test {

// Answers every service with a fixed value and counts the calls.
class FakeServices : public IKsConnServices, public IKsChannelEvents {
 public:
  // Frees the operation last handed to SetResult, which the double owns.
  ~FakeServices() override { delete result; }
  XKVList* Ping() override {
    ++calls["Ping"];
    return xkvlist_new();
  }
  CKSString GetDnSIP() override { return dn; }
  CKSString GetServerSIP() override { return ""; }
  XKVList* GetOptions() override { return xkvlist_new(); }
  // Gives back what SetPingPeriod stored, so a period that was set can be read again; it is 1000
  // until then.
  int GetPingPeriod() override { return ping_period; }
  CKSString GetVersionNumber() override { return "1.2.3"; }
  XKVList* GetSIPEndpointParameters() override { return xkvlist_new(); }
  bool GetIsHeadsetAvailable() override { return false; }
  bool GetIsMicrophoneMuted() override { return false; }
  // Stays 49 whatever SetSpeakerVolume was given; that value goes to the volume field.
  int GetSpeakerVolume() override { return 49; }
  int GetMicrophoneVolume() override { return -1; }
  bool GetIsSpeakerMuted() override {
    ++calls["GetIsSpeakerMuted"];
    return false;
  }
  int GetNbActiveCalls() override { return 0; }
  bool GetIsEndpointActive() override { return false; }
  CKSString GetSpeakerName() override { return speaker; }
  CKSString GetMicrophoneName() override { return ""; }
  // The pointer stays the double's and is good only until the next SetResult, which deletes the
  // object behind it.
  const KsConnOperation* GetResult() override { return result; }
  XKVList* CurrentSession() override {
    XKVList* l = xkvlist_new();
    xkvlist_add_string(l, "username", username);
    return l;
  }
  // A null header is kept as an empty text and so refused. "Bearer " is accepted anywhere in the
  // text, not only at its start.
  bool Login(const char* authorization) override {
    auth = authorization ? authorization : "";
    return auth.find("Bearer ") != std::string::npos;
  }
  XKVList* GetActiveCallUUIDs() override { return xkvlist_new(); }
  void Dispose() override { ++calls["Dispose"]; }
  bool MuteMicrophone() override { return true; }
  bool UnmuteMicrophone() override { return true; }
  bool MuteSpeaker() override { return true; }
  bool UnmuteSpeaker() override { return true; }
  void SetOptions(XKVList* options) override {
    ++calls["SetOptions"];
    // The text is taken before the list is freed below. A null list is recorded as "none", which
    // tells it apart from a list without entries.
    options_text = options ? ks_text(options) : "none";
    if (options) xkvlist_free(options);
  }
  void SetPingPeriod(int ms) override {
    ++calls["SetPingPeriod"];
    ping_period = ms;
  }
  // Takes the list over and frees it without recording it.
  void SetSIPEndpointParameters(XKVList* parameters) override {
    if (parameters) xkvlist_free(parameters);
  }
  // Both volume setters write the same field, so a test sees the last call of either; -2 means
  // that neither was called.
  void SetSpeakerVolume(int percent) override { volume = percent; }
  void SetMicrophoneVolume(int percent) override { volume = percent; }
  bool RegisterDn(const char* addresses, const char* users) override {
    this->addresses = addresses;
    this->users = users;
    return true;
  }
  bool UnregisterDn() override { return true; }
  bool Stream(KsConnOperation* operation) override {
    // The name is copied out first, because the operation belongs to this method and is deleted on
    // the next line.
    stream_operation = operation->operation.GetString();
    delete operation;
    return true;
  }
  void SetResult(KsConnOperation* operation) override {
    // The earlier result is dropped before the new one is taken over; on the first call it is null
    // and the delete does nothing.
    delete result;
    result = operation;
  }
  void ReleaseActiveCallsUUIDs(const char* uuids) override { this->uuids = uuids; }
  // Event 0 counts as a connect and every other value as a disconnect.
  void OnChannelEvent(int event) override { (event == 0 ? connects : disconnects)++; }

  static std::string ks_text(XKVList* l);

  // Calls by service name, filled only by the methods that count themselves. Looking up a name
  // that was not called gives 0. The map has no lock, so the services and the test must use it
  // from one thread.
  std::map<std::string, int> calls;
  int ping_period = 1000;
  int volume = -2;
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  CKSString dn;
  CKSString speaker;
  CKSString username;
  std::string auth, options_text, addresses, users, uuids, stream_operation;
  KsConnOperation* result = nullptr;
};

inline std::string FakeServices::ks_text(XKVList* l) { return xkvlist_to_string(l).GetString(); }

// Every log line of the test, kept in memory.
class LogCapture : public KsLogger {
 public:
  // The callback is set before Install, so the first line that arrives through the installed
  // logger is already kept.
  LogCapture() : KsLogger(nullptr) {
    m_level = KS_LOG_DEBUG;
    SetLineCallback(this, &LogCapture::Take);
    Install();
  }
  // A plain function pointer carries no object, so the capture comes in as the context. The lock
  // lets other threads log while the test reads.
  static void Take(void* context, int level, const char* text) {
    LogCapture* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> hold(self->lock);
    self->lines.push_back({level, text});
  }
  std::string Text() {
    std::lock_guard<std::mutex> hold(lock);
    std::string all;
    for (auto& l : lines) all += l.second + "\n";
    return all;
  }
  // Text and level must match on the same line; a level below 0 matches every level.
  bool Has(const std::string& text, int level = -1) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto& l : lines)
      if ((level < 0 || l.first == level) && l.second.find(text) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock);
    lines.clear();
  }
  std::mutex lock;
  std::vector<std::pair<int, std::string>> lines;
};

// A configuration whose policy/connector section holds the settings.
struct ConnectorConfig {
  // Names and values go into the XML as they are, so a value with a quote, & or < must come
  // already escaped. A parse failure is reported with EXPECT, since a constructor cannot use
  // ASSERT, and the test runs on.
  explicit ConnectorConfig(const std::map<std::string, std::string>& settings) : config(nullptr, "Phone", "1.0") {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"urn:softphone:sip-endpoint:configuration\">\n<Container name=\"Basic\">\n</Container>\n"
        "<Container name=\"Korvane\">\n<settings>\n<domain name=\"policy\">\n<section name=\"connector\">\n";
    for (const auto& s : settings) text += "<setting name=\"" + s.first + "\" value=\"" + s.second + "\"/>\n";
    text += "</section>\n</domain>\n</settings>\n</Container>\n</SipEndpoint>\n";
    EXPECT_EQ(KS_CONFIG_OK, config.Parse(text.data(), static_cast<int>(text.size())));
  }
  KsEpConfig config;
};

// A started library on the test's thread.
struct Net {
  // The poll runs the timers that are due, as the endpoint's main loop does.
  static const uint32_t kRunTimers = 0x80;
  // Writing to a socket whose peer has closed would otherwise end the whole test process with
  // SIGPIPE.
  Net() { signal(SIGPIPE, SIG_IGN); }
  // The condition is checked before the clock, so one that already holds returns true without a
  // poll. False means the time ran out first.
  bool Pump(const std::function<bool()>& done, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      int count = 0;
      ConnPollQueue(kRunTimers, 10, &count);
    }
    return true;
  }
  // The condition never holds, so this runs for the full time and the false result is expected.
  void PumpFor(int ms) {
    Pump([] { return false; }, ms);
  }
  connlib_test::Started lib;
};

// A file that cannot be opened reads as an empty string. Binary mode keeps CR LF as it was
// written.
inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The process id keeps test programs that run side by side apart; the same name within one process
// gives the same path. Nothing is created here.
inline std::string scratch(const char* name) {
  return std::string(TEST_BINARY_DIR) + "/http_" + std::to_string(getpid()) + "_" + name;
}

// Runs a shell command (bounded by timeout) while the library is pumped; its output.
inline std::string run_pumped(Net& net, const std::string& command, int limit_s = 20, int* status = nullptr) {
  const std::string out = scratch("cmd.txt");
  sp_test::PeerOptions o;
  o.output = out;
  o.limit = limit_s;
  o.nullInput = true;
  sp_test::PeerProcess p(sp_test::shell(command), o);
  // The wait has to pump: a command such as curl may be talking to a server on this very thread,
  // which answers only while polled. It lasts two seconds beyond the limit (22000 ms for 20), so
  // that the process's own limit can act first.
  net.Pump([&] { return !p.Running(); }, (limit_s + 2) * 1000);
  if (status) *status = p.Status();
  std::string text = read_file(out);
  // Removed after reading, since the next run uses the same path.
  unlink(out.c_str());
  return text;
}

// A raw client on its own thread: connects to 127.0.0.1:port, sends the pieces (each
// with TCP_NODELAY, a short pause between), then reads until the peer closes, until
// `replies` replies (counted by their status lines) arrived, or the time is up.
class RawClient {
 public:
  // The lambda copies the arguments, so the caller's may go away at once, but it holds this
  // object's address.
  RawClient(int port, std::vector<std::string> pieces, int replies, int pause_us = 200, int limit_ms = 10000)
      : thread_([=] { Run(port, pieces, replies, pause_us, limit_ms); }) {}
  ~RawClient() { Join(); }
  // Blocks the calling thread. If that thread also pumps the server, pump until Done() first, or
  // the client may wait out its whole time limit for an answer nobody sends.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_; }
  std::string Received() {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }
  // True only when a read saw the end of the stream or an error. It stays false when the client
  // stopped because it had enough replies, so a test for the close must ask for 0 replies or more
  // than will come.
  bool Closed() const { return closed_; }

 private:
  // Counts the text wherever it stands, so a body that contains "HTTP/1." would count as a reply
  // too.
  static int Count(const std::string& s) {
    int n = 0;
    for (size_t at = s.find("HTTP/1."); at != std::string::npos; at = s.find("HTTP/1.", at + 1)) ++n;
    return n;
  }
  void Run(int port, const std::vector<std::string>& pieces, int replies, int pause_us, int limit_ms) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Without this the system may hold small pieces back and join them, and the server would not
    // see the cuts.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      for (const std::string& p : pieces) {
        // A peer that has closed gives an error here instead of a signal; what it sent before is
        // still read below.
        if (send(fd, p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
        if (pause_us) usleep(pause_us);
      }
      // The time starts after the last piece, so the pauses do not use it up.
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
      char buf[4096];
      while (std::chrono::steady_clock::now() < end) {
        {
          std::lock_guard<std::mutex> hold(lock_);
          // A status line can arrive before its body, so the count alone is not enough. The lock
          // ends with this block and is not held during the poll.
          if (replies > 0 && Count(received_) >= replies && Complete(received_)) break;
        }
        pollfd pf = {fd, POLLIN, 0};
        // Waking every 50 ms lets the loop look at the time limit while the peer is silent.
        if (poll(&pf, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          closed_ = true;
          break;
        }
        std::lock_guard<std::mutex> hold(lock_);
        received_.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    // Set last, so that whoever sees Done() also sees the final text and closed flag.
    done_ = true;
  }
  // The last reply's body is all there (by its Content-Length).
  static bool Complete(const std::string& s) {
    size_t last = s.rfind("HTTP/1.");
    size_t head = s.find("\r\n\r\n", last);
    if (head == std::string::npos) return false;
    size_t cl = s.find("Content-Length:", last);
    // Without a length in this head, the reply counts as whole once its head has ended; a match
    // beyond the head is body text.
    if (cl == std::string::npos || cl > head) return true;
    // 4 is the blank line's CR LF CR LF and 15 the length of "Content-Length:". With the head
    // ending at 40 and a length of 14, 58 bytes are needed.
    return s.size() >= head + 4 + static_cast<size_t>(atoi(s.c_str() + cl + 15));
  }
  std::mutex lock_;
  std::string received_;
  std::atomic<bool> done_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

// Requests whose framing or header bytes are in doubt, and what each gets: one reply
// with this status, and the close or not. The bytes after a refused one are a request
// that must never be answered.
struct DoubtfulRequest {
  const char* what;
  std::string text;
  const char* status;  // start of the one reply
  bool closes;
};

inline std::vector<DoubtfulRequest> doubtful_requests() {
  // Put behind a request that should end the connection, this would draw a second reply if the
  // leftover bytes were read as a request.
  const std::string get = "GET /GetPingPeriod HTTP/1.1\r\n\r\n";
  // The body {"value":2000} is 14 bytes, so "+14" is refused for its sign and not for a wrong
  // count. The NUL case gives its size, 37, because a plain C string would end at the NUL.
  return {
      // The body's bytes would otherwise be read as the request that follows.
      {"length abc", "POST /SetPingPeriod HTTP/1.1\r\nContent-Length: abc\r\n\r\n" + get, "HTTP/1.1 400", true},
      {"length -1", "POST /SetPingPeriod HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + get, "HTTP/1.1 400", true},
      {"length +14", "POST /SetPingPeriod HTTP/1.1\r\nContent-Length: +14\r\n\r\n{\"value\":2000}" + get,
       "HTTP/1.1 400", true},
      {"length 15 0", "POST /SetPingPeriod HTTP/1.1\r\nContent-Length: 15 0\r\n\r\n" + get, "HTTP/1.1 400", true},
      {"length empty", "POST /SetPingPeriod HTTP/1.1\r\nContent-Length:\r\n\r\n" + get, "HTTP/1.1 400", true},
      {"length over the limit", "POST /SetOptions HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + get, "HTTP/1.1 400",
       true},
      {"length far over the limit",
       "POST /SetPingPeriod HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n" + get, "HTTP/1.1 400", true},
      {"two lengths",
       "POST /SetPingPeriod HTTP/1.1\r\nContent-Length: 14\r\ncontent-length: 40\r\n\r\n{\"value\":2000}" + get,
       "HTTP/1.1 400", true},
      {"lone CR in a header that is echoed",
       "OPTIONS /Login HTTP/1.1\r\nAccess-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: x\rSet-Cookie: "
       "evil=1\r\n\r\n",
       "HTTP/1.1 400", true},
      {"NUL in a value", std::string("GET /Ping HTTP/1.1\r\nX-A: a\0evil=1\r\n\r\n", 37), "HTTP/1.1 400", true},
      {"CR in a name", "GET /Ping HTTP/1.1\r\nX\r-A: a\r\n\r\n", "HTTP/1.1 400", true},
      {"CR in the request line", "GET /Ping\r HTTP/1.1\r\n\r\n", "HTTP/1.1 400", true},
      {"same length twice",
       "POST /SetPingPeriod HTTP/1.1\r\nContent-Length: 14\r\nContent-Length: 14\r\n\r\n{\"value\":3000}",
       "HTTP/1.1 200", false},
      {"length with blanks around", "POST /SetPingPeriod HTTP/1.1\r\nContent-Length: \t14 \r\n\r\n{\"value\":3000}",
       "HTTP/1.1 200", false},
      {"LF line ends", "GET /Ping HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200", false},
      {"LF line ends with a body", "POST /SetPingPeriod HTTP/1.1\nContent-Length: 14\n\n{\"value\":3000}",
       "HTTP/1.1 200", false},
      {"LF in a value ends it", "GET /Ping HTTP/1.1\r\nX-A: a\nSet-Cookie: evil=1\r\n\r\n", "HTTP/1.1 200", false},
      {"client closes", "GET /Ping HTTP/1.1\r\nConnection: close\r\n\r\n" + get, "HTTP/1.1 200", true},
      {"client closes among other tokens", "GET /Ping HTTP/1.1\r\nConnection: TE, Close\r\n\r\n" + get,
       "HTTP/1.1 200", true},
      {"HTTP/1.0", "GET /Ping HTTP/1.0\r\n\r\n" + get, "HTTP/1.0 200", true},
      {"HTTP/1.0 keep-alive", "GET /Ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200", false},
  };
}

// A channel on an ephemeral IPv4 loopback port with the services double, stopped at the
// end of the test.
class ChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override { http_set_user_agent("Phone/1.0 (test)"); }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the channel stops while the services and
    // the library still exist.
    if (channel) channel->Stop();
    delete channel;
    channel = nullptr;
  }
  void Start(std::map<std::string, std::string> s = {}) {
    // emplace leaves an entry that is already there, so a test's own port or ip_versions wins over
    // these defaults.
    s.emplace("port", "0");
    s.emplace("ip_versions", "4");
    ConnectorConfig c(s);
    channel = new KsHTTPChannel(&c.config);
    // The double is passed twice, once as the services and once as the receiver of channel events.
    // A failed ASSERT leaves only Start, not the test that called it.
    ASSERT_EQ(0, channel->Start(&services, &services));
    // With port 0 the system picks a free port, so the real number is known only after the start.
    port = channel->GetListener()->GetPort();
    ASSERT_GT(port, 0);
  }

  // Declared first, so the capture is installed before the library starts and outlives it.
  LogCapture log;
  Net net;
  FakeServices services;
  KsHTTPChannel* channel = nullptr;
  int port = 0;
};

}  // namespace http_test
