/*
 * Checks that a header index gives back each field of its descriptors across several chunks, and
 * that copying and clearing work on the whole index.
 */
#include "message/CKHdrStorage.h"

#include <gtest/gtest.h>

TEST(CKHdrStorage, DescriptorsRoundTripAcrossChunks) {
  CKHdrStorage index;
  // The values start or end close to their limits: line length at 65535, value offset at 255, and
  // header offset rising to 64000.
  for (int i = 0; i < 65; ++i) ASSERT_EQ(index.Add(i % 55, i * 1000, 65535 - i, i, 255 - i, 60000 + i), 0);
  EXPECT_EQ(index.Count(), 65);
  EXPECT_EQ(index.ExtraChunks(), 2);
  TKHdrCursor c;
  int i = 0;
  for (int r = index.First(c); r == 0; r = index.Next(c), ++i) {
    EXPECT_EQ(c.id, i % 55);
    EXPECT_EQ(c.header_offset, i * 1000 % 65536);
    EXPECT_EQ(c.line_length, 65535 - i);
    EXPECT_EQ(c.name_length, i);
    EXPECT_EQ(c.value_offset, 255 - i);
    EXPECT_EQ(c.value_length, 60000 + i);
  }
  EXPECT_EQ(i, 65);
  ASSERT_EQ(index.Seek(c, 31), 0);
  EXPECT_EQ(c.name_length, 31);
  EXPECT_EQ(index.Seek(c, 65), -1);
  EXPECT_EQ(index.Seek(c, -1), -1);

  CKHdrStorage copy;
  ASSERT_EQ(copy.CopyFrom(&index), 0);
  EXPECT_EQ(copy.Count(), 65);
  // Entry 64 is the last one, so reading it shows that the copy reaches through the extra chunks.
  ASSERT_EQ(copy.Seek(c, 64), 0);
  EXPECT_EQ(c.value_length, 60064);
  EXPECT_EQ(copy.CopyFrom(nullptr), -1);

  index.Clear();
  EXPECT_EQ(index.Count(), 0);
  EXPECT_EQ(index.First(c), -1);
  EXPECT_EQ(index.ExtraChunks(), 2);  // kept for reuse
}
