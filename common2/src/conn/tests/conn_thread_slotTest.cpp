/*
 * Checks that a pointer stored by one thread is not seen by another.
 */
#include "instance/conn_thread_slot.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ConnThreadSlot, OneSlotPerThread) {
  int mine = 1;
  conn_thread_slot_set(&mine);
  // Starts non-null, so a null afterwards must come from the new thread.
  void* seen = &mine;
  std::thread([&] { seen = conn_thread_slot_get(); }).join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(conn_thread_slot_get(), &mine);
  conn_thread_slot_set(nullptr);
}
