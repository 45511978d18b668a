// Test helper: hand-written messages for each rule of RFC 3261's grammar that the parser
// enforces, accepted and refused ones, each with its verdict (as a datagram), the
// fields the parser must read back, the first line the stack sends back for it, and the
// outside parsers that agree with the rule on it. The parser's table test and the
// differential test both walk this table.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "message/CKSIPWMessage.h"
#include "message/ksip_method.h"

namespace ksip_conformance {

// Outside parsers that give the same verdict (and, when they accept, the same fields).
enum { kNone = 0, kOsip = 1, kSofia = 2, kBoth = 3 };

// One message with what is expected of it. The rows in Cases are initialised by position, so
// moving or inserting a member here means changing the rows as well.
struct Case {
  const char* rule;
  const char* name;
  // A std::string and not a C string, because some rows carry a NUL byte inside the message, where
  // a C string would end.
  std::string text;
  int state;           // as a datagram: 1 parsed, 3 refused
  // 0 in the rows that are accepted. Refused rows name the exact code, so a message turned down
  // for a different reason than the rule under test can be told apart.
  int error;           // the KSIP_ERR code recorded
  // Independent of the verdict: the extension method FOO parses and is still answered with 501,
  // and the accepted REGISTER with 405. It is empty for responses, for an ACK, and for requests
  // whose Via is missing or malformed.
  const char* answer;  // the status line the stack sends back, "" when it sends nothing
  // Lists only the values the row is about, under names that Fields produces. A refused message
  // may have some too: the row for "foo:bar" expects the scheme and the opaque part although its
  // state is 3.
  std::vector<std::pair<std::string, std::string>> fields;  // read back (Fields below)
  // A set of bits, tested with &. On a refused row a bit means that this outside parser refuses
  // the message as well; kNone keeps the row out of the comparison with the outside parsers.
  int peers;
};

// Copies by length, so a NUL inside the value survives, and a span that was not set becomes "".
inline std::string span(const TKSpan& s) { return s.ptr ? std::string(s.ptr, static_cast<size_t>(s.len)) : ""; }

inline std::string host(std::string h) {  // IPv6 references compare without brackets
  // The size check makes sure that the two brackets are different characters: "[::1]" becomes
  // "::1", while a lone "[" stays as it is.
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// What the parser read, under the names the differential test compares; names that
// begin with "x." are ours alone (the outside parsers do not report them).
inline std::vector<std::pair<std::string, std::string>> Fields(const CKSIPWMessage& m) {
  std::vector<std::pair<std::string, std::string>> f;
  // Requests and responses get different start line names, so a message that one parser takes for
  // a request and another for a response shows up as a missing field.
  if (m.IsRequest()) {
    f.emplace_back("method", span(m.m_method));
    f.emplace_back("uri.scheme", span(m.m_uri.m_schemeText));
    f.emplace_back("uri.user", span(m.m_uri.m_user));
    f.emplace_back("uri.host", host(span(m.m_uri.m_host)));
    // Port 0 stands for no port in the URI and becomes "", which is what the outside views hold
    // for a port their parser left null.
    f.emplace_back("uri.port", m.m_uri.m_port ? std::to_string(m.m_uri.m_port) : "");
  } else {
    f.emplace_back("status", std::to_string(m.GetStatusCode()));
  }
  f.emplace_back("via.host", host(span(m.m_topVia.m_host)));
  // Written without a check for 0, unlike the URI port. The differential test puts 5060 where an
  // outside parser reports no Via port, so m_port has to hold that default itself when the Via
  // names none.
  f.emplace_back("via.port", std::to_string(m.m_topVia.m_port));
  f.emplace_back("via.branch", span(m.m_topVia.m_paramList.m_branch));
  f.emplace_back("from.tag", span(m.m_fromValue.m_paramList.m_tag));
  f.emplace_back("to.tag", span(m.m_toValue.m_paramList.m_tag));
  f.emplace_back("call-id", span(m.m_callId.Value()));
  f.emplace_back("cseq.number", std::to_string(m.m_cseqNumber));
  std::string method = ksip_method_name(m.m_cseqMethod);
  // Method id 0 says only that the method is not one of the known ones. Without the text, FOO and
  // BAR would read alike.
  if (m.m_cseqMethod == 0) {  // an extension method: its own text
    std::string value = span(m.m_cseq.Value());
    // Takes what follows the last blank: in "1 FOO" that blank is at index 1, so the method starts
    // at 2. Line ends count as blanks because the value may be folded. With no blank at all, npos
    // + 1 wraps to 0 and the whole value is kept. A value with a blank at its end would give an
    // empty method.
    method = value.substr(value.find_last_of(" \t\r\n") + 1);
  }
  f.emplace_back("cseq.method", method);
  // The number comes from the length of the body and not from the header's digits, while the
  // header only decides whether there is a value. That keeps a missing header ("") apart from an
  // empty body ("0").
  f.emplace_back("content-length", m.m_contentLength.IsSet() ? std::to_string(m.m_bodyLength) : "");
  f.emplace_back("body", span(m.Body()));
  f.emplace_back("x.uri.opaque", span(m.m_uri.m_opaque));
  f.emplace_back("x.from.display", span(m.m_fromValue.m_display));
  f.emplace_back("x.from.scheme", span(m.m_fromValue.m_uri.m_schemeText));
  f.emplace_back("x.to.uri", span(m.m_toValue.m_uriText));
  // Given as the parser's number for the transport; the folded Via row, which uses TCP, expects
  // "2".
  f.emplace_back("x.via.transport", std::to_string(m.m_topVia.m_transport));
  f.emplace_back("x.via.rport", m.m_topVia.m_paramList.m_hasRport ? "yes" : "no");
  // The text as it was sent and not its value, so "0068" is read back with its zeros.
  f.emplace_back("x.max-forwards", span(m.m_maxForwards.Value()));
  return f;
}

// A header line of a request: its name and the whole line ("" drops the header).
struct Line {
  // Compared exactly, case included, with the names in kDefaults and with "Content-Length". A
  // change under another name is ignored without a word; such a header belongs in the extra
  // argument.
  const char* name;
  // Has to bring its own line end. It may hold several physical lines, as the folded Via and From
  // rows do, or a malformed line, since nothing here looks at the contents.
  std::string text;
};

// An OPTIONS-style request from 127.0.0.2 with its default header lines in this order,
// each replaced (or dropped) by a change of the same name; extra lines go before the
// Content-Length.
inline std::string Request(const std::string& request_line, const std::vector<Line>& changes = {},
                           const std::string& extra = "", const std::string& body = "") {
  // The CSeq names OPTIONS, so a request line with another method needs a CSeq change as well, or
  // the message is refused for the mismatch before the rule under test counts. The REGISTER and
  // ACK rows do this. Content-Length is not among the defaults because it depends on the body.
  static const Line kDefaults[] = {
      {"Via", "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK-c26\r\n"},
      {"Max-Forwards", "Max-Forwards: 70\r\n"},
      {"From", "From: <sip:alice@127.0.0.2>;tag=f1\r\n"},
      {"To", "To: <sip:bob@127.0.0.1>\r\n"},
      {"Call-ID", "Call-ID: c26@127.0.0.2\r\n"},
      {"CSeq", "CSeq: 1 OPTIONS\r\n"},
  };
  std::string text = request_line + "\r\n";
  for (const Line& d : kDefaults) {
    std::string line = d.text;
    // There is no break, so if two changes carry the same name the later one wins. An empty text
    // adds nothing below, which is how a row leaves out a mandatory header.
    for (const Line& c : changes)
      if (std::string(c.name) == d.name) line = c.text;
    text += line;
  }
  // The true length in bytes, so the body "hello" gives 5. A row that wants a wrong length
  // replaces the whole line, as the one that announces 10 bytes for that same body.
  std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const Line& c : changes)
    if (std::string(c.name) == "Content-Length") length = c.text;
  // The extra lines follow the defaults, so a header repeated there is the second of its kind,
  // which the rows with a header given twice rely on. They must end in a line end of their own, or
  // the Content-Length would run on in the same line.
  return text + extra + length + "\r\n" + body;
}

inline std::string Response(const std::string& status_line, const std::string& extra = "") {
  return status_line + "\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-c26r\r\n"
         "From: <sip:bob@127.0.0.1>;tag=f1\r\n"
         "To: <sip:alice@127.0.0.2>;tag=t1\r\n"
         "Call-ID: c26r@127.0.0.1\r\n"
         "CSeq: 1 OPTIONS\r\n" +
         extra + "Content-Length: 0\r\n\r\n";
}

// Builds the table anew on each call. Where a rule has a limit, rows stand on both sides of it:
// Max-Forwards 255 passes and 256 does not, and likewise CSeq 2147483647 and 2147483648, or
// Expires 4294967295 and 4294967296. When a limit in the parser moves, both rows of the pair have
// to move with it.
inline std::vector<Case> Cases() {
  // Rows that use this line test something other than the start line. Those that pass are answered
  // with 200, so a different answer points at the header the row changed.
  const std::string kLine = "OPTIONS sip:bob@127.0.0.1 SIP/2.0";
  // A pointer to a literal, because Case keeps the answer as a bare pointer that must stay valid
  // after this function returns. The c_str() of a local string would not.
  const char* kOk = "SIP/2.0 200 OK";
  // Joined in as a string of length one, since a NUL written inside a literal would end the text
  // when it is converted to std::string.
  const std::string nul(1, '\0');
  // Leading zeros are judged differently by header: Max-Forwards "000255" passes because only what
  // follows the zeros counts, but a CSeq of eleven digits is refused even though its value is 1. A
  // single-valued header given twice passes when both values are alike, also in its compact form,
  // and is refused when they differ. In the UTF-8 rows a hex escape runs on through any hex digits
  // after it, so a letter from a to f directly behind one would need the literal split.
  return {
      // White space that the grammar allows around separators and after names.
      {"lws", "blanks around every separator", kLine + "\r\n"
       "Via : SIP / 2.0 / UDP 127.0.0.2 : 5070 ; branch = z9hG4bK-lws ; rport\r\n"
       "Max-Forwards :  70 \r\n"
       "From : \"Alice\"  <sip:alice@127.0.0.2> ; tag = f1\r\n"
       "To : Bob <sip:bob@127.0.0.1>\r\n"
       "Call-ID : c26@127.0.0.2 \r\n"
       "CSeq :  7   OPTIONS \r\n"
       "Content-Length :  0 \r\n\r\n",
       1, 0, kOk,
       {{"via.host", "127.0.0.2"}, {"via.port", "5070"}, {"via.branch", "z9hG4bK-lws"}, {"from.tag", "f1"},
        {"call-id", "c26@127.0.0.2"}, {"cseq.number", "7"}, {"cseq.method", "OPTIONS"}, {"content-length", "0"},
        {"x.from.display", "\"Alice\""}, {"x.via.rport", "yes"}, {"x.max-forwards", "70"}},
       kBoth},
      {"lws", "folded lines between parameters",
       Request(kLine, {{"Via", "Via: SIP/2.0/TCP 127.0.0.2:5070\r\n ;branch=z9hG4bK-fold\r\n"},
                       {"From", "From: Alice\r\n\t<sip:alice@127.0.0.2>\r\n ;tag=f2\r\n"}}),
       1, 0, kOk, {{"via.branch", "z9hG4bK-fold"}, {"from.tag", "f2"}, {"x.via.transport", "2"}, {"x.from.display", "Alice"}},
       kBoth},
      {"lws", "blanks leave no empty parameter value", Request(kLine, {{"From", "From: <sip:alice@127.0.0.2>;tag = \r\n"}}),
       3, 28, "SIP/2.0 400 Bad From", {}, kSofia},
      {"lws", "transport and sent-by run together",
       Request(kLine, {{"Via", "Via: SIP / 2.0 / UDP127.0.0.2\r\n"}}), 3, 20, "", {}, kBoth},

      // Quoted strings: a quoted-pair escapes any octet but CR and LF.
      {"quoted", "escaped NUL in a display name",
       Request(kLine, {{"From", "From: \"Al\\" + nul + "ice\" <sip:alice@127.0.0.2>;tag=f3\r\n"}}), 1, 0, kOk,
       {{"from.tag", "f3"}, {"x.from.display", "\"Al\\" + nul + "ice\""}}, kNone},
      {"quoted", "UTF-8 display name", Request(kLine, {{"From", "From: \"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m\" <sip:zoe@127.0.0.2>;tag=f4\r\n"}}),
       1, 0, kOk, {{"from.tag", "f4"}, {"x.from.display", "\"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m\""}}, kBoth},
      {"quoted", "unescaped NUL in a display name",
       Request(kLine, {{"From", "From: \"Al" + nul + "ice\" <sip:alice@127.0.0.2>;tag=f5\r\n"}}), 3, 29,
       "SIP/2.0 400 Bad From", {}, kBoth},
      {"quoted", "escaped line end in a display name",
       Request(kLine, {{"From", "From: \"Al\\\r\n ice\" <sip:alice@127.0.0.2>;tag=f6\r\n"}}), 3, 29,
       "SIP/2.0 400 Bad From", {}, kNone},

      // Numbers are refused, never saturated.
      {"numbers", "CSeq of 2^31-1", Request(kLine, {{"CSeq", "CSeq: 2147483647 OPTIONS\r\n"}}), 1, 0, kOk,
       {{"cseq.number", "2147483647"}}, kBoth},
      {"numbers", "CSeq of 2^31", Request(kLine, {{"CSeq", "CSeq: 2147483648 OPTIONS\r\n"}}), 3, 32,
       "SIP/2.0 400 Bad CSeq", {}, kNone},
      {"numbers", "CSeq of 11 digits", Request(kLine, {{"CSeq", "CSeq: 00000000001 OPTIONS\r\n"}}), 3, 32,
       "SIP/2.0 400 Bad CSeq", {}, kNone},
      {"numbers", "CSeq without a number", Request(kLine, {{"CSeq", "CSeq: OPTIONS\r\n"}}), 3, 32,
       "SIP/2.0 400 Bad CSeq", {}, kBoth},
      {"numbers", "status code 699", Response("SIP/2.0 699 Custom"), 1, 0, "", {{"status", "699"}}, kBoth},
      {"numbers", "status code of four digits", Response("SIP/2.0 2000 OK"), 3, 2, "", {}, kNone},
      {"numbers", "status code below 100", Response("SIP/2.0 099 Low"), 3, 2, "", {}, kNone},
      {"numbers", "Content-Length with a letter", Request(kLine, {{"Content-Length", "Content-Length: 0x\r\n"}}), 3, 7,
       "SIP/2.0 400 Bad Content-Length", {}, kSofia},
      {"numbers", "Content-Length with a sign", Request(kLine, {{"Content-Length", "Content-Length: +0\r\n"}}), 3, 7,
       "SIP/2.0 400 Bad Content-Length", {}, kSofia},
      {"numbers", "Max-Forwards of 255", Request(kLine, {{"Max-Forwards", "Max-Forwards: 255\r\n"}}), 1, 0, kOk,
       {{"x.max-forwards", "255"}}, kBoth},
      {"numbers", "Max-Forwards of 256", Request(kLine, {{"Max-Forwards", "Max-Forwards: 256\r\n"}}), 3, 11,
       "SIP/2.0 400 Bad Max-Forwards", {}, kNone},
      // 1*DIGIT: leading zeros count for nothing, what remains is at most 255.
      {"numbers", "Max-Forwards with leading zeros", Request(kLine, {{"Max-Forwards", "Max-Forwards: 0068\r\n"}}), 1,
       0, kOk, {{"x.max-forwards", "0068"}}, kNone},
      {"numbers", "Max-Forwards of zeros only", Request(kLine, {{"Max-Forwards", "Max-Forwards: 000\r\n"}}), 1, 0,
       kOk, {{"x.max-forwards", "000"}}, kNone},
      {"numbers", "Max-Forwards of 255 after zeros", Request(kLine, {{"Max-Forwards", "Max-Forwards: 000255\r\n"}}),
       1, 0, kOk, {{"x.max-forwards", "000255"}}, kNone},
      {"numbers", "Max-Forwards of 256 after zeros", Request(kLine, {{"Max-Forwards", "Max-Forwards: 00256\r\n"}}),
       3, 11, "SIP/2.0 400 Bad Max-Forwards", {}, kNone},
      {"numbers", "Max-Forwards of four digits", Request(kLine, {{"Max-Forwards", "Max-Forwards: 1000\r\n"}}), 3,
       11, "SIP/2.0 400 Bad Max-Forwards", {}, kNone},
      {"numbers", "Max-Forwards not a number", Request(kLine, {{"Max-Forwards", "Max-Forwards: 7O\r\n"}}), 3, 11,
       "SIP/2.0 400 Bad Max-Forwards", {}, kSofia},
      {"numbers", "Expires of 2^32-1", Request(kLine, {}, "Expires: 4294967295\r\n"), 1, 0, kOk, {}, kBoth},
      {"numbers", "Expires of 2^32", Request(kLine, {}, "Expires: 4294967296\r\n"), 3, 11, "SIP/2.0 400 Bad Expires",
       {}, kNone},
      {"numbers", "Expires with a unit", Request(kLine, {}, "Expires: 3600s\r\n"), 3, 11, "SIP/2.0 400 Bad Expires",
       {}, kSofia},

      // The Request-URI.
      {"request-uri", "headers component", Request("OPTIONS sip:bob@127.0.0.1?Subject=x SIP/2.0"), 3, 33,
       "SIP/2.0 400 Bad Request-URI", {}, kNone},
      {"request-uri", "angle brackets", Request("OPTIONS <sip:bob@127.0.0.1> SIP/2.0"), 3, 33,
       "SIP/2.0 400 Bad Request-URI", {}, kOsip},
      {"request-uri", "a blank inside", Request("OPTIONS sip:bob @127.0.0.1 SIP/2.0"), 3, 33,
       "SIP/2.0 400 Bad Request-URI", {}, kBoth},
      {"request-uri", "question mark in the user part", Request("OPTIONS sip:b?ob@127.0.0.1 SIP/2.0"), 1, 0, kOk,
       {{"uri.user", "b?ob"}, {"uri.host", "127.0.0.1"}}, kBoth},
      {"request-uri", "unknown scheme", Request("OPTIONS foo:bar SIP/2.0"), 3, 23,
       "SIP/2.0 416 Unsupported URI Scheme", {{"uri.scheme", "foo"}, {"x.uri.opaque", "bar"}}, kNone},
      {"request-uri", "tel URI", Request("OPTIONS tel:+12015550123 SIP/2.0"), 1, 0, kOk, {{"uri.scheme", "tel"}}, kNone},
      {"request-uri", "To and From of other schemes",
       Request(kLine, {{"To", "To: <urn:service:sos>\r\n"}, {"From", "From: mailto:alice@example.com;tag=f7\r\n"}}), 1, 0,
       kOk, {{"from.tag", "f7"}, {"x.from.scheme", "mailto"}, {"x.to.uri", "urn:service:sos"}}, kBoth},
      {"request-uri", "To that is no URI", Request(kLine, {{"To", "To: <1foo>\r\n"}}), 3, 21, "SIP/2.0 400 Bad To", {},
       kOsip},

      // Versions.
      {"version", "request of SIP/3.0", Request("OPTIONS sip:bob@127.0.0.1 SIP/3.0"), 3, 2,
       "SIP/2.0 505 Version Not Supported", {}, kNone},
      {"version", "version in lower case", Request("OPTIONS sip:bob@127.0.0.1 sip/2.0"), 1, 0, kOk, {}, kBoth},
      {"version", "response of SIP/3.0", Response("SIP/3.0 200 OK"), 3, 2, "", {}, kNone},
      {"version", "no version at all", Request("OPTIONS sip:bob@127.0.0.1 HTTP/1.1"), 3, 2, "", {}, kOsip},

      // CSeq method against the request method, as text.
      {"cseq-method", "CSeq of another method", Request(kLine, {{"CSeq", "CSeq: 1 INFO\r\n"}}), 3, 32,
       "SIP/2.0 400 CSeq method differs from the request's", {}, kNone},
      {"cseq-method", "two extension methods", Request("FOO sip:bob@127.0.0.1 SIP/2.0", {{"CSeq", "CSeq: 1 BAR\r\n"}}),
       3, 32, "SIP/2.0 400 CSeq method differs from the request's", {}, kNone},
      {"cseq-method", "extension method in both", Request("FOO sip:bob@127.0.0.1 SIP/2.0", {{"CSeq", "CSeq: 1 FOO\r\n"}}),
       1, 0, "SIP/2.0 501 Not Implemented", {{"method", "FOO"}, {"cseq.method", "FOO"}}, kBoth},

      // Mandatory headers, and single-valued ones given twice.
      {"mandatory", "no Call-ID", Request(kLine, {{"Call-ID", ""}}), 3, 14, "SIP/2.0 400 Missing Call-ID", {}, kNone},
      {"mandatory", "no Max-Forwards", Request(kLine, {{"Max-Forwards", ""}}), 3, 11, "SIP/2.0 400 Missing Max-Forwards",
       {}, kNone},
      {"mandatory", "no CSeq", Request(kLine, {{"CSeq", ""}}), 3, 15, "SIP/2.0 400 Missing CSeq", {}, kNone},
      {"mandatory", "no From", Request(kLine, {{"From", ""}}), 3, 16, "SIP/2.0 400 Missing From", {}, kNone},
      {"mandatory", "no To", Request(kLine, {{"To", ""}}), 3, 17, "SIP/2.0 400 Missing To", {}, kNone},
      {"mandatory", "no Via: nothing to answer", Request(kLine, {{"Via", ""}}), 3, 13, "", {}, kNone},
      {"mandatory", "ACK without Call-ID is never answered",
       Request("ACK sip:bob@127.0.0.1 SIP/2.0", {{"Call-ID", ""}, {"CSeq", "CSeq: 1 ACK\r\n"}}), 3, 14, "", {}, kNone},
      {"mandatory", "Call-ID twice alike", Request(kLine, {}, "i: c26@127.0.0.2\r\n"), 1, 0, kOk,
       {{"call-id", "c26@127.0.0.2"}}, kNone},
      {"mandatory", "Call-ID twice unlike", Request(kLine, {}, "Call-ID: other@127.0.0.2\r\n"), 3, 4,
       "SIP/2.0 400 Multiple Call-ID values", {}, kBoth},
      {"mandatory", "CSeq twice unlike", Request(kLine, {}, "CSeq: 2 OPTIONS\r\n"), 3, 5, "SIP/2.0 400 Multiple CSeq values",
       {}, kBoth},
      {"mandatory", "From twice alike", Request(kLine, {}, "f: <sip:alice@127.0.0.2>;tag=f1\r\n"), 1, 0, kOk,
       {{"from.tag", "f1"}}, kNone},
      {"mandatory", "To twice unlike", Request(kLine, {}, "t: <sip:carol@127.0.0.1>\r\n"), 3, 10,
       "SIP/2.0 400 Multiple To values", {}, kBoth},
      {"mandatory", "Max-Forwards twice unlike", Request(kLine, {}, "Max-Forwards: 69\r\n"), 3, 11,
       "SIP/2.0 400 Multiple Max-Forwards values", {}, kSofia},
      {"mandatory", "Content-Length twice alike", Request(kLine, {}, "l: 0\r\n"), 1, 0, kOk, {{"content-length", "0"}},
       kNone},
      {"mandatory", "Content-Length twice unlike", Request(kLine, {}, "l: 1\r\n"), 3, 6,
       "SIP/2.0 400 Multiple Content-Length values", {}, kBoth},
      {"mandatory", "body as long as Content-Length", Request(kLine, {}, "Content-Type: text/plain\r\n", "hello"), 1, 0, kOk,
       {{"content-length", "5"}, {"body", "hello"}}, kBoth},
      {"mandatory", "body shorter than Content-Length",
       Request(kLine, {{"Content-Length", "Content-Length: 10\r\n"}}, "Content-Type: text/plain\r\n", "hello"), 3, 7,
       "SIP/2.0 400 Body shorter than Content-Length", {}, kOsip},

      // REGISTER Contact, and Date.
      {"contact-date", "REGISTER Contact with a URI parameter outside brackets",
       Request("REGISTER sip:127.0.0.1 SIP/2.0", {{"CSeq", "CSeq: 1 REGISTER\r\n"}},
               "Contact: sip:alice@127.0.0.2;transport=tcp\r\n"),
       3, 11, "SIP/2.0 400 Bad Contact", {}, kNone},
      {"contact-date", "REGISTER Contact with headers outside brackets",
       Request("REGISTER sip:127.0.0.1 SIP/2.0", {{"CSeq", "CSeq: 1 REGISTER\r\n"}},
               "Contact: <sip:alice@127.0.0.2>, sip:alice@127.0.0.3?Subject=x\r\n"),
       3, 11, "SIP/2.0 400 Bad Contact", {}, kSofia},
      {"contact-date", "REGISTER Contacts in brackets, bare with expires, and star",
       Request("REGISTER sip:127.0.0.1 SIP/2.0", {{"CSeq", "CSeq: 1 REGISTER\r\n"}},
               "Contact: \"A, B\" <sip:alice@127.0.0.2;transport=tcp>;expires=60, sip:alice@127.0.0.3;expires=30\r\n"
               "Contact: *\r\n"),
       1, 0, "SIP/2.0 405 Method Not Allowed", {}, kBoth},
      {"contact-date", "Date in GMT", Request(kLine, {}, "Date: Sat, 13 Nov 2010 23:29:00 GMT\r\n"), 1, 0, kOk, {}, kBoth},
      {"contact-date", "Date in another zone", Request(kLine, {}, "Date: Sat, 13 Nov 2010 23:29:00 PST\r\n"), 3, 11,
       "SIP/2.0 400 Bad Date", {}, kSofia},
      {"contact-date", "Date without a time", Request(kLine, {}, "Date: 13 Nov 2010\r\n"), 3, 11, "SIP/2.0 400 Bad Date",
       {}, kSofia},
      {"contact-date", "extension header of any text", Request(kLine, {}, "X-Anything: ;;==\"<\r\n"), 1, 0, kOk, {},
       kBoth},
  };
}

}  // namespace ksip_conformance
