/*
 * Checks SIP digest authentication from both ends: parsing a challenge, computing and writing the
 * answer, and verifying that answer as a server would. Most tests call answer(), which parses a
 * challenge into a key/value list, settles the qop and lets the stack add the response;
 * MakeAuthorization then turns the list into header text. Feeding that text back through
 * ParseChallenge and VerifyResponse closes the loop, while fixed hex digests guard against both
 * halves being wrong in the same way. A small HTTP server built on the same class is finally
 * tested against curl as an independent client. Lists obtained from ParseChallenge belong to the
 * test and are released with xkvlist_free.
 */
#include "message/SIPOX_Auth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "ksip_test_sink.h"
#include "common2/src/base/xkvlist_text.h"
#include "testsupport/peer_process.h"

namespace {

// The qop here is the list of choices a server offers, not a choice made; answer() has to replace
// it with one value before a response can be computed.
const char kChallenge[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcbdc0a96b4eb3b8587296442b31dbc51e\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
const char kPassword[] = "Circle Of Life";

// The marker keeps an absent key distinct from one holding an empty string, and avoids building a
// std::string from null.
std::string get(XKVList* list, const char* key) {
  int found = 0;
  const char* v = xkvlist_get_string(list, key, &found);
  return v ? v : "<none>";
}

// A client's answer to a challenge as the endpoint makes it: qop settled, cnonce and
// user name added, the response computed.
XKVList* answer(SIPOX_Auth& auth, const char* challenge, const char* qop, const char* password = kPassword) {
  // Null means the text was not accepted as a Digest challenge. Otherwise the caller owns the
  // returned list and must free it.
  XKVList* list = auth.ParseChallenge(challenge);
  if (!list) return nullptr;
  // The offered qop must go before the chosen one is added. A null qop leaves the list without
  // any, which selects the older RFC 2069 calculation.
  xkvlist_delete(list, "qop");
  if (qop) xkvlist_add_string(list, "qop", qop);
  // A fixed cnonce instead of a random one makes the response reproducible, so it can be compared
  // with constants.
  xkvlist_add_string(list, "cnonce", "0a4f113b");
  xkvlist_add_string(list, "username", "Mufasa");
  auth.ComputeResponse(list, "GET", "/dir/index.html", password);
  return list;
}

}  // namespace

TEST(SIPOX_Auth, Rfc2617WorkedExample) {
  SIPOX_Auth auth;
  KsipTestSink sink;
  XKVList* list = answer(auth, kChallenge, "auth");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(get(list, "response"), "66e7128c4fbc588fcd16d09cde9d8482");
  // Neither uri nor algorithm was in the challenge: ComputeResponse adds both to the list, with
  // MD5 as the default algorithm.
  EXPECT_EQ(get(list, "uri"), "/dir/index.html");
  EXPECT_EQ(get(list, "algorithm"), "MD5");
  CKSString value;
  auth.MakeAuthorization(value, list);
  EXPECT_STREQ(value.GetString(),
               "Digest username=\"Mufasa\",realm=\"testrealm@host.com\",uri=\"/dir/index.html\","
               "nonce=\"dcbdc0a96b4eb3b8587296442b31dbc51e\",cnonce=\"0a4f113b\",nc=00000001,qop=auth,"
               "algorithm=MD5,opaque=\"5ccc069c403ebaf9f0171e9517f40e41\","
               "response=\"66e7128c4fbc588fcd16d09cde9d8482\"");
  // The log names the user and realm, never the password, an HA1 or the response.
  const std::string& log = sink.Text();
  // Position 0, not just presence: the HA1 trace has to be the first thing logged.
  EXPECT_EQ(log.find("DigestHA1 "), 0u) << log;
  EXPECT_NE(log.find("DigestHA2 'GET:/dir/index.html' "), std::string::npos) << log;
  EXPECT_NE(log.find("\nDigestMD5 "), std::string::npos) << log;
  // The three strings are the password, the HA1 for this user, realm and password, and the final
  // response. A leaked HA1 would be as useful as the password within this realm.
  for (const char* secret : {kPassword, "93f6d63f63019171263d2eef11aeea09", "66e7128c4fbc588fcd16d09cde9d8482"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  xkvlist_free(list);
}

TEST(SIPOX_Auth, QopAlgorithmAndSchemeCases) {
  SIPOX_Auth auth;
  KsipTestSink sink;
  struct {
    const char* what;
    const char* challenge;
    const char* qop;
    const char* response;
  } cases[] = {
      {"no qop: RFC 2069 form", kChallenge, nullptr, "670fd8c2df070c60b045671b8b24ff02"},
      {"auth-int over an empty body", kChallenge, "auth-int", "5e6610ecf9ba3017a4870ad48e3ad30b"},
      {"scheme in lower case, two blanks", "digest  realm=\"testrealm@host.com\",nonce=\"dcbdc0a96b4eb3b8587296442b31dbc51e\"",
       nullptr, "670fd8c2df070c60b045671b8b24ff02"},
  };
  // The first and third cases share realm, nonce and password, so they must give the same digest
  // although the scheme is spelled and spaced differently.
  for (const auto& c : cases) {
    XKVList* list = answer(auth, c.challenge, c.qop);
    ASSERT_NE(list, nullptr) << c.what;
    EXPECT_EQ(get(list, "response"), c.response) << c.what;
    CKSString value;
    auth.MakeAuthorization(value, list);
    // The list still holds the cnonce that answer() added, so the writer itself must leave it out,
    // along with nc, when no qop was settled.
    if (!c.qop) {
      std::string v = value.GetString();
      EXPECT_EQ(v.find("cnonce"), std::string::npos) << v;
      EXPECT_EQ(v.find("nc="), std::string::npos) << v;
      EXPECT_EQ(v.find("qop"), std::string::npos) << v;
      EXPECT_NE(v.find(",algorithm=MD5,"), std::string::npos) << v;
    }
    xkvlist_free(list);
  }
  // XDigest and Digester contain the scheme name at the end and at the start, so a substring or
  // prefix match would wrongly accept one of them.
  const char* no_digest[] = {"Basic realm=\"x\"", "XDigest realm=\"x\"", "", "Digester realm=\"x\""};
  for (const char* v : no_digest) EXPECT_EQ(auth.ParseChallenge(v), nullptr) << v;
}

TEST(SIPOX_Auth, Md5SessInAnySpelling) {
  KsipTestSink sink;
  KSIP_HASHHEX plain, sess;
  // Plain MD5 hashes only user, realm and password; the nonce and cnonce passed here must not
  // affect the result.
  DigestCalcHA1("MD5", "Mufasa", "testrealm@host.com", kPassword, "dcbdc0a96b4eb3b8587296442b31dbc51e", "0a4f113b",
                plain);
  EXPECT_STREQ(plain, "93f6d63f63019171263d2eef11aeea09");
  // The session form hashes the plain HA1 again with nonce and cnonce. Letter case, and an
  // underscore in place of the hyphen, must not make it fall back to plain MD5.
  for (const char* algorithm : {"md5-sess", "MD5-SESS", "Md5_Sess"}) {
    DigestCalcHA1(algorithm, "Mufasa", "testrealm@host.com", kPassword, "dcbdc0a96b4eb3b8587296442b31dbc51e",
                  "0a4f113b", sess);
    EXPECT_STREQ(sess, "71f45625a6e5fcdd072ce44e8e101a01") << algorithm;
  }
  EXPECT_NE(sink.Text().find("Digest(md5-sess) "), std::string::npos);
  EXPECT_EQ(sink.Text().find("71f45625a6e5fcdd072ce44e8e101a01"), std::string::npos);
}

// md5-sess computes HA1 over the cnonce: the answer carries it with or without qop, so
// that the server (here the stack's own check) can compute the same digest. Plain MD5
// without qop keeps the RFC 2069 form.
TEST(SIPOX_Auth, AnswerCarriesTheCnonceItWasComputedOver) {
  SIPOX_Auth auth;
  KsipTestSink sink;
  const std::string base = "Digest realm=\"testrealm@host.com\", nonce=\"dcbdc0a96b4eb3b8587296442b31dbc51e\"";
  struct {
    const char* what;
    std::string challenge;
    const char* qop;
    // Whether the header must carry the cnonce: true for both session cases without qop, false for
    // plain MD5 without one.
    bool cnonce;
    const char* response;  // when known from an outside computation
  } cases[] = {
      {"md5-sess without qop", base + ", algorithm=MD5-sess", nullptr, true, "88fae39d33971329599849ad5060bbdf"},
      {"md5-sess in lower case without qop", base + ", algorithm=md5-sess", nullptr, true,
       "88fae39d33971329599849ad5060bbdf"},
      {"md5-sess with qop auth", base + ", qop=\"auth\", algorithm=MD5-sess", "auth", true, nullptr},
      {"MD5 without qop", base + ", algorithm=MD5", nullptr, false, "670fd8c2df070c60b045671b8b24ff02"},
      {"no algorithm, no qop", base, nullptr, false, "670fd8c2df070c60b045671b8b24ff02"},
  };
  for (const auto& c : cases) {
    XKVList* list = answer(auth, c.challenge.c_str(), c.qop);
    ASSERT_NE(list, nullptr) << c.what;
    // The case with no known digest is still covered by the round trip below, which checks that
    // the answer verifies.
    if (c.response) {
      EXPECT_EQ(get(list, "response"), c.response) << c.what;
    }
    CKSString value;
    auth.MakeAuthorization(value, list);
    // The list is freed before the header text is read, so that text must not depend on it.
    xkvlist_free(list);
    const std::string v = value.GetString();
    EXPECT_EQ(v.find("cnonce=\"0a4f113b\"") != std::string::npos, c.cnonce) << c.what << ": " << v;
    EXPECT_EQ(v.find("qop=") != std::string::npos, c.qop != nullptr) << c.what << ": " << v;
    XKVList* received = auth.ParseChallenge(value);
    ASSERT_NE(received, nullptr) << c.what;
    // Only what the header carries is available here. Had the writer dropped the cnonce of an
    // md5-sess answer, HA1 would come out different and the check would return 0.
    EXPECT_EQ(auth.VerifyResponse(received, "GET", "/dir/index.html", kPassword), 1) << c.what << ": " << v;
    xkvlist_free(received);
  }
}

TEST(SIPOX_Auth, OpaqueAndChallengeText) {
  SIPOX_Auth auth;
  KsipTestSink sink;
  XKVList* list = answer(auth, "Digest realm=\"r\",nonce=\"n\",opaque=\"\"", "auth");
  ASSERT_NE(list, nullptr);
  CKSString value;
  // An empty opaque in the challenge is not echoed in the answer.
  EXPECT_EQ(std::string(auth.MakeAuthorization(value, list).GetString()).find("opaque"), std::string::npos);
  xkvlist_free(list);
  struct {
    const char* algorithm;
    const char* qop;
    const char* opaque;
    const char* text;
  } cases[] = {
      {nullptr, nullptr, nullptr, "Digest realm=\"r\",nonce=\"n\""},
      {"MD5", "\"auth\"", "", "Digest realm=\"r\",qop=\"auth\",algorithm=MD5,nonce=\"n\",opaque=\"\""},
      {nullptr, "auth", "o", "Digest realm=\"r\",qop=auth,nonce=\"n\",opaque=\"o\""},
  };
  // A null argument omits the field, while an empty opaque is written as opaque="". The qop is
  // copied as given, so the caller decides on quotes. As value is reused, each call must replace
  // the previous text rather than append to it.
  for (const auto& c : cases)
    EXPECT_STREQ(auth.MakeChallenge(value, "r", "n", c.algorithm, c.qop, c.opaque).GetString(), c.text);
}

// A peer's nonce can neither end its quoted string nor start a new header line.
TEST(SIPOX_Auth, PeerValuesStayInsideTheirQuotes) {
  SIPOX_Auth auth;
  KsipTestSink sink;
  // Unescaped, this nonce is a"b\c followed by CR, LF and X-Evil: 1.
  XKVList* list = answer(auth, "Digest realm=\"r\",nonce=\"a\\\"b\\\\c\r\nX-Evil: 1\"", "auth");
  ASSERT_NE(list, nullptr);
  CKSString value;
  std::string v = auth.MakeAuthorization(value, list).GetString();
  // The quote and backslash are escaped again and the line break is dropped, so the would-be
  // header line stays as plain text inside the nonce.
  EXPECT_NE(v.find("nonce=\"a\\\"b\\\\cX-Evil: 1\","), std::string::npos) << v;
  EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << v;
  xkvlist_free(list);
}

TEST(SIPOX_Auth, ServerVerifiesReceivedCredentials) {
  SIPOX_Auth auth;
  KsipTestSink sink;
  XKVList* sent = answer(auth, kChallenge, "auth");
  ASSERT_NE(sent, nullptr);
  CKSString authorization;
  auth.MakeAuthorization(authorization, sent);
  // From here on only the header text remains, which is all a real server would have.
  xkvlist_free(sent);
  struct {
    const char* what;
    const char* uri;
    const char* password;
    int ok;
  } cases[] = {
      {"right password", "/dir/index.html", kPassword, 1},
      {"wrong password", "/dir/index.html", "circle of life", 0},
      {"signed for another uri", "/other", kPassword, 0},
  };
  // Parsing afresh for each case keeps the cases independent of anything an earlier check did to
  // its list.
  for (const auto& c : cases) {
    XKVList* received = auth.ParseChallenge(authorization);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(auth.VerifyResponse(received, "GET", c.uri, c.password), c.ok) << c.what;
    xkvlist_free(received);
  }
  XKVList* received = auth.ParseChallenge(authorization);
  // Only the last hex digit differs from the right response, 1 becoming 0, so a comparison that
  // stops early would be caught.
  xkvlist_set_string(received, "response", "6629fae49393a05397450978507c4ef0");
  EXPECT_EQ(auth.VerifyResponse(received, "GET", "/dir/index.html", kPassword), 0);
  // A missing response must count as a failed check, and so must a null list below.
  xkvlist_delete(received, "response");
  EXPECT_EQ(auth.VerifyResponse(received, "GET", "/dir/index.html", kPassword), 0);
  xkvlist_free(received);
  EXPECT_EQ(auth.VerifyResponse(nullptr, "GET", "/", kPassword), 0);
}

namespace {

// A one-thread HTTP server on 127.0.0.1 that guards "/" with Digest authentication:
// 401 with a challenge (qop auth), 200 for credentials that verify with the password.
class DigestHttpServer {
 public:
  // The password pointer is kept, not copied, so the string must outlive the server. If any setup
  // step fails, the port stays 0 and no thread starts, which the test detects through Port().
  explicit DigestHttpServer(const char* password) : m_password(password) {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // Binding with port 0 lets the kernel pick a free port, so parallel test runs do not collide;
    // getsockname then reads back which one it was.
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(m_listener, 4) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~DigestHttpServer() {
    // The order matters: closing the listener before the join would leave the thread polling a
    // descriptor that is closed or already reused.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) close(m_listener);
  }
  int Port() const { return m_port; }
  int Verified() const { return m_verified; }

 private:
  void Run() {
    while (!m_stop) {
      pollfd p = {m_listener, POLLIN, 0};
      // The 100 ms limit lets the loop notice m_stop without a connection arriving, so an idle
      // server shuts down promptly.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(m_listener, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      // Closing here rather than in Serve covers its early returns too.
      close(c);
    }
  }

  void Serve(int c) {
    std::string request;
    char chunk[4096];
    // A request may arrive in several pieces, so reading goes on until the blank line that ends
    // the headers. The size limit and the five-second wait per piece keep a bad client from
    // holding the thread forever.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      ssize_t n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      request.append(chunk, static_cast<size_t>(n));
    }
    // For "GET / HTTP/1.1" the spaces are at 3 and 5, giving the method "GET" and the uri "/".
    size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
    std::string method = request.substr(0, sp1), uri = request.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string reply;
    size_t at = request.find("\r\nAuthorization: ");
    if (at != std::string::npos) {
      // 17 is the length of the search text: the line break (2), "Authorization" (13), the colon
      // and the blank.
      size_t start = at + 17, end = request.find("\r\n", start);
      SIPOX_Auth auth;
      XKVList* credentials = auth.ParseChallenge(CKSString(request.substr(start, end - start).c_str()));
      // The uri comes from the request line, not from the credentials, so an answer signed for
      // another path is refused.
      if (credentials && auth.VerifyResponse(credentials, method.c_str(), uri.c_str(), m_password)) {
        // Counted before the reply goes out, so the count is up to date once the client has seen
        // its 200.
        ++m_verified;
        reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      }
      if (credentials) xkvlist_free(credentials);
    }
    // An empty reply stands for missing, unparsable and wrong credentials alike; all three get a
    // challenge. The nonce is constant, so nothing has to be remembered between the connection
    // that was challenged and the one that answers.
    if (reply.empty()) {
      SIPOX_Auth auth;
      CKSString challenge;
      auth.MakeChallenge(challenge, "softphone", "5a1b2c3d4e5f60718293a4b5c6d7e8f9", "MD5", "\"auth\"", "");
      reply = std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ") + challenge.GetString() +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    // Without MSG_NOSIGNAL, a client that has already hung up would raise SIGPIPE and end the test
    // process.
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  const char* m_password;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> m_verified{0};
  std::thread m_thread;
};

// curl's exit code and the last status it printed.
std::pair<int, std::string> curl(const std::string& credentials, int port) {
  // The body is discarded and progress output silenced, so on success the output is just the
  // status code. The outer timeout also ends a curl that ignores its own time limit.
  std::string command = "timeout 20 curl --digest -u " + credentials +
                        " --max-time 10 -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
                        "/ 2>&1";
  int status = -1;
  std::string out = sp_test::command_output(command, &status);
  return {status, out};
}

}  // namespace

TEST(SIPOX_Auth, CurlDigestClient) {
  KsipTestSink sink;  // keeps the digest traces out of the test output
  DigestHttpServer server("secret");
  ASSERT_GT(server.Port(), 0);
  // Curl first asks without credentials, gets 401, then repeats the request with a digest answer.
  // Only the second request counts as verified.
  auto good = curl("alice:secret", server.Port());
  EXPECT_EQ(good.first, 0);
  EXPECT_EQ(good.second, "200");
  EXPECT_EQ(server.Verified(), 1);
  auto bad = curl("alice:wrong", server.Port());
  // An HTTP error status is not a failure to curl without its fail option, so the exit code stays
  // 0 and the 401 shows the refusal.
  EXPECT_EQ(bad.first, 0);
  EXPECT_EQ(bad.second, "401");
  EXPECT_EQ(server.Verified(), 1);
}

// A challenger chooses every value it sends: none may add, drop or change a field of
// the answer. The answer is read back as a server reads it.
TEST(SIPOX_Auth, ChallengeValuesCannotShapeTheAnswer) {
  SIPOX_Auth auth;
  KsipTestSink sink;
  struct {
    const char* what;
    const char* challenge;
    const char* qop;
    // False means that no Authorization text at all may come out, rather than one with the odd
    // value removed.
    bool answered;
  } cases[] = {
      {"backslash as algorithm", "Digest realm=\"r\",nonce=\"n\",algorithm=\\", "auth", false},
      {"quoted algorithm with a parameter", "Digest realm=\"r\",nonce=\"n\",algorithm=\"MD5,opaque=x\"", "auth", false},
      {"unknown algorithm", "Digest realm=\"r\",nonce=\"n\",algorithm=SHA-256", "auth", false},
      {"algorithm as a number", "Digest realm=\"r\",nonce=\"n\",algorithm=5", "auth", false},
      {"qop that is no token", "Digest realm=\"r\",nonce=\"n\"", "auth,opaque=\"x\"", false},
      {"qop with a quote", "Digest realm=\"r\",nonce=\"n\"", "a\"b", false},
      {"MD5-sess in its own spelling", "Digest realm=\"r\",nonce=\"n\",algorithm=md5-SESS", "auth", true},
      {"quotes and backslashes in quoted values",
       "Digest realm=\"a\\\"b\\\\\",nonce=\"n\\\\\",opaque=\"o\\\",x=\\\"y\"", "auth", true},
      {"no qop", "Digest realm=\"r\",nonce=\"n\",algorithm=MD5", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XKVList* list = auth.ParseChallenge(c.challenge);
    // Refusal may happen at parsing or later; both end in an empty text below, so the test accepts
    // either.
    if (list) {
      xkvlist_delete(list, "qop");
      if (c.qop) xkvlist_add_string(list, "qop", c.qop);
      xkvlist_add_string(list, "cnonce", "0a4f113b");
      // The user name holds a quote and a backslash, so locally supplied values go through the
      // escaping as well.
      xkvlist_add_string(list, "username", "u\"\\");
      auth.ComputeResponse(list, "INVITE", "sip:b@example.com", "secret");
    }
    CKSString value;
    if (list) auth.MakeAuthorization(value, list);
    std::string text = value.GetString() ? value.GetString() : "";
    if (!c.answered) {
      EXPECT_EQ(text, "");
      xkvlist_free(list);
      continue;
    }
    ASSERT_NE(list, nullptr);
    XKVList* back = auth.ParseChallenge(value);
    ASSERT_NE(back, nullptr) << text;
    // Comparing unescaped values on both sides shows that, for example, the opaque o",x="y returns
    // as one value and does not split off a field x. A key missing from both lists compares equal.
    for (const char* key : {"username", "realm", "nonce", "uri", "algorithm", "opaque", "response"})
      EXPECT_EQ(get(back, key), get(list, key)) << key << " in " << text;
    // With a qop the cnonce and nc go too; without one, no cnonce.
    EXPECT_EQ(get(back, "cnonce"), c.qop ? "0a4f113b" : "<none>") << text;
    // With a qop the header gains nc, hence one more; without one it loses the cnonce, hence one
    // fewer. An injected or dropped field would upset the count even if the named keys matched.
    EXPECT_EQ(xkvlist_count(back), xkvlist_count(list) + (c.qop ? 1 : -1)) << text;
    EXPECT_EQ(auth.VerifyResponse(back, "INVITE", "sip:b@example.com", "secret"), 1) << text;
    xkvlist_free(back);
    xkvlist_free(list);
  }
}
