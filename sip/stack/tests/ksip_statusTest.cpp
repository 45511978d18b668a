/*
 * Looks up status codes and checks the row behind each: its reason, its ready-made status line and
 * the stored lengths. Codes without a row must give null, and a sweep from 100 to 606 counts the
 * rows.
 */
#include "message/ksip_status.h"

#include <gtest/gtest.h>
#include <string.h>

TEST(KsipStatus, RowsAndMisses) {
  const TKSIPStatusEntry* ok = ksip_status_entry(200);
  ASSERT_NE(ok, nullptr);
  EXPECT_STREQ(ok->reason, "Ok");
  EXPECT_EQ(ok->reason_length, 2);
  EXPECT_STREQ(ok->line, "SIP/2.0 200 OK\r\n");
  // The length includes the CR LF: 14 characters of text plus 2.
  EXPECT_EQ(ok->line_length, 16);

  struct {
    int code;
    const char* line;
  } rows[] = {
      {100, "SIP/2.0 100 Trying\r\n"},
      {480, "SIP/2.0 480 Temporarily not available\r\n"},
      {504, "SIP/2.0 504 Server Time-out\r\n"},
      {604, "SIP/2.0 604 Does not exist anywhere\r\n"},
      {606, "SIP/2.0 606 Not Acceptable\r\n"},
  };
  for (const auto& r : rows) {
    const TKSIPStatusEntry* e = ksip_status_entry(r.code);
    ASSERT_NE(e, nullptr) << r.code;
    EXPECT_STREQ(e->line, r.line);
    EXPECT_EQ(e->line_length, static_cast<int>(strlen(r.line)));
  }
  // Out of range, or in range without a row (412; 0 would hit an empty slot).
  for (int code : {99, 199, 412, 607, 0, -200, 263}) EXPECT_EQ(ksip_status_entry(code), nullptr) << code;
}

TEST(KsipStatus, AllFiftySixCodesHaveTheirOwnSlot) {
  int rows = 0;
  for (int code = 100; code <= 606; ++code) {
    const TKSIPStatusEntry* e = ksip_status_entry(code);
    if (!e) continue;
    ++rows;
    // Comparing the code shows that a lookup never returns the row of another code in this range.
    EXPECT_EQ(e->code, code);
    EXPECT_EQ(strncmp(e->line, "SIP/2.0 ", 8), 0);
  }
  EXPECT_EQ(rows, 56);
}
