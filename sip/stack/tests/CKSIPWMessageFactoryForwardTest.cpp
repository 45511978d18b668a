/*
 * Checks what a factory writes when it passes a received request or response on. Three of the
 * request tests go through the Forward helper, which parses the given header lines, forwards them
 * with one fixed Via and one local address, and returns the text for a byte-for-byte comparison.
 * The helper also parses that text again, so a wrong index in the out message fails even where the
 * text is right. The other two request tests call ForwardRequest directly, because they need a new
 * URI, added headers or unusable arguments. Responses are written to a character buffer instead of
 * a message object.
 */
#include <gtest/gtest.h>

#include <string>

#include "message/CKSIPWMessageFactory.h"
#include "ksip_build_helpers.h"
#include "message/ksip_header.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"

using ksip_test::Describe;
using ksip_test::OutsideParsersAgree;
using ksip_test::Parsed;
using ksip_test::ParsedMessage;
using ksip_test::Text;

namespace {

const char kStart[] = "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n";
const char kVia1[] = "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\r\n";
const char kVia2[] = "Via: SIP/2.0/TCP client.example.com;branch=z9hG4bKc\r\n";
// These lines follow the Via block and come out byte for byte as they went in, so the same
// constant serves as input and as expected text.
const char kRest[] =
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n";
// A bare value, because it is parsed as a Via on its own; kNewViaLine adds the header name and the
// line end for the expected texts.
const char kNewVia[] = "SIP/2.0/UDP proxy.example.com;branch=z9hG4bKfwd";
// The first Route value is matched against this address. The Route table below depends on its
// exact spelling, including the lower-case host and the missing display name.
const char kLocal[] = "<sip:proxy.example.com;lr>";

class ForwardTest : public ::testing::Test {
 protected:
  ForwardTest() : factory(&manager), via(kNewVia), local(kLocal) {}
  // The trace level is set through a free function and would outlast the fixture, so it is reset
  // here, even when an ASSERT ends a test early.
  ~ForwardTest() override { ksip_set_trace_level(0, 0); }

  // The forwarded text of a request made of the given header lines, or "refused".
  std::string Forward(const std::string& headers, int flags = 0, const char* record_route = nullptr,
                      const char* const* omit = nullptr, const char* source = nullptr) {
    // Content-Length and the blank line are added here, so callers pass neither and expect kTail
    // at the end of the result.
    ParsedMessage request(kStart + headers + "Content-Length: 0\r\n\r\n", source);
    EXPECT_TRUE(request->IsParsed()) << headers;
    int r = factory.ForwardRequest(flags, &out, request.get(), nullptr, via.get(), record_route, nullptr, 0,
                                   local.get(), omit);
    // Returning here leaves out unexamined, so a caller can check that a refusal kept the result
    // of the call before it.
    if (r != 0) return "refused";
    // Indexed as the parser indexes the same text (the request-URI object stays empty).
    ParsedMessage again(Text(out));
    EXPECT_EQ(Describe(out, false), Describe(*again.get(), false)) << Text(out);
    EXPECT_EQ(out.m_uri.GetState(), KSIP_STATE_EMPTY);
    EXPECT_TRUE(OutsideParsersAgree(Text(out)));
    return Text(out);
  }

  // The factory takes the manager's address, so the manager is declared first: it is built before
  // the factory and destroyed after it.
  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory;
  Parsed<CKSIPWVia> via;
  Parsed<CKSIPWEndPoint> local;
  CKSIPWMessage out;
};

const std::string kNewViaLine = std::string("Via: ") + kNewVia + "\r\n";
const std::string kTail = "Content-Length: 0\r\n\r\n";

}  // namespace

