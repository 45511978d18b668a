/*
 * Feeds SIP challenges to the digest answering code and checks the answer, the return code and the
 * log. Each case builds a message text around one header, parses it and passes it with a stub
 * account to AnswerChallenge. An accepted answer is parsed again and verified against the
 * password, so the digest is proved by calculation and not by a fixed string. The fixture routes
 * the log into a vector through a global pointer, which refusals are matched against. The last
 * test calls the header search directly.
 */
#include "signalling/VERIZ_Auth.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>

#include <string>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/xkvlist.h"
#include "signalling/VodoDN.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/SIPOX_Auth.h"

namespace {

// Stub account whose only useful answers are the user and the credentials; clearing
// has_credentials makes GetCredentials fail without touching its arguments.
class AuthDN : public VodoDN {
 public:
  CKSString GetUser() override { return CKSString("1001"); }
  VodoPC* GetPeerConnection() override { return nullptr; }
  SIPstackSM* GetStack() override { return nullptr; }
  bool GetCredentials(CKSString& user, CKSString& password) override {
    if (!has_credentials) return false;
    user = "1001";
    password = "s3cret";
    return true;
  }
  int GetIntOption(const char*) override { return -1; }
  const char* GetTextOption(const char*) override { return nullptr; }
  XKVList* GetListOption(const char*) override { return nullptr; }
  bool has_credentials = true;
};

// The log callback is a plain function, so it reaches the running fixture's lines through this
// pointer; while it is null, lines are dropped.
std::vector<std::string>* g_lines = nullptr;

int capture(void*, int, const char* format, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof(line), format, args);
  if (g_lines) g_lines->push_back(line);
  return 0;
}

// Parse takes a writable pointer, hence the copy into a vector. The added NUL is not counted in
// the length passed. Keep buffer declared before message: it is then filled first and destroyed
// last.
struct Parsed {
  std::vector<char> buffer;
  CKSIPWMessage message;
  explicit Parsed(const std::string& text) : buffer(text.begin(), text.end()) {
    buffer.push_back('\0');
    message.Parse(buffer.data(), static_cast<int>(text.size()));
  }
};

// The header argument must bring its own CRLF; an empty one gives a well-formed response with no
// challenge.
std::string response(int status, const std::string& header) {
  return "SIP/2.0 " + std::to_string(status) + " Challenge\r\n" +
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:1001@127.0.0.1>;tag=1\r\n"
         "To: <sip:1001@127.0.0.1>;tag=2\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 REGISTER\r\n" +
         header + "Content-Length: 0\r\n\r\n";
}

class VerizAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines = &lines;
    cmn_set_log_callback(nullptr, &capture);
  }
  void TearDown() override {
    cmn_set_log_callback(nullptr, nullptr);
    g_lines = nullptr;
  }
  bool logged(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
  AuthDN dn;
};

