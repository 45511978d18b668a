/*
 * Builds SIP responses, ACKs and refusals from parsed messages and compares the finished text,
 * character by character, with texts put together from the same header lines. A shared fixture
 * parses one INVITE; the tests hand it, or messages of their own, to the factory, which fills
 * `out` and returns the text length, or -1 when it will not build. `text` turns that pair into a
 * string for the comparison, and many results also go through OutsideParsersAgree. The copying
 * variants give the text in memory that the test releases with free.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "message/CKSIPWMessageFactory.h"
#include "ksip_build_helpers.h"
#include "message/ksip_header.h"

using ksip_test::OutsideParsersAgree;
using ksip_test::ParsedMessage;

namespace {

// One line with two Via values and blanks around the comma: the expected texts put received after
// the first value and keep the rest of the line, spacing included, as it came.
const char kVia1[] = "Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp1 , SIP/2.0/UDP inner.example.com;branch=z9hG4bKi\r\n";
const char kVia2[] = "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\r\n";
const char kRR1[] = "Record-Route: <sip:rr1.example.com;lr>\r\n";
const char kRR2[] = "Record-Route: <sip:rr2.example.com;lr>\r\n";
const char kTo[] = "To: Bob <sip:bob@biloxi.example.com>\r\n";
const char kFrom[] = "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n";
const char kCallId[] = "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n";
const char kCSeq[] = "CSeq: 314159 INVITE\r\n";

// The two Via lines and the two Record-Route lines stand apart, with other headers between them,
// so a builder that grouped headers by kind would fail the comparisons. Max-Forwards, Contact,
// Route, X-Other and the 5-character body are there to be left out of the responses.
std::string invite() {
  return std::string("INVITE sip:bob@biloxi.example.com SIP/2.0\r\n") + kVia1 + kRR1 + "Max-Forwards: 69\r\n" + kTo +
         kFrom + kVia2 + kCallId + kCSeq + kRR2 + "Contact: <sip:alice@pc33.atlanta.example.com>\r\n" +
         "Timestamp: 54\r\nRoute: <sip:next.example.com;lr>\r\nX-Other: 1\r\n" +
         "Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n";
}

// The first Via line of kVia1 with ";received=<address>" after its first value.
std::string received_via(const char* address) {
  return std::string("Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp1;received=") + address +
         " , SIP/2.0/UDP inner.example.com;branch=z9hG4bKi\r\n";
}

// A refused build returns -1, which gives "" here without reading the buffer; the length comes
// from n, not from the terminating null.
std::string text(const CKXPtr<char>& buffer, int n) { return n > 0 ? std::string(buffer.Get(), n) : ""; }

// Members are built in declaration order and destroyed in reverse. The manager comes first because
// the factory is given its address, and `out` comes last so that it is gone before the manager is.
// The address passed with the request is the one the expected texts show as the received value.
class MakeResponseTest : public ::testing::Test {
 protected:
  MakeResponseTest() : factory(&manager), request(invite(), "192.0.2.4") {}
  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory;
  ParsedMessage request;
  CKXPtr<char> out;
};

}  // namespace

TEST_F(MakeResponseTest, RepeatsViaAndRecordRouteInRequestOrder) {
  ASSERT_TRUE(request->IsParsed());
  const std::string rr = std::string(kRR1) + kRR2;
  // The rows vary one thing at a time against the first: 486 drops Record-Route where 200, 183 and
  // 299 keep it, the flags drop Record-Route, quote the received value or leave it out, and 299,
  // for which no reason phrase is known, still keeps the blank after the code.
  struct {
    int status;
    int flags;
    const char* tag;
    std::string first_via;
    bool record_route;
    const char* status_line;
  } cases[] = {
      {200, 0, "as83kd9b", received_via("192.0.2.4"), true, "SIP/2.0 200 OK\r\n"},
      {183, 0, "as83kd9b", received_via("192.0.2.4"), true, "SIP/2.0 183 Session Progress\r\n"},
      {486, 0, "as83kd9b", received_via("192.0.2.4"), false, "SIP/2.0 486 Busy Here\r\n"},
      {200, KSIP_RESPONSE_NO_RECORD_ROUTE, "as83kd9b", received_via("192.0.2.4"), false, "SIP/2.0 200 OK\r\n"},
      {200, KSIP_RESPONSE_QUOTE_RECEIVED, nullptr, received_via("\"192.0.2.4\""), true, "SIP/2.0 200 OK\r\n"},
      {200, KSIP_RESPONSE_NO_RECEIVED, "", kVia1, true, "SIP/2.0 200 OK\r\n"},
      {299, 0, "x", received_via("192.0.2.4"), true, "SIP/2.0 299 \r\n"},
  };
  for (const auto& c : cases) {
    int n = factory.MakeResponse(out, request.get(), c.status, nullptr, 0, nullptr, nullptr, c.tag, c.flags);
    // A null tag and an empty tag are treated alike: the To line is copied with no tag added.
    std::string to = c.tag && *c.tag ? std::string("To: Bob <sip:bob@biloxi.example.com>;tag=") + c.tag + "\r\n" : kTo;
    // Copied lines keep their places in the request: the first Record-Route stays between Via and
    // To, the second after CSeq. Content-Length is written even when there is no body.
    std::string expected = c.status_line + c.first_via + (c.record_route ? std::string(kRR1) : "") + to + kFrom + kVia2 +
                           kCallId + kCSeq + (c.record_route ? std::string(kRR2) : "") + "Content-Length: 0\r\n\r\n";
    EXPECT_EQ(text(out, n), expected) << c.status << " flags " << c.flags;
    // The returned length leaves out the terminating null, which the buffer must hold all the
    // same.
    EXPECT_EQ(out.Get()[n], '\0');
    EXPECT_TRUE(OutsideParsersAgree(text(out, n))) << c.status;
  }
}

// The request's To already carries tag=kept, so the "new" passed below must not replace it or be
// added as a second tag. Headers from the set follow the copied ones and come before Content-Type
// and Content-Length.
TEST_F(MakeResponseTest, BodyExtraHeadersAndAnExistingTag) {
  ParsedMessage tagged(std::string("BYE sip:alice@pc33.atlanta.example.com SIP/2.0\r\n") + kVia2 +
                       "To: <sip:alice@atlanta.example.com>;tag=kept\r\n" + kFrom + kCallId +
                       "CSeq: 2 BYE\r\nTimestamp: 1\r\n\r\n");
  ASSERT_TRUE(tagged->IsParsed());
  CKHdrSet set(&manager);
  ASSERT_EQ(set.AddHeader(KSIP_HDR_CONTACT, "<sip:bob@192.0.2.10>", true), 0);
  ASSERT_EQ(set.AddHeaderByName("X-Served-By", "b1", true), 0);
  int n = factory.MakeResponse(out, tagged.get(), 200, "v=0\r\n", 5, "application/sdp", &set, "new", 0);
  EXPECT_EQ(text(out, n), std::string("SIP/2.0 200 OK\r\n") + kVia2 + "To: <sip:alice@atlanta.example.com>;tag=kept\r\n" +
                              kFrom + kCallId + "CSeq: 2 BYE\r\n" +
                              "Contact: <sip:bob@192.0.2.10>\r\nX-Served-By: b1\r\n"
                              "Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n");
  EXPECT_TRUE(OutsideParsersAgree(text(out, n)));
  // A type without body, or a body without type, carries neither.
  n = factory.MakeResponse(out, tagged.get(), 404, nullptr, 0, "application/sdp", nullptr, nullptr, 0);
  std::string t = text(out, n);
  EXPECT_TRUE(OutsideParsersAgree(t));
  // The tail is 2 + 17 + 4 = 23 characters: the line end before it, "Content-Length: 0", and two
  // line ends. Content-Length is therefore the last header and nothing follows the empty line.
  EXPECT_EQ(t.substr(t.size() - 23), "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(t.find("Content-Type"), std::string::npos);
  EXPECT_EQ(t.find("Timestamp"), std::string::npos);
}

// The different entry points must give the same 180 text, so `ringing` and its length n from the
// first call serve as the reference for the calls that follow.
TEST_F(MakeResponseTest, WrappersAndCopies) {
  int n = factory.MakeResponseWithContact(out, request.get(), 180, "<sip:bob@192.0.2.10>", "t1");
  std::string ringing = text(out, n);
  EXPECT_TRUE(OutsideParsersAgree(ringing));
  EXPECT_NE(ringing.find("\r\nContact: <sip:bob@192.0.2.10>\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(factory.MakeResponseWithContact(out, request.get(), 180, nullptr, "t1"), -1);
  // The record names its header by id alone, with a null name of length 0; 20 is the length of the
  // value, angle brackets included.
  TKSIPExtraHeader records[] = {{KSIP_HDR_CONTACT, nullptr, 0, "<sip:bob@192.0.2.10>", 20}};
  EXPECT_EQ(text(out, factory.MakeResponseWithHeaders(out, request.get(), 180, records, 1, nullptr, 0, nullptr, "t1", 0)),
            ringing);

  // The copying variants return the same length as the others but put the text in memory the
  // caller must free. The pointer is reset between calls, so a call that failed to set it could
  // not pass on the strength of the last one.
  char* copy = nullptr;
  EXPECT_EQ(factory.MakeResponseCopy(&copy, request.get(), 180, records, 1, nullptr, 0, nullptr, "t1", 0), n);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy), ringing);
  free(copy);
  copy = nullptr;
  EXPECT_EQ(factory.MakeResponseWithContactCopy(&copy, request.get(), 180, "<sip:bob@192.0.2.10>", "t1"), n);
  EXPECT_EQ(std::string(copy), ringing);
  free(copy);
  copy = nullptr;
  int trying = factory.MakeTryingCopy(&copy, request.get());
  ASSERT_GT(trying, 0);
  EXPECT_EQ(static_cast<int>(strlen(copy)), trying);
  free(copy);
  EXPECT_EQ(factory.MakeResponseCopy(nullptr, request.get(), 180, nullptr, 0, nullptr, 0, nullptr, nullptr, 0), -1);
  EXPECT_EQ(factory.MakeTryingCopy(&copy, nullptr), -1);
  EXPECT_EQ(factory.MakeAckCopy(&copy, request.get(), request.get()), -1);
}

// Only the 100 response repeats Timestamp; the 200 built below from the same request does not. The
// 100 also carries no Record-Route and no To tag.
TEST_F(MakeResponseTest, TryingCopiesTimestamp) {
  int n = factory.MakeTrying(out, request.get());
  EXPECT_EQ(text(out, n), std::string("SIP/2.0 100 Trying\r\n") + received_via("192.0.2.4") + kTo + kFrom + kVia2 +
                              kCallId + kCSeq + "Timestamp: 54\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(OutsideParsersAgree(text(out, n)));
  n = factory.MakeResponse(out, request.get(), 200, nullptr, 0, nullptr, nullptr, "t", 0);
  EXPECT_EQ(text(out, n).find("Timestamp"), std::string::npos);
}

// The ACK takes its request URI, Route lines and CSeq number from the INVITE, and its To from the
// response, since only that one has the peer's tag. Unlike a response it has a fixed header order:
// the two Route lines, far apart in the INVITE, come out together but still p1 before p2.
TEST_F(MakeResponseTest, AckOfANonSuccessFinalResponse) {
  ParsedMessage with_route(std::string("INVITE sip:bob@biloxi.example.com SIP/2.0\r\n") + kVia2 +
                           "Route: <sip:p1.example.com;lr>\r\nMax-Forwards: 70\r\nUser-Agent: phone/1\r\n" + kTo +
                           kFrom + kCallId + kCSeq + "Route: <sip:p2.example.com;lr>\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(with_route->IsParsed());
  const char to487[] = "To: Bob <sip:bob@biloxi.example.com>;tag=peer487\r\n";
  ParsedMessage busy(std::string("SIP/2.0 487 Request Terminated\r\n") + kVia2 + to487 + kFrom + kCallId + kCSeq +
                     "Content-Length: 0\r\n\r\n");
  // In SIP the ACK of a 2xx is a transaction of its own rather than part of the INVITE's, so
  // MakeAck must turn this response down.
  ParsedMessage ok(std::string("SIP/2.0 200 OK\r\n") + kVia2 + to487 + kFrom + kCallId + kCSeq + "\r\n");
  ASSERT_TRUE(busy->IsParsed());
  int n = factory.MakeAck(out, busy.get(), with_route.get());
  EXPECT_EQ(text(out, n), std::string("ACK sip:bob@biloxi.example.com SIP/2.0\r\n") + kVia2 + kFrom + to487 + kCallId +
                              "CSeq: 314159 ACK\r\nRoute: <sip:p1.example.com;lr>\r\n"
                              "Route: <sip:p2.example.com;lr>\r\nMax-Forwards: 70\r\nUser-Agent: phone/1\r\n"
                              "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(OutsideParsersAgree(text(out, n)));

  ParsedMessage bye(std::string("BYE sip:bob@biloxi.example.com SIP/2.0\r\n") + kVia2 + kTo + kFrom + kCallId +
                    "CSeq: 2 BYE\r\n\r\n");
  std::string long_uri = "sip:" + std::string(1006, 'u') + "@h";  // 1012 > 1009
  ParsedMessage long_invite("INVITE " + long_uri + " SIP/2.0\r\n" + kVia2 + kTo + kFrom + kCallId + kCSeq + "\r\n");
  // The long URI has to pass the parser, or the "uri too long" row would show only that an
  // unparsed request is refused.
  ASSERT_TRUE(long_invite->IsParsed());
  struct {
    const char* what;
    int result;
  } refused[] = {
      {"200", factory.MakeAck(out, ok.get(), with_route.get())},
      {"not an INVITE", factory.MakeAck(out, busy.get(), bye.get())},
      {"a request as response", factory.MakeAck(out, with_route.get(), with_route.get())},
      {"no request", factory.MakeAck(out, busy.get(), nullptr)},
      {"uri too long", factory.MakeAck(out, busy.get(), long_invite.get())},
  };
  for (const auto& r : refused) EXPECT_EQ(r.result, -1) << r.what;
}

TEST_F(MakeResponseTest, RefusedInputs) {
  ParsedMessage response(std::string("SIP/2.0 200 OK\r\n") + kVia2 + kTo + kFrom + kCallId + kCSeq + "\r\n");
  CKSIPWMessage unparsed;
  EXPECT_EQ(factory.MakeResponse(out, response.get(), 200, nullptr, 0, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(factory.MakeResponse(out, &unparsed, 200, nullptr, 0, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(factory.MakeResponse(out, nullptr, 200, nullptr, 0, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(factory.MakeTrying(out, response.get()), -1);
  CKSIPWMessageFactory orphan(nullptr);
  EXPECT_EQ(orphan.MakeTrying(out, request.get()), -1);
  // The refused calls above all shared `out`, which started empty, so none of them left a buffer
  // behind.
  EXPECT_TRUE(out.IsEmpty());
}

// A request whose totals disagree with its lines (here a Via total too small for its
// Via lines) must give -1, not a text written past the computed size.
TEST_F(MakeResponseTest, DisagreeingTotalsAreRefused) {
  // The two Via lines take 101 + 67 = 168 characters with their line ends, so the total now claims
  // 148.
  request->m_viaTotal = static_cast<uint16_t>(request->m_viaTotal - 20);
  EXPECT_EQ(factory.MakeResponse(out, request.get(), 200, nullptr, 0, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_EQ(factory.MakeTrying(out, request.get()), -1);
}

// A single-valued header that came twice with the same value is copied once, so that
// the response still holds one From, To, Call-ID and CSeq.
TEST_F(MakeResponseTest, RepeatedValuesAreCopiedOnce) {
  // The second Call-ID comes in its compact form `i:`, so repeats must be matched by header and
  // not by spelling. The lines that survive are the first of each kind, in their first order.
  ParsedMessage twice(std::string("INVITE sip:bob@biloxi.example.com SIP/2.0\r\n") + kVia2 + kTo + kFrom + kCallId + kCSeq +
                      kFrom + "i: a84b4c76e66710@pc33.atlanta.example.com\r\n" + kCSeq + kTo + "\r\n");
  ASSERT_TRUE(twice->IsParsed());
  int n = factory.MakeResponse(out, twice.get(), 200, nullptr, 0, nullptr, nullptr, "t9", KSIP_RESPONSE_NO_RECEIVED);
  EXPECT_EQ(text(out, n), std::string("SIP/2.0 200 OK\r\n") + kVia2 +
                              "To: Bob <sip:bob@biloxi.example.com>;tag=t9\r\n" + kFrom + kCallId + kCSeq +
                              "Content-Length: 0\r\n\r\n");
  // MakeTrying takes no flags, yet no received is expected, because this message was given no
  // source address.
  n = factory.MakeTrying(out, twice.get());
  EXPECT_EQ(text(out, n), std::string("SIP/2.0 100 Trying\r\n") + kVia2 + kTo + kFrom + kCallId + kCSeq +
                              "Content-Length: 0\r\n\r\n");
}

// The answer to a refused request: its own status line, the lines the request has, a To
// tag, and nothing for texts that give no Via to answer to.
TEST_F(MakeResponseTest, RefusalOfABadRequest) {
  std::string bad = std::string("OPTIONS sip:bob@biloxi.example.com SIP/3.0\r\n") + kVia1 + kVia2 +
                    "Max-Forwards: 70\r\n" + kTo + kFrom + kCSeq + "\r\n";
  // The version is wrong and Call-ID is missing, so the message ends in the error state, which
  // MakeResponse would not accept. MakeRefusal works from whatever lines were read and leaves the
  // absent Call-ID out.
  ParsedMessage refused(bad, "192.0.2.4");
  ASSERT_EQ(refused->GetState(), KSIP_STATE_ERROR);
  int n = factory.MakeRefusal(out, refused.get(), 505, "Version Not Supported", "r1");
  EXPECT_EQ(text(out, n), std::string("SIP/2.0 505 Version Not Supported\r\n") + received_via("192.0.2.4") + kVia2 +
                              "To: Bob <sip:bob@biloxi.example.com>;tag=r1\r\n" + kFrom + kCSeq +
                              "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(out.Get()[n], '\0');
  // A line end inside the reason would let the rest of it pass as a header line of its own, and a
  // refusal cannot carry a success status such as 200.
  struct {
    const char* what;
    int status;
    const char* reason;
  } refusals[] = {{"no reason", 400, nullptr}, {"a line end in the reason", 400, "Bad\r\nX: y"},
                  {"no final status", 200, "OK"}};
  for (const auto& r : refusals) EXPECT_EQ(factory.MakeRefusal(out, refused.get(), r.status, r.reason, "r1"), -1) << r.what;
  ParsedMessage no_via(std::string("OPTIONS sip:bob@biloxi.example.com SIP/2.0\r\n") + kTo + kFrom + kCSeq + "\r\n");
  EXPECT_EQ(factory.MakeRefusal(out, no_via.get(), 400, "Missing Via", "r1"), -1);
  // A response is not answered, even when it is itself faulty, as this one without Call-ID is.
  ParsedMessage response(std::string("SIP/2.0 200 OK\r\n") + kVia2 + kTo + kFrom + kCSeq + "\r\n");
  EXPECT_EQ(factory.MakeRefusal(out, response.get(), 400, "Missing Call-ID", "r1"), -1);
}
