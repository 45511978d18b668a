/*
 * Looks up one parameter by name in a raw parameter list: names match without regard to case, the
 * first occurrence wins, and a missing or empty value gives -1.
 */
#include "message/CKSIPWParamHelper.h"

#include <gtest/gtest.h>

#include <string>

TEST(CKSIPWParamHelper, FirstOccurrenceAndOneLookup) {
  std::string params = ";Expires=30;x;expires=60;q=0.5";
  TKSpan span(&params[0], static_cast<int32_t>(params.size()));
  CKSIPWParamHelper helper;
  CKSString value;
  ASSERT_EQ(helper.GetParameter(span, "expires", value), 0);
  EXPECT_STREQ(value.GetString(), "30");
  EXPECT_EQ(helper.GetParameter(span, "q", value), 0);  // a used helper keeps its value
  EXPECT_STREQ(value.GetString(), "30");

  struct {
    const char* params;
    const char* name;
    int result;
  } cases[] = {{";x;y=1", "x", -1}, {";y=1", "z", -1}, {";y=", "y", -1}, {";a=\"q\"", "A", 0}};
  for (const auto& c : cases) {
    std::string p = c.params;
    // A helper answers one lookup, so each case needs a fresh one.
    CKSIPWParamHelper h;
    CKSString v;
    EXPECT_EQ(h.GetParameter(TKSpan(&p[0], static_cast<int32_t>(p.size())), c.name, v), c.result) << c.params;
  }
  CKSIPWParamHelper h;
  EXPECT_EQ(h.GetParameter(span, nullptr, value), -1);
}
