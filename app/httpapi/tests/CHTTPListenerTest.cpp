/*
 * Drives a running KsHTTPChannel over real loopback sockets, with curl, raw clients and a thread
 * that opens connections, and checks the bytes that come back, the calls the fake services
 * recorded and the captured log. The channel runs in the test's own process, so waiting for a
 * client means pumping the loop. The fixture allows one origin unless a test names its own. Tests
 * about remote peers replace the local-address check through a process-wide hook, set before Start
 * and reset in TearDown.
 */
#include "CHTTPListener.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "CHTTPConnector.h"
#include "KsHTTPChannel.h"
#include "httpapi_test_support.h"

namespace {

using http_test::RawClient;
using Settings = std::map<std::string, std::string>;

int g_local_answer = 1;
// Ignores the address, so that a loopback client can pass for a remote one when the answer is 0.
int fixed_local(const char*) { return g_local_answer; }

// Nothing has to listen here: the origin is only a header value that the tests send.
const char kOrigin[] = "http://127.0.0.1:8080";

class ListenerTest : public http_test::ChannelFixture {
 protected:
  void TearDown() override {
    ChannelFixture::TearDown();
    // The hook and its answer outlive the fixture; left set, they would decide the next test's
    // requests.
    http_set_local_ip_check(nullptr);
    g_local_answer = 1;
  }
  // A channel on an ephemeral port with these settings.
  void Start(Settings s = Settings()) {
    // emplace keeps an entry that is already there, so a test can pass its own allowed_origins.
    s.emplace("allowed_origins", kOrigin);
    ChannelFixture::Start(s);
  }
  std::string Curl(const std::string& args, int* status = nullptr) {
    // With -i the status line and headers come before the body, so a reply can be matched from
    // position 0. curl gives up after 10 seconds, before the pump's limit of 15.
    return http_test::run_pumped(net, "curl -s -i --max-time 10 " + args, 15, status);
  }
  std::string Url(const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Pumps until the raw client is done.
  void Wait(RawClient& c) { net.Pump([&] { return c.Done(); }, 15000); }
};

TEST_F(ListenerTest, CurlGetsTheRepliesOfTheServices) {
  Start();
  const std::string muted = Curl("'" + Url("/GetIsSpeakerMuted") + "' -H 'Origin: " + kOrigin + "'");
  // The whole reply is compared, so header order, the missing space after some colons and the
  // space that ends the status line are all fixed here. The body is 34 bytes long, as
  // Content-Length says.
  EXPECT_EQ(
      std::string("HTTP/1.1 200 OK \r\nAccess-Control-Allow-Origin: ") + kOrigin +
          "\r\nAccess-Control-Allow-Credentials: true\r\nCache-Control:no-store\r\nContent-Length:34\r\n"
          "Content-Type:application/json; charset=utf-8\r\nuser-agent:Phone/1.0 (test)\r\n\r\n"
          "{\"get_IsSpeakerMutedResult\":false}",
      muted);
  struct Case {
    const char* args;
    const char* status;
    const char* body;
  };
  // Method names match by prefix and by case: /PingPong is answered as Ping, while /ping is
  // unknown. An empty name is a bad request (400), an unknown one is not implemented (501).
  const Case cases[] = {
      {"/", "HTTP/1.1 400 Bad Request \r\n", "{}"},
      {"/Nothing", "HTTP/1.1 501 Not Implemented \r\n", "{}"},
      {"/PingPong", "HTTP/1.1 200 OK \r\n", "{\"PingResult\":[]}"},
      {"/ping", "HTTP/1.1 501 Not Implemented \r\n", "{}"},
  };
  for (const Case& c : cases) {
    const std::string got = Curl("'" + Url(c.args) + "'");
    EXPECT_EQ(0u, got.find(c.status)) << c.args << ": " << got;
    // The body starts 4 bytes after the start of the blank-line mark.
    EXPECT_EQ(c.body, got.substr(got.find("\r\n\r\n") + 4)) << c.args;
  }
  EXPECT_EQ(0u, Curl("-X PUT '" + Url("/Ping") + "'").find("HTTP/1.1 405 Method Not Allowed \r\n"));
  // The preflight for Login gets back the method and header it asked for, but no session cookie
  // and no caching header.
  const std::string preflight = Curl("-X OPTIONS '" + Url("/Login") + "' -H 'Origin: " + kOrigin +
                                     "' -H 'Access-Control-Request-Method: GET' -H "
                                     "'Access-Control-Request-Headers: authorization'");
  EXPECT_EQ(0u, preflight.find("HTTP/1.1 200 OK \r\n")) << preflight;
  EXPECT_NE(std::string::npos, preflight.find(std::string("Access-Control-Allow-Origin: ") + kOrigin + "\r\n"));
  EXPECT_NE(std::string::npos, preflight.find("Access-Control-Allow-Headers: authorization\r\n"));
  EXPECT_NE(std::string::npos, preflight.find("Access-Control-Allow-Methods: GET\r\n"));
  EXPECT_EQ(std::string::npos, preflight.find("Set-Cookie"));
  EXPECT_EQ(std::string::npos, preflight.find("Cache-Control"));
  // curl -0 speaks HTTP/1.0, and the status line answers in the same version.
  EXPECT_EQ(0u, Curl("-0 '" + Url("/Ping") + "'").find("HTTP/1.0 200 OK \r\n"));
  // A client that asks before it sends its body is told to go on.
  const std::string big = "{\"value\":{\"policy.a.b\":\"" + std::string(3000, 'v') + "\"}}";
  // curl holds the body back until the interim 100 reply, so both status lines show in the output,
  // in this order. The service must still be called just once.
  const std::string options = Curl("'" + Url("/SetOptions") + "' -H 'Expect: 100-continue' --data '" + big + "'");
  EXPECT_EQ(0u, options.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK \r\n")) << options;
  EXPECT_EQ(1, services.calls["SetOptions"]);
  // A page of another origin is refused without CORS headers.
  const std::string other = Curl("'" + Url("/Ping") + "' -H 'Origin: http://127.0.0.1:9'");
  EXPECT_EQ(0u, other.find("HTTP/1.1 403 Forbidden \r\n")) << other;
  EXPECT_EQ(std::string::npos, other.find("Access-Control"));
  EXPECT_TRUE(log.Has("Failed : Request Origin 'http://127.0.0.1:9' is not allowed", KS_LOG_WARN));
  EXPECT_GE(services.connects, 8);
  // Connectors go away only as the loop handles the closes, so the count is pumped down to 0 and
  // not read at once.
  EXPECT_TRUE(net.Pump([&] { return channel->GetListener()->ConnectorCount() == 0; }, 5000)) << log.Text();
}

TEST_F(ListenerTest, ByteByByteAndPipelinedRequests) {
  Start();
  // The body is exactly 14 bytes, and the header name is in lower case to show that its case does
  // not matter.
  const std::string post =
      "POST /SetPingPeriod HTTP/1.1\r\nHost: x\r\ncontent-length: 14\r\n\r\n{\"value\":4321}";
  std::vector<std::string> bytes;
  for (char ch : post) bytes.push_back(std::string(1, ch));
  RawClient slow(port, bytes, 1);
  Wait(slow);
  EXPECT_EQ(0u, slow.Received().find("HTTP/1.1 200 OK \r\n")) << slow.Received();
  EXPECT_EQ(4321, services.ping_period);

  // One write with an empty line before the first request, which is skipped, and two requests in a
  // row. The second answer shows the 4321 set by the slow client above.
  RawClient both(port, {"\r\nGET /Ping HTTP/1.1\r\n\r\nGET /GetPingPeriod HTTP/1.1\r\n\r\n"}, 2);
  Wait(both);
  const std::string got = both.Received();
  const size_t first = got.find("{\"PingResult\":[]}");
  const size_t second = got.find("{\"get_PingPeriodResult\":4321}");
  EXPECT_NE(std::string::npos, first) << got;
  EXPECT_NE(std::string::npos, second) << got;
  // Pipelined answers must leave in the order of their requests, as the client has nothing else to
  // match them by.
  EXPECT_LT(first, second);

  // A GET with a body waits for all of it.
  RawClient waits(port, {"GET /Ping HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345"}, 1, 0, 800);
  Wait(waits);
  // Only 5 of the 10 announced bytes were sent, so the request is still incomplete and gets no
  // answer.
  EXPECT_EQ("", waits.Received());
}

TEST_F(ListenerTest, OversizedInputGets400AndTheConnectionCloses) {
  Start();
  struct Case {
    const char* what;
    std::string text;
  };
  // One case for each part that has a size limit: the body, then a single header line.
  const Case cases[] = {
      {"70000-byte body", "POST /SetOptions HTTP/1.1\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x')},
      {"10000-byte header line", "GET /Ping HTTP/1.1\r\nX-Big: " + std::string(10000, 'h') + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    RawClient client(port, {c.text}, 0, 0);
    Wait(client);
    EXPECT_EQ(0u, client.Received().find("HTTP/1.1 400 Bad Request \r\n")) << c.what << client.Received();
    EXPECT_TRUE(client.Closed()) << c.what;
  }
  // The body was refused before any service saw it.
  EXPECT_EQ(0, services.calls["SetOptions"]);
}

// Half the clients leave in the middle of a request and half without a byte; neither kind may
// leave a connector behind.
TEST_F(ListenerTest, ThousandConnectionsLeaveNoConnector) {
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  // The clients need a thread of their own, because this one has to pump the listener that accepts
  // them.
  std::thread opener([&] {
    for (int i = 0; i < 1000 && !stop; ++i) {
      // The listen queue is short: keep a few connections in flight at most.
      while (!stop && i - services.connects > 3) usleep(100);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Even rounds send the 20 bytes of a request line without the blank line that would end the
      // request; odd rounds send nothing. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && i % 2 == 0)
        send(fd, "GET /Ping HTTP/1.1\r\n", 20, MSG_NOSIGNAL);
      close(fd);
      ++done;
    }
  });
  net.Pump([&] { return done == 1000 && services.disconnects >= 1000; }, 60000);
  // Set before the join: if the pump ran out of time, the opener may still be waiting for connects
  // to catch up, and the join would never return.
  stop = true;
  opener.join();
  EXPECT_TRUE(net.Pump([&] { return channel->GetListener()->ConnectorCount() == 0; }, 10000))
      << channel->GetListener()->ConnectorCount();
  EXPECT_EQ(1000, services.connects);
}

TEST_F(ListenerTest, RemotePeersAreRefusedUnlessAllowed) {
  g_local_answer = 0;
  http_set_local_ip_check(fixed_local);
  Start();
  // The origin is an allowed one, so the refusal comes from the source address alone, and even
  // then no CORS header is sent.
  const std::string got = Curl("'" + Url("/Ping") + "' -H 'Origin: " + kOrigin + "'");
  EXPECT_EQ(0u, got.find("HTTP/1.1 403 Forbidden \r\n")) << got;
  EXPECT_EQ(std::string::npos, got.find("Access-Control"));
  EXPECT_TRUE(log.Has("Failed : Request Source '127.0.0.1' is not allowed (ks_is_local_IP() returned 0)", KS_LOG_WARN))
      << log.Text();
  EXPECT_EQ(0, services.calls["Ping"]);
  // Bound to the loopback address only.
  const std::string ss = sp_test::command_output("timeout 10 ss -ltnH 'sport = :" + std::to_string(port) + "'");
  // The address is checked on the socket itself with ss, since a client on this host could not
  // tell a loopback binding from a wider one.
  EXPECT_NE(std::string::npos, ss.find("127.0.0.1:" + std::to_string(port))) << ss;
}

TEST_F(ListenerTest, AllowedRemoteConnectionListensEverywhere) {
  g_local_answer = 0;
  http_set_local_ip_check(fixed_local);
  Start({{"allow_remote_connection", "1"}});
  const std::string ss = sp_test::command_output("timeout 10 ss -ltnH 'sport = :" + std::to_string(port) + "'");
  // ss writes the any-address in one of three ways, depending on the socket's family.
  EXPECT_TRUE(ss.find("0.0.0.0:" + std::to_string(port)) != std::string::npos ||
              ss.find("*:" + std::to_string(port)) != std::string::npos ||
              ss.find("[::]:" + std::to_string(port)) != std::string::npos)
      << ss;
  // The check still answers 0 here, so it is the setting that lets the peer in.
  EXPECT_EQ(0u, Curl("'" + Url("/Ping") + "'").find("HTTP/1.1 200 OK"));
}

TEST_F(ListenerTest, SessionCookie) {
  Start({{"enable_sessionid", "1"}});
  const std::string first = Curl("'" + Url("/Ping") + "'");
  const size_t at = first.find("Set-Cookie:VIZEZIRADIDOD=");
  ASSERT_NE(std::string::npos, at) << first;
  // "Set-Cookie:VIZEZIRADIDOD=" is 25 characters long; the id runs from there to the end of the
  // line.
  const std::string id = first.substr(at + 25, first.find("\r\n", at) - at - 25);
  EXPECT_EQ(36u, id.size()) << id;
  for (char ch : id) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || ch == '-') << id;
  EXPECT_EQ(id, KsHTTPChannel::GetSessionID().GetString());
  const std::string again = Curl("'" + Url("/Ping") + "' -H 'Cookie: VIZEZIRADIDOD=" + id + "'");
  EXPECT_EQ(0u, again.find("HTTP/1.1 200 OK")) << again;
  // The id is handed out once; a client that sends it back is not given it again.
  EXPECT_EQ(std::string::npos, again.find("Set-Cookie"));
  EXPECT_EQ(0u, Curl("'" + Url("/Ping") + "' -H 'Cookie: VIZEZIRADIDOD=" + id + "; x=1'").find("HTTP/1.1 200 OK"));
  log.Clear();
  // The same length as the id but shifted by one character, so a check of the length alone would
  // let it through.
  const std::string wrong = Curl("'" + Url("/Ping") + "' -H 'Cookie: VIZEZIRADIDOD=" + id.substr(1) + "X'");
  EXPECT_EQ(0u, wrong.find("HTTP/1.1 403 Forbidden")) << wrong;
  EXPECT_TRUE(log.Has("Invalid VIZEZIRADIDOD in Cookie header", KS_LOG_ERROR));
  // The right id with a tail: a match on the beginning must not be enough.
  const std::string longer = Curl("'" + Url("/Ping") + "' -H 'Cookie: VIZEZIRADIDOD=" + id + "ABCD'");
  EXPECT_EQ(0u, longer.find("HTTP/1.1 403 Forbidden")) << longer;
  // The very request that was answered at the start is refused now, because the id has been given
  // out and this client does not send it.
  EXPECT_EQ(0u, Curl("'" + Url("/Ping") + "'").find("HTTP/1.1 403 Forbidden"));
  // The id never reaches the log.
  EXPECT_EQ(std::string::npos, log.Text().find(id));
  // A fresh id differs and clears the sent flag.
  KsHTTPChannel::SetCookieSent();
  // The flag is set just before, so that its clearing can only come from the new id.
  KsHTTPChannel::GenerateNewSessionID();
  EXPECT_FALSE(KsHTTPChannel::IsCookieSent());
  EXPECT_NE(id, KsHTTPChannel::GetSessionID().GetString());
  // The id is static and not tied to a channel, so it is emptied here.
  KsHTTPChannel::ResetSessionID();
  EXPECT_TRUE(KsHTTPChannel::GetSessionID().IsEmpty());
}

TEST_F(ListenerTest, TracesHideSecretsAndTheOptionsBody) {
  Start({{"enable_sessionid", "1"}});
  const std::string body = "{\"value\":{\"system.diagnostics.log_level\":\"TOKEN-BODY-77\"}}";
  // Each secret begins with TOKEN-, so one search of the log covers them all. The cookie here is
  // not the session's, and this first reply is the one that carries Set-Cookie.
  Curl("'" + Url("/SetOptions") + "' -H 'Authorization: Bearer TOKEN-AUTH-77' -H 'Cookie: a=TOKEN-COOKIE-77' --data '" +
       body + "'");
  // Byte by byte too.
  std::vector<std::string> bytes;
  const std::string login = "GET /Login HTTP/1.1\r\nAuthorization: Bearer TOKEN-SLOW-77\r\nCookie: VIZEZIRADIDOD=" +
                            std::string(KsHTTPChannel::GetSessionID().GetString()) + "\r\n\r\n";
  // In single bytes the secret is spread over many reads, so a trace of each read must hide it as
  // well as a trace of the whole request. The session id is included because the first reply has
  // already given it out.
  for (char ch : login) bytes.push_back(std::string(1, ch));
  RawClient slow(port, bytes, 1);
  Wait(slow);
  EXPECT_EQ(0u, slow.Received().find("HTTP/1.1 200 OK")) << slow.Received();
  const std::string text = log.Text();
  EXPECT_EQ(std::string::npos, text.find("TOKEN-")) << text;
  // The masks must be there too: an empty log would also pass the check above.
  EXPECT_NE(std::string::npos, text.find("{<content hidden>}")) << text;
  EXPECT_NE(std::string::npos, text.find("Authorization:*****")) << text;
  EXPECT_NE(std::string::npos, text.find("Set-Cookie:*****")) << text;
  EXPECT_NE(std::string::npos, text.find("bytes from 127.0.0.1:"));
  EXPECT_NE(std::string::npos, text.find(">>>>>"));
  EXPECT_EQ(1, services.calls["SetOptions"]);
  // Only the log hides the body; the service gets it in full.
  EXPECT_NE(std::string::npos, services.options_text.find("TOKEN-BODY-77"));
}

}  // namespace

namespace {

TEST_F(ListenerTest, BothIpVersionsAnswerOnTheLoopback) {
  Start({{"ip_versions", "46"}});
  EXPECT_EQ(0u, Curl("'" + Url("/Ping") + "'").find("HTTP/1.1 200 OK"));
  const std::string ss = sp_test::command_output("timeout 10 ss -ltnH 'sport = :" + std::to_string(port) + "'");
  EXPECT_EQ(std::string::npos, ss.find("0.0.0.0:")) << ss;
  EXPECT_NE(std::string::npos, ss.find("127.0.0.1]:" + std::to_string(port))) << ss;
}

}  // namespace
