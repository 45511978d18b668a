/*
 * Checks that the library's entry points answer 1000 while no instance exists.
 */
#include "ConnLibEntry.h"

#include <gtest/gtest.h>

TEST(ConnLibEntry, AnswersInitWithoutAnInstance) {
  EXPECT_EQ(ConnIoCtl(0, CONNLIB_COUNT_ERROR, nullptr, 0), 1000);
  EXPECT_EQ(ConnControl(3, 3002, nullptr, 0), 1000);
  EXPECT_EQ(ConnSetTKVListPrintFilter(nullptr, nullptr), 1000);
}