TEST_F(ForwardTest, MaxForwards) {
  KsipTestSink sink;
  ksip_set_trace_level(1, 3);
  // The new Via goes above the received one, and 70 becomes 69 in its old place. A request without
  // Max-Forwards, as in the next check, gets none added.
  EXPECT_EQ(Forward(std::string(kVia1) + "Max-Forwards: 70\r\n" + kRest),
            kStart + kNewViaLine + kVia1 + "Max-Forwards: 69\r\n" + kRest + kTail);
  EXPECT_EQ(Forward(std::string(kVia1) + kRest), kStart + kNewViaLine + kVia1 + kRest + kTail);
  // A line ending in LF alone grows by the CR of the line written.
  EXPECT_EQ(Forward(std::string(kVia1) + "Max-Forwards:10\n" + kRest),
            kStart + kNewViaLine + kVia1 + "Max-Forwards: 9\r\n" + kRest + kTail);
  // Leading zeros carry no value.
  EXPECT_EQ(Forward(std::string(kVia1) + "Max-Forwards: 0068\r\n" + kRest),
            kStart + kNewViaLine + kVia1 + "Max-Forwards: 67\r\n" + kRest + kTail);
  // The four forwards above succeeded, and none of them left a line in the trace.
  EXPECT_EQ(sink.Text(), "");
  // A value of 1 is refused just like 0, and 0001 shows that the number counts, not its digits.
  const char* refused[] = {"1", "0", "0001"};
  for (const char* value : refused) {
    sink.ClearText();
    // A successful forward first fills out with known text; otherwise an untouched out could not
    // be told from one that was emptied.
    ASSERT_EQ(Forward(std::string(kVia1) + kRest, 0), kStart + kNewViaLine + kVia1 + kRest + kTail);
    std::string before = Text(out);
    EXPECT_EQ(Forward(std::string(kVia1) + "Max-Forwards: " + value + "\r\n" + kRest), "refused") << value;
    EXPECT_EQ(sink.Text(), "ksip: request cannot be forwarded because of Max-Forwards\n") << value;
    EXPECT_EQ(Text(out), before) << "the out message is touched only when forwarding succeeds";
  }
  // A value that is no number never reaches the forwarder: the parser refuses it.
  for (const char* value : {"none", "-5"}) {
    ParsedMessage request(kStart + std::string(kVia1) + "Max-Forwards: " + value + "\r\n" + kRest + kTail);
    EXPECT_EQ(request->GetState(), KSIP_STATE_ERROR) << value;
    EXPECT_STREQ(request->AnswerReason(), "Bad Max-Forwards") << value;
  }
}

