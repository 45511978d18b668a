/*
 * Checks splitting a URI into spans over the caller's text, the errors for malformed input,
 * copying to another buffer and working out where to send. Parse accepts the schemes it knows and
 * lower-cases the scheme in that text; ParseAny also takes others as opaque text. A URI must be
 * parsed before it is copied or asked for a target, and its text must live as long as the URI
 * unless a shared buffer holds it. State 0 means nothing parsed, 1 success and 3 failure.
 */
#include "message/CKSIPWURI.h"
#include "message/CKSIPWEndPoint.h"

#include <gtest/gtest.h>

#include <string>

#include "common2/src/base/CKSString.h"
#include "util/ksip_error.h"
#include "message/ksip_text.h"

namespace {
std::string span(const TKSpan& s) { return s.ptr ? std::string(s.ptr, static_cast<size_t>(s.len)) : "<none>"; }
}  // namespace

// A field the URI lacks stays unset, and a port it does not give stays 0 rather than a default.
// Colons within [ ] belong to the host, so [2001:db8::1]:5080 gives port 5080. A semicolon before
// the @ belongs to the user, as in a;b@host, and a tel number lands in the host field.
TEST(CKSIPWURI, Splits) {
  struct {
    const char* text;
    int scheme;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* params;
    const char* headers;
  } cases[] = {
      {"sip:alice@atlanta.com", 1, "alice", "<none>", "atlanta.com", 0, "<none>", "<none>"},
      {"SIP:alice:secret@atlanta.com:5070", 1, "alice", "secret", "atlanta.com", 5070, "<none>", "<none>"},
      {"sip:[2001:db8::1]:5080;lr", 1, "<none>", "<none>", "[2001:db8::1]", 5080, ";lr", "<none>"},
      {"sip:u@[2001:db8::1]", 1, "u", "<none>", "[2001:db8::1]", 0, "<none>", "<none>"},
      {"sip:h.example.com;", 1, "<none>", "<none>", "h.example.com;", 0, "<none>", "<none>"},
      {"sip:h;transport=tcp?subject=x", 1, "<none>", "<none>", "h", 0, ";transport=tcp", "?subject=x"},
      {"sip:h?x=y", 1, "<none>", "<none>", "h", 0, "<none>", "?x=y"},
      {"vodo:bob@b.example.com", 2, "bob", "<none>", "b.example.com", 0, "<none>", "<none>"},
      {"sips:bob@b.example.com", 2, "bob", "<none>", "b.example.com", 0, "<none>", "<none>"},
      {"tel:+1-201-555-0123", 3, "<none>", "<none>", "+1-201-555-0123", 0, "<none>", "<none>"},
      {"sip:a;b@host", 1, "a;b", "<none>", "host", 0, "<none>", "<none>"},
      {"sip:h: 77", 1, "<none>", "<none>", "h", 77, "<none>", "<none>"},
      {"sip:h:1", 1, "<none>", "<none>", "h", 1, "<none>", "<none>"},
      {"sip:u@h:65535;lr", 1, "u", "<none>", "h", 65535, ";lr", "<none>"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    CKSIPWURI uri;
    ASSERT_EQ(uri.Parse(&text[0], static_cast<int>(text.size())), 1) << c.text << ": " << ksip_error_text(uri.GetError());
    EXPECT_EQ(uri.m_scheme, c.scheme) << c.text;
    EXPECT_EQ(span(uri.m_user), c.user) << c.text;
    EXPECT_EQ(span(uri.m_password), c.password) << c.text;
    EXPECT_EQ(span(uri.m_host), c.host) << c.text;
    EXPECT_EQ(uri.m_port, c.port) << c.text;
    EXPECT_EQ(span(uri.m_params), c.params) << c.text;
    EXPECT_EQ(span(uri.m_headers), c.headers) << c.text;
  }
}

TEST(CKSIPWURI, SchemeIsLowerCasedInPlace) {
  std::string text = "SiP:Alice@Atlanta.com";
  CKSIPWURI uri;
  ASSERT_EQ(uri.Parse(&text[0], static_cast<int>(text.size())), 1);
  // Just the scheme is rewritten in the caller's buffer; user and host keep their case, which
  // IsEqual compares exactly.
  EXPECT_EQ(text, "sip:Alice@Atlanta.com");
  EXPECT_EQ(span(uri.m_schemeText), "sip");
  std::string refused = "SIPX:a@b";
  uri.Parse(&refused[0], static_cast<int>(refused.size()));
  EXPECT_EQ(refused, "SIPX:a@b");  // unchanged when not recognised
}

// 65535 is the highest port accepted, so 65536 already fails. Cut to 16 bits, 70000 would become
// 4464, a wrong but plausible port, so the range has to hold for the full number. Once the digits
// begin they must run to the end of the port: 12ab and 50 60 are refused instead of being read as
// far as they go.
TEST(CKSIPWURI, Errors) {
  struct {
    const char* text;
    int error;
  } cases[] = {
      {"sipalice", KSIP_ERR_URI_MISSING_SCHEME_COLON},
      {"s:alice@h", KSIP_ERR_URI_MISSING_SCHEME},
      {"si:alice@h", KSIP_ERR_URI_SCHEME_NOT_SUPPORTED},
      {"sipx:alice@h", KSIP_ERR_URI_SCHEME_NOT_SUPPORTED},
      {"http://h", KSIP_ERR_URI_SCHEME_NOT_SUPPORTED},
      {"sip:alice:@h", KSIP_ERR_URI_MISSING_PASSWORD},
      {"sip:@h", KSIP_ERR_URI_MISSING_PASSWORD},  // an empty user is reported as 24
      {"sip:h?x=y;lr", KSIP_ERR_URI_INVALID_HEADERS_ORDER},
      {"sip:h:", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:u@h:;lr", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:alice@", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:;lr", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:h;=x", KSIP_ERR_PARAM_WRONG_FORMAT},
      // No host, or a port that is not one: never a target of host "" or a port the
      // URI does not say.
      {"sip::h", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:u@:5060", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:[2001:db8::1]:", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:h:70000", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:h:65536", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:h:99999999999", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:h:12ab", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:h:0", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:h:-1", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:h:50 60;lr", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:h: ", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:[2001:db8::1]:x", KSIP_ERR_URI_INVALID_FORMAT},
      {"sip:u@h\x01x", KSIP_ERR_URI_INVALID_FORMAT},  // control characters in the host
      {"tel:+1-2@\x7Fq", KSIP_ERR_URI_INVALID_FORMAT},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    CKSIPWURI uri;
    EXPECT_EQ(uri.Parse(&text[0], static_cast<int>(text.size())), 3) << c.text;
    EXPECT_EQ(uri.GetError(), c.error) << c.text;
  }
  CKSIPWURI empty;
  // No text is not an error: the state stays 0, which callers can tell from a failed parse at 3.
  EXPECT_EQ(empty.Parse(nullptr, 0), 0);
  // The same URIs in a Contact or Refer-To value fail the value.
  for (const char* value : {"<sip::h>", "\"A\" <sip:a@h:70000>;tag=1", "sip:a@h:12ab"}) {
    std::string text = value;
    CKSIPWEndPoint endpoint;
    EXPECT_EQ(endpoint.Parse(&text[0], static_cast<int>(text.size())), 3) << value;
    // The endpoint passes on the URI's own error code, so the cause is not lost behind a general
    // one.
    EXPECT_EQ(endpoint.GetError(), KSIP_ERR_URI_INVALID_FORMAT) << value;
  }
}

TEST(CKSIPWURI, ParametersAndUser) {
  std::string text = "sip:h;lr;transport=tcp;maddr=10.0.0.9;ttl=5;user=phone;method=INVITE;tag=x;foo";
  CKSIPWURI uri;
  ASSERT_EQ(uri.Parse(&text[0], static_cast<int>(text.size())), 1);
  // The whole mask is compared, so this also shows that tag=x and foo set no bit here.
  EXPECT_EQ(uri.m_paramList.m_flags, KSIP_PARAM_LR | KSIP_PARAM_TRANSPORT | KSIP_PARAM_MADDR | KSIP_PARAM_TTL |
                                         KSIP_PARAM_USER | KSIP_PARAM_METHOD);
  EXPECT_EQ(span(uri.m_paramList.m_transport), "tcp");
  EXPECT_EQ(span(uri.m_paramList.m_maddr), "10.0.0.9");
  EXPECT_EQ(span(uri.m_paramList.m_ttl), "5");
  EXPECT_EQ(span(uri.m_paramList.m_user), "phone");
  EXPECT_EQ(span(uri.m_paramList.m_method), "INVITE");
  // This span starts after the first semicolon, while m_params keeps it.
  EXPECT_EQ(span(uri.m_paramText), "lr;transport=tcp;maddr=10.0.0.9;ttl=5;user=phone;method=INVITE;tag=x;foo");
  // Parsed but without a user, the URI answers with a fixed substitute; one that was never parsed
  // gives an unset span, as checked at the end.
  EXPECT_EQ(span(uri.GetUser()), "Anonymous");
  std::string with_user = "sip:carol@h";
  ASSERT_EQ(uri.Parse(&with_user[0], static_cast<int>(with_user.size())), 1);
  EXPECT_EQ(span(uri.GetUserConst()), "carol");
  CKSIPWURI none;
  EXPECT_FALSE(none.GetUser().IsSet());
}

TEST(CKSIPWURI, CopyOperationsRebase) {
  std::string text = "sip:bob:pw@[::1]:5070;transport=tls?h=1";
  CKSIPWURI uri;
  ASSERT_EQ(uri.Parse(&text[0], static_cast<int>(text.size())), 1);
  std::string copy = text;
  CKSIPWURI into;
  ASSERT_EQ(into.CopyInto(&copy[0], uri), 0);
  // Spans keep their distance from the start: the host sits at offset 11 in both texts and the
  // transport value at 32, but the pointers now lead into the new buffer.
  EXPECT_EQ(into.m_host.ptr, &copy[0] + (uri.m_host.ptr - &text[0]));
  EXPECT_EQ(span(into.m_host), "[::1]");
  EXPECT_EQ(span(into.m_paramList.m_transport), "tls");
  EXPECT_EQ(into.m_paramList.m_transport.ptr, &copy[0] + (uri.m_paramList.m_transport.ptr - &text[0]));
  EXPECT_EQ(into.m_port, 5070);

  CKSIPWURI unparsed;
  EXPECT_EQ(into.CopyInto(&copy[0], unparsed), -1);
  EXPECT_EQ(into.CopyInto(nullptr, uri), -1);
  CKXPtr<char> none;
  EXPECT_EQ(into.CopyFromShared(none, uri), -1);

  CKXPtr<char> buffer;
  // malloc leaves the bytes unset, so reading pw later shows that CopyFromShared filled in the
  // text. There is no room for a terminator, and spans need none.
  ASSERT_EQ(buffer.Attach(static_cast<char*>(malloc(text.size())), nullptr), 0);
  CKSIPWURI shared;
  ASSERT_EQ(shared.CopyFromShared(buffer, uri), 0);
  EXPECT_EQ(buffer.RefCount(), 2);
  buffer.Release();
  EXPECT_EQ(span(shared.m_password), "pw");  // the URI keeps its text alive
  CKSIPWURI copied(shared);  // the copy constructor shares the buffer too
  // After this, copied holds the one remaining reference, so reading its user relies on the copy
  // constructor having taken its own.
  shared.Reset();
  EXPECT_EQ(span(copied.m_user), "bob");
}

// A known transport parameter decides first (udp 1, tcp 2, tls 3); without one the secure scheme
// means TLS and sip means UDP. A port left out follows the transport, 5061 for TLS and 5060 for
// the others. So vodo:h;transport=tcp gives 5060 over TCP, while sips:h:5099 keeps its own port. A
// usable maddr replaces the host.
TEST(CKSIPWURI, Targets) {
  struct {
    const char* uri;
    const char* host;
    int port;
    int transport;
  } cases[] = {
      {"sip:a@h.example.com", "h.example.com", 5060, 1},
      {"sip:a@h:5070", "h", 5070, 1},
      {"sip:h;transport=TLS", "h", 5061, 3},
      {"sip:h;transport=tcp", "h", 5060, 2},
      {"sip:h;transport=T", "h", 5060, 1},          // a value it does not know changes nothing
      {"sip:h;maddr=10.0.0.1;transport=udp", "10.0.0.1", 5060, 1},
      {"vodo:h", "h", 5061, 3},                     // the secure scheme goes over TLS
      {"sips:h:5099", "h", 5099, 3},
      {"vodo:h;transport=tcp", "h", 5060, 2},
      {"sip:[2001:db8::1]", "[2001:db8::1]", 5060, 1},
      {"sip:h;maddr=\x01\x02x", "h", 5060, 1},  // an maddr that names no host
  };
  for (const auto& c : cases) {
    std::string text = c.uri;
    CKSIPWURI uri;
    ASSERT_EQ(uri.Parse(&text[0], static_cast<int>(text.size())), 1) << c.uri;
    CKSString host;
    int port = 0, transport = 0;
    ASSERT_EQ(ksip_uri_get_target(&uri, host, port, transport), 0);
    EXPECT_STREQ(host.GetString(), c.host) << c.uri;
    EXPECT_EQ(port, c.port) << c.uri;
    EXPECT_EQ(transport, c.transport) << c.uri;
  }
  CKSIPWURI unparsed;
  CKSString host;
  int port, transport;
  // The call refuses, so the test reads neither port nor transport, which were given no starting
  // value.
  EXPECT_EQ(ksip_uri_get_target(&unparsed, host, port, transport), -1);
}

TEST(CKSIPWURI, OtherSchemesAsOpaqueText) {
  struct {
    const char* text;
    int state;
    int scheme;
    const char* scheme_text;
    const char* opaque;
  } cases[] = {
      {"urn:service:sos", 1, KSIP_SCHEME_OTHER, "urn", "service:sos"},
      {"http://example.com/a?b=c", 1, KSIP_SCHEME_OTHER, "http", "//example.com/a?b=c"},
      {"im+x.y-z:alice@example.com", 1, KSIP_SCHEME_OTHER, "im+x.y-z", "alice@example.com"},
      {"sip:alice@example.com", 1, KSIP_SCHEME_SIP, "sip", "<none>"},
      {"1foo:bar", 3, 0, "<none>", "<none>"},      // a scheme begins with a letter
      {"foo:", 3, 0, "<none>", "<none>"},          // and something follows its colon
      {"foo:a b", 3, 0, "<none>", "<none>"},       // white space is no URI text
      {"foo:<x>", 3, 0, "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    CKSIPWURI uri;
    EXPECT_EQ(uri.ParseAny(&text[0], static_cast<int>(text.size())), c.state) << c.text;
    EXPECT_EQ(uri.m_scheme, c.scheme) << c.text;
    EXPECT_EQ(span(uri.m_schemeText), c.scheme_text) << c.text;
    EXPECT_EQ(span(uri.m_opaque), c.opaque) << c.text;
    // A new copy, since the first URI still points into text and parsing may write to it.
    std::string again = c.text;
    CKSIPWURI strict;
    if (c.scheme == KSIP_SCHEME_OTHER) {
      EXPECT_EQ(strict.Parse(&again[0], static_cast<int>(again.size())), 3) << "Parse stays strict: " << c.text;
    }
  }
  // Opaque URIs compare by their text and have no target.
  std::string a = "urn:a", b = "urn:b", a2 = "urn:a";
  CKSIPWURI ua, ub, ua2;
  ua.ParseAny(&a[0], 5);
  ub.ParseAny(&b[0], 5);
  ua2.ParseAny(&a2[0], 5);
  EXPECT_EQ(ua.IsEqual(ub), 0);
  EXPECT_EQ(ua.IsEqual(ua2), 1);
  CKSString host;
  int port = 0, transport = 0;
  EXPECT_EQ(ksip_uri_get_target(&ua, host, port, transport), -1);
  std::string copy = a;
  CKSIPWURI into;
  ASSERT_EQ(into.CopyInto(&copy[0], ua), 0);
  // The opaque part begins after the four characters of urn:, now in the copy's buffer.
  EXPECT_EQ(into.m_opaque.ptr, &copy[4]);
}
