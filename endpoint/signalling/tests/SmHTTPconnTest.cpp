// The gateway connection: its framing, host texts and traffic masking; over a scripted
// TCP peer; under TLS and through a CONNECT proxy (tinyproxy).
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "krtc_test_fixture.h"

using namespace krtc_test;

namespace {

// ---- the connection's framing, host texts and traffic masking ------------------------

TEST(SmHTTPconnText, FrameLengthsByTable) {
  // This block does end in a blank line, so the row using it shows that size alone is refused:
  // 70000 filler bytes exceed the 65536 limit. The later row of the same size has no blank line at
  // all and must be refused too, instead of waiting for more data without end.
  const std::string big_header = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
  struct {
    const char* what;
    std::string data;
    // A positive value is the length of the first message, header block included; 0 asks for more
    // data and -1 refuses the stream. For "complete with its body": 17 bytes of status line, 19 of
    // Content-Length line, 2 of blank line and 2 of body make 40. The refused body length,
    // 1048577, is 1 MiB plus one byte.
    int expected;
  } cases[] = {
      {"header still incomplete", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", 0},
      {"body still incomplete", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", 0},
      {"complete with its body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", 40},
      {"two responses: the first one", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 504 X\r\n\r\n", 38},
      {"no Content-Length: at the blank line", "HTTP/1.1 200 OK\r\n\r\nrest", 19},
      {"lower case with blanks", "HTTP/1.1 200 OK\r\ncontent-length:   12\r\n\r\n0123456789ab", 53},
      {"a header block above 64 KiB", big_header, -1},
      {"no blank line within 64 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'), -1},
      {"a declared body above 1 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", -1},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(http_frame_length(nullptr, c.data.data(), static_cast<int>(c.data.size())), c.expected);
  }
}

// Checks two text helpers that need no connection: splitting a gateway text into host and port,
// and blanking secrets before text is logged.
TEST(SmHTTPconnText, HostPortAndMasking) {
  struct {
    const char* text;
    int result;
    const char* host;
    int port;
  } hosts[] = {{"127.0.0.1:8080", 0, "127.0.0.1", 8080}, {"gw.test", 0, "gw.test", 0}, {"", -1, "", 0}};
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.text);
    CKSString host;
    // Starts at a value no row expects, so the 0 for "gw.test" shows that the parser wrote the
    // port itself when the text has none.
    int port = -5;
    EXPECT_EQ(http_parse_host_port(h.text, &host, &port), h.result);
    if (h.result == 0) {
      EXPECT_STREQ(host.GetString(), h.host);
      EXPECT_EQ(port, h.port);
    }
  }
  // Gathers the places where a secret can stand: request and response cookies, token lines, a
  // crypto key, and TURNpassword both as a plain line and as a JSON member. The JSON value
  // contains an escaped quote, so masking that stopped at the first quote character would leave w7
  // readable.
  const std::string text =
      "POST /sign_in HTTP/1.1\r\nCookie: a=1; b=2\r\n\r\ndn:1001\nauth-token:c2VjcmV0\njwt-token:eyJ.x.y\n"
      "Set-Cookie: s=v\r\nTURNpassword: pw9\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0g=|2^31\r\n"
      "SDP\n{\"seq\":3,\"TURNusername\":\"u\",\"TURNpassword\": \"pj\\\"w7\",\"tieBreaker\":5}\n";
  const std::string masked = http_mask_secrets(text.data(), static_cast<int>(text.size())).GetString();
  // The member after the password must survive, which pins down where the masked value ends.
  EXPECT_NE(masked.find("\"TURNpassword\": \"*****\",\"tieBreaker\":5}"), std::string::npos) << masked;
  for (const char* secret : {"a=1", "b=2", "c2VjcmV0", "eyJ", "s=v", "pw9", "QUJDREVGR0g", "w7"})
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
  // Masking has to stay selective: the dn line, the key lifetime after the bar and the line ends
  // are still there for whoever reads the log.
  EXPECT_NE(masked.find("dn:1001\n"), std::string::npos);
  EXPECT_NE(masked.find("inline:*****|2^31"), std::string::npos) << masked;
  EXPECT_NE(masked.find("TURNpassword: *****\r\n"), std::string::npos) << masked;
}


// ---- over a scripted TCP peer -----------------------------------------------------------

// A TCP peer on loopback that takes one connection, reads the first request and writes
// its script chunk by chunk (a pause between them, so that each is its own read); then
// it keeps the connection and collects what else comes.
class ScriptedPeer {
 public:
  // The socket is listening before the constructor returns, so a client may connect at once and
  // wait in the backlog until Run accepts it. The thread starts last, when the members it uses are
  // already set up.
  explicit ScriptedPeer(std::vector<std::string> chunks) : m_chunks(std::move(chunks)) {
    m_listener = sm_test::bound_socket(SOCK_STREAM, &port);
    listen(m_listener, 4);
    m_thread = std::thread([this] { Run(); });
  }
  // Joins before closing, because Run uses both descriptors and writes m_conn without the lock.
  // The wait is normally one poll slice, but a script already being sent is finished first, at 60
  // ms a chunk.
  ~ScriptedPeer() {
    m_stop = true;
    m_thread.join();
    if (m_conn >= 0) close(m_conn);
    close(m_listener);
  }
  // Returns a copy made under the lock, since Run may be appending on its own thread while the
  // test looks at the text.
  std::string Received() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_received;
  }
  std::string Gateway() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  // A hang-up or socket error also makes poll return 1; the recv that follows then gives 0 or
  // less, which ends Run. A timeout counts as not readable.
  bool Readable(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  void Run() {
    // Waits in slices of 50 ms instead of blocking in accept, so that the destructor can end the
    // thread even if no client ever connects.
    while (!m_stop && !Readable(m_listener, 50)) {
    }
    if (m_stop) return;
    m_conn = accept(m_listener, nullptr, nullptr);
    if (m_conn < 0) return;
    bool scripted = false;
    while (!m_stop) {
      if (Readable(m_conn, 20)) {
        char buffer[4096];
        const ssize_t n = recv(m_conn, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        // The lock is released at the end of this block. It must be, because Received() below
        // takes the same non-recursive mutex on the same thread.
        std::lock_guard<std::mutex> hold(m_lock);
        m_received.append(buffer, static_cast<size_t>(n));
      }
      // Searches everything collected so far, so a request whose blank line arrives in pieces is
      // still recognised. The flag keeps later requests, such as the poll after a sign-in, from
      // starting the script again.
      if (!scripted && Received().find("\r\n\r\n") != std::string::npos) {
        scripted = true;
        // The client may already have closed the connection after refusing a header; MSG_NOSIGNAL
        // turns that into a failed send where SIGPIPE would end the test process.
        for (const std::string& c : m_chunks) {
          (void)!send(m_conn, c.data(), c.size(), MSG_NOSIGNAL);
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
      }
    }
  }
  std::vector<std::string> m_chunks;
  int m_listener = -1;
  int m_conn = -1;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::string m_received;
  std::thread m_thread;
};

// The client's reports, without an account around it.
class RecordingUser : public KrtcUser {
 public:
  // Flattens a report into one string so that a table row can list the expected ones: -403 with
  // "Forbidden" and final set becomes "-403,Forbidden,final". A null text is recorded as empty.
  void on_sign_in(int result, const char* text, bool final) override {
    results.push_back(std::to_string(result) + "," + (text ? text : "") + (final ? ",final" : ""));
  }
  void on_signed_out() override { ++signed_out; }
  std::vector<std::string> results;
  int signed_out = 0;
};

// Runs a whole client against each script and compares its reports, its client id and, for refused
// data, the log. In the row with two responses the id stays 17 although a final 403 follows the
// sign-in.
TEST_F(Krtc, ResponsesOverAScriptedPeerByTable) {
  // Has no closing blank line, unlike the block in FrameLengthsByTable, so the connection must
  // give up on size before it has seen the end of the header.
  const std::string big_header = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a');
  struct {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> results;
    const char* client_id;
    const char* log;
  } cases[] = {
      {"a response split over several reads is delivered once",
       {"HTTP/1.1 200 OK\r\nCont", "ent-Length: 7\r\n\r\nid=", "17\r\n"},
       {"200,OK"},
       "17",
       nullptr},
      {"two responses in one read, one at a time",
       {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nid=17\r\nHTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
       {"200,OK", "-403,Forbidden,final"},
       "17",
       nullptr},
      {"no Content-Length: delivered at the blank line", {"HTTP/1.1 200 OK\r\n\r\n"}, {"-500,no ClientID"}, "",
       nullptr},
      {"a lower-case Content-Length with its body",
       {"HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\nid=abcdefg\r\n"},
       {"200,OK"},
       "abcdefg",
       nullptr},
      {"a header block above 64 KiB closes the connection", {big_header}, {"-440,"}, "", "HTTPconn:header block above"},
      {"a declared body above 1 MiB closes the connection",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n"},
       {"-440,"},
       "",
       "HTTPconn:declared body refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the log, or a refusal logged by an earlier row could satisfy this one.
    ep.lines.Clear();
    // The client keeps a pointer to user and talks to peer, so it is declared after both and
    // destroyed before them.
    ScriptedPeer peer(c.chunks);
    RecordingUser user;
    KrtcClient client(peer.Gateway().c_str(), "", "", 0, &user);
    client.SignIn("1001");
    ASSERT_TRUE(PumpUntil([&] { return user.results.size() >= c.results.size(); }, 3000));
    // The wait above ends as soon as enough reports are in. This extra time lets a response
    // delivered twice show up in the exact comparison below.
    Pump(200);
    EXPECT_EQ(user.results, c.results);
    EXPECT_STREQ(client.ClientId().GetString(), c.client_id);
    if (c.log) {
      EXPECT_TRUE(ep.lines.Has(c.log));
      EXPECT_TRUE(ep.lines.Has("exception"));
    }
    // The peer accepts a single connection, so finding the poll in its received text proves that
    // no second one was opened for it.
    if (std::string(c.client_id) == "17") {
      // Signed in: the poll went out on the same connection.
      EXPECT_TRUE(PumpUntil([&] { return peer.Received().find("GET /wait?id=17 HTTP/1.1\r\n") != std::string::npos; },
                            2000));
    }
  }
}

// Takes a connection from idle through connecting to waiting and back, then looks at the states
// and addresses that different constructor texts lead to. The peer's script is empty, so no
// response arrives to move the connection out of waiting.
TEST_F(Krtc, SendWhileConnectingWritesOnTheConnectedEvent) {
  ScriptedPeer peer({});
  RecordingUser user;
  KrtcClient client(peer.Gateway().c_str(), "", "", 0, &user);
  SmHTTPconn c(peer.Gateway().c_str(), "", 0, &client);
  EXPECT_EQ(c.State(), SmHTTPconn::kIdle);
  // Send on an idle connection starts the connect and returns 0 at once; the text is held until
  // the connected event, which is handled while the test pumps.
  EXPECT_EQ(c.Send("GET /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", KrtcClient::kTurnCreds), 0);
  EXPECT_EQ(c.State(), SmHTTPconn::kConnecting);
  // A second Send before the connect completes is accepted as well, yet the peer must end up with
  // one copy of the request.
  EXPECT_EQ(c.Send("GET /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", KrtcClient::kTurnCreds), 0) << "still kept";
  ASSERT_TRUE(PumpUntil([&] { return c.State() == SmHTTPconn::kWaiting; }, 3000));
  ASSERT_TRUE(PumpUntil([&] { return !peer.Received().empty(); }, 2000));
  Pump(100);
  EXPECT_EQ(peer.Received(), "GET /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n") << "written once";
  // Once a request is out and its answer is pending, another Send is refused with -1 and not
  // queued.
  EXPECT_EQ(c.Send("GET /y HTTP/1.1\r\n\r\n", KrtcClient::kTurnCreds), -1) << "one request at a time";
  EXPECT_GE(c.Close(), 0);
  EXPECT_EQ(c.State(), SmHTTPconn::kIdle);

  // A gateway text without a port is accepted and leaves the port at 0.
  SmHTTPconn no_port("gw.test", "", 0, &client);
  EXPECT_EQ(no_port.ConnectPort(), 0);
  EXPECT_STREQ(no_port.GatewayHost().GetString(), "gw.test");
  // With a proxy the TCP connection goes to the proxy's host and port, while the gateway's own
  // host and port become the CONNECT target.
  SmHTTPconn proxied("gw.test:8443", "127.0.0.1:3128", 1, &client);
  EXPECT_STREQ(proxied.ConnectHost().GetString(), "127.0.0.1");
  EXPECT_EQ(proxied.ConnectPort(), 3128);
  EXPECT_STREQ(proxied.ConnectTarget().GetString(), "gw.test:8443");
  // An empty gateway text cannot be parsed, so the object is already failed when constructed, and
  // Send reports -1 without trying to connect.
  SmHTTPconn broken("", "", 0, &client);
  EXPECT_EQ(broken.State(), SmHTTPconn::kFailed);
  EXPECT_EQ(broken.Send("GET / HTTP/1.1\r\n\r\n", 1), -1);
}

// ---- TLS and the proxy -----------------------------------------------------------------

class KrtcTls : public Krtc {
 protected:
  void SetUp() override {
    Krtc::SetUp();
    ks_tls_settings.trusted_ca = tls_file("ca.pem").c_str();
  }
  // tinyproxy on a port of its own, allowing CONNECT to the listed ports only.
  bool StartProxy(const std::vector<int>& ports) {
    // The port is part of the configuration file's name, so proxies on different ports do not
    // overwrite each other's files.
    proxy_port = sm_test::free_port();
    const std::string config = scratch_dir() + "/tinyproxy" + std::to_string(proxy_port) + ".conf";
    std::ofstream f(config);
    f << "Port " << proxy_port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogLevel Info\n";
    // tinyproxy restricts CONNECT once at least one ConnectPort line is present. An empty list
    // would therefore allow every port, not none.
    for (int p : ports) f << "ConnectPort " << p << "\n";
    // Closing flushes the text to disk before tinyproxy is started and reads it.
    f.close();
    sp_test::PeerOptions o;
    o.limit = 60;
    o.nullInput = true;
    o.output = config + ".out";
    // The -d option keeps tinyproxy in the foreground, so the process held by proxy is the server
    // itself and not a parent that exits.
    if (!proxy.Start({"tinyproxy", "-d", "-c", config}, o)) return false;
    // Start returns before the proxy listens, so the port is probed every 10 ms for roughly 3
    // seconds at most.
    for (int i = 0; i < 300; ++i) {
      if (sp_test::loopback_port_taken(proxy_port, false)) return true;
      usleep(10000);
    }
    return false;
  }
  int proxy_port = 0;
  sp_test::PeerProcess proxy;
};

// Signs in directly over TLS, then again through the proxy to the same gateway, and follows a
// cookie and a TURN password to check that they are used but not logged.
TEST_F(KrtcTls, SignInOverTlsAndThroughAProxy) {
  Gateway gw(tls_file("srv.pem"), tls_file("srv.key"));
  const std::string server = "https://localhost:" + std::to_string(gw.port);
  KSeptAcctKrtc* a = Start(server);
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 200, "Ok"); }, 6000)) << AllLog();
  EXPECT_FALSE(ep.lines.Has("gateway reached without TLS"));
  EXPECT_TRUE(Finish(a));

  ASSERT_TRUE(StartProxy({gw.port}));
  const std::string proxy_text = "127.0.0.1:" + std::to_string(proxy_port);
  // The first account left the same 200 "Ok" event behind; without clearing it the second wait
  // would succeed at once.
  conn.events.clear();
  ep.lines.Clear();
  const int before = gw.Count("/sign_in");
  // Both answers are queued before the account starts, so they are ready when it asks. Their
  // cookie and password are unusual strings that can be searched for later without chance matches.
  gw.Queue("sign_in", "answer", 200, "id=17\\r\\n", "Set-Cookie: sess=c00k1e-v4lue");
  gw.Queue("get_turn_creds", "answer", 200, "TURNusername: u1\\r\\nTURNpassword: pr0xy-pw\\r\\n");
  KSeptAcctKrtc* b = Start(server + "?sip-proxy-address=10.1.1.1:5060", 60, 1, nullptr, proxy_text.c_str());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 200, "Ok"); }, 8000)) << AllLog();
  EXPECT_EQ(gw.Count("/sign_in") - before, 1);
  const std::string target = "localhost:" + std::to_string(gw.port);
  // The log writes the request a line at a time.
  const std::string all = AllLog();
  const size_t connect = all.find("CONNECT " + target + " HTTP/1.1");
  ASSERT_NE(connect, std::string::npos) << all;
  // Both searches start at the CONNECT line. Equal positions mean that the next Host header is the
  // one naming the gateway, not the proxy or the SIP proxy address from the URL.
  EXPECT_EQ(all.find("Host: " + target, connect), all.find("Host: ", connect));
  EXPECT_TRUE(ep.lines.Has(":UpgradeSecurity(rc=0)"));
  EXPECT_EQ(b->Client()->RequestTurnCreds(nullptr), 1);
  // A non-zero expiry shows that the credentials have been received, so the password has passed
  // through the client before the log is searched for it.
  ASSERT_TRUE(PumpUntil([&] { return b->Client()->TurnExpiry() != 0; }, 4000));
  EXPECT_GT(gw.Count("[\"Cookie\", \"sess=c00k1e-v4lue\"]"), 0);
  // Reads the log afresh, as the copy above was taken before the TURN request and could not
  // contain its password.
  const std::string log = AllLog();
  for (const char* secret : {"c00k1e-v4lue", "pr0xy-pw", kSharedKey})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // Proves that the token line was logged in masked form, so the missing secrets are not simply
  // due to a missing request.
  EXPECT_NE(log.find("auth-token:*****"), std::string::npos);
  EXPECT_TRUE(Finish(b));
}

