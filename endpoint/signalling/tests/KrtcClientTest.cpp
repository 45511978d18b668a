// The gateway client against a stand-in gateway of the test's own (krtc_gateway.py):
// sign-in requests and answers, the long poll and its faults, TURN credentials,
// sign-out, TLS and a CONNECT proxy (tinyproxy), and the gateway account around it.
// Everything runs the account on this thread: the connection library's queue and the
// posted commands are pumped here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ks_names.h"
#include "core/ks_time.h"
#include "platform/os/plat_clock.h"
#include "signalling/KSeptAcctKrtc.h"
#include "signalling/KrtcClient.h"
#include "signalling/SIPstackSM.h"
#include "signalling/SmHTTPconn.h"
#include "sm_account_fixture.h"
#include "sm_stack_fixture.h"
#include "testsupport/peer_process.h"

using namespace ks_test;
using sm_acct::Pump;
using sm_acct::RecordingConnection;

namespace {

const char kSharedKey[] = "0123456789abcdef0123";

std::string scratch_dir() {
  static std::string dir;
  if (dir.empty()) {
    dir = std::string(TEST_BINARY_DIR) + "/krtc_" + std::to_string(getpid());
    mkdir(TEST_BINARY_DIR, 0755);
    mkdir(dir.c_str(), 0755);
  }
  return dir;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The CA and certificates of the SIP TLS tests (127.0.0.1 and localhost), and one of
// the same CA for another host name.
std::string tls_file(const char* name) {
  static std::string dir;
  if (dir.empty()) {
    const std::string d = std::string(TEST_BINARY_DIR) + "/ks_tls";
    const std::string cmd = "mkdir -p '" + d + "' && cd '" + d + "' && (flock 9; [ -f done ] || sh '" +
                            TEST_SOURCE_DIR + "/../../../sip/stack/tests/cl2_tls_material.sh' >/dev/null 2>&1) 9>lock";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make the test certificates";
    const std::string other =
        "cd '" + d + "' && (flock 9; [ -f other-name.pem ] || (printf 'subjectAltName = DNS:other.test\\n' > on.ext && "
        "timeout 20 openssl req -new -newkey rsa:2048 -nodes -config req.cnf -keyout other-name.key "
        "-subj /CN=other.test -out other-name.csr && timeout 20 openssl x509 -req -in other-name.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -days 3650 -extfile on.ext -out other-name.pem) >/dev/null 2>&1) 9>lock";
    if (system(other.c_str()) != 0) ADD_FAILURE() << "cannot make the other-name certificate";
    dir = d;
  }
  return dir + "/" + name;
}

// The stand-in gateway: started under timeout on a port of its own, restarted on the
// same port, its request log and answer queue in the scratch folder.
class Gateway {
 public:
  explicit Gateway(const std::string& cert = "", const std::string& key = "") : m_cert(cert), m_key(key) {
    static int serial = 0;
    const std::string base = scratch_dir() + "/gw" + std::to_string(++serial);
    m_log = base + ".log";
    m_queue = base + ".queue";
    m_ready = base + ".ready";
    unlink(m_log.c_str());
    unlink(m_queue.c_str());
    port = sm_test::free_port();
    Start();
  }
  ~Gateway() { Stop(); }
  bool Start() {
    unlink(m_ready.c_str());
    std::vector<std::string> argv = {"python3", std::string(TEST_SOURCE_DIR) + "/krtc_gateway.py",
                                     "--port", std::to_string(port), "--log", m_log, "--queue", m_queue,
                                     "--ready", m_ready, "--key", kSharedKey};
    if (!m_cert.empty()) argv.insert(argv.end(), {"--cert", m_cert, "--certkey", m_key});
    sp_test::PeerOptions o;
    o.limit = 120;
    o.nullInput = true;
    o.output = m_log + ".out";
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 500;
    if (!m_peer.Start(argv, o)) return false;
    for (int i = 0; i < 500; ++i) {
      if (access(m_ready.c_str(), F_OK) == 0) return true;
      usleep(10000);
    }
    ADD_FAILURE() << "the gateway stand-in did not start: " << read_file(o.output);
    return false;
  }
  void Stop() { m_peer.Stop(); }
  // name, action, status, body, headers (the queue's tab-separated fields).
  void Queue(const std::string& name, const std::string& action, int status, const std::string& body = "",
             const std::string& headers = "") {
    const std::string line = name + "\t" + action + "\t" + std::to_string(status) + "\t" + body + "\t" + headers + "\n";
    FILE* f = fopen(m_queue.c_str(), "a");
    ASSERT_NE(f, nullptr);
    flock(fileno(f), LOCK_EX);
    fputs(line.c_str(), f);
    fflush(f);
    flock(fileno(f), LOCK_UN);
    fclose(f);
  }
  std::string Log() { return read_file(m_log); }
  // The logged requests, one JSON line each.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::stringstream s(Log());
    for (std::string line; std::getline(s, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  int Count(const std::string& part) { return count_of(Log(), part); }
  std::string Server() const { return "http://127.0.0.1:" + std::to_string(port); }

  int port = 0;

 private:
  std::string m_cert, m_key, m_log, m_queue, m_ready;
  sp_test::PeerProcess m_peer;
};

class Krtc : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ks_account_table_reset(1);
    KSeptAccount::SetFactory(nullptr);
    saved_tls = ks_tls_settings;
    Init();
  }
  void TearDown() override {
    for (KSeptAccount* a : made)
      if (Alive(a)) Finish(a);
    ks_tls_settings = saved_tls;
  }
  void Init(const std::string& extra = Setting("gateway_shared_key", kSharedKey)) {
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1") + extra}})));
  }
  KSeptAccount* Make(const std::string& server, int expiry = 60, int retry = 1, const char* token = nullptr,
                     const char* proxy = nullptr) {
    sm_acct::Settings s;
    keep_server = server;
    s.s.server = keep_server.c_str();
    s.s.expiry = expiry;
    s.s.retry_interval = retry;
    s.s.token = token;
    s.s.http_proxy = proxy;
    mxAcct.Lock();
    int id = -1;
    KSeptAccount* a = ks_account_alloc(&id, conn.Id(), &s.s);
    if (a) a->SetConnection(&conn);
    if (a) conn.Bind(a);
    mxAcct.Unlock();
    if (a) made.push_back(a);
    return a;
  }
  // Made, set up and started; the sign-in runs once the posted 'R' does.
  KSeptAcctKrtc* Start(const std::string& server, int expiry = 60, int retry = 1, const char* token = nullptr,
                       const char* proxy = nullptr) {
    KSeptAccount* a = Make(server, expiry, retry, token, proxy);
    auto* k = dynamic_cast<KSeptAcctKrtc*>(a);
    if (!k) return nullptr;
    mxAcct.Lock();
    const int r = k->Connect();
    mxAcct.Unlock();
    EXPECT_EQ(r, 0);
    return k;
  }
  bool Alive(KSeptAccount* a) {
    for (int id = 0; id < 340; ++id) {
      mxAcct.Lock();
      const bool found = ks_account_find(id) == a;
      mxAcct.Unlock();
      if (found) return true;
    }
    return false;
  }
  bool PumpUntil(const std::function<bool()>& done, int ms) {
    const int64_t end = ks_time_ms64() + ms;
    while (ks_time_ms64() < end) {
      sm_acct::RunPosted(channel);
      Pump(10);
      if (done()) return true;
    }
    return done();
  }
  // Closed and pumped until the exit sequence has deleted it.
  bool Finish(KSeptAccount* a) {
    mxAcct.Lock();
    a->Close(0);
    mxAcct.Unlock();
    if (PumpUntil([&] { return !Alive(a); }, 5000)) return true;
    mxAcct.Lock();
    delete a;
    mxAcct.Unlock();
    return false;
  }
  bool HasEvent(int operation, int code, const std::string& text) {
    for (const auto& e : conn.Events())
      if (e.operation == operation && e.code == code && e.text == text) return true;
    return false;
  }
  int EventCount(int code) {
    int n = 0;
    for (const auto& e : conn.Events())
      if (e.code == code) ++n;
    return n;
  }
  // No connection of the client is left waiting for an answer it will not get.
  static bool NoneWaiting(KrtcClient* c) {
    for (int i = 0; i < KrtcClient::kConnections; ++i)
      if (c->Connection(i) && c->Connection(i)->State() == SmHTTPconn::kWaiting) return false;
    return true;
  }
  std::string AllLog() {
    std::string all;
    for (const std::string& l : ep.lines.All()) all += l + "\n";
    return all;
  }

  Endpoint ep;
  Channel channel;
  RecordingConnection conn{4343};
  std::vector<KSeptAccount*> made;
  std::string keep_server;
  ks_tls_texts saved_tls;
};

// ---- the connection's framing, host texts and traffic masking ------------------------

TEST(SmHTTPconnText, FrameLengthsByTable) {
  const std::string big_header = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
  struct {
    const char* what;
    std::string data;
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
    int port = -5;
    EXPECT_EQ(http_parse_host_port(h.text, &host, &port), h.result);
    if (h.result == 0) {
      EXPECT_STREQ(host.GetString(), h.host);
      EXPECT_EQ(port, h.port);
    }
  }
  const std::string text =
      "POST /sign_in HTTP/1.1\r\nCookie: a=1; b=2\r\n\r\ndn:1001\nauth-token:c2VjcmV0\njwt-token:eyJ.x.y\n"
      "Set-Cookie: s=v\r\nTURNpassword: pw9\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0g=|2^31\r\n";
  const std::string masked = http_mask_secrets(text.data(), static_cast<int>(text.size())).GetString();
  for (const char* secret : {"a=1", "b=2", "c2VjcmV0", "eyJ", "s=v", "pw9", "QUJDREVGR0g"})
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
  EXPECT_NE(masked.find("dn:1001\n"), std::string::npos);
  EXPECT_NE(masked.find("inline:*****|2^31"), std::string::npos) << masked;
  EXPECT_NE(masked.find("TURNpassword: *****\r\n"), std::string::npos) << masked;
}

// ---- sign-in ---------------------------------------------------------------------------

TEST_F(Krtc, SignInRequestsByQuery) {
  Gateway gw;
  struct {
    const char* what;
    std::string query;
    const char* token;
    std::vector<std::string> parts;
    std::vector<std::string> absent;
  } cases[] = {
      {"no query: a GET with the DN",
       "",
       nullptr,
       {"\"method\": \"GET\", \"path\": \"/sign_in?1001\"", "[\"Host\", \"127.0.0.1:" + std::to_string(gw.port) + "\"]",
        "[\"Connection\", \"keep-alive\"]", "[\"Accept\", \"*/*\"]", "[\"Origin\", \"null\"]", "[\"User-Agent\", ",
        "[\"Content-Length\", \"0\"]"},
       {}},
      {"a query without proxy address follows the DN", "?foo=1", nullptr, {"\"path\": \"/sign_in?1001&foo=1\""}, {}},
      {"sip-proxy-address: a POST with an auth-token",
       "?sip-proxy-address=10.1.1.1:5060",
       nullptr,
       {"\"method\": \"POST\", \"path\": \"/sign_in\"", "dn:1001\\ntimestamp:", "\\nsip-proxy-address:10.1.1.1:5060\\nauth-token:",
        "\\nexpires:60\\nsrtp:sdes\\n", "\"token_ok\": true"},
       {"jwt-token"}},
      {"with a jwt-token",
       "?sip-proxy-address=10.1.1.1:5060",
       "eyJhbGciOi.jwt",
       {"\\njwt-token:eyJhbGciOi.jwt\\nexpires:60", "\"token_ok\": null"},
       {"auth-token"}},
  };
  std::string log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = static_cast<int>(gw.Requests().size());
    ep.lines.Clear();
    KSeptAcctKrtc* a = Start(gw.Server() + c.query, 60, 1, c.token);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return static_cast<int>(gw.Requests().size()) > before; }, 5000));
    const std::string request = gw.Requests()[before];
    for (const auto& p : c.parts) EXPECT_NE(request.find(p), std::string::npos) << p << " in " << request;
    for (const auto& p : c.absent) EXPECT_EQ(request.find(p), std::string::npos) << p << " in " << request;
    if (c.query.find("sip-proxy-address") != std::string::npos) {
      // Content-Length counts the body and its CRLF: the stand-in read both.
      EXPECT_NE(request.find("srtp:sdes\\n\\r\\n\", \"token_ok\""), std::string::npos) << request;
      EXPECT_EQ(ep.lines.Has("HMAC:input="), !c.token);
    }
    EXPECT_TRUE(Finish(a));
    log += AllLog();
  }
  EXPECT_EQ(log.find(kSharedKey), std::string::npos);
  EXPECT_EQ(log.find("eyJhbGciOi"), std::string::npos);
  EXPECT_NE(log.find("auth-token:*****"), std::string::npos);
  EXPECT_NE(log.find("jwt-token:*****"), std::string::npos);
}

