/*
 * Feeds raw request bytes to the HTTP connector and checks the reply text and what reached the
 * fake services. The fixture installs an address check and a user agent, creates a channel that
 * allows two origins, and removes the channel and the check afterwards. Its Feed helper sends the
 * pieces through OnInput of a new connector, whose overridden Send collects the replies, while the
 * fake services keep their values between Feed calls of one test. The tests cover cuts in the
 * input, framing, limits, CORS headers, the members of each body, and finally mutated input.
 */
#include "CHTTPParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CHTTPConnector.h"
#include "httpapi_test_support.h"

namespace {

// A connector on no socket whose replies are kept.
class Capture : public CHTTPConnector {
 public:
  explicit Capture(IKsConnServices* s) : CHTTPConnector(nullptr, s, -1, 0) {}
  // Each call adds one entry, so replies.size() counts the Send calls. Tests that expect exactly
  // one reply rely on this.
  int Send(const CKSString& text) override {
    replies.push_back(text.GetString());
    return 0;
  }
  std::string All() const {
    std::string a;
    for (const auto& r : replies) a += r;
    return a;
  }
  std::vector<std::string> replies;
};

// Accepts whatever address it is given, so the source check passes unless a test installs another
// one.
int always_local(const char*) { return 1; }

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check and the user agent are set through free functions, outside the fixture object.
    // TearDown therefore takes the check out again, so that it does not stay installed for a later
    // test.
    http_set_local_ip_check(always_local);
    http_set_user_agent("Phone/1.0");
    http_test::ConnectorConfig c(std::map<std::string, std::string>{{"allowed_origins", "http://127.0.0.1:8080, http://a.example"}});
    channel = new KsHTTPChannel(&c.config);
  }
  void TearDown() override {
    delete channel;
    http_set_local_ip_check(nullptr);
  }
  // Feeds the pieces to a fresh connector; its replies.
  std::string Feed(const std::vector<std::string>& pieces) {
    // Parser state ends with this connector, but the services belong to the fixture. A value set
    // by one Feed is still there in the next one, and several tests read it after their loop.
    Capture c(&services);
    for (const std::string& p : pieces) c.OnInput(p.data(), static_cast<int>(p.size()), "127.0.0.1", 5000);
    return c.All();
  }
  http_test::FakeServices services;
  KsHTTPChannel* channel = nullptr;
};

// Content-Length 15 is the 14 bytes of {"value":2500} plus the line feed after it. The body is
// thus complete only when that last byte has arrived.
const std::string kPost =
    "POST /SetPingPeriod HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://a.example\r\nContent-Type: application/json"
    "\r\nContent-Length: 15\r\n\r\n{\"value\":2500}\n";

TEST_F(ParserTest, EveryCutOfARecordedPostGivesTheSameReply) {
  const std::string whole = Feed({kPost});
  ASSERT_NE(whole.find("HTTP/1.1 200 OK \r\n"), std::string::npos) << whole;
  EXPECT_EQ(2500, services.ping_period);
  // Cuts run from 1 to size - 1, so both pieces hold at least one byte, and every boundary is
  // tried: inside the request line, a CRLF, the length digits and the body.
  for (size_t cut = 1; cut < kPost.size(); ++cut) {
    // Without this reset the 2500 left by the previous request would hide a cut at which the
    // service was not called.
    services.ping_period = 0;
    EXPECT_EQ(whole, Feed({kPost.substr(0, cut), kPost.substr(cut)})) << "cut at " << cut;
    EXPECT_EQ(2500, services.ping_period) << "cut at " << cut;
  }
  // Byte by byte.
  std::vector<std::string> bytes;
  // Every byte becomes its own OnInput call, so the parser must resume after each of them.
  for (char ch : kPost) bytes.push_back(std::string(1, ch));
  EXPECT_EQ(whole, Feed(bytes));
}

std::string g_asked;
// Notes the address it is asked about and returns 0, which refuses the source. The check is a
// plain function without a context argument, hence the global string.
int note_asked(const char* host) {
  g_asked = host;
  return 0;
}

