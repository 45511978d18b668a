/*
 * Runs KsHTTPChannel from settings to live traffic: it builds channels from key/value settings,
 * starts and stops them, and sends real requests through curl and openssl. Each test makes a
 * ConnectorConfig, passes its config to the constructor and reads back the parsed settings, or
 * calls Start and talks to the listener. The remote, session and origin switches are asked of the
 * class rather than of an object, so those checks must directly follow the channel they concern.
 * Log text is captured as well, because some outcomes are judged by what was reported.
 */
#include "KsHTTPChannel.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "httpapi_test_support.h"
#include "common2/src/conn/options/ConnOptions.h"
#include "platform/tls/plat_certstore.h"

namespace {

using http_test::ConnectorConfig;
using http_test::FakeServices;
using http_test::LogCapture;
using http_test::Net;
using Settings = std::map<std::string, std::string>;

// The CA and server certificate (made once per build folder).
std::string tls_file(const char* name) {
  // Filled in after the first call has run the shell command, so later calls in this process only
  // join strings.
  static std::string dir;
  if (dir.empty()) {
    const std::string d = std::string(TEST_BINARY_DIR) + "/http_tls";
    // File descriptor 9 is opened on the lock file and flock holds it, so test processes running
    // in parallel take turns. Whoever finds the done file present skips the script. The cd comes
    // first because both names are relative to the folder.
    const std::string cmd = "mkdir -p '" + d + "' && cd '" + d + "' && (flock 9; [ -f done ] || sh '" +
                            TEST_SOURCE_DIR + "/http_tls_material.sh' >/dev/null 2>&1) 9>lock";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make the test certificates";
    dir = d;
  }
  return dir + "/" + name;
}

TEST(KsHTTPChannelSettings, IpVersionsProtocolAndSwitches) {
  LogCapture log;
  struct Case {
    const char* ip_versions;  // null: absent
    int expected;
  };
  // Only the digits 4 and 6 matter, and their order is kept: "v6" gives 6, "6 and 4" gives 64, and
  // "x" gives 0. An absent key gives 46, which is different from a value without usable digits.
  const Case cases[] = {{"64", 64}, {"4", 4}, {"v6", 6}, {"x", 0}, {"46", 46}, {"6 and 4", 64}, {nullptr, 46}};
  for (const Case& c : cases) {
    Settings s;
    if (c.ip_versions) s["ip_versions"] = c.ip_versions;
    ConnectorConfig config(s);
    KsHTTPChannel channel(&config.config);
    EXPECT_EQ(c.expected, channel.GetSettings().ip_version) << (c.ip_versions ? c.ip_versions : "absent");
  }
  struct Protocol {
    const char* text;
    bool secure;
  };
  // HTTPS is matched without regard to case, and other text, even "tls", means plain HTTP. The
  // certificate search value is taken over only when the channel is secure; otherwise it stays
  // empty although the setting is present.
  for (const Protocol& p : {Protocol{"HTTPS", true}, Protocol{"https", true}, Protocol{"tls", false},
                            Protocol{"http", false}, Protocol{"", false}}) {
    ConnectorConfig config(Settings{{"protocol", p.text}, {"certificate_search_value", "abc"}});
    KsHTTPChannel channel(&config.config);
    EXPECT_EQ(p.secure, channel.GetSettings().secure) << p.text;
    EXPECT_EQ(p.secure ? "abc" : "", std::string(channel.GetSettings().certificate.GetString())) << p.text;
  }
  {
    // A switch needs "1" to be on, so "2" leaves remote access off and the listener bound locally.
    // With no port given, 8000 is used.
    ConnectorConfig config(Settings{{"allow_remote_connection", "2"}, {"enable_sessionid", "1"}});
    KsHTTPChannel channel(&config.config);
    EXPECT_FALSE(KsHTTPChannel::IsRemoteAllowed());
    EXPECT_TRUE(channel.GetSettings().bind_local);
    EXPECT_TRUE(KsHTTPChannel::IsSessionCookieOn());
    EXPECT_EQ(8000, channel.GetSettings().port);
  }
  {
    ConnectorConfig config(Settings{{"allow_remote_connection", "1"}, {"allowed_origins", "*"}});
    KsHTTPChannel channel(&config.config);
    EXPECT_TRUE(KsHTTPChannel::IsRemoteAllowed());
    EXPECT_FALSE(channel.GetSettings().bind_local);
    // The previous channel turned this class-wide switch on, so a constructor that finds no such
    // key has to turn it off again.
    EXPECT_FALSE(KsHTTPChannel::IsSessionCookieOn());
    EXPECT_TRUE(KsHTTPChannel::IsOriginAllowed("http://anything"));
  }
  {
    // Blanks around the comma-separated entries are dropped, but the comparison is exact: a
    // trailing slash or a capital letter is enough to refuse an origin.
    ConnectorConfig config(Settings{{"allowed_origins", " http://a:1 ,http://b:2"}});
    KsHTTPChannel channel(&config.config);
    EXPECT_TRUE(KsHTTPChannel::IsOriginAllowed("http://a:1"));
    EXPECT_TRUE(KsHTTPChannel::IsOriginAllowed("http://b:2"));
    EXPECT_FALSE(KsHTTPChannel::IsOriginAllowed("http://a:1/"));
    EXPECT_FALSE(KsHTTPChannel::IsOriginAllowed("http://A:1"));
  }
  EXPECT_TRUE(log.Has("KsHTTPChannel() -- Listen port:8000, Protocol:http, IPVersion:46", KS_LOG_INFO)) << log.Text();
}

TEST(KsHTTPChannelStart, NegativePortMakesNoListener) {
  Net net;
  LogCapture log;
  FakeServices services;
  ConnectorConfig config(Settings{{"port", "-1"}});
  KsHTTPChannel channel(&config.config);
  // Drops what the constructor logged, so the emptiness check below covers Start alone.
  log.Clear();
  EXPECT_EQ(4, channel.Start(&services, &services));
  EXPECT_EQ(nullptr, channel.GetListener());
  EXPECT_TRUE(log.lines.empty()) << log.Text();
  // Stop has to cope with a channel that never got a listener.
  channel.Stop();
}

// A loopback TCP socket listening on a free port, held by the test.
int listening_socket(int* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. On failure the result is -1 and *port is left as it was.
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// A port another program listens on is a failed start, said as such (the library's
// rebind would otherwise answer a listener with nothing behind it), and the next start
// tries the port again. A channel restarted while a client keeps its connection open
// listens at once.
TEST(KsHTTPChannelStart, FailedListenIsReportedAndARestartListensAtOnce) {
  Net net;
  LogCapture log;
  FakeServices services;
  conn_set_rebind_delay(10);
  int port = 0;
  int taken = listening_socket(&port);
  ASSERT_GE(taken, 0);
  ConnectorConfig config(Settings{{"port", std::to_string(port)}, {"ip_versions", "4"}});
  KsHTTPChannel channel(&config.config);
  log.Clear();
  EXPECT_EQ(4, channel.Start(&services, &services));
  EXPECT_EQ(nullptr, channel.GetListener());
  EXPECT_EQ(std::string::npos, log.Text().find("opened for listening")) << log.Text();
  EXPECT_NE(std::string::npos, log.Text().find("KsHTTPChannel:TCP failed (port=" + std::to_string(port) + ")"))
      << log.Text();
  // Frees the port, then the same channel object is started again, so the failed attempt must
  // leave nothing behind that blocks a second one.
  close(taken);
  ASSERT_EQ(0, channel.Start(&services, &services)) << log.Text();
  ASSERT_NE(nullptr, channel.GetListener());

  // A keep-alive client holds its connection across the restart.
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // The kernel can complete connect before the channel has accepted, so the loop is pumped until
  // the listener counts the connection. Without this wait, Stop might run with no client attached.
  ASSERT_TRUE(net.Pump([&] { return channel.GetListener()->ConnectorCount() == 1; }));
  // The client socket is still open, so the kernel may keep the old connection on this port while
  // the next Start binds it.
  channel.Stop();
  log.Clear();
  ASSERT_EQ(0, channel.Start(&services, &services)) << log.Text();
  EXPECT_NE(std::string::npos, log.Text().find("KsHTTPChannel:TCP started (port=" + std::to_string(port) + ")"))
      << log.Text();
  int status = -1;
  const std::string got = http_test::run_pumped(
      net, "curl -s -i --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/Ping", 10, &status);
  EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK")) << got;
  close(client);
  channel.Stop();
}

class HttpsTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the channel stops while net and services
  // still exist. The channel is null if a test ended before Start, and the store folder is reset
  // so that later tests don't inherit it.
  void TearDown() override {
    if (channel) channel->Stop();
    delete channel;
    plat::tls::store_set_folder(plat::tls::kStoreUser, nullptr);
  }
  void Start(const std::string& certificate) {
    // Port 0 asks for a free port, and the real number is read from the listener afterwards. The
    // config is local to this method, while the channel lives until TearDown.
    ConnectorConfig c(Settings{{"port", "0"},
                               {"protocol", "HTTPS"},
                               {"ip_versions", "4"},
                               {"certificate_search_value", certificate}});
    channel = new KsHTTPChannel(&c.config);
    ASSERT_EQ(0, channel->Start(&services, &services));
    port = channel->GetListener()->GetPort();
  }
  void Check() {
    int status = -1;
    // Using the name localhost with the test CA makes curl check both the chain and the host name,
    // so exit status 0 means that the certificate was accepted.
    const std::string got = http_test::run_pumped(
        net,
        "curl -s -i --max-time 10 --cacert '" + tls_file("ca.pem") + "' https://localhost:" + std::to_string(port) +
            "/Ping",
        15, &status);
    EXPECT_EQ(0, status) << got;
    EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK \r\n")) << got;
    EXPECT_NE(std::string::npos, got.find("{\"PingResult\":[]}"));
    // The sleep keeps standard input open long enough for the reply, as s_client would otherwise
    // quit at end of input. It also carries on after a failed verification, so the return code
    // must be looked for in its output.
    const std::string hello = http_test::run_pumped(
        net,
        "(printf 'GET /GetPingPeriod HTTP/1.1\\r\\n\\r\\n'; sleep 1) | timeout 10 openssl s_client -connect "
        "127.0.0.1:" + std::to_string(port) + " -CAfile '" + tls_file("ca.pem") + "' 2>&1",
        15);
    EXPECT_NE(std::string::npos, hello.find("Verify return code: 0 (ok)")) << hello;
    EXPECT_NE(std::string::npos, hello.find("{\"get_PingPeriodResult\":1000}")) << hello;
  }
  Net net;
  LogCapture log;
  FakeServices services;
  KsHTTPChannel* channel = nullptr;
  int port = 0;
};

TEST_F(HttpsTest, CertificateFromAPemFile) {
  Start(tls_file("srv-full.pem"));
  Check();
}

TEST_F(HttpsTest, CertificateByThumbprintInTheStore) {
  const std::string store = http_test::scratch("certs");
  ASSERT_EQ(0, system(("mkdir -p '" + store + "' && cp '" + tls_file("srv-full.pem") + "' '" + store + "/srv.pem'").c_str()));
  // Must come before Start, so that the thumbprint is looked up in this scratch folder.
  plat::tls::store_set_folder(plat::tls::kStoreUser, store.c_str());
  std::string sha1 = http_test::read_file(tls_file("srv.sha1"));
  while (!sha1.empty() && (sha1.back() == '\n' || sha1.back() == '\r')) sha1.pop_back();
  // A SHA-1 thumbprint is 20 bytes, so 40 hex digits remain once the line ending is trimmed.
  ASSERT_EQ(40u, sha1.size());
  Start(sha1);
  Check();
  system(("rm -rf '" + store + "'").c_str());
}

}  // namespace
