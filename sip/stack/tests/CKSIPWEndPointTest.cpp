/*
 * Tests the splitting of a SIP address such as a From or To value into display name, URI and
 * parameters, including the tag. Parse gives 1 on success and 3 on failure, with the reason in
 * GetError. The results are pointer and length pairs into the caller's buffer, so that buffer must
 * outlive the endpoint, and CopyInto moves them over to another buffer.
 */
#include "message/CKSIPWEndPoint.h"

#include <gtest/gtest.h>

#include <string>

#include "util/ksip_error.h"

namespace {
std::string span(const TKSpan& s) { return s.ptr ? std::string(s.ptr, static_cast<size_t>(s.len)) : "<none>"; }
}  // namespace

TEST(CKSIPWEndPoint, Splits) {
  // Quotes stay in the display name and the leading semicolon stays in the parameters. Inside
  // angle brackets a semicolon belongs to the URI, as with ";lr". Without brackets, the parameters
  // begin at the first semicolon after the user part: "sip:a;b@host;tag=5" gives the URI
  // "sip:a;b@host" and the tag "5".
  struct {
    const char* text;
    const char* display;
    const char* uri;
    const char* params;
    const char* tag;
  } cases[] = {
      {"Bob <sip:bob@biloxi.com>;tag=a6c85cf", "Bob", "sip:bob@biloxi.com", ";tag=a6c85cf", "a6c85cf"},
      {"\"Bob \\\"B\\\" Smith\" <sip:bob@b.com>", "\"Bob \\\"B\\\" Smith\"", "sip:bob@b.com", "<none>", "<none>"},
      {"\"A <x>\" <sip:a@b>;tag=1", "\"A <x>\"", "sip:a@b", ";tag=1", "1"},
      {"<sip:a@b;lr>;tag=9;x=y", "<none>", "sip:a@b;lr", ";tag=9;x=y", "9"},
      {"Carol \t<sip:c@d>", "Carol", "sip:c@d", "<none>", "<none>"},
      {"sip:a;b@host;tag=5", "<none>", "sip:a;b@host", ";tag=5", "5"},
      {"sip:host;tag=5", "<none>", "sip:host", ";tag=5", "5"},
      {"tel:+12015550123", "<none>", "tel:+12015550123", "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    // Parse takes a writable buffer, so each case works on its own copy of the literal.
    std::string text = c.text;
    CKSIPWEndPoint ep;
    ASSERT_EQ(ep.Parse(&text[0], static_cast<int>(text.size())), 1) << c.text << ": " << ksip_error_text(ep.GetError());
    EXPECT_EQ(span(ep.m_display), c.display) << c.text;
    EXPECT_EQ(span(ep.m_uriText), c.uri) << c.text;
    EXPECT_EQ(span(ep.m_params), c.params) << c.text;
    EXPECT_EQ(span(ep.m_paramList.m_tag), c.tag) << c.text;
    EXPECT_EQ(ep.m_uri.GetState(), 1) << c.text;
  }
}

TEST(CKSIPWEndPoint, Errors) {
  // Errors found in the nested URI or parameter list surface through the endpoint's own GetError.
  // Once a quoted name has been read, "<" is required. A tag without a value is accepted, hence
  // the row with error 0.
  struct {
    const char* text;
    int error;
  } cases[] = {
      {"\"Bob <sip:b@c>", KSIP_ERR_ENDPOINT_MISSING_ENDQUOTE},
      {"\"Bob\" sip:b@c", KSIP_ERR_ENDPOINT_MISSING_LAQUOT},
      {"\"Bob\" <sip:b@c", KSIP_ERR_ENDPOINT_MISSING_RAQUOT},
      {"Bob <sip:b@c", KSIP_ERR_ENDPOINT_MISSING_RAQUOT},
      {"<1http:x>", KSIP_ERR_URI_SCHEME_NOT_SUPPORTED},  // no scheme at all: not even opaque
      {"<http:>", KSIP_ERR_URI_SCHEME_NOT_SUPPORTED},
      {"<>", KSIP_ERR_URI_INVALID_FORMAT},  // an empty URI is no address
      {"<sip:a@b>;tag", 0},
      {"<sip:a@b>;=1", KSIP_ERR_PARAM_WRONG_FORMAT},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    CKSIPWEndPoint ep;
    int state = ep.Parse(&text[0], static_cast<int>(text.size()));
    EXPECT_EQ(state, c.error ? 3 : 1) << c.text;
    EXPECT_EQ(ep.GetError(), c.error) << c.text;
  }
}

TEST(CKSIPWEndPoint, CopyInto) {
  std::string text = "\"A\" <sip:a@b.example.com:5071>;tag=77";
  CKSIPWEndPoint ep;
  ASSERT_EQ(ep.Parse(&text[0], static_cast<int>(text.size())), 1);
  // The copy holds the same bytes at the same offsets, which is what makes moving the pointers
  // valid.
  std::string copy = text;
  CKSIPWEndPoint into;
  ASSERT_EQ(into.CopyInto(&copy[0], ep), 0);
  // Offsets are kept while the base changes: the tag value "77" lies at 35 and the host at 11 in
  // both buffers.
  EXPECT_EQ(into.m_paramList.m_tag.ptr, &copy[0] + (ep.m_paramList.m_tag.ptr - &text[0]));
  EXPECT_EQ(into.m_uri.m_host.ptr, &copy[0] + (ep.m_uri.m_host.ptr - &text[0]));
  // The port is a number, so it is carried over as it is.
  EXPECT_EQ(into.m_uri.m_port, 5071);
  EXPECT_EQ(span(into.m_display), "\"A\"");
}

TEST(CKSIPWEndPoint, BlanksAndOtherSchemes) {
  // Blanks, including folded line ends, may surround the parts and the "=" and are trimmed from
  // the results. An address with another scheme keeps its whole text as URI, yet its tag is still
  // split off. The UTF-8 bytes in the last display name pass through unchanged.
  struct {
    const char* text;
    const char* display;
    const char* uri;
    const char* tag;
    int scheme;
  } cases[] = {
      {"\"Alice\"   <sip:a@b> ; tag = 7", "\"Alice\"", "sip:a@b", "7", KSIP_SCHEME_SIP},
      {"Alice\r\n <sip:a@b>\r\n ;tag=8", "Alice", "sip:a@b", "8", KSIP_SCHEME_SIP},
      {"sip:a@b ;tag=9", "<none>", "sip:a@b", "9", KSIP_SCHEME_SIP},
      {"<urn:service:sos>", "<none>", "urn:service:sos", "<none>", KSIP_SCHEME_OTHER},
      {"mailto:alice@example.com;tag=1", "<none>", "mailto:alice@example.com", "1", KSIP_SCHEME_OTHER},
      {"\"Zo\xC3\xAB\" <im:zoe@example.com>", "\"Zo\xC3\xAB\"", "im:zoe@example.com", "<none>", KSIP_SCHEME_OTHER},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    CKSIPWEndPoint ep;
    ASSERT_EQ(ep.Parse(&text[0], static_cast<int>(text.size())), 1) << c.text << ": " << ksip_error_text(ep.GetError());
    EXPECT_EQ(span(ep.m_display), c.display) << c.text;
    EXPECT_EQ(span(ep.m_uriText), c.uri) << c.text;
    EXPECT_EQ(span(ep.m_paramList.m_tag), c.tag) << c.text;
    EXPECT_EQ(ep.m_uri.m_scheme, c.scheme) << c.text;
  }
}
