/*
 * Checks the requests a factory builds from separate parts, down to the exact text. The fixture
 * holds one set of valid parts, and its Make helper varies only method, content and extra headers.
 * Start line, From, To, Call-ID, CSeq, content lines and Via come in a fixed order, followed by
 * the extra headers and the body. Other tests compare the index of a built message with that of
 * its parsed text, the different entry points with each other, and the state of the message before
 * and after a refusal.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "message/CKHdrIterator.h"
#include "message/CKSIPWMessageFactory.h"
#include "ksip_build_helpers.h"
#include "message/ksip_header.h"
#include "message/ksip_method.h"
#include "ksip_test_messages.h"

using ksip_test::OutsideParsersAgree;
using ksip_test::Parsed;
using ksip_test::ParsedMessage;
using ksip_test::Text;

namespace {

const char kFrom[] = "Alice <sip:alice@atlanta.example.com>;tag=1928301774";
const char kTo[] = "Bob <sip:bob@biloxi.example.com>";
const char kVia[] = "SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds";
const char kCallId[] = "a84b4c76e66710@pc33.atlanta.example.com";

// The factory and the header set are given the manager's address. Members are built in order of
// declaration and destroyed in reverse, so the manager has to stay in front of both.
class MakeRequestTest : public ::testing::Test {
 protected:
  MakeRequestTest()
      : factory(&manager), uri("sip:bob@biloxi.example.com"), from(kFrom), to(kTo), via(kVia), set(&manager) {}

  int Make(int method_id, const char* type, const char* body, const CKHdrSet* headers = nullptr,
           const char* method_text = nullptr) {
    // The length is taken with strlen, so a body passed through here ends at its first zero byte;
    // a null body counts as length 0.
    return factory.MakeRequest(&message, method_id, uri.get(), kCallId, 314159, from.get(), to.get(), via.get(), type,
                               body, body ? static_cast<int>(strlen(body)) : 0, headers, method_text);
  }

  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory;
  Parsed<CKSIPWURI> uri;
  Parsed<CKSIPWEndPoint> from;
  Parsed<CKSIPWEndPoint> to;
  Parsed<CKSIPWVia> via;
  CKHdrSet set;
  CKSIPWMessage message;
};

// From stands before To, and both before Call-ID and CSeq, because this is the order in which
// MakeRequest writes them. Content lines and Via are left out, since the content differs from case
// to case and comes before the Via.
const std::string kHead = std::string("INVITE sip:bob@biloxi.example.com SIP/2.0\r\nFrom: ") + kFrom + "\r\nTo: " + kTo +
                          "\r\nCall-ID: " + kCallId + "\r\nCSeq: 314159 INVITE\r\n";
const std::string kViaLine = std::string("Via: ") + kVia + "\r\n";

}  // namespace

TEST_F(MakeRequestTest, ExactTextByContent) {
  const std::string sdp = "v=0\r\n";
  // A body is written only together with a non-empty type; otherwise it is dropped and
  // Content-Length is 0. A type without a body still gets its Content-Type line.
  struct {
    const char* what;
    const char* type;
    const char* body;
    std::string content_lines;
    std::string tail;
  } cases[] = {
      {"neither", nullptr, nullptr, "Content-Length: 0\r\n", ""},
      {"empty type", "", "v=0\r\n", "Content-Length: 0\r\n", ""},
      {"type without body", "application/sdp", nullptr, "Content-Length: 0\r\nContent-Type: application/sdp\r\n", ""},
      {"body without type", nullptr, "v=0\r\n", "Content-Length: 0\r\n", ""},
      {"both", "application/sdp", "v=0\r\n", "Content-Length: 5\r\nContent-Type: application/sdp\r\n", sdp},
  };
  for (const auto& c : cases) {
    int n = Make(KSIP_METHOD_INVITE, c.type, c.body);
    std::string expected = kHead + c.content_lines + kViaLine + "\r\n" + c.tail;
    EXPECT_EQ(Text(message), expected) << c.what;
    // The returned number is the length of the whole text, body included, and the terminating zero
    // stands right behind it.
    EXPECT_EQ(n, static_cast<int>(expected.size())) << c.what;
    EXPECT_EQ(message.GetState(), KSIP_STATE_PARSED) << c.what;
    EXPECT_EQ(message.GetText()[n], '\0') << c.what;
    EXPECT_TRUE(OutsideParsersAgree(Text(message))) << c.what;
  }
}

TEST_F(MakeRequestTest, ExtraHeadersFollowViaInSetOrder) {
  // An unrelated header separates the two Route lines, which shows that the set keeps the order of
  // adding and does not group headers by name.
  ASSERT_EQ(set.AddHeader(KSIP_HDR_ROUTE, "<sip:p1.example.com;lr>", true), 0);
  ASSERT_EQ(set.AddHeaderByName("X-Trace", "on", true), 0);
  ASSERT_EQ(set.AddHeader(KSIP_HDR_ROUTE, "<sip:p2.example.com;lr>", true), 0);
  int n = Make(KSIP_METHOD_INVITE, "application/sdp", "v=0\r\n", &set);
  std::string route1 = "Route: <sip:p1.example.com;lr>\r\n", route2 = "Route: <sip:p2.example.com;lr>\r\n";
  EXPECT_EQ(Text(message), kHead + "Content-Length: 5\r\nContent-Type: application/sdp\r\n" + kViaLine + route1 +
                               "X-Trace: on\r\n" + route2 + "\r\nv=0\r\n");
  ASSERT_GT(n, 0);
  ASSERT_TRUE(message.m_route.IsSet());
  // The index points at the first Route line, while the total covers both: 32 bytes each, 64
  // together, without the X-Trace line between them.
  EXPECT_EQ(std::string(message.m_route.start, message.m_route.line_length), route1);
  EXPECT_EQ(message.m_routeTotal, route1.size() + route2.size());
  // Seven lines come from the request itself (From, To, Call-ID, CSeq, Content-Length,
  // Content-Type and Via), and three from the set.
  EXPECT_EQ(message.HeaderCount(), 10);
  EXPECT_TRUE(OutsideParsersAgree(Text(message)));
}

TEST_F(MakeRequestTest, MethodTextForIdZero) {
  // With method id 0 the text supplies the name, which must appear in both the request line and
  // CSeq. The id stays 0 in the message.
  ASSERT_GT(Make(0, nullptr, nullptr, nullptr, "QUERY"), 0);
  std::string text = Text(message);
  // 38 is the length of the compared text: 6 for the method and its blank, 26 for the URI and 6
  // for " SIP/2".
  EXPECT_EQ(text.compare(0, 38, "QUERY sip:bob@biloxi.example.com SIP/2"), 0) << text;
  EXPECT_NE(text.find("\r\nCSeq: 314159 QUERY\r\n"), std::string::npos) << text;
  EXPECT_EQ(message.GetMethodId(), 0);
  EXPECT_EQ(message.m_cseqMethod, 0);
  EXPECT_TRUE(OutsideParsersAgree(text));
}

TEST_F(MakeRequestTest, TheLastExpiresOfTheSetIsRecorded) {
  ASSERT_EQ(set.AddHeader(KSIP_HDR_EXPIRES, "60", true), 0);
  ASSERT_EQ(set.AddHeader(KSIP_HDR_EXPIRES, "120", true), 0);
  ASSERT_GT(Make(KSIP_METHOD_REGISTER, nullptr, nullptr, &set), 0);
  // Unlike m_route, which keeps the first of several lines, m_expires ends up at the last one:
  // 120, not 60.
  EXPECT_EQ(std::string(message.m_expires.value, message.m_expires.value_length), "120");
}

TEST_F(MakeRequestTest, RefusalsLeaveTheMessageAsItWas) {
  // The message is built once beforehand, so each refusal can be checked against a real text and a
  // parsed state.
  ASSERT_GT(Make(KSIP_METHOD_OPTIONS, nullptr, nullptr), 0);
  const std::string before = Text(message);
  Parsed<CKSIPWURI> long_uri("sip:" + std::string(1000, 'u') + "@example.com");  // 1016 > 1012 - 6
  // With 4 + 990 + 12 = 1006 characters this URI just meets the limit noted above, and the test
  // ends by building a request with it.
  Parsed<CKSIPWURI> fits("sip:" + std::string(990, 'u') + "@example.com");      // 1006
  Parsed<CKSIPWVia> bad_via("SIP/2.0 nothing");
  CKHdrSet big(&manager);
  ASSERT_EQ(big.AddHeaderByName("X-Big", CKSString('b', 65535), true), 0);
  CKHdrSet long_name(&manager);
  // The name takes 254 characters and the colon and blank two more, so the value would start at
  // offset 256, one more than the 255 allowed.
  ASSERT_EQ(long_name.AddHeaderByName(CKSString('n', 254), "v", true), 0);
  struct {
    const char* what;
    int result;
  } cases[] = {
      {"uri cut", factory.MakeRequest(&message, KSIP_METHOD_INVITE, long_uri.get(), kCallId, 1, from.get(), to.get(),
                                      via.get(), nullptr, nullptr, 0, nullptr, nullptr)},
      {"unparsed via", factory.MakeRequest(&message, KSIP_METHOD_INVITE, uri.get(), kCallId, 1, from.get(), to.get(),
                                           bad_via.get(), nullptr, nullptr, 0, nullptr, nullptr)},
      {"no call-id", factory.MakeRequest(&message, KSIP_METHOD_INVITE, uri.get(), nullptr, 1, from.get(), to.get(),
                                         via.get(), nullptr, nullptr, 0, nullptr, nullptr)},
      {"id 0 without text", Make(0, nullptr, nullptr)},
      {"headers past 65535", Make(KSIP_METHOD_INVITE, nullptr, nullptr, &big)},
      {"value offset past 255", Make(KSIP_METHOD_INVITE, nullptr, nullptr, &long_name)},
      {"own from", factory.MakeRequest(&message, KSIP_METHOD_INVITE, uri.get(), kCallId, 1, &message.m_fromValue,
                                       to.get(), via.get(), nullptr, nullptr, 0, nullptr, nullptr)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, -1) << c.what;
    EXPECT_EQ(Text(message), before) << c.what;
    EXPECT_EQ(message.GetState(), KSIP_STATE_PARSED) << c.what;
  }
  // A factory without a buffer manager can be constructed, but it cannot build a request.
  CKSIPWMessageFactory orphan(nullptr);
  EXPECT_EQ(orphan.MakeRequest(&message, KSIP_METHOD_INVITE, uri.get(), kCallId, 1, from.get(), to.get(), via.get(),
                               nullptr, nullptr, 0, nullptr, nullptr),
            -1);
  EXPECT_EQ(Text(message), before);
  EXPECT_GT(factory.MakeRequest(&message, KSIP_METHOD_INVITE, fits.get(), kCallId, 1, from.get(), to.get(), via.get(),
                                nullptr, nullptr, 0, nullptr, nullptr),
            0);
}


// The built message is indexed exactly as the parser indexes its text.
TEST_F(MakeRequestTest, BuiltEqualsParsed) {
  struct Extra {
    int id;
    const char* name;
    const char* value;
  };
  // Contact and Route appear twice, and the Via here comes on top of the request's own, so
  // first-line positions and totals are tested with repeated headers. An id of 0 means that the
  // header is added by name.
  const std::vector<Extra> all = {
      {KSIP_HDR_MAX_FORWARDS, nullptr, "70"},
      {KSIP_HDR_CONTACT, nullptr, "<sip:alice@pc33.atlanta.example.com;transport=tcp>"},
      {KSIP_HDR_CONTACT, nullptr, "<sip:second@pc33.atlanta.example.com>"},
      {KSIP_HDR_ROUTE, nullptr, "<sip:p1.example.com;lr>, <sip:p2.example.com;lr>"},
      {KSIP_HDR_ROUTE, nullptr, "<sip:p3.example.com;lr>"},
      {KSIP_HDR_RECORD_ROUTE, nullptr, "<sip:rr.example.com;lr>"},
      {KSIP_HDR_VIA, nullptr, "SIP/2.0/TCP second.example.com:5070;branch=z9hG4bKsecond"},
      {KSIP_HDR_TIMESTAMP, nullptr, "54"},
      {KSIP_HDR_EXPIRES, nullptr, "3600"},
      {KSIP_HDR_PROXY_REQUIRE, nullptr, "foo"},
      {KSIP_HDR_USER_AGENT, nullptr, "softphone"},
      {0, "X-Unknown", "value with blanks"},
      {0, "P-Asserted-Identity", "<sip:alice@atlanta.example.com>"},
  };
  struct Case {
    int method_id;
    const char* method_text;
    const char* type;
    const char* body;
    size_t extras;  // the first n of the list
  };
  std::vector<Case> cases;
  // The id varies the case: odd ids get a type and a body, and the number of extra headers is the
  // id modulo 14, as the list has 13 entries. Method 3, for example, has a body and the first
  // three headers.
  for (int id = 1; id < KSIP_METHOD_COUNT; ++id)
    cases.push_back({id, nullptr, id % 2 ? "application/sdp" : nullptr, id % 2 ? "v=0\r\no=- 1 1 IN IP4 h\r\n" : nullptr,
                     static_cast<size_t>(id) % (all.size() + 1)});
  // The three cases added by hand cover methods known only by text, with all extra headers and
  // with none, and an INVITE with the full list.
  cases.push_back({0, "FOO", "text/plain", "hello", all.size()});
  cases.push_back({0, "BAR", nullptr, nullptr, 0});
  cases.push_back({KSIP_METHOD_INVITE, nullptr, "application/sdp", "v=0\r\n", all.size()});
  for (const Case& c : cases) {
    CKHdrSet headers(&manager);
    for (size_t i = 0; i < c.extras; ++i) {
      const Extra& e = all[i];
      ASSERT_EQ(e.id ? headers.AddHeader(e.id, e.value, true) : headers.AddHeaderByName(e.name, e.value, true), 0);
    }
    std::string what = std::string(c.method_text ? c.method_text : ksip_method_name(c.method_id)) + " with " +
                       std::to_string(c.extras) + " extra headers";
    int n = Make(c.method_id, c.type, c.body, &headers, c.method_text);
    ASSERT_GT(n, 0) << what;
    std::string text = Text(message);
    ParsedMessage parsed(text);
    ASSERT_EQ(parsed->GetState(), KSIP_STATE_PARSED) << what << "\n" << text;
    std::vector<std::string> built = ksip_test::Describe(message), found = ksip_test::Describe(*parsed.get());
    // Stops on different sizes, because the loop below uses one index for both lists.
    ASSERT_EQ(built.size(), found.size()) << what;
    for (size_t i = 0; i < built.size(); ++i) EXPECT_EQ(built[i], found[i]) << what;
    // The count kept in the message is compared with the header lines counted in the text itself.
    EXPECT_EQ(message.HeaderCount(), ksip_test::HeaderLines(text)) << what;
    EXPECT_TRUE(OutsideParsersAgree(text)) << what;
  }
}

TEST_F(MakeRequestTest, WithHeadersAndFromTextGiveTheSameText) {
  // The same two headers as in the set below, but as plain records with explicit lengths: "X-Id"
  // has 4 characters, "70" has 2.
  TKSIPExtraHeader records[] = {
      {KSIP_HDR_MAX_FORWARDS, nullptr, 0, "70", 2},
      {0, "X-Id", 4, "1", 1},
  };
  ASSERT_EQ(set.AddHeader(KSIP_HDR_MAX_FORWARDS, "70", true), 0);
  ASSERT_EQ(set.AddHeaderByName("X-Id", "1", true), 0);
  ASSERT_GT(Make(KSIP_METHOD_INVITE, "application/sdp", "v=0\r\n", &set), 0);
  std::string expected = Text(message);

  CKSIPWMessage second, third;
  EXPECT_GT(factory.MakeRequestWithHeaders(&second, KSIP_METHOD_INVITE, uri.get(), kCallId, 314159, from.get(),
                                           to.get(), via.get(), "application/sdp", "v=0\r\n", 5, records, 2, nullptr),
            0);
  EXPECT_EQ(Text(second), expected);
  // This variant takes URI, From, To and Via as text. A text that is no URI, or a null From, gives
  // -1 in the calls that follow.
  EXPECT_GT(factory.MakeRequestFromText(&third, KSIP_METHOD_INVITE, "sip:bob@biloxi.example.com", kCallId, 314159,
                                        kFrom, kTo, kVia, "application/sdp", "v=0\r\n", 5, records, 2, nullptr),
            0);
  EXPECT_EQ(Text(third), expected);
  EXPECT_EQ(factory.MakeRequestFromText(&third, KSIP_METHOD_INVITE, "nocolon", kCallId, 1, kFrom, kTo, kVia, nullptr,
                                        nullptr, 0, nullptr, 0, nullptr),
            -1);
  EXPECT_EQ(factory.MakeRequestFromText(&third, KSIP_METHOD_INVITE, "sip:b@h", kCallId, 1, nullptr, kTo, kVia,
                                        nullptr, nullptr, 0, nullptr, 0, nullptr),
            -1);
  // An id of 0 needs a name, so a record with neither is refused.
  TKSIPExtraHeader nameless = {0, nullptr, 0, "v", 1};
  EXPECT_EQ(factory.MakeRequestWithHeaders(&second, KSIP_METHOD_INVITE, uri.get(), kCallId, 1, from.get(), to.get(),
                                           via.get(), nullptr, nullptr, 0, &nameless, 1, nullptr),
            -1);
  // The two failed calls on third left the text of its last successful build in place.
  EXPECT_EQ(Text(third), expected);
}

TEST_F(MakeRequestTest, ReissueWritesTheNewViaOnTop) {
  // To comes before From here, and the two Via lines lie apart, so the expected text shows which
  // lines are moved and which keep their order.
  ParsedMessage request(
      "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP first.example.com;branch=z9hG4bK1\r\n"
      "Max-Forwards: 70\r\n"
      "To: <sip:bob@biloxi.example.com>\r\n"
      "From: <sip:alice@atlanta.example.com>;tag=88\r\n"
      "Call-ID: reissue-1\r\n"
      "CSeq: 7 INVITE\r\n"
      "X-Mine: kept\r\n"
      "Via: SIP/2.0/UDP second.example.com;branch=z9hG4bK2\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "v=0\r\n");
  ASSERT_TRUE(request->IsParsed());
  Parsed<CKSIPWVia> top("SIP/2.0/TCP new.example.com;branch=z9hG4bKnew");
  int n = factory.ReissueRequest(&message, request.get(), top.get());
  ASSERT_GT(n, 0);
  // The lines MakeRequest writes itself come first in its own order, so From moves ahead of To.
  // After the new Via the remaining lines follow as received, including both old Vias.
  // Max-Forwards stays at 70, whereas ForwardRequest would lower it.
  EXPECT_EQ(Text(message),
            "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
            "From: <sip:alice@atlanta.example.com>;tag=88\r\n"
            "To: <sip:bob@biloxi.example.com>\r\n"
            "Call-ID: reissue-1\r\n"
            "CSeq: 7 INVITE\r\n"
            "Content-Length: 5\r\n"
            "Content-Type: application/sdp\r\n"
            "Via: SIP/2.0/TCP new.example.com;branch=z9hG4bKnew\r\n"
            "Via: SIP/2.0/UDP first.example.com;branch=z9hG4bK1\r\n"
            "Max-Forwards: 70\r\n"
            "X-Mine: kept\r\n"
            "Via: SIP/2.0/UDP second.example.com;branch=z9hG4bK2\r\n"
            "\r\n"
            "v=0\r\n");
  EXPECT_TRUE(OutsideParsersAgree(Text(message)));
  ParsedMessage response("SIP/2.0 200 OK\r\n" + ksip_test::Mandatory() + "\r\n");
  // Only a request can be reissued, and not into itself, since the source is still being read
  // while the new text is written.
  EXPECT_EQ(factory.ReissueRequest(&message, response.get(), top.get()), -1);
  EXPECT_EQ(factory.ReissueRequest(request.get(), request.get(), top.get()), -1);
}