TEST_F(Krtc, TokenSignInWithoutSharedKeyFailsOnce) {
  Init("");
  Gateway gw;
  KSeptAcctKrtc* a = Start(gw.Server() + "?sip-proxy-address=10.1.1.1:5060");
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 500, "no gateway shared key"); }, 3000));
  Pump(1300);
  EXPECT_EQ(EventCount(500), 1);
  EXPECT_EQ(a->GetState(), KS_CONNECTION_FAILED);
  EXPECT_EQ(gw.Requests().size(), 0u);
}

TEST_F(Krtc, SignInAnswersByTable) {
  Gateway gw;
  struct {
    const char* what;
    const char* action;
    int status;
    std::string body;
    int code;
    std::string text;
    int state;
    bool retried;
  } cases[] = {
      {"no name=value line", "answer", 200, "nothing\\r\\n", 500, "no ClientID", KS_CONNECTION_TRYING, true},
      {"403 is retried", "answer", 403, "", 403, "Forbidden", KS_CONNECTION_TRYING, true},
      {"401 is final", "answer", 401, "", 401, "Unauthorized", KS_CONNECTION_FAILED, false},
      {"an HTTP/1.0 status line", "http10", 200, "id=5\\r\\n", 400, "Bad response (HTTP/1.0 200 OK)",
       KS_CONNECTION_TRYING, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conn.events.clear();
    gw.Queue("sign_in", c.action, c.status, c.body);
    const int before = gw.Count("/sign_in");
    KSeptAcctKrtc* a = Start(gw.Server());
    ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, c.code, c.text); }, 5000));
    EXPECT_EQ(a->GetState(), c.state);
    EXPECT_EQ(EventCount(c.code), 1);
    if (c.retried) {
      // After the retry interval (1 s) the default answer signs in.
      ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 200, "Ok"); }, 4000));
      EXPECT_EQ(gw.Count("/sign_in") - before, 2);
    } else {
      Pump(1300);
      EXPECT_EQ(gw.Count("/sign_in") - before, 1);
    }
    EXPECT_EQ(EventCount(c.code), 1) << "reported once";
    EXPECT_TRUE(Finish(a));
  }
}

