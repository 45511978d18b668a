/*
 * Checks the names and conversions of two transport numberings that overlap but differ: 2 is TCP
 * as a transport type and TLS as a protocol kind. Converting types 1 to 3 there and back must keep
 * them.
 */
#include "transport/ksip_transport.h"

#include <gtest/gtest.h>

TEST(KsipTransport, NamesAndConversions) {
  struct {
    int code;
    const char* type_name;
    const char* kind_name;
  } names[] = {
      {0, "UNKNOWN", "TCP"}, {1, "UDP", "UDP"}, {2, "TCP", "TLS"},
      {3, "TLS", "UNKNOWN"}, {4, "UNKNOWN", "UNKNOWN"}, {-1, "UNKNOWN", "UNKNOWN"},
  };
  for (const auto& n : names) {
    EXPECT_STREQ(ksip_transport_type_name(n.code), n.type_name) << n.code;
    EXPECT_STREQ(ksip_cl2_protocol_name(n.code), n.kind_name) << n.code;
  }
  for (int t = 1; t <= 3; ++t) {
    EXPECT_EQ(ksip_cl2_protocol_to_transport(ksip_transport_to_cl2_protocol(t)), t);
    EXPECT_STREQ(ksip_cl2_protocol_name(ksip_transport_to_cl2_protocol(t)), ksip_transport_type_name(t));
  }
  // Unknown values become TCP in both directions, which is 0 as a kind but 2 as a type.
  EXPECT_EQ(ksip_transport_to_cl2_protocol(7), 0);  // TCP
  EXPECT_EQ(ksip_cl2_protocol_to_transport(7), 2);  // TCP
}
