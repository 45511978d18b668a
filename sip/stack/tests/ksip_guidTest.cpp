/*
 * Checks the basic GUID operations: clearing, the nil test, ordering, the hash reduced by a
 * modulus, and the mapping of status codes.
 */
#include "util/ksip_guid.h"

#include <gtest/gtest.h>

namespace {
// Sets only the last of the eight trailing bytes, so a comparison can be made to depend on the
// final byte.
ksip_uuid_t guid(uint32_t d1, uint16_t d2, uint16_t d3, uint8_t last) {
  ksip_uuid_t g = {d1, d2, d3, {0, 0, 0, 0, 0, 0, 0, last}};
  return g;
}

}  // namespace

TEST(KsipGuid, ClearNilCompare) {
  ksip_uuid_t g = guid(1, 2, 3, 4);
  EXPECT_EQ(ksip_uuid_is_nil(&g), 0);
  EXPECT_EQ(ksip_uuid_clear(&g), 0);
  EXPECT_EQ(ksip_uuid_is_nil(&g), 1);
  EXPECT_EQ(ksip_uuid_clear(nullptr), 2);
  struct {
    ksip_uuid_t a, b;
    int order;
  } cases[] = {
      {guid(1, 0, 0, 0), guid(2, 0, 0, 0), -1},
      {guid(0x80000000u, 0, 0, 0), guid(1, 0, 0, 0), 1},  // unsigned words
      {guid(5, 1, 9, 9), guid(5, 2, 0, 0), -1},
      {guid(5, 1, 9, 9), guid(5, 1, 8, 0xff), 1},
      {guid(5, 1, 9, 0x80), guid(5, 1, 9, 0x7f), 1},      // unsigned bytes
      {guid(7, 7, 7, 7), guid(7, 7, 7, 7), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ksip_uuid_compare(&c.a, &c.b), c.order);
    // Swapping the operands must flip the sign, and equal values must give 0 both ways.
    EXPECT_EQ(ksip_uuid_compare(&c.b, &c.a), -c.order);
  }
}

TEST(KsipGuid, HashModAndStatus) {
  ksip_uuid_t nil = guid(0, 0, 0, 0);
  EXPECT_EQ(ksip_uuid_hash_mod(&nil, 65536), 0);
  // On a little-endian machine these fields lie in memory as the bytes 1, 2, 3 and so on up to 12.
  ksip_uuid_t g = {0x04030201u, 0x0605, 0x0807, {0x09, 0x0a, 0x0b, 0x0c, 0xfd, 0xfe, 0xff, 0x80}};
  // Bytes 1..12, FD, FE, FF, 80 as signed: c0 = -56, c1 = 528; x = 237, y = 74.
  const unsigned h = 74 * 256 + 237;
  // 237 is -528 mod 255 and 74 is (528 + 56) mod 255, so h is 19181, and h % 97 is 72.
  EXPECT_EQ(ksip_uuid_hash_mod(&g, 65536), static_cast<int>(h));
  EXPECT_EQ(ksip_uuid_hash_mod(&g, 97), static_cast<int>(h % 97));
  // A modulus of 0 gives 0 instead of a division by zero.
  EXPECT_EQ(ksip_uuid_hash_mod(&g, 0), 0);
  for (int i = 0; i < 100; ++i) {
    ksip_uuid_t r;
    ASSERT_EQ(ksip_uuid_create(&r), 0);
    // The hash is below 65536, so this modulus leaves it whole and both halves can be looked at.
    int v = ksip_uuid_hash_mod(&r, 65536);
    EXPECT_LT(v % 256, 255);  // both halves lie in 0..254
    EXPECT_LT(v / 256, 255);
  }
  EXPECT_EQ(ksip_uuid_map_status(0), 0);
  EXPECT_EQ(ksip_uuid_map_status(1739), 5);
  EXPECT_EQ(ksip_uuid_map_status(1824), 4);
  EXPECT_EQ(ksip_uuid_map_status(5), 1);
}