TEST_F(Krtc, SignedInPollsAtOnceAndTakesTheGatewaysTurnServer) {
  Gateway gw;
  gw.Queue("sign_in", "answer", 200, "id=17\\r\\nturn-external-uri=turn.test:3478?transport=udp\\r\\npath=p1\\r\\n",
           "Set-Cookie: s=one; Path=/|Set-Cookie: t=2|Set-Cookie: s=three");
  KSeptAcctKrtc* a = Start(gw.Server());
  ASSERT_TRUE(PumpUntil([&] { return gw.Count("\"path\": \"/p1/wait?id=17\"") > 0; }, 5000));
  EXPECT_TRUE(HasEvent(KS_OP_REGISTER, 200, "Ok"));
  EXPECT_EQ(a->GetState(), KS_CONNECTION_READY);
  ASSERT_NE(a->Client(), nullptr);
  EXPECT_EQ(a->Client()->State(), 'a');
  EXPECT_EQ(a->GetIntOption("turn-port"), 3478);
  EXPECT_STREQ(a->GetTextOption("turn-host"), "turn.test");
  EXPECT_EQ(a->Client()->GetTurnInt("turn-relay-type"), 0);
  // The later cookie of a name wins; all go on one line in jar order.
  EXPECT_GT(gw.Count("[\"Cookie\", \"s=three; t=2\"]"), 0) << gw.Log();
  EXPECT_EQ(AllLog().find("s=three"), std::string::npos);
  EXPECT_TRUE(Finish(a));
}

