#include "message/CKSIPHdrIterator.h"

#include <gtest/gtest.h>

#include <string>

#include "ksip_build_helpers.h"
#include "ksip_test_messages.h"

TEST(CKSIPHdrIterator, KnowsTheHeaderTable) {
  std::string text = ksip_test::Invite();
  ksip_test::ParsedMessage message(text);
  ASSERT_TRUE(message->IsParsed());
  CKSIPHdrIterator* it = new CKSIPHdrIterator(message->MessageStart(), &message->Headers(), "via", false);
  struct {
    const char* name;
    int id;
  } cases[] = {{"m", 5}, {"Contact", 5}, {"v", 1}, {"X-Unknown", 0}, {"", 0}, {nullptr, 0}};
  for (const auto& c : cases) EXPECT_EQ(it->GetHeaderId(c.name), c.id) << (c.name ? c.name : "null");
  // As the base class, found through its virtual operation.
  CKHdrIterator* base = it;
  EXPECT_EQ(base->GetHeaderId("Route"), 36);
  EXPECT_TRUE(base->Found());
  delete base;  // frees the copy of the searched name
}
