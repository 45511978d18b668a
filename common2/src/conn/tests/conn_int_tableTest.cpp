/*
 * Drives a table with unsigned 32-bit keys through growth, refused duplicates, reuse of freed
 * entries and its upper limit. Each test keeps the table on the stack, starts it with an init that
 * must return 0 and ends with a free before the variable is initialised again.
 */
#include "instance/conn_int_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ConnIntTable, InsertFindRemoveAndGrow) {
  conn_int_table t;
  ASSERT_EQ(conn_int_table_init(&t, 0), 0);
  EXPECT_EQ(t.count, CONN_INT_TABLE_DEFAULT) << "out of range: the default";
  int values[250];
  for (uint32_t k = 0; k < 250; ++k) ASSERT_NE(conn_int_table_insert(&t, k * 100, &values[k]), nullptr) << k;
  EXPECT_EQ(t.count, 300) << "grown in steps of 100, buckets with it";
  EXPECT_EQ(conn_int_table_insert(&t, 100, nullptr), nullptr) << "a present key is refused";
  for (uint32_t k = 0; k < 250; ++k) {
    conn_int_entry* e = conn_int_table_find(&t, k * 100);
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(e->value, &values[k]);
  }
  EXPECT_EQ(conn_int_table_find(&t, 1), nullptr);
  // Removal takes the entry, not the key, so it is looked up first; 250 entries less one leaves
  // 249.
  conn_int_table_remove(&t, conn_int_table_find(&t, 500));
  EXPECT_EQ(conn_int_table_find(&t, 500), nullptr);
  EXPECT_EQ(conn_int_table_used(&t), 249);
  EXPECT_NE(conn_int_table_insert(&t, 500, nullptr), nullptr) << "the freed entry is reused";
  EXPECT_EQ(t.count, 300);
  conn_int_table_free(&t);
}

TEST(ConnIntTable, SmallTablesAndTheLimit) {
  conn_int_table t;
  ASSERT_EQ(conn_int_table_init(&t, 3), 0);
  EXPECT_EQ(t.count, 3);
  // The first three keys fill the table, and the fourth makes it grow by one step: 3 + 100 = 103.
  for (uint32_t k = 0; k < 4; ++k) EXPECT_NE(conn_int_table_insert(&t, 0xFFFFFFF0u + k, nullptr), nullptr);
  EXPECT_EQ(t.count, 103);
  EXPECT_NE(conn_int_table_find(&t, 0xFFFFFFF3u), nullptr) << "keys are taken as unsigned";
  conn_int_table_free(&t);
  ASSERT_EQ(conn_int_table_init(&t, CONN_INT_TABLE_MAX), 0);
  for (uint32_t k = 0; k < CONN_INT_TABLE_MAX; ++k) ASSERT_NE(conn_int_table_insert(&t, k, nullptr), nullptr);
  EXPECT_EQ(conn_int_table_insert(&t, CONN_INT_TABLE_MAX, nullptr), nullptr) << "never beyond the maximum";
  EXPECT_NE(conn_int_table_find(&t, 7), nullptr);
  conn_int_table_free(&t);
}

}  // namespace