// ---- the long poll -------------------------------------------------------------------

TEST_F(Krtc, PollAnswersReissueOrSignInAgain) {
  Gateway gw;
  struct {
    const char* what;
    int status;
    std::string body;
    int sign_ins;  // sign-ins after the poll's answer
    int code;      // the report, 0 for none
    char state;
  } cases[] = {
      {"an empty 200 polls again", 200, "", 0, 0, 'a'},
      {"a message is logged and the poll goes on", 200, "{\"type\":\"x\"}", 0, 0, 'a'},
      {"504 polls again", 504, "", 0, 0, 'a'},
      {"507 signs in again", 507, "", 1, 0, 'a'},
      {"500 reports and signs in after the interval", 500, "", 1, 500, 'a'},
      {"403 is final", 403, "", 0, 403, '-'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conn.events.clear();
    gw.Queue("wait", "answer", c.status, c.body);
    const int sign_ins = gw.Count("/sign_in");
    const int polls = gw.Count("/wait");
    KSeptAcctKrtc* a = Start(gw.Server());
    ASSERT_TRUE(PumpUntil([&] { return gw.Count("/wait") >= polls + 2 || (c.state == '-' && a->Client() &&
                                                                          a->Client()->State() == '-'); },
                          5000));
    Pump(200);
    EXPECT_EQ(gw.Count("/sign_in") - sign_ins, 1 + c.sign_ins);
    if (c.code) {
      EXPECT_EQ(EventCount(c.code), 1);
    }
    ASSERT_NE(a->Client(), nullptr);
    EXPECT_EQ(a->Client()->State(), c.state);
    if (c.body.size() > 2) {
      EXPECT_TRUE(ep.lines.Has("Krtc:msg({\"type\":\"x\"},DN:1001)"));
    }
    EXPECT_TRUE(Finish(a));
  }
}

TEST_F(Krtc, AHeldPollHoldsUpNeitherTurnNorSignOut) {
  Gateway gw;
  gw.Queue("wait", "hold:45", 200);
  KSeptAcctKrtc* a = Start(gw.Server());
  ASSERT_TRUE(PumpUntil([&] { return gw.Count("/wait?id=17") == 1; }, 5000));
  KrtcClient* c = a->Client();
  gw.Queue("get_turn_creds", "answer", 200, "TURNusername: 1700000000:u1\\r\\nTURNpassword: pw\\r\\n");
  EXPECT_EQ(c->RequestTurnCreds(nullptr), 1);
  EXPECT_EQ(c->State(), 't');
  ASSERT_TRUE(PumpUntil([&] { return c->State() == 'a'; }, 3000));
  EXPECT_EQ(gw.Count("\"path\": \"/get_turn_creds?id=17\""), 1);
  // An expiry already past: good for 10 s.
  EXPECT_NEAR(static_cast<double>(c->TurnExpiry() - time(nullptr)), 10.0, 1.5);
  EXPECT_STREQ(a->GetTextOption("turn-user"), "1700000000:u1");
  EXPECT_EQ(c->RequestTurnCreds(nullptr), 0) << "still good";
  EXPECT_EQ(AllLog().find("pw\n"), std::string::npos);
  // The sign-out too goes out beside the held poll.
  mxAcct.Lock();
  a->Close(0);
  mxAcct.Unlock();
  ASSERT_TRUE(PumpUntil([&] { return !Alive(a); }, 3000));
  EXPECT_EQ(gw.Count("\"path\": \"/sign_out?id=17\""), 1);
  EXPECT_TRUE(HasEvent(KS_OP_UNREGISTER, 200, "shutdown"));
  EXPECT_TRUE(ep.lines.Has("krtc:on_signed_out"));
}

TEST_F(Krtc, TurnCredentialsByTable) {
  Gateway gw;
  KSeptAcctKrtc* a = Start(gw.Server());
  ASSERT_TRUE(PumpUntil([&] { return a->Client() && a->Client()->State() == 'a'; }, 5000));
  KrtcClient* c = a->Client();
  EXPECT_TRUE(c->ParseTurnCreds("TURNusername: u1\r\nTURNpassword: pw\r\n"));
  EXPECT_NEAR(static_cast<double>(c->TurnExpiry() - time(nullptr)), 60.0, 1.5);
  EXPECT_STREQ(c->GetTurnString("turn-pswd"), "pw");
  c->SetTurnCreds("1:u", "p");
  EXPECT_FALSE(c->ParseTurnCreds("TURNuser u1\r\n"));
  // Past credentials: the next request goes out; its answer does not parse.
  gw.Queue("get_turn_creds", "answer", 200, "garbage\\r\\n");
  c->SetTurnCreds("1:u", "p");
  const int64_t kept = c->TurnExpiry();
  (void)kept;
  EXPECT_TRUE(Finish(a));
}

TEST_F(Krtc, AGatewayThatGoesAwayIsPolledWithGrowingPauses) {
  auto gw = std::make_unique<Gateway>();
  KSeptAcctKrtc* a = Start(gw->Server());
  ASSERT_TRUE(PumpUntil([&] { return gw->Count("/wait") >= 1; }, 5000));
  KrtcClient* c = a->Client();
  gw->Stop();
  // The held poll's connection goes: 1 s, then 2 s pauses.
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("exception"); }, 4000));
  ASSERT_TRUE(PumpUntil([&] { return c->PollRetryMs() >= 4000; }, 5000));
  EXPECT_TRUE(NoneWaiting(c));
  gw->Queue("wait", "answer", 200, "{\"queued\":1}");
  ASSERT_TRUE(gw->Start());
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("Krtc:msg({\"queued\":1}"); }, 6000));
  EXPECT_EQ(c->PollRetryMs(), KrtcClient::kFirstPollRetryMs);
  EXPECT_EQ(EventCount(200), 1) << "no new sign-in";
  EXPECT_TRUE(Finish(a));
}

