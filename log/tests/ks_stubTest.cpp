/*
 * Checks the stub's fixed answers: one type text for the sampled tables and indexes, null for null
 * arguments.
 */
#include "ks_stub.h"

#include <gtest/gtest.h>

namespace {

TEST(KsStub, Defaults) {
  for (int table : {0, 6}) {
    for (int index : {0, 43, 196, -1}) EXPECT_STREQ(ks_stub_app_type(table, index), "VoIP endpoint");
  }
  EXPECT_EQ(ks_stub_get_options(nullptr), nullptr);
  EXPECT_EQ(ks_stub_get_list(nullptr, nullptr), nullptr);
  ks_stub_free_list(nullptr);
}

}  // namespace
