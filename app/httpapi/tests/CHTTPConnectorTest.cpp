#include "CHTTPConnector.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <string>

#include "CHTTPListener.h"
#include "KsHTTPChannel.h"
#include "httpapi_test_support.h"
#include "testsupport/peer_port.h"

// Hostile clients against the real listener on loopback (hostile_client.py): framing
// and header bytes in doubt, connections that never finish, more connections than the
// API keeps, a low descriptor limit. After every case a fresh /Ping is answered.
namespace {

using http_test::Net;
using Fields = std::map<std::string, std::string>;

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

Fields fields_of(const std::string& output) {
  Fields f;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return f;
}

int count_replies(const std::string& s) {
  int n = 0;
  for (size_t at = s.find("HTTP/1."); at != std::string::npos; at = s.find("HTTP/1.", at + 1)) ++n;
  return n;
}

class WireTest : public http_test::ChannelFixture {
 protected:
  Fields Client(const std::string& args, int limit_s = 30) {
    return fields_of(http_test::run_pumped(
        net, "python3 '" + std::string(TEST_SOURCE_DIR) + "/hostile_client.py' " + args, limit_s));
  }
  std::string Port() const { return std::to_string(port); }
  // A fresh client is answered.
  bool PingAnswers() {
    const std::string got = http_test::run_pumped(
        net, "curl -s -i --max-time 5 http://127.0.0.1:" + Port() + "/Ping", 10);
    return got.find("HTTP/1.1 200 OK") == 0 && got.find("{\"PingResult\":[]}") != std::string::npos;
  }
};

TEST_F(WireTest, RequestsInDoubtGetOne400AndTheClose) {
  Start();
  for (const http_test::DoubtfulRequest& c : http_test::doubtful_requests()) {
    const Fields f = Client("send " + Port() + " " + hex(c.text) + " 1.5");
    const std::string got = unhex(f.at("received"));
    EXPECT_EQ(1, count_replies(got)) << c.what << ": " << got;
    EXPECT_EQ(0u, got.find(c.status)) << c.what << ": " << got;
    EXPECT_EQ(c.closes ? "1" : "0", f.at("closed")) << c.what;
    EXPECT_EQ(std::string::npos, got.find("evil")) << c.what << ": " << got;
    EXPECT_TRUE(PingAnswers()) << c.what;
  }
  // Only the requests that passed set the period.
  EXPECT_EQ(3000, services.ping_period);
}

TEST_F(WireTest, ConnectionsThatNeverFinishAreClosed) {
  Start({{"request_timeout", "1"}, {"idle_timeout", "2"}});
  struct Case {
    const char* what;
    std::string args;
    double least, most;  // seconds until the close
    int replies;
  };
  const Case cases[] = {
      // A byte a second would keep it open for ever if each byte restarted the clock.
      {"request dripped a byte at a time", "drip " + Port() + " " + hex("GET /Ping HTTP/1.1\r\nX-Slow: ") + " 0.3 8",
       0.8, 3.0, 0},
      {"body never complete",
       "drip " + Port() + " " + hex("POST /SetOptions HTTP/1.1\r\nContent-Length: 900\r\n\r\n{") + " 0.3 8",
       0.8, 3.0, 0},
      {"nothing sent", "send " + Port() + " '' 8", 1.8, 4.5, 0},
      {"idle after an answer", "send " + Port() + " " + hex("GET /Ping HTTP/1.1\r\n\r\n") + " 8", 1.8, 4.5, 1},
  };
  for (const Case& c : cases) {
    const Fields f = Client(c.args);
    EXPECT_EQ("1", f.at("closed")) << c.what;
    const double after = atof(f.at("after").c_str());
    EXPECT_GE(after, c.least) << c.what;
    EXPECT_LE(after, c.most) << c.what;
    EXPECT_EQ(c.replies, count_replies(unhex(f.at("received")))) << c.what;
    EXPECT_TRUE(PingAnswers()) << c.what;
  }
  EXPECT_TRUE(net.Pump([&] { return channel->GetListener()->ConnectorCount() == 0; }, 5000));
}

// Runs the holder while the test pings; its fields once it let its connections go.
Fields hold_and_ping(Net& net, int port, const std::string& what, int count, bool* answered,
                     const std::function<bool()>& ping, const std::function<bool()>& settled = nullptr) {
  const std::string out = http_test::scratch("hold.txt");
  const std::string stop = http_test::scratch("hold.stop");
  unlink(stop.c_str());
  sp_test::PeerOptions o;
  o.output = out;
  o.limit = 40;
  o.nullInput = true;
  sp_test::PeerProcess holder({"python3", std::string(TEST_SOURCE_DIR) + "/hostile_client.py", "hold",
                               std::to_string(port), std::to_string(count), what, "30", stop},
                              o);
  net.Pump([&] { return http_test::read_file(out).find("ready") != std::string::npos || !holder.Running(); }, 30000);
  if (settled) net.Pump(settled, 30000);
  *answered = ping();
  std::ofstream(stop).put('x');
  net.Pump([&] { return !holder.Running(); }, 10000);
  const Fields f = fields_of(http_test::read_file(out));
  unlink(out.c_str());
  unlink(stop.c_str());
  return f;
}

TEST_F(WireTest, AtTheLimitTheLongestIdleGoesFirstThenTheOldestUnfinished) {
  Start({{"max_connections", "8"}});
  EXPECT_EQ(8, channel->GetListener()->MaxConnections());
  struct Case {
    const char* mode;
    int count;
    const char* states;  // what the holder's connections are after the ping came in
  };
  const Case cases[] = {
      // 12 idle after an answer: each newcomer past 8 closes the longest idle; the ping
      // closes one more.
      {"idle", 12, "ccccco" "oooooo"},
      {"partial", 12, "ccccco" "oooooo"},
      {"fresh", 12, "ccccco" "oooooo"},
      // 4 half-sent, then 4 idle: the ping closes the first idle one, not an older
      // unfinished one.
      {"mixed", 8, "oooocooo"},
  };
  for (const Case& c : cases) {
    bool answered = false;
    const Fields f = hold_and_ping(net, port, c.mode, c.count, &answered, [&] { return PingAnswers(); });
    EXPECT_TRUE(answered) << c.mode;
    EXPECT_EQ(c.states, f.count("states") ? f.at("states") : "") << c.mode;
    EXPECT_TRUE(net.Pump([&] { return channel->GetListener()->ConnectorCount() == 0; }, 5000)) << c.mode;
    EXPECT_TRUE(PingAnswers()) << c.mode;
  }
  // A connection whose answers are still leaving is never closed for a newcomer: at a
  // limit of one the newcomer is refused until it is gone.
  channel->Stop();
  delete channel;
  channel = nullptr;
  Start({{"max_connections", "1"}});
  bool answered = true;
  // Settled: every request read and answers still queued, for a while.
  auto since = std::chrono::steady_clock::now();
  const Fields f = hold_and_ping(net, port, "served", 1, &answered, [&] { return PingAnswers(); }, [&] {
    CHTTPConnector* c = channel->GetListener()->GetLastConnector();
    const auto now = std::chrono::steady_clock::now();
    if (!c || !c->IsServed() || !c->IsIdle()) since = now;
    return now - since > std::chrono::milliseconds(500);
  });
  EXPECT_FALSE(answered);
  EXPECT_EQ("o", f.count("states") ? f.at("states") : "");
  EXPECT_TRUE(log.Has("all of them being answered", KS_LOG_WARN));
  EXPECT_TRUE(net.Pump([&] { return channel->GetListener()->ConnectorCount() == 0; }, 10000));
  EXPECT_TRUE(PingAnswers());
  EXPECT_TRUE(log.Has("connections open: closing the longest idle connection", KS_LOG_WARN));
  EXPECT_TRUE(log.Has("connections open: closing the oldest unfinished connection", KS_LOG_WARN));
}

// With the process's descriptors at 256 (prlimit on the test itself), 250 clients that
// send nothing do not lock the API out: it keeps at most half the descriptors for itself.
TEST_F(WireTest, IdleClientsAtTheDescriptorLimitLeaveTheApiAnswering) {
  rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  const std::string limit = sp_test::command_output("timeout 10 prlimit --pid " + std::to_string(getpid()) +
                                                    " --nofile=256: 2>&1; echo rc=$?");
  ASSERT_NE(std::string::npos, limit.find("rc=0")) << limit;
  Start();
  EXPECT_EQ(128, channel->GetListener()->MaxConnections());
  bool answered = false;
  const Fields f = hold_and_ping(net, port, "fresh", 250, &answered, [&] { return PingAnswers(); });
  EXPECT_TRUE(answered);
  EXPECT_LE(atoi(f.count("open") ? f.at("open").c_str() : "999"), 128);
  channel->Stop();
  delete channel;
  channel = nullptr;
  EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
}

// Not a check, a figure: the answer time of /Ping while 1000 slow clients send a byte a
// second, ours beside nginx's under the same load (bench/http_slow_clients.py). Run with
// --gtest_also_run_disabled_tests --gtest_filter=WireTest.DISABLED_PingUnderSlowClients
TEST_F(WireTest, DISABLED_PingUnderSlowClients) {
  Start();
  const std::string script = std::string(TEST_SOURCE_DIR) + "/../../../bench/http_slow_clients.py";
  // Slow clients that come back when closed, then ones that do not.
  for (const char* more : {"", " --no-reconnect"}) {
    const std::string ours =
        http_test::run_pumped(net, "python3 '" + script + "' " + Port() + " --seconds 20" + more + " 2>&1", 60);
    const int nginx_port = sp_test::free_loopback_port_pair();
    const std::string theirs = sp_test::command_output("timeout 60 python3 '" + script + "' " +
                                                       std::to_string(nginx_port) + " --seconds 20 --nginx" + more +
                                                       " 2>&1");
    printf("%s%s", ours.c_str(), theirs.c_str());
    EXPECT_NE(std::string::npos, ours.find("server=ours")) << ours;
  }
}

}  // namespace
