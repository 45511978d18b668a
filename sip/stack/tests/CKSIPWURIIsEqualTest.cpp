/*
 * Compares pairs of parsed URIs and expects 1 or 0, with parameters ignored but scheme, user,
 * password, host, port and headers all counted.
 */
#include <gtest/gtest.h>

#include "message/CKSIPWURI.h"
#include "ksip_build_helpers.h"

using ksip_test::Parsed;

TEST(CKSIPWURIIsEqual, ComparesAllButParameters) {
  struct {
    const char* a;
    const char* b;
    int equal;
  } cases[] = {
      {"sip:bob@example.com;transport=tcp", "sip:bob@example.com;transport=udp", 1},
      {"SIP:bob@example.com", "sip:bob@example.com", 1},  // the parser lower-cases the scheme
      {"sip:bob@example.com", "sip:bob@EXAMPLE.com", 0},
      {"sip:bob@example.com", "sip:Bob@example.com", 0},
      {"sip:bob@example.com", "sip:bob@example.com:5060", 0},
      {"sip:bob:pw@example.com", "sip:bob@example.com", 0},
      {"sip:bob@example.com?subject=x", "sip:bob@example.com", 0},
      {"sip:bob@example.com", "tel:bob@example.com", 0},
      {"sip:example.com", "sip:example.com;lr", 1},
  };
  // An explicit :5060 differs from no port because the comparison applies no default. Each pair is
  // tried both ways round, since the result must not depend on the order.
  for (const auto& c : cases) {
    Parsed<CKSIPWURI> a(c.a), b(c.b);
    ASSERT_TRUE(a->IsParsed() && b->IsParsed()) << c.a << " " << c.b;
    EXPECT_EQ(a->IsEqual(*b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(b->IsEqual(*a), c.equal) << c.b << " vs " << c.a;
  }
}
