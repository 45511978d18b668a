/*
 * Checks the lookup from error codes 0 to 33 to their names and texts, and the filler entry that
 * other codes get.
 */
#include "util/ksip_error.h"

#include <gtest/gtest.h>
#include <string.h>

TEST(KsipError, NamesTextsAndFiller) {
  EXPECT_STREQ(ksip_error_text(12), "m_pHeaderHandler returned error");
  EXPECT_STREQ(ksip_error_name(0), "KSIP_ERR_OK");
  EXPECT_STREQ(ksip_error_text(0), "No error");
  EXPECT_STREQ(ksip_error_name(33), "KSIP_ERR_URI_INVALID_FORMAT");
  EXPECT_STREQ(ksip_error_text(27), "Invalid beginning of the parameter - parameter must start from ';'");
  for (int code : {34, 35, -1, 1000}) {
    EXPECT_STREQ(ksip_error_name(code), "UNKNOWN") << code;
    EXPECT_STREQ(ksip_error_text(code), "UNKNOWN") << code;
    // The filler carries code 0, the same as KSIP_ERR_OK, so the code field alone cannot tell an
    // unknown code from success.
    EXPECT_EQ(ksip_error_entry(code)->code, 0);
  }
  for (int code = 0; code <= 33; ++code) EXPECT_EQ(ksip_error_entry(code)->code, code);
}