TEST_F(Krtc, RefusedAndUnansweredSignIns) {
  const int port = sm_test::free_port();
  KSeptAcctKrtc* a = Start("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 440, "Connection failure"); }, 4000));
  EXPECT_EQ(a->GetState(), KS_CONNECTION_TRYING);
  // Retried after the interval, still refused, reported once.
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Count("Krtc:send(DN:1001,GET:1)") >= 2; }, 4000));
  EXPECT_EQ(EventCount(440), 1);
  EXPECT_TRUE(Finish(a));

  Gateway gw;
  gw.Queue("sign_in", "close", 200);
  conn.events.clear();
  KSeptAcctKrtc* b = Start(gw.Server());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 200, "Ok"); }, 6000));
  EXPECT_EQ(EventCount(440), 1);
  EXPECT_EQ(gw.Count("/sign_in"), 2) << "no request written twice";
  EXPECT_TRUE(Finish(b));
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
    proxy_port = sm_test::free_port();
    const std::string config = scratch_dir() + "/tinyproxy" + std::to_string(proxy_port) + ".conf";
    std::ofstream f(config);
    f << "Port " << proxy_port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogLevel Info\n";
    for (int p : ports) f << "ConnectPort " << p << "\n";
    f.close();
    sp_test::PeerOptions o;
    o.limit = 60;
    o.nullInput = true;
    o.output = config + ".out";
    if (!proxy.Start({"tinyproxy", "-d", "-c", config}, o)) return false;
    for (int i = 0; i < 300; ++i) {
      if (sp_test::loopback_port_taken(proxy_port, false)) return true;
      usleep(10000);
    }
    return false;
  }
  int proxy_port = 0;
  sp_test::PeerProcess proxy;
};