// Two failures that come before any HTTP request, a certificate for another name and a proxy that
// refuses the tunnel, must both reach the account as 440 with no /sign_in at the gateway.
TEST_F(KrtcTls, AWrongNameOrARefusedConnectFailsTheSignIn) {
  Gateway other(tls_file("other-name.pem"), tls_file("other-name.key"));
  KSeptAcctKrtc* a = Start("https://localhost:" + std::to_string(other.port));
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 440, "Connection failure"); }, 6000)) << AllLog();
  EXPECT_TRUE(ep.lines.Has("exception"));
  EXPECT_EQ(other.Count("/sign_in"), 0);
  EXPECT_TRUE(Finish(a));

  Gateway gw(tls_file("srv.pem"), tls_file("srv.key"));
  // Port 1 is the one port this proxy allows, so a CONNECT to the gateway's port is turned down.
  ASSERT_TRUE(StartProxy({1}));
  // Removes the first account's 440 event, which would otherwise satisfy the second wait.
  conn.events.clear();
  const std::string proxy_text = "127.0.0.1:" + std::to_string(proxy_port);
  KSeptAcctKrtc* b = Start("https://localhost:" + std::to_string(gw.port), 60, 1, nullptr, proxy_text.c_str());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 440, "Connection failure"); }, 6000)) << AllLog();
  // TLS towards the gateway may begin only after the proxy has opened the tunnel, so a refused
  // CONNECT must leave no trace of it.
  EXPECT_FALSE(ep.lines.Has("UpgradeSecurity"));
  EXPECT_EQ(gw.Count("/sign_in"), 0);
  EXPECT_TRUE(Finish(b));
}


}  // namespace