TEST_F(ForwardTest, FirstRouteNamingThisElement) {
  // Each row gives the Route lines received and the Route lines expected after forwarding. Only
  // the first value can be dropped, and its line goes with it when no other value is left, even if
  // a comma and blanks trail behind. The parameters may differ from those of the local address,
  // but a display name or another case in the host is enough to keep the value.
  struct {
    const char* what;
    std::string routes;
    std::string forwarded;
  } cases[] = {
      {"only value", "Route: <sip:proxy.example.com;lr>\r\n", ""},
      {"two values", "Route: <sip:proxy.example.com;lr>, <sip:next.example.com;lr>\r\n",
       "Route: <sip:next.example.com;lr>\r\n"},
      {"comma and blanks", "Route: <sip:proxy.example.com;lr>,   \r\n", ""},
      {"uri parameters play no part", "Route: <sip:proxy.example.com>;x=1\r\n", ""},
      {"second line naming it stays", "Route: <sip:next.example.com;lr>\r\nRoute: <sip:proxy.example.com;lr>\r\n",
       "Route: <sip:next.example.com;lr>\r\nRoute: <sip:proxy.example.com;lr>\r\n"},
      {"display name differs", "Route: \"P\" <sip:proxy.example.com;lr>\r\n",
       "Route: \"P\" <sip:proxy.example.com;lr>\r\n"},
      {"host case differs", "Route: <sip:PROXY.example.com;lr>\r\n", "Route: <sip:PROXY.example.com;lr>\r\n"},
      {"first dropped, second line kept",
       "Route: <sip:proxy.example.com;lr>\r\nRoute: <sip:far.example.com;lr>\r\n",
       "Route: <sip:far.example.com;lr>\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Forward(std::string(kVia1) + c.routes + kRest), kStart + kNewViaLine + kVia1 + c.forwarded + kRest + kTail)
        << c.what;
    if (!c.forwarded.empty()) {
      // m_route covers the first Route line that remains, line end included, so the expected text
      // is cut just after its first line feed.
      EXPECT_EQ(std::string(out.m_route.start, out.m_route.line_length), c.forwarded.substr(0, c.forwarded.find('\n') + 1))
          << c.what;
      // The total adds up the lengths of the Route lines left. For the row with two lines kept,
      // that is both lines together.
      EXPECT_EQ(out.m_routeTotal, c.forwarded.size()) << c.what;
    } else {
      EXPECT_FALSE(out.m_route.IsSet()) << c.what;
    }
  }
}

TEST_F(ForwardTest, RecordRouteViaAndFlags) {
  const std::string headers = std::string(kVia1) + kVia2 + "Contact: <sip:alice@pc33.atlanta.example.com>\r\n" +
                              "X-Other: 1\r\n" + kRest;
  // The source address passed to the parser ends up as a received parameter on the topmost
  // incoming Via; kVia2 below it stays unchanged.
  std::string received_via1 = "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds;received=192.0.2.4\r\n";
  EXPECT_EQ(Forward(headers, 0, "<sip:proxy.example.com;lr>", nullptr, "192.0.2.4"),
            kStart + std::string("Record-Route: <sip:proxy.example.com;lr>\r\n") + kNewViaLine + received_via1 + kVia2 +
                "Contact: <sip:alice@pc33.atlanta.example.com>\r\nX-Other: 1\r\n" + kRest + kTail);
  // 14 bytes of "Record-Route: ", 26 of the address and 2 of line end make 42.
  EXPECT_EQ(out.m_recordRouteTotal, 42);
  // Three lines count here: the new Via, the first received one with its added parameter, and
  // kVia2.
  EXPECT_EQ(out.m_viaTotal, kNewViaLine.size() + received_via1.size() + strlen(kVia2));
  std::string quoted = Forward(headers, KSIP_FORWARD_QUOTE_RECEIVED, nullptr, nullptr, "192.0.2.4");
  EXPECT_NE(quoted.find(";received=\"192.0.2.4\"\r\n"), std::string::npos) << quoted;
  // The list ends with a null pointer, and x-other removes the X-Other line, so names are matched
  // without regard to case.
  const char* omit[] = {"x-other", "X-Oth", nullptr};
  // The no-Via flag drops the two received Via lines but not the new one, which is still written.
  EXPECT_EQ(Forward(headers, KSIP_FORWARD_NO_VIA | KSIP_FORWARD_NO_CONTACT, nullptr, omit, "192.0.2.4"),
            kStart + kNewViaLine + kRest + kTail);
}

TEST_F(ForwardTest, NewRequestUriBodyAndAddedHeaders) {
  // Skips the 7 characters of "314159 " and replaces the 6 of INVITE, so that the CSeq method
  // agrees with the request line.
  const std::string rest = std::string(kRest).replace(std::string(kRest).find("314159 INVITE") + 7, 6, "MESSAGE");
  ParsedMessage request(std::string("MESSAGE sip:bob@biloxi.example.com SIP/2.0\r\n") + kVia1 + rest +
                        "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(request->IsParsed());
  Parsed<CKSIPWURI> target("sip:bob@192.0.2.20:5070");
  // A record names its header either by id with a null name, or by id 0 with a name and its
  // length. The last number is the length of the value, 25 for the Route address.
  TKSIPExtraHeader added[] = {{KSIP_HDR_ROUTE, nullptr, 0, "<sip:next.example.com;lr>", 25}, {0, "X-Hop", 5, "1", 1}};
  ASSERT_EQ(factory.ForwardRequest(0, &out, request.get(), target.get(), via.get(), nullptr, added, 2, nullptr, nullptr),
            0);
  // The request line takes the new URI while To keeps the old one. Added headers come after the
  // request's own, even after Content-Length, and the body follows unchanged.
  EXPECT_EQ(Text(out), std::string("MESSAGE sip:bob@192.0.2.20:5070 SIP/2.0\r\n") + kNewViaLine + kVia1 +
                           "To: Bob <sip:bob@biloxi.example.com>\r\n"
                           "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
                           "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
                           "CSeq: 314159 MESSAGE\r\n"
                           "Content-Type: text/plain\r\nContent-Length: 5\r\n"
                           "Route: <sip:next.example.com;lr>\r\nX-Hop: 1\r\n\r\nhello");
  ParsedMessage again(Text(out));
  EXPECT_EQ(Describe(out, false), Describe(*again.get(), false));
  EXPECT_TRUE(OutsideParsersAgree(Text(out)));
}

TEST_F(ForwardTest, Refusals) {
  ParsedMessage request(kStart + std::string(kVia1) + kRest + "\r\n");
  ParsedMessage response(std::string("SIP/2.0 200 OK\r\n") + kVia1 + kRest + "\r\n");
  Parsed<CKSIPWURI> long_uri("sip:" + std::string(1000, 'u') + "@example.com");  // line of 1035
  // This text does not parse as a Via, which gives the "unparsed via" row its input.
  Parsed<CKSIPWVia> bad_via("SIP/2.0 nothing");
  struct {
    const char* what;
    int result;
  } cases[] = {
      {"response", factory.ForwardRequest(0, &out, response.get(), nullptr, via.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr)},
      {"unparsed via", factory.ForwardRequest(0, &out, request.get(), nullptr, bad_via.get(), nullptr, nullptr, 0,
                                              nullptr, nullptr)},
      {"request line too long", factory.ForwardRequest(0, &out, request.get(), long_uri.get(), via.get(), nullptr,
                                                       nullptr, 0, nullptr, nullptr)},
      {"into itself", factory.ForwardRequest(0, request.get(), request.get(), nullptr, via.get(), nullptr, nullptr, 0,
                                             nullptr, nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, -1) << c.what;
  TKSIPExtraHeader big = {0, "X-Big", 5, nullptr, 65535};
  // The value alone takes 65535 bytes, so the header lines together must exceed that number. The
  // record only points at the string, which therefore has to live until the call is over.
  std::string filler(65535, 'b');
  big.value = filler.c_str();
  EXPECT_EQ(factory.ForwardRequest(0, &out, request.get(), nullptr, via.get(), nullptr, &big, 1, nullptr, nullptr), -1);
  // None of the refused calls wrote to out, so it is still in the state it was constructed in.
  EXPECT_EQ(out.GetState(), KSIP_STATE_EMPTY);
}

TEST_F(ForwardTest, ResponseLosesItsTopViaValue) {
  const std::string rest = std::string(kRest) + "Content-Length: 2\r\n\r\nok";
  // Only the first value of the top Via is removed. Its line stays if a second value follows,
  // disappears if it was the only one, and carries the given Via text if there is one.
  struct {
    const char* what;
    std::string first_via;
    const char* via_text;
    std::string expected_via;
  } cases[] = {
      {"two values", "Via: SIP/2.0/UDP v1.example.com;branch=z9hG4bK1, SIP/2.0/UDP v2.example.com;branch=z9hG4bK2\r\n",
       nullptr, "Via:  SIP/2.0/UDP v2.example.com;branch=z9hG4bK2\r\n"},  // the blank after the comma stays
      {"one value", "Via: SIP/2.0/UDP v1.example.com;branch=z9hG4bK1\r\n", nullptr, ""},
      {"with a Via text", "Via: SIP/2.0/UDP v1.example.com;branch=z9hG4bK1\r\n", "SIP/2.0/UDP mine.example.com;branch=z9hG4bKm",
       "Via: SIP/2.0/UDP mine.example.com;branch=z9hG4bKm\r\n"},
  };
  TKSIPExtraHeader added[] = {{0, "X-Seen", 6, "yes", 3}};
  for (const auto& c : cases) {
    ParsedMessage response("SIP/2.0 180 Ringing\r\n" + c.first_via + kVia2 + rest);
    ASSERT_TRUE(response->IsParsed()) << c.what;
    CKXPtr<char> text;
    // The result is the length of the text without the terminating zero, which is checked
    // separately at index n.
    int n = factory.ForwardResponse(text, response.get(), c.via_text, added, 1);
    std::string expected = "SIP/2.0 180 Ringing\r\n" + c.expected_via + kVia2 + kRest +
                           "Content-Length: 2\r\nX-Seen: yes\r\n\r\nok";
    ASSERT_GT(n, 0) << c.what;
    EXPECT_EQ(std::string(text.Get(), n), expected) << c.what;
    EXPECT_EQ(text.Get()[n], '\0');
    EXPECT_TRUE(OutsideParsersAgree(expected)) << c.what;
  }
  ParsedMessage request(kStart + std::string(kVia1) + kRest + "\r\n");
  CKXPtr<char> text;
  // A request and a null message are both turned down with -1.
  EXPECT_EQ(factory.ForwardResponse(text, request.get(), nullptr, nullptr, 0), -1);
  EXPECT_EQ(factory.ForwardResponse(text, nullptr, nullptr, nullptr, 0), -1);
}