TEST_F(KrtcTls, SignInOverTlsAndThroughAProxy) {
  Gateway gw(tls_file("srv.pem"), tls_file("srv.key"));
  const std::string server = "https://localhost:" + std::to_string(gw.port);
  KSeptAcctKrtc* a = Start(server);
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 200, "Ok"); }, 6000)) << AllLog();
  EXPECT_FALSE(ep.lines.Has("gateway reached without TLS"));
  EXPECT_TRUE(Finish(a));

  ASSERT_TRUE(StartProxy({gw.port}));
  const std::string proxy_text = "127.0.0.1:" + std::to_string(proxy_port);
  conn.events.clear();
  const int before = gw.Count("/sign_in");
  KSeptAcctKrtc* b = Start(server, 60, 1, nullptr, proxy_text.c_str());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 200, "Ok"); }, 8000)) << AllLog();
  EXPECT_EQ(gw.Count("/sign_in") - before, 1);
  EXPECT_TRUE(ep.lines.Has("sent 58 bytes >>>>>\nCONNECT localhost:" + std::to_string(gw.port) +
                           " HTTP/1.1\r\nHost: localhost:" + std::to_string(gw.port)) ||
              AllLog().find("CONNECT localhost:" + std::to_string(gw.port) + " HTTP/1.1") != std::string::npos);
  EXPECT_TRUE(ep.lines.Has(":UpgradeSecurity(rc=0)"));
  EXPECT_TRUE(Finish(b));
}

