/*
 * Splits one Via value into transport, host, port and parameters, with the spans pointing into the
 * caller's text. When a comma follows, m_nextValue gives the offset where the next value begins,
 * so a caller can step through a list; otherwise it is -1. Blanks and folded lines around
 * separators belong to no field. Copying moves the spans to another buffer and needs a parsed
 * source.
 */
#include "message/CKSIPWVia.h"

#include <gtest/gtest.h>

#include <string>

#include "util/ksip_error.h"

namespace {
std::string span(const TKSpan& s) { return s.ptr ? std::string(s.ptr, static_cast<size_t>(s.len)) : "<none>"; }
}  // namespace

// The next value starts right after the comma, blanks included: SIP/2.0/UDP a;branch=1 is 22
// characters, the comma sits at offset 22 and the result is 23. A port left out reads 5060 even
// for TLS, unlike a URI, whose port stays 0. An unknown transport such as SCTP still parses, with
// transport 0.
TEST(CKSIPWVia, Splits) {
  struct {
    const char* text;
    int transport;
    const char* host;
    int port;
    int next;
    const char* branch;
  } cases[] = {
      {"SIP/2.0/UDP pc33.atlanta.com", 1, "pc33.atlanta.com", 5060, -1, "<none>"},
      {"SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK77", 1, "pc33.atlanta.com", 5060, -1, "z9hG4bK77"},
      {"sip/2.0/tcp h.example.com:5070;branch=b1", 2, "h.example.com", 5070, -1, "b1"},
      {"SIP/2.0/TLS [2001:db8::9]:5061;branch=b2", 3, "[2001:db8::9]", 5061, -1, "b2"},
      {"SIP/2.0/TLS [2001:db8::9]", 3, "[2001:db8::9]", 5060, -1, "<none>"},
      {"SIP/2.0/SCTP h", 0, "h", 5060, -1, "<none>"},
      {"SIP/2.0/UDP\th", 1, "h", 5060, -1, "<none>"},
      {"SIP/2.0/UDP a;branch=1, SIP/2.0/TCP b", 1, "a", 5060, 23, "1"},
      {"SIP/2.0/UDP a:9 \t,SIP/2.0/UDP b", 1, "a", 9, 18, "<none>"},
      // White space around "/", ":", ";" and "=" (folds included) separates.
      {"SIP / 2.0 / UDP h.example.com : 5070 ; branch = z9hG4bK9 ; rport", 1, "h.example.com", 5070, -1, "z9hG4bK9"},
      {"SIP/2.0/TCP\r\n h.example.com\r\n\t;branch=b3", 2, "h.example.com", 5060, -1, "b3"},
      {"SIP/2.0/UDP a ; branch=1 , SIP/2.0/TCP b", 1, "a", 5060, 26, "1"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    CKSIPWVia via;
    ASSERT_EQ(via.Parse(&text[0], static_cast<int>(text.size())), 1) << c.text << ": " << ksip_error_text(via.GetError());
    EXPECT_EQ(via.m_transport, c.transport) << c.text;
    EXPECT_EQ(span(via.m_host), c.host) << c.text;
    EXPECT_EQ(via.m_port, c.port) << c.text;
    EXPECT_EQ(via.m_nextValue, c.next) << c.text;
    EXPECT_EQ(span(via.m_paramList.m_branch), c.branch) << c.text;
  }
}

TEST(CKSIPWVia, ParametersAndErrors) {
  std::string text = "SIP/2.0/UDP h;received=10.1.1.1;ttl=3;maddr=224.0.0.1;rport;branch=a;branch=b";
  CKSIPWVia via;
  ASSERT_EQ(via.Parse(&text[0], static_cast<int>(text.size())), 1);
  EXPECT_EQ(span(via.m_paramList.m_received), "10.1.1.1");
  EXPECT_EQ(span(via.m_paramList.m_ttl), "3");
  EXPECT_EQ(span(via.m_paramList.m_maddr), "224.0.0.1");
  EXPECT_EQ(span(via.m_paramList.m_branch), "b");  // the last occurrence
  EXPECT_EQ(span(via.m_params), ";received=10.1.1.1;ttl=3;maddr=224.0.0.1;rport;branch=a;branch=b");

  // rport may stand without =, as above, but branch= with nothing after it fails the whole Via.
  // Name, version and transport must be parted by slashes, so a blank in place of the second slash
  // counts as a missing protocol.
  struct {
    const char* text;
    int error;
  } errors[] = {
      {"HTTP/1.1 h", KSIP_ERR_VIA_MISSING_SIP_KW},
      {"SIP", KSIP_ERR_VIA_MISSING_SIP_KW},
      {"SIP/2/UDP h", KSIP_ERR_VIA_MISSING_PROTOCOL},
      {"SIP/2.0 UDP h", KSIP_ERR_VIA_MISSING_PROTOCOL},
      {"SIP/2.0/UDP", KSIP_ERR_VIA_MISSING_HOST},
      {"SIP/2.0/UDP;branch=x", KSIP_ERR_VIA_MISSING_HOST},
      {"SIP/2.0/UDP h;branch=", KSIP_ERR_PARAM_WRONG_FORMAT},
  };
  for (const auto& e : errors) {
    std::string t = e.text;
    CKSIPWVia v;
    EXPECT_EQ(v.Parse(&t[0], static_cast<int>(t.size())), 3) << e.text;
    EXPECT_EQ(v.GetError(), e.error) << e.text;
  }
}

TEST(CKSIPWVia, CopyInto) {
  std::string text = "SIP/2.0/TCP h:5070;branch=z9hG4bKx";
  CKSIPWVia via;
  ASSERT_EQ(via.Parse(&text[0], static_cast<int>(text.size())), 1);
  std::string copy = text;
  CKSIPWVia into;
  ASSERT_EQ(into.CopyInto(&copy[0], via), 0);
  // The branch value is at offset 26 in both texts. Equal characters would not show the move, so
  // the pointer itself is compared.
  EXPECT_EQ(into.m_paramList.m_branch.ptr, &copy[0] + (via.m_paramList.m_branch.ptr - &text[0]));
  EXPECT_EQ(into.m_transport, 2);
  EXPECT_EQ(into.m_port, 5070);
  CKSIPWVia unparsed;
  EXPECT_EQ(into.CopyInto(&copy[0], unparsed), -1);
}

// The host span has to end before the blank or fold, or it would carry trailing white space and no
// longer equal h.example.com.
TEST(CKSIPWVia, BlanksBeforeParametersAreNoPartOfTheHost) {
  struct {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"SIP/2.0/UDP h.example.com ;branch=x", "h.example.com", 5060},
      {"SIP/2.0/UDP h.example.com\r\n ;branch=x", "h.example.com", 5060},
      {"SIP/2.0/UDP h.example.com :5070;branch=x", "h.example.com", 5070},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    CKSIPWVia via;
    ASSERT_EQ(via.Parse(&text[0], static_cast<int>(text.size())), 1) << c.text;
    EXPECT_EQ(span(via.m_host), c.host) << c.text;
    EXPECT_EQ(via.m_port, c.port) << c.text;
    EXPECT_EQ(span(via.m_paramList.m_branch), "x") << c.text;
  }
}

// An unset m_rport span cannot tell a bare rport from none at all, so m_hasRport records presence
// by itself. Names are matched whole: rportx does not count.
TEST(CKSIPWVia, RportIsFoundWithOrWithoutValue) {
  struct {
    const char* text;
    int has;
    const char* value;
  } cases[] = {
      {"SIP/2.0/UDP h;rport;branch=b", 1, "<none>"},
      {"SIP/2.0/UDP h ; rport = 5071 ;branch=b", 1, "5071"},
      {"SIP/2.0/UDP h;branch=b;rportx", 0, "<none>"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    CKSIPWVia via;
    ASSERT_EQ(via.Parse(&text[0], static_cast<int>(text.size())), 1) << c.text;
    EXPECT_EQ(via.m_paramList.m_hasRport, c.has) << c.text;
    EXPECT_EQ(span(via.m_paramList.m_rport), c.value) << c.text;
    EXPECT_EQ(span(via.m_paramList.m_branch), "b") << c.text;
  }
}
