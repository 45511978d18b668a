/*
 * Feeds whole, cut-off and faulty SIP texts to the message parser and checks the state it ends in,
 * the error it reports and the fields it leaves behind. Hand-written tables give the expected
 * outcome for many texts, and a shared list of conformance cases is run both as datagrams and as a
 * stream. Other tests cover the header hooks, reuse of a message, and the answer owed to a refused
 * request. A parsed message points into the text it was given, so the tests keep each text alive
 * for as long as its message is examined.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "message/CKHdrIterator.h"
#include "message/CKSIPWMessage.h"
#include "util/ksip_error.h"
#include "message/ksip_header.h"
#include "message/ksip_method.h"
#include "ksip_conformance_cases.h"
#include "ksip_test_messages.h"

using ksip_test::Build;
using ksip_test::Invite;
using ksip_test::Mandatory;

namespace {

// In the tables below, state 1 is a complete message, 2 one that needs more text and 3 a refused
// one; 0 means there was nothing to parse.
struct Parsed {
  int state;
  int error;
};

// The text comes in by non-const reference because Parse takes a writable pointer, and because the
// message goes on pointing into the caller's string; a copy made here would be gone on return.
Parsed parse(CKSIPWMessage& m, std::string& text) {
  int state = m.Parse(&text[0], static_cast<int>(text.size()));
  return {state, m.GetError()};
}

std::string span(const TKSpan& s) { return s.ptr ? std::string(s.ptr, static_cast<size_t>(s.len)) : "<none>"; }

const char* kRequestLine = "OPTIONS sip:b@example.com SIP/2.0";

}  // namespace

TEST(CKSIPWMessageParser, Verdicts) {
  // Via and To are both missing here. The row that adds a Via gets the error for To (17); the row
  // that adds neither gets the one for Via (13), which is therefore reported first.
  std::string no_via = "Call-ID: c\r\nCSeq: 1 OPTIONS\r\nFrom: <sip:a@b>\r\n";
  // Longer than the 65535 characters the header part may take. The text is refused with and
  // without its closing empty line, so the parser does not go on waiting for more.
  std::string long_value(70000, 'x');
  // Several rows come in pairs around a limit. A text without LF is incomplete at 16000 characters
  // and refused at 16001. "X-Pad:" plus 249 blanks puts the value 255 characters after its
  // header's start, which passes, while 250 blanks make it 256, which does not. Two equal
  // Content-Length lines pass, but two equal Content-Type lines are refused.
  struct {
    const char* name;
    std::string text;
    int state;
    int error;
  } cases[] = {
      {"valid request", Build(kRequestLine, Mandatory()), 1, 0},
      {"valid response", Build("SIP/2.0 200 OK", Mandatory()), 1, 0},
      {"keep-alive only", "\r\n\r\n\r\n", 3, KSIP_ERR_MSG_INVALID_STARTLINE},
      {"20000 characters without LF", std::string(20000, 'A'), 3, 2},
      {"16001 characters without LF", std::string(16001, 'A'), 3, 2},
      {"16000 characters without LF", std::string(16000, 'A'), 2, 0},
      {"first line of 6 characters", Build("ABCDEF", Mandatory()), 3, 2},
      {"two blanks after the method", Build("OPTIONS  sip:b@example.com SIP/2.0", Mandatory()), 3, 2},
      {"two-letter method", Build("OP sip:b@example.com SIP/2.0", Mandatory()), 3, 2},
      {"no version", Build("OPTIONS sip:b@example.com", Mandatory()), 3, 2},
      {"status code then CR LF", Build("SIP/2.0 200", Mandatory()), 3, 2},
      {"status line without blank", Build("SIP/2.0/200 OK", Mandatory()), 3, 2},
      {"status line then CR LF only", "SIP/2.0 200 OK\r\n", 2, 0},
      {"headers without empty line", Build(kRequestLine, Mandatory(), ""), 2, 0},
      {"header line at the text end", Build(kRequestLine, "Via: SIP/2.0/UDP h\r\n", ""), 2, 0},
      {"CR at the text end", Build(kRequestLine, Mandatory(), "\r"), 2, 0},
      {"header without colon", Build(kRequestLine, "Via SIP/2.0/UDP h\r\n" + Mandatory()), 3, 3},
      {"header starting with colon", Build(kRequestLine, ": x\r\n" + Mandatory()), 3, 3},
      {"continuation without header", Build(kRequestLine, " x: y\r\n" + Mandatory()), 3, 3},
      {"CR then other character", Build(kRequestLine, Mandatory(), "\rX"), 3, 3},
      {"two Call-ID", Build(kRequestLine, Mandatory() + "i: second\r\n"), 3, KSIP_ERR_MSG_MULTIPLE_CALLID},
      {"two CSeq", Build(kRequestLine, Mandatory() + "CSeq: 2 OPTIONS\r\n"), 3, KSIP_ERR_MSG_MULTIPLE_CSEQ},
      {"two Content-Length alike", Build(kRequestLine, Mandatory() + "Content-Length: 0\r\nl: 0\r\n"), 1, 0},
      {"two Content-Length unlike", Build(kRequestLine, Mandatory() + "Content-Length: 0\r\nl: 1\r\n"), 3, 6},
      {"Content-Length -1", Build(kRequestLine, Mandatory() + "Content-Length: -1\r\n"), 3, 7},
      {"Content-Length above 31 bits", Build(kRequestLine, Mandatory() + "Content-Length: 2147483648\r\n"), 3, 7},
      {"two Content-Type", Build(kRequestLine, Mandatory() + "c: a/b\r\nContent-Type: a/b\r\n"), 3, 8},
      {"two From", Build(kRequestLine, Mandatory() + "f: <sip:x@y>\r\n"), 3, KSIP_ERR_MSG_MULTIPLE_FROM},
      {"two To", Build(kRequestLine, Mandatory() + "t: <sip:x@y>\r\n"), 3, KSIP_ERR_MSG_MULTIPLE_TO},
      {"no To", Build(kRequestLine, "Via: SIP/2.0/UDP h\r\n" + no_via), 3, 17},
      {"no Via nor To", Build(kRequestLine, no_via), 3, 13},
      {"no Call-ID", Build(kRequestLine, "Via: SIP/2.0/UDP h\r\nCSeq: 1 OPTIONS\r\nFrom: <sip:a@b>\r\nTo: <sip:a@b>\r\n"), 3, 14},
      {"CSeq of only a number", Build(kRequestLine, "CSeq: 1\r\n" + Mandatory()), 3, 32},
      {"second Contact", Build(kRequestLine, Mandatory() + "Contact: <sip:x@y>\r\nm: <sip:z@w>\r\n"), 1, 0},
      {"Via without SIP", Build(kRequestLine, "Via: HTTP/1.1 h\r\n" + Mandatory()), 3, 18},
      {"bad request URI scheme", Build("OPTIONS http://b.example.com SIP/2.0", Mandatory()), 3, 23},
      {"bad To", Build(kRequestLine, "To: \"Bob <sip:b@c>\r\n" + Mandatory()), 3, 29},
      {"header beyond 65535", Build(kRequestLine, Mandatory() + "X-Long: " + long_value + "\r\n"), 3, 3},
      {"incomplete beyond 65535", Build(kRequestLine, Mandatory() + "X-Long: " + long_value, ""), 3, 3},
      {"value 256 after its header", Build(kRequestLine, Mandatory() + "X-Pad:" + std::string(250, ' ') + "v\r\n"), 3, 3},
      {"value 255 after its header", Build(kRequestLine, Mandatory() + "X-Pad:" + std::string(249, ' ') + "v\r\n"), 1, 0},
  };
  for (auto& c : cases) {
    CKSIPWMessage m;
    Parsed p = parse(m, c.text);
    EXPECT_EQ(p.state, c.state) << c.name;
    EXPECT_EQ(p.error, c.error) << c.name << ": " << ksip_error_text(p.error);
  }
}

TEST(CKSIPWMessageParser, RequestFields) {
  // The two empty lines in front are skipped as keep-alives: the message starts at character 4 and
  // its length is 4 less than that of the text.
  std::string text = "\r\n\r\n" + Invite("Route: <sip:p1@example.com;lr>\r\nRoute: <sip:p2@example.com>\r\nContent-ID: <x@y>\r\n");
  CKSIPWMessage m;
  ASSERT_EQ(parse(m, text).state, 1);
  EXPECT_EQ(m.MessageStart(), &text[4]);
  EXPECT_EQ(m.MessageLength(), static_cast<int>(text.size()) - 4);
  EXPECT_FALSE(m.HasMoreData());
  EXPECT_TRUE(m.IsRequest());
  EXPECT_EQ(m.GetMethodId(), KSIP_METHOD_INVITE);
  EXPECT_EQ(span(m.m_method), "INVITE");
  EXPECT_EQ(span(m.m_requestUri), "sip:bob@biloxi.example.com");
  EXPECT_EQ(m.m_versionMajor, 2);
  EXPECT_EQ(m.m_versionMinor, 0);
  EXPECT_EQ(span(m.m_uri.m_host), "biloxi.example.com");
  EXPECT_EQ(span(m.m_topVia.m_host), "pc33.atlanta.example.com");
  EXPECT_EQ(m.m_topVia.m_port, 5062);
  EXPECT_EQ(span(m.m_topVia.m_paramList.m_branch), "z9hG4bK776asdhds");
  EXPECT_EQ(span(m.m_fromValue.m_paramList.m_tag), "1928301774");
  EXPECT_FALSE(m.m_toValue.m_paramList.m_tag.IsSet());
  EXPECT_EQ(span(m.m_callId.Value()), "a84b4c76e66710@pc33.atlanta.example.com");
  EXPECT_EQ(m.m_cseqNumber, 314159u);
  EXPECT_EQ(m.m_cseqMethod, KSIP_METHOD_INVITE);
  // The field keeps only the first Route, while the total below adds up both lines with their
  // names and line ends. The message factory depends on such totals to size what it builds.
  EXPECT_EQ(span(m.m_route.Value()), "<sip:p1@example.com;lr>");
  EXPECT_EQ(m.m_routeTotal, strlen("Route: <sip:p1@example.com;lr>\r\nRoute: <sip:p2@example.com>\r\n"));
  EXPECT_EQ(m.m_viaTotal, strlen("Via: SIP/2.0/UDP pc33.atlanta.example.com:5062;branch=z9hG4bK776asdhds\r\n"));
  EXPECT_EQ(span(m.Body()), "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n");
  EXPECT_EQ(m.HeaderCount(), 12);
  EXPECT_EQ(m.m_lineCount, 13);  // the empty line included
  EXPECT_EQ(m.Headers().Count(), 12);
  // A received Content-ID is an extension header.
  CKHdrIterator byName(m.MessageStart(), &m.Headers(), "Content-ID", true);
  ASSERT_TRUE(byName.Found());
  // Id 0 marks a header that has no id of its own and can be found only by name.
  EXPECT_EQ(byName.GetId(), 0);
  EXPECT_EQ(span(byName.GetValueSpan()), "<x@y>");
}

TEST(CKSIPWMessageParser, ResponseFields) {
  std::string text = Build("SIP/2.0 486 Busy Here", Mandatory() + "Contact: <sip:1@x>\r\nContact: <sip:2@x>\r\n");
  CKSIPWMessage m;
  ASSERT_EQ(parse(m, text).state, 1);
  EXPECT_FALSE(m.IsRequest());
  EXPECT_EQ(m.GetStatusCode(), 486);
  EXPECT_EQ(span(m.m_reason), "Busy Here");
  EXPECT_EQ(span(m.m_contact.Value()), "<sip:1@x>");  // only the first is recorded
  // A response has no request URI, so the URI object stays in its untouched state.
  EXPECT_EQ(m.m_uri.GetState(), 0);
  EXPECT_FALSE(m.Body().IsSet() && m.Body().len != 0);

  // The blank after the code is what makes this valid with an empty reason; "SIP/2.0 200" without
  // it is refused in the Verdicts table.
  std::string empty_reason = Build("SIP/2.0 200 ", Mandatory());
  CKSIPWMessage e;
  ASSERT_EQ(parse(e, empty_reason).state, 1);
  EXPECT_EQ(span(e.m_reason), "");
}

TEST(CKSIPWMessageParser, EveryProperPrefixIsIncomplete) {
  std::string full = Invite();
  // Starts at 1 because an empty text gives state 0, not 2. Each prefix is a string of its own, so
  // the parser has no later characters to read, and the first prefix that fails ends the test.
  for (size_t n = 1; n < full.size(); ++n) {
    std::string prefix = full.substr(0, n);
    CKSIPWMessage m;
    ASSERT_EQ(parse(m, prefix).state, 2) << "prefix of " << n << " characters";
  }
  CKSIPWMessage m;
  EXPECT_EQ(parse(m, full).state, 1);
}

TEST(CKSIPWMessageParser, BodyAndMessageLength) {
  std::string headers = Mandatory();
  struct {
    const char* name;
    std::string text;
    int state;
    std::string body;  // "<none>" for an absent body
    // Given as a difference from the size of the whole text: -4 means that the 4 characters of
    // "NEXT" lie beyond the message. Only with a Content-Length can text be left over; without one
    // the body runs to the end of the text.
    int message_length;
    bool more;
  } cases[] = {
      {"body longer than Content-Length", Build(kRequestLine, headers + "Content-Length: 4\r\n", "\r\nbodyNEXT"), 1, "body",
       -4, true},
      {"body as long as Content-Length", Build(kRequestLine, headers + "l: 4\r\n", "\r\nbody"), 1, "body", 0, false},
      {"body shorter than Content-Length", Build(kRequestLine, headers + "l: 5\r\n", "\r\nbody"), 2, "<none>", 0, false},
      {"Content-Length 0 and more text", Build(kRequestLine, headers + "l: 0\r\n", "\r\nINVITE"), 1, "<none>", -6, true},
      {"no Content-Length", Build(kRequestLine, headers, "\r\nrest of it"), 1, "rest of it", 0, false},
      {"no Content-Length, no body", Build(kRequestLine, headers), 1, "", 0, false},
      {"LF line ends", "OPTIONS sip:b@c SIP/2.0\nVia: SIP/2.0/UDP h\nCall-ID: c\nCSeq: 1 OPTIONS\nf: <sip:a@b>\nt: <sip:b@c>\nl: 2\n\nhiX",
       1, "hi", -1, true},
  };
  for (auto& c : cases) {
    CKSIPWMessage m;
    ASSERT_EQ(parse(m, c.text).state, c.state) << c.name;
    // An incomplete message has no settled body or length, so the remaining columns of its row are
    // not looked at.
    if (c.state != 1) continue;
    EXPECT_EQ(span(m.Body()), c.body) << c.name;
    EXPECT_EQ(m.MessageLength(), static_cast<int>(c.text.size()) + c.message_length) << c.name;
    EXPECT_EQ(m.HasMoreData(), c.more) << c.name;
  }
}

TEST(CKSIPWMessageParser, FoldedAndEmptyValues) {
  std::string text = Build(kRequestLine, "Subject: first\r\n  second\r\n\tthird\r\nX-Empty:\r\n" + Mandatory() + "X-Last:   \r\n");
  CKSIPWMessage m;
  ASSERT_EQ(parse(m, text).state, 1);
  CKHdrIterator it(m.MessageStart(), &m.Headers());
  ASSERT_TRUE(it.Found());
  EXPECT_EQ(it.GetId(), KSIP_HDR_SUBJECT);
  // The value keeps its inner line ends and indentation as they came; the parser does not join
  // folded lines.
  EXPECT_EQ(span(it.GetValueSpan()), "first\r\n  second\r\n\tthird");
  EXPECT_EQ(it.GetLineLength(), static_cast<int>(strlen("Subject: first\r\n  second\r\n\tthird\r\n")));
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(span(it.GetName()), "X-Empty");
  EXPECT_EQ(it.GetValueLength(), 0);
  // The empty value points at the LF of its own line, so reading from it cannot run into the next
  // header.
  EXPECT_EQ(it.GetValue()[0], '\n');
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.GetId(), KSIP_HDR_VIA);  // the empty value took nothing of the next line
  // Subject, X-Empty and Via have been visited. With the other four mandatory headers and X-Last,
  // whose value is only blanks, the count comes to 8.
  int n = 3;
  while (it.Next()) ++n;
  EXPECT_EQ(n, 8);
}

namespace {
// Refuses from within the message by overriding its virtual hook: a nonzero return ends the parse
// with the error for a failed header process. The counter shows how many headers were offered
// before that.
class RefusingMessage : public CKSIPWMessage {
 public:
  int OnHeader(int id, const TKSpan& line, const TKSpan& name, const TKSpan& value) override {
    ++seen;
    return id == KSIP_HDR_CSEQ ? 1 : 0;
  }
  int seen = 0;
};

// Does the same from outside, as an object attached to a plain message, and ends the parse with a
// different error. It collects the full lines, line ends included, so that they can be compared
// with the header text. The default of -1 matches no header, so nothing is refused until a test
// sets an id.
class Handler : public CKSIPWHeaderHandler {
 public:
  int OnHeader(int id, const TKSpan& line, const TKSpan& name, const TKSpan& value) override {
    lines += std::string(line.ptr, static_cast<size_t>(line.len));
    return id == refuse ? 1 : 0;
  }
  int refuse = -1;
  std::string lines;
};
}  // namespace

TEST(CKSIPWMessageParser, HeaderHooks) {
  std::string text = Build(kRequestLine, Mandatory());
  RefusingMessage r;
  EXPECT_EQ(parse(r, text).state, 3);
  EXPECT_EQ(r.GetError(), KSIP_ERR_MSG_HEADER_PROCESS_FAILED);
  // CSeq is the third header of the mandatory set, so the two before it were offered as well and
  // none after it.
  EXPECT_EQ(r.seen, 3);

  CKSIPWMessage m;
  Handler h;
  m.m_pHeaderHandler = &h;
  ASSERT_EQ(parse(m, text).state, 1);
  EXPECT_EQ(h.lines, Mandatory());
  // The handler is still attached for the second parse: starting a parse clears the message's
  // fields but not this pointer, which only Recycle resets here.
  h.refuse = KSIP_HDR_TO;
  EXPECT_EQ(parse(m, text).state, 3);
  EXPECT_EQ(m.GetError(), KSIP_ERR_MSG_HEADER_HANDLE_FAILED);
  m.Recycle();
  EXPECT_EQ(m.m_pHeaderHandler, nullptr);
}

TEST(CKSIPWMessageParser, NullAndReparse) {
  CKSIPWMessage m;
  EXPECT_EQ(m.Parse(nullptr, 5), 0);
  std::string text = Build(kRequestLine, Mandatory());
  EXPECT_EQ(m.Parse(&text[0], 0), 0);
  ASSERT_EQ(parse(m, text).state, 1);
  std::string other = Build("SIP/2.0 180 Ringing", Mandatory());
  ASSERT_EQ(parse(m, other).state, 1);  // a parse starts from a cleared message
  EXPECT_FALSE(m.IsRequest());
  EXPECT_EQ(m.m_uri.GetState(), 0);
  // Five and not ten: the headers of the first text are gone from the list.
  EXPECT_EQ(m.Headers().Count(), 5);
}


// Every rule of the grammar that the parser enforces, on hand-written messages read as
// datagrams: the verdict, the error, the answer a refused request is owed, and the
// fields read back (also from a refused message, which is parsed to its end).
TEST(CKSIPWMessageParser, GrammarRules) {
  // Gathers the outcomes per rule, so that the loop at the end can demand both an accepted and a
  // refused case for each. A rule with cases of only one kind, or with an incomplete one, fails
  // there.
  std::map<std::string, std::set<int>> verdicts;  // rule -> the states its cases reach
  for (const auto& c : ksip_conformance::Cases()) {
    std::string text = c.text;
    CKSIPWMessage m;
    int state = m.ParseReceived(&text[0], static_cast<int>(text.size()), true);
    verdicts[c.rule].insert(state);
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(m.GetError(), c.error) << c.name << ": " << ksip_error_text(m.GetError());
    // The expected answer is written as a status line: after the 8 characters of "SIP/2.0 " come 3
    // digits, a blank, and from position 12 the reason. A refused case with an empty answer has
    // its status and reason left unchecked.
    std::string answer = c.answer;
    if (state == KSIP_STATE_PARSED) {
      EXPECT_EQ(m.AnswerStatus(), 0) << c.name;
    } else if (!answer.empty()) {
      EXPECT_EQ(m.AnswerStatus(), std::stoi(answer.substr(8, 3))) << c.name;
      EXPECT_STREQ(m.AnswerReason(), answer.substr(12).c_str()) << c.name;
    }
    auto fields = ksip_conformance::Fields(m);
    for (const auto& expected : c.fields) {
      auto it = std::find_if(fields.begin(), fields.end(), [&](const std::pair<std::string, std::string>& f) {
        return f.first == expected.first;
      });
      // Has to stop the test, since the next line would otherwise read through the end iterator.
      ASSERT_NE(it, fields.end()) << c.name << ": " << expected.first;
      EXPECT_EQ(it->second, expected.second) << c.name << ": " << expected.first;
    }
  }
  for (const auto& rule : verdicts)
    EXPECT_EQ(rule.second, (std::set<int>{KSIP_STATE_PARSED, KSIP_STATE_ERROR})) << rule.first << ": accepted and refused";
}

// The same texts on a stream: only a body shorter than its Content-Length differs (more
// text may come); a request parsed outside the receive path needs no Max-Forwards.
TEST(CKSIPWMessageParser, ReceivedAndStreamModes) {
  for (const auto& c : ksip_conformance::Cases()) {
    std::string text = c.text;
    CKSIPWMessage m;
    // In a datagram nothing can follow, so a short body is an error there; on a stream the same
    // text is merely incomplete. The case is recognised by the wording of its expected answer.
    int expected = std::string(c.answer).find("Body shorter") != std::string::npos ? KSIP_STATE_INCOMPLETE : c.state;
    EXPECT_EQ(m.ParseReceived(&text[0], static_cast<int>(text.size()), false), expected) << c.name;
  }
  std::string text = ksip_conformance::Request("OPTIONS sip:bob@127.0.0.1 SIP/2.0", {{"Max-Forwards", ""}});
  CKSIPWMessage m;
  EXPECT_EQ(m.Parse(&text[0], static_cast<int>(text.size())), KSIP_STATE_PARSED);
  // The same message and text again, now through the receive path, so the changed outcome comes
  // from the call alone.
  EXPECT_EQ(m.ParseReceived(&text[0], static_cast<int>(text.size()), false), KSIP_STATE_ERROR);
  EXPECT_STREQ(m.AnswerReason(), "Missing Max-Forwards");
}

// A refused message keeps its first broken rule; a text that is no message at all
// owes nobody an answer, even after rules it broke before.
TEST(CKSIPWMessageParser, FirstRuleWinsAndHardErrorsOweNothing) {
  // Breaks two rules: the version in the first line and the missing Call-ID. The version is met
  // first, so the answer stays 505 even though the missing header is found later.
  std::string two = ksip_conformance::Request("OPTIONS sip:bob@127.0.0.1 SIP/3.0", {{"Call-ID", ""}});
  CKSIPWMessage m;
  ASSERT_EQ(m.ParseReceived(&two[0], static_cast<int>(two.size()), true), KSIP_STATE_ERROR);
  EXPECT_EQ(m.AnswerStatus(), 505);
  EXPECT_TRUE(m.m_cseq.IsSet()) << "parsed to the end all the same";
  // The version is wrong again, but a line without a colon then ends the parse for good. That
  // error replaces the earlier one and takes the 505 with it: status 0 and a null reason.
  std::string garbage = ksip_conformance::Request("OPTIONS sip:bob@127.0.0.1 SIP/3.0", {}, "no colon here\r\n");
  ASSERT_EQ(m.ParseReceived(&garbage[0], static_cast<int>(garbage.size()), true), KSIP_STATE_ERROR);
  EXPECT_EQ(m.GetError(), KSIP_ERR_MSG_HEADER_SCAN_FAILED);
  EXPECT_EQ(m.AnswerStatus(), 0);
  EXPECT_EQ(m.AnswerReason(), nullptr);
  EXPECT_FALSE(m.RefusedInFrame());
}