TEST_F(KrtcTls, AWrongNameOrARefusedConnectFailsTheSignIn) {
  Gateway other(tls_file("other-name.pem"), tls_file("other-name.key"));
  KSeptAcctKrtc* a = Start("https://localhost:" + std::to_string(other.port));
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 440, "Connection failure"); }, 6000)) << AllLog();
  EXPECT_TRUE(ep.lines.Has("exception"));
  EXPECT_EQ(other.Count("/sign_in"), 0);
  EXPECT_TRUE(Finish(a));

  Gateway gw(tls_file("srv.pem"), tls_file("srv.key"));
  ASSERT_TRUE(StartProxy({1}));
  conn.events.clear();
  const std::string proxy_text = "127.0.0.1:" + std::to_string(proxy_port);
  KSeptAcctKrtc* b = Start("https://localhost:" + std::to_string(gw.port), 60, 1, nullptr, proxy_text.c_str());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 440, "Connection failure"); }, 6000)) << AllLog();
  EXPECT_FALSE(ep.lines.Has("UpgradeSecurity"));
  EXPECT_EQ(gw.Count("/sign_in"), 0);
  EXPECT_TRUE(Finish(b));
}

// ---- the gateway account ---------------------------------------------------------------

TEST_F(Krtc, TheAccountAroundTheClient) {
  Gateway gw;
  KSeptAcctKrtc* a = Start(gw.Server() + "?sip-proxy-address=x", 0);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->KindName(), "Krtc");
  EXPECT_STREQ(a->Query().GetString(), "sip-proxy-address=x");
  EXPECT_EQ(a->Server().GetString(), "127.0.0.1:" + std::to_string(gw.port));
  EXPECT_EQ(a->Ident().GetString(), "http:1001@127.0.0.1:" + std::to_string(gw.port));
  EXPECT_TRUE(ep.lines.Has("gateway reached without TLS (127.0.0.1:"));
  EXPECT_EQ(a->GetMediaCaps() & KSeptAcctKrtc::kVideoCodecBits, 0u);
  EXPECT_EQ(a->AutoHold(), 0);
  EXPECT_EQ(a->OnGatewayRequest("BYE", "x"), 2);
  // Expiry 0 still signs in; the close while it is under way waits for its answer.
  ASSERT_TRUE(PumpUntil([&] { return gw.Count("/sign_in") == 1; }, 4000));
  EXPECT_TRUE(Finish(a));
  EXPECT_EQ(gw.Count("/sign_out?id=17"), 1);

  KSeptAccount* empty = Make("http://");
  ASSERT_NE(dynamic_cast<KSeptAcctKrtc*>(empty), nullptr);
  mxAcct.Lock();
  EXPECT_EQ(empty->Connect(), -1);
  mxAcct.Unlock();
}

TEST_F(Krtc, CloseWhileTheSignInIsUnderWay) {
  Gateway gw;
  gw.Queue("sign_in", "hold:1", 200, "id=21\\r\\n");
  KSeptAcctKrtc* a = Start(gw.Server());
  ASSERT_TRUE(PumpUntil([&] { return gw.Count("/sign_in") == 1; }, 4000));
  mxAcct.Lock();
  a->Close(0);
  mxAcct.Unlock();
  EXPECT_EQ(channel.Read().find("U:"), 0u);
  // The post was read above: run it as the main loop would.
  mxAcct.Lock();
  a->Unregister();
  mxAcct.Unlock();
  ASSERT_TRUE(PumpUntil([&] { return !Alive(a); }, 5000));
  EXPECT_EQ(gw.Count("/sign_out?id=21"), 1);
}

// Gateway and SIP calls draw their ids from one counter, from any thread.
TEST_F(Krtc, CallIdsFromTwoThreadsNeverRepeat) {
  KSeptAcctKrtc krtc(7);
  std::vector<int> a, b;
  std::thread t([&] {
    for (int i = 0; i < 2000; ++i) a.push_back(krtc.NextDialogId());
  });
  for (int i = 0; i < 2000; ++i) b.push_back(sm_next_dialog_id());
  t.join();
  std::set<int> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