TEST_F(ParserTest, SourceCheckGetsTheBareAddress) {
  // Replaces the accepting check from SetUp. The brackets of "[fd00::5]" must be gone when the
  // check sees the address, and its refusal must give a 403 before the service runs.
  http_set_local_ip_check(note_asked);
  Capture c(&services);
  const std::string request = "GET /Ping HTTP/1.1\r\n\r\n";
  c.OnInput(request.data(), static_cast<int>(request.size()), "[fd00::5]", 5000);
  EXPECT_EQ("fd00::5", g_asked);
  ASSERT_EQ(1u, c.replies.size());
  EXPECT_EQ(0u, c.replies[0].find("HTTP/1.1 403 Forbidden \r\n")) << c.replies[0];
  EXPECT_EQ(0, services.calls["Ping"]);
}

TEST_F(ParserTest, FramingCases) {
  // One row: the pieces for one connector and the reply beginnings expected from it. An empty
  // reply list means that the connector must still be waiting for input.
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<const char*> replies;  // status lines, in order
  };
  // The rows pin where one request ends and the next begins. In the PUT row the 4 body bytes are
  // "GET ", followed by a real GET: if the refused request's body were not skipped, the next
  // request line would start with "GET GET". The row with 10 declared bytes and only 5 sent must
  // stay silent. The limit row declares 65537, one more than 65536, and is refused although no
  // body byte was sent.
  const Case cases[] = {
      {"blank lines first", {"\r\n\r\nGET /Ping HTTP/1.1\r\n\r\n"}, {"HTTP/1.1 200 OK"}},
      {"two requests in one write",
       {"GET /Ping HTTP/1.1\r\n\r\nGET /Nothing HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 200 OK", "HTTP/1.1 501 Not Implemented"}},
      {"GET with a body waits for it", {"GET /Ping HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "12345"}, {}},
      {"GET with its body", {"GET /Ping HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "12345", "67890"}, {"HTTP/1.1 200 OK"}},
      {"lower-case content-length",
       {"POST /SetPingPeriod HTTP/1.1\r\ncontent-length: 14\r\n\r\n{\"value\":3000}"},
       {"HTTP/1.1 200 OK"}},
      {"no body for a service that needs one", {"POST /SetPingPeriod HTTP/1.1\r\n\r\n"}, {"HTTP/1.1 400 Bad Request"}},
      {"PUT", {"PUT /Ping HTTP/1.1\r\n\r\n"}, {"HTTP/1.1 405 Method Not Allowed"}},
      {"PUT with a body, then a GET",
       {"PUT /Ping HTTP/1.1\r\nContent-Length: 4\r\n\r\nGET GET /Ping HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 405 Method Not Allowed", "HTTP/1.1 200 OK"}},
      {"two tokens", {"GET /Ping\r\n\r\n"}, {"HTTP/1.1 405 Method Not Allowed"}},
      {"lower-case method", {"get /Ping HTTP/1.1\r\n\r\n"}, {"HTTP/1.1 405 Method Not Allowed"}},
      {"version 1.0", {"GET /Ping HTTP/1.0\r\n\r\n"}, {"HTTP/1.0 200 OK"}},
      {"short version", {"GET /Ping HTP\r\n\r\n"}, {"HTTP/1.1 200 OK"}},
      {"empty service", {"GET / HTTP/1.1\r\n\r\n"}, {"HTTP/1.1 400 Bad Request"}},
      {"prefix match", {"GET /GetResultX HTTP/1.1\r\n\r\n"}, {"HTTP/1.1 200 OK"}},
      {"case of the service", {"GET /ping HTTP/1.1\r\n\r\n"}, {"HTTP/1.1 501 Not Implemented"}},
      {"header line without colon", {"GET /Ping HTTP/1.1\r\nBroken\r\n\r\n"}, {"HTTP/1.1 400 Bad Request"}},
      {"body over the limit", {"POST /SetOptions HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"}, {"HTTP/1.1 400"}},
      {"asks for its body",
       {"POST /SetPingPeriod HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 14\r\n\r\n", "{\"value\":3000}"},
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK"}},
  };
  for (const Case& c : cases) {
    const std::string got = Feed(c.pieces);
    size_t at = 0;
    for (const char* r : c.replies) {
      const size_t found = got.find(r, at);
      EXPECT_NE(found, std::string::npos) << c.what << ": " << got;
      // Going on would set at to npos + 1, which wraps to 0, and the remaining replies would be
      // searched from the start again.
      if (found == std::string::npos) break;
      // The next search starts behind this match, so the replies must come in the listed order and
      // one reply cannot satisfy two entries.
      at = found + 1;
    }
    if (c.replies.empty()) {
      EXPECT_EQ("", got) << c.what;
    }
    size_t count = 0;
    // Counts the status lines in the output. The search above finds missing replies, while this
    // count finds surplus ones; an interim 100 Continue counts as a reply of its own.
    for (size_t p = got.find("HTTP/1."); p != std::string::npos; p = got.find("HTTP/1.", p + 1)) ++count;
    EXPECT_EQ(c.replies.size(), count) << c.what << ": " << got;
  }
  EXPECT_EQ(3000, services.ping_period);
}

// Requests whose framing or header bytes are in doubt: each gets one 400 and the
// connection is to be closed, so the bytes after it are never read as a request.
TEST_F(ParserTest, DoubtfulFramingAndHeaderBytesAreRefused) {
  // Each table entry carries its own expected status and whether the connection is to be closed.
  for (const http_test::DoubtfulRequest& c : http_test::doubtful_requests()) {
    Capture conn(&services);
    conn.OnInput(c.text.data(), static_cast<int>(c.text.size()), "127.0.0.1", 5000);
    // An assertion that stops the test, because replies[0] is read right after it.
    ASSERT_EQ(1u, conn.replies.size()) << c.what << ": " << conn.All();
    const std::string& r = conn.replies[0];
    EXPECT_EQ(0u, r.find(c.status)) << c.what << ": " << r;
    EXPECT_EQ(c.closes, conn.IsClosing()) << c.what;
    // The Connection:close header and the connector's own closing flag must agree, so the client
    // is told about a close exactly when one is due.
    EXPECT_EQ(c.closes, r.find("\r\nConnection:close\r\n") != std::string::npos) << c.what << ": " << r;
    EXPECT_EQ(std::string::npos, r.find("evil")) << c.what;
    EXPECT_EQ(std::string::npos, r.find('\0')) << c.what;
  }
  // The fixture is built anew for each test, so this value cannot be left over from FramingCases.
  EXPECT_EQ(3000, services.ping_period);
}

TEST_F(ParserTest, LimitsAnswer400AndAskForTheClose) {
  struct Case {
    const char* what;
    std::string text;
  };
  std::string many = "GET /Ping HTTP/1.1\r\n";
  // i runs from 0 to 64, which makes 65 headers, one above the accepted number.
  for (int i = 0; i < 65; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  // The row without a line end must be refused on length alone, since the end of its line never
  // comes. In the last two rows body bytes follow the refused head in the same input, and the
  // single expected reply shows that they are not answered as further requests.
  const Case cases[] = {
      {"long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"},
      {"long line still coming", "GET /" + std::string(9000, 'a')},
      {"long header line", "GET /Ping HTTP/1.1\r\nX-Big: " + std::string(10000, 'b') + "\r\n\r\n"},
      {"65 headers", many + "\r\n"},
      {"body of 70000", "POST /SetOptions HTTP/1.1\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x')},
      {"coded body", "POST /SetOptions HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Capture conn(&services);
    conn.OnInput(c.text.data(), static_cast<int>(c.text.size()), "127.0.0.1", 5000);
    ASSERT_EQ(1u, conn.replies.size()) << c.what;
    EXPECT_EQ(0u, conn.replies[0].find("HTTP/1.1 400 Bad Request \r\n")) << c.what;
    EXPECT_TRUE(conn.IsClosing()) << c.what;
  }
  // 64 headers and a line of 8192 bytes still pass.
  std::string fine = "GET /Ping HTTP/1.1\r\nX-Long: " + std::string(8192 - 8, 'c') + "\r\n";
  // These 63 headers and X-Long make 64.
  for (int i = 0; i < 63; ++i) fine += "X-H" + std::to_string(i) + ": v\r\n";
  EXPECT_NE(std::string::npos, Feed({fine + "\r\n"}).find("HTTP/1.1 200 OK"));
}

TEST_F(ParserTest, RepliesCarryTheCorsHeadersInOrder) {
  const std::string got =
      Feed({"GET /GetIsSpeakerMuted HTTP/1.1\r\nOrigin: http://127.0.0.1:8080\r\n\r\n"});
  // The whole reply is compared, which fixes header order, the space before the first CRLF and the
  // colons with and without a space. Content-Length 34 is the size of the JSON text at the end.
  EXPECT_EQ(
      "HTTP/1.1 200 OK \r\nAccess-Control-Allow-Origin: http://127.0.0.1:8080\r\nAccess-Control-Allow-Credentials: "
      "true\r\nCache-Control:no-store\r\nContent-Length:34\r\nContent-Type:application/json; charset=utf-8\r\n"
      "user-agent:Phone/1.0\r\n\r\n{\"get_IsSpeakerMutedResult\":false}",
      got);
  const std::string preflight = Feed(
      {"OPTIONS /Login HTTP/1.1\r\nOrigin: http://a.example\r\nAccess-Control-Request-Method: GET\r\n"
       "Access-Control-Request-Headers: authorization\r\n\r\n"});
  // Only the beginning is compared. The requested method and header name come back in the Allow
  // headers.
  EXPECT_EQ(0u, preflight.find("HTTP/1.1 200 OK \r\nAccess-Control-Allow-Origin: http://a.example\r\n"
                               "Access-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Headers: authorization"
                               "\r\nAccess-Control-Allow-Methods: GET\r\nContent-Length:2\r\n"))
      << preflight;
  EXPECT_EQ(std::string::npos, preflight.find("Set-Cookie"));
  EXPECT_EQ(std::string::npos, preflight.find("Cache-Control"));
  // Another origin gets 403 without any CORS header; no origin is answered normally.
  const std::string other = Feed({"GET /Ping HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n"});
  EXPECT_EQ(0u, other.find("HTTP/1.1 403 Forbidden \r\n")) << other;
  EXPECT_EQ(std::string::npos, other.find("Access-Control"));
  // Read before the next line sends a Ping that is answered normally.
  EXPECT_EQ(0, services.calls["Ping"]);
  EXPECT_EQ(0u, Feed({"GET /Ping HTTP/1.1\r\n\r\n"}).find("HTTP/1.1 200 OK"));
  // An unknown service in a preflight: 200 without CORS headers.
  const std::string unknown = Feed({"OPTIONS /Nothing HTTP/1.1\r\nOrigin: http://a.example\r\n\r\n"});
  EXPECT_EQ(0u, unknown.find("HTTP/1.1 200 OK")) << unknown;
  EXPECT_EQ(std::string::npos, unknown.find("Access-Control"));
}

TEST_F(ParserTest, PostServicesReadTheirMembers) {
  // The reply column packs two values: characters 0 to 2 are the status code, character 3 is a
  // separator, and the expected body starts at 4.
  struct Case {
    const char* what;
    const char* uri;
    const char* body;
    const char* reply;  // status line start, then body
  };
  // The period limit follows from multiplying by ten in an int: 214748364 gives 2147483640, which
  // fits below 2147483647, while 214748365 would give 2147483650. Row order matters too, because
  // the checks after the loop read the last accepted values: 5e2 leaves a period of 500, and the
  // escaped address replaces the one from the register row.
  const Case cases[] = {
      {"integer as text", "/SetPingPeriod", "{\"value\":\"2000\"}",
       "400|{\"Reason\":\"value must be a whole number from 0 to 214748364\"}"},
      {"fraction", "/SetPingPeriod", "{\"value\":2000.5}",
       "400|{\"Reason\":\"value must be a whole number from 0 to 214748364\"}"},
      {"negative period", "/SetPingPeriod", "{\"value\":-5}",
       "400|{\"Reason\":\"value must be a whole number from 0 to 214748364\"}"},
      {"period whose ten times overflow", "/SetPingPeriod", "{\"value\":2147483647}",
       "400|{\"Reason\":\"value must be a whole number from 0 to 214748364\"}"},
      {"period beyond int", "/SetPingPeriod", "{\"value\":99999999999}",
       "400|{\"Reason\":\"value must be a whole number from 0 to 214748364\"}"},
      {"volume over 100", "/SetSpeakerVolume", "{\"value\":2000}",
       "400|{\"Reason\":\"value must be a whole number from 0 to 100\"}"},
      {"negative volume", "/SetMicrophoneVolume", "{\"value\":-1}",
       "400|{\"Reason\":\"value must be a whole number from 0 to 100\"}"},
      {"missing value", "/SetPingPeriod", "{\"other\":1}", "400|{}"},
      {"text after the object", "/SetPingPeriod", "{\"value\":2000}}}}", "400|{}"},
      {"exponent", "/SetPingPeriod", "{\"value\":5e2}", "200|{}"},
      {"integer", "/SetSpeakerVolume", "{\"value\":50}", "200|{}"},
      {"register", "/RegisterDn", "{\"addresses\":[\"s1\",\"s2\"],\"users\":[\"1001\",\"1002\"]}",
       "200|{\"RegisterDnResult\":true}"},
      {"register without users", "/RegisterDn", "{\"addresses\":[\"s1\"]}", "400|{}"},
      {"stream", "/Stream",
       "{\"operation\":{\"Operation\":\"ActiveCallUUIDs\",\"Id\":\"7\",\"Parameter\":\"\",\"Parameters\":{}}}",
       "200|{\"StreamResult\":true}"},
      {"stream without Parameters", "/Stream",
       "{\"operation\":{\"Operation\":\"ActiveCallUUIDs\",\"Id\":\"7\",\"Parameter\":\"\"}}", "400|{}"},
      {"stream with a number", "/Stream",
       "{\"operation\":{\"Operation\":1,\"Id\":\"7\",\"Parameter\":\"\",\"Parameters\":{}}}", "400|{}"},
      {"set result", "/SetResult",
       "{\"value\":{\"Operation\":\"ActiveCallUUIDs\",\"Id\":\"\",\"Parameter\":\"\",\"Parameters\":[{\"Key\":\"u1\","
       "\"Value\":\"\"}]}}",
       "200|{}"},
      {"release", "/ReleaseActiveCallsUUIDs", "{\"UUIDS\":[]}", "200|{}"},
      {"options as string", "/SetOptions", "{\"value\":\"x\"}", "200|{}"},
      {"options bad body", "/SetOptions", "{\"value\": {}}", "400|{}"},
      {"mute takes any body", "/MuteMicrophone", "", "200|{\"MuteMicrophoneResult\":true}"},
      {"escaped text", "/RegisterDn", "{\"addresses\":\"a\\\"b\",\"users\":\"u\"}", "200|{\"RegisterDnResult\":true}"},
  };
  for (const Case& c : cases) {
    const std::string body = c.body;
    // The length is computed from the body, so a 400 in these rows comes from the content and not
    // from wrong framing.
    const std::string request = std::string("POST ") + c.uri + " HTTP/1.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string got = Feed({request});
    const std::string expected = c.reply;
    const std::string code = expected.substr(0, 3);
    const std::string reply_body = expected.substr(4);
    EXPECT_EQ(0u, got.find("HTTP/1.1 " + code)) << c.what << ": " << got;
    EXPECT_EQ(reply_body, got.substr(got.find("\r\n\r\n") + 4)) << c.what;
  }
  EXPECT_EQ(50, services.volume);
  EXPECT_EQ(500, services.ping_period);
  EXPECT_EQ("a\"b", services.addresses);
  EXPECT_EQ("ActiveCallUUIDs", services.stream_operation);
  EXPECT_EQ("", services.uuids);
  EXPECT_EQ("none", services.options_text);
  // The result kept by SetResult comes back through GetResult in object mode.
  const std::string result = Feed({"GET /GetResult HTTP/1.1\r\n\r\n"});
  EXPECT_NE(std::string::npos,
            result.find("{\"get_ResultResult\":{\"Operation\":\"ActiveCallUUIDs\",\"Id\":null,\"Parameter\":null,"
                        "\"Parameters\":[{\"Key\":\"u1\",\"Value\":\"\"}],\"FileContent\":null}}"))
      << result;
}

TEST_F(ParserTest, GetServicesReplies) {
  // The quotes in the name must come back escaped in the JSON reply.
  services.speaker = "Speaker \"A\"";
  struct Case {
    const char* request;
    const char* code;
    const char* body;
  };
  const Case cases[] = {
      {"GET /GetSpeakerName HTTP/1.1\r\n\r\n", "200", "{\"get_SpeakerNameResult\":\"Speaker \\\"A\\\"\"}"},
      {"GET /GetPingPeriod HTTP/1.1\r\n\r\n", "200", "{\"get_PingPeriodResult\":1000}"},
      {"GET /CurrentSession HTTP/1.1\r\n\r\n", "403", "{}"},
      {"GET /Login HTTP/1.1\r\nAuthorization: Basic abc\r\n\r\n", "400", "{}"},
      {"GET /Login HTTP/1.1\r\nAuthorization: Bearer  tok \r\n\r\n", "200", "{}"},
      {"GET /GetActiveCallUUIDs HTTP/1.1\r\n\r\n", "200", "{\"UUIDs\":[]}"},
      {"GET /Ping?x=1 HTTP/1.1\r\n\r\n", "200", "{\"PingResult\":[]}"},
      {"GET /GetResult HTTP/1.1\r\n\r\n", "200", "{\"get_ResultResult\":null}"},
      {"GET /Nothing HTTP/1.1\r\n\r\n", "501", "{}"},
  };
  for (const Case& c : cases) {
    const std::string got = Feed({c.request});
    EXPECT_EQ(0u, got.find(std::string("HTTP/1.1 ") + c.code)) << c.request << got;
    EXPECT_EQ(c.body, got.substr(got.find("\r\n\r\n") + 4)) << c.request;
  }
  // The same request got 403 in the table while no user name was set.
  services.username = "agent";
  EXPECT_NE(std::string::npos, Feed({"GET /CurrentSession HTTP/1.1\r\n\r\n"}).find("\r\n\r\n{\"username\":\"agent\"}"));
}

}  // namespace

namespace {

// Mutated requests cut at random points: every reply is a whole HTTP reply and
// nothing breaks (the sanitizers watch the rest).
TEST_F(ParserTest, MutatedInputOnlyGetsReplies) {
  const std::string seeds[] = {
      kPost,
      "GET /Login HTTP/1.1\r\nAuthorization: Bearer x\r\nCookie: VIZEZIRADIDOD=1\r\n\r\n",
      "POST /Stream HTTP/1.1\r\nContent-Length: 80\r\n\r\n{\"operation\":{\"Operation\":\"A\",\"Id\":\"1\","
      "\"Parameter\":\"\",\"Parameters\":[{\"Key\":\"k\",\"Value\":[]}]}}",
      "OPTIONS /Ping HTTP/1.0\r\nOrigin: http://a.example\r\n\r\n",
  };
  const char alphabet[] = "{}[]\":,\\\r\n 0123456789aeltrunf-.";
  // A fixed start value repeats the same inputs in every run, so a failure can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very few steps, and the callers take small
    // remainders. Dropping 8 bits gives them better ones.
    return seed >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[next() % 4];
    const int edits = 1 + static_cast<int>(next() % 6);
    // Erasing can empty the text, and the remainder by text.size() would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = next() % text.size();
      switch (next() % 3) {
        // The subtraction leaves out the terminating NUL of the array.
        case 0: text[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1 + next() % 4); break;
        default: text.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]);
      }
    }
    Capture c(&services);
    size_t pos = 0;
    while (pos < text.size()) {
      // Pieces are 1 to 40 bytes long, and substr shortens the last one to what is left.
      const size_t n = 1 + next() % 40;
      const std::string piece = text.substr(pos, n);
      c.OnInput(piece.data(), static_cast<int>(piece.size()), "127.0.0.1", 5000);
      pos += n;
    }
    for (const std::string& r : c.replies) {
      ASSERT_EQ(0u, r.find("HTTP/1.")) << text;
      const size_t head = r.find("\r\n\r\n");
      ASSERT_NE(std::string::npos, head) << r;
      // The interim reply has no body and no Content-Length, so the checks below do not apply to
      // it.
      if (r.find(" 100 Continue") != std::string::npos) continue;
      const size_t cl = r.find("Content-Length:");
      ASSERT_NE(std::string::npos, cl) << r;
      // 15 is the length of "Content-Length:", and atoi stops at the CR behind the digits. The
      // body is what follows the 4 bytes of the blank line.
      EXPECT_EQ(static_cast<size_t>(atoi(r.c_str() + cl + 15)), r.size() - head - 4) << r;
    }
  }
}

}  // namespace