TEST_F(VerizAuth, AnswersAndRefusals) {
  struct {
    int status;
    std::string header;
    int result;
    const char* text;  // kind character, or the log line of the refusal
  } cases[] = {
      {401, "WWW-Authenticate: Digest realm=\"test\", nonce=\"n1\", qop=\"auth,auth-int\"\r\n", 0, "a"},
      {407, "Proxy-Authenticate: Digest realm=\"test\",\r\n  nonce=\"n2\", qop=\"auth\"\r\n", 0, "p"},
      {401, "WWW-Authenticate: Digest realm=\"test\", nonce=\"n3\"\r\n", 0, "a"},
      {401, "WWW-Authenticate: Digest realm=\"test\", nonce=\"n4\", qop=\"auth-int\"\r\n", -1,
       "SIPauth(401): qop='auth-int' not supported\n"},
      {401, "WWW-Authenticate: Basic realm=\"test\"\r\n", -1, "SIPauth(401): not a Digest authentication\n"},
      // A 407 answers only from Proxy-Authenticate.
      {407, "WWW-Authenticate: Digest realm=\"test\", nonce=\"n5\"\r\n", -1,
       "SIPauth(407): no Proxy/WWW-Authenticate header found\n"},
  };
  for (const auto& c : cases) {
    lines.clear();
    Parsed p(response(c.status, c.header));
    ASSERT_TRUE(p.message.IsParsed()) << c.header;
    // The preset text shows that a refusal leaves the output argument as it was.
    CKSString answer("untouched");
    VERIZ_Auth auth(&dn);
    ASSERT_EQ(auth.AnswerChallenge("REGISTER", "sip:127.0.0.1", &p.message, answer), c.result) << c.header;
    if (c.result != 0) {
      EXPECT_STREQ(answer.GetString(), "untouched");
      EXPECT_TRUE(logged(c.text)) << c.header;
      // A refusal logs exactly one line, which is why lines is cleared for each case.
      EXPECT_EQ(lines.size(), 1u) << c.header;
      continue;
    }
    // The first character tells which header was answered, a for 401 and p for 407; the header
    // value follows it.
    std::string a = answer.GetString();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.substr(0, 1), c.text);
    std::string value = a.substr(1);
    EXPECT_EQ(value.find('\r'), std::string::npos);
    EXPECT_EQ(value.find("s3cret"), std::string::npos);
    SIPOX_Auth digest;
    // The answer has the same Digest name=value form as a challenge, so the challenge parser can
    // read it. The list belongs to the test and is freed below.
    XKVList* list = digest.ParseChallenge(CKSString(value.c_str()));
    ASSERT_NE(list, nullptr) << value;
    EXPECT_STREQ(xkvlist_get_string(list, "username", nullptr), "1001");
    EXPECT_STREQ(xkvlist_get_string(list, "uri", nullptr), "sip:127.0.0.1");
    // An offer of "auth,auth-int" is answered with auth, along with a count and a client nonce; a
    // challenge without qop gets an answer without it.
    if (c.header.find("qop") != std::string::npos) {
      EXPECT_STREQ(xkvlist_get_string(list, "qop", nullptr), "auth") << value;
      EXPECT_NE(value.find(",nc=00000001,"), std::string::npos) << value;
      const char* cnonce = xkvlist_get_string(list, "cnonce", nullptr);
      ASSERT_NE(cnonce, nullptr);
      EXPECT_EQ(strlen(cnonce), 8u) << cnonce;
      // strspn counts the leading characters found in the set, so 8 of 8 means the whole cnonce is
      // lower-case hex.
      EXPECT_EQ(strspn(cnonce, "0123456789abcdef"), 8u) << cnonce;
    } else {
      EXPECT_EQ(xkvlist_get_string(list, "qop", nullptr), nullptr) << value;
    }
    // A server holding the password accepts the answer.
    EXPECT_EQ(digest.VerifyResponse(list, "REGISTER", "sip:127.0.0.1", "s3cret"), 1) << value;
    xkvlist_free(list);
    for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  }
}

TEST_F(VerizAuth, NoCredentialsRefuses) {
  dn.has_credentials = false;
  Parsed p(response(401, "WWW-Authenticate: Digest realm=\"test\", nonce=\"n1\"\r\n"));
  CKSString answer;
  VERIZ_Auth auth(&dn);
  EXPECT_EQ(auth.AnswerChallenge("REGISTER", "sip:127.0.0.1", &p.message, answer), -1);
  EXPECT_TRUE(logged("SIPauth(401): no auth=(user/pswd) for dn=1001\n"));
  EXPECT_TRUE(answer.IsEmpty());
}

TEST_F(VerizAuth, FindChallengeByStatusAndInRequests) {
  CKSString text;
  // The fold, a CRLF and one space, has to come back as a single space.
  Parsed folded(response(407, "Proxy-Authenticate: Digest realm=\"x\",\r\n nonce=\"y\"\r\n"));
  EXPECT_EQ(sip_find_challenge(&folded.message, text), 'p');
  EXPECT_STREQ(text.GetString(), "Digest realm=\"x\", nonce=\"y\"");
  Parsed none(response(401, ""));
  EXPECT_EQ(sip_find_challenge(&none.message, text), 0);
  std::string request =
      "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
      "From: <sip:1001@127.0.0.1>;tag=1\r\n"
      "To: <sip:1001@127.0.0.1>\r\n"
      "Call-ID: c1@127.0.0.1\r\n"
      "CSeq: 2 REGISTER\r\n"
      "Proxy-Authorization: Digest username=\"1001\"\r\n"
      "Content-Length: 0\r\n\r\n";
  // In a request the search reads the authorization header instead, and reports the proxy kind
  // with the same p.
  Parsed req(request);
  EXPECT_EQ(sip_find_challenge(&req.message, text), 'p');
  EXPECT_STREQ(text.GetString(), "Digest username=\"1001\"");
}

}  // namespace
