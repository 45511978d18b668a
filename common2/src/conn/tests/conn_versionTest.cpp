/*
 * Checks the form of the version text and the marker stored directly before it.
 */
#include "api/conn_version.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <string>

TEST(ConnVersion, TextAfterTheMarker) {
  std::string v = conn_library_version();
  // Four dot-separated numbers, a blank, the tag.
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    size_t start = at;
    while (at < v.size() && isdigit(static_cast<unsigned char>(v[at]))) ++at;
    ASSERT_GT(at, start) << v;
    // Keeps the read of v[at] below inside the text.
    ASSERT_LT(at, v.size()) << v;
    EXPECT_EQ(v[at], part < 3 ? '.' : ' ') << v;
    ++at;
  }
  EXPECT_EQ(v.substr(at), "C2 MT-Safe");
  // The returned pointer lies inside a longer text, with the 10 marker characters just before it.
  EXPECT_EQ(std::string(conn_library_version() - 10, 10), "~Version: ");
}
