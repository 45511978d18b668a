/*
 * Shows that the base model lets a lock attempt through whatever the section's state, while the
 * derived model really keeps other threads out. The attempts run on a second thread that is joined
 * before its result is read.
 */
#include "instance/ConnThreadModel.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ConnThreadModel, SingleThreadModelNeverLocks) {
  ConnThreadModel* m = new ConnThreadModel;
  cmn_cs_t cs;
  cmn_cs_init(&cs, 0);
  EXPECT_EQ(m->GetModel(), 1);
  // Taken directly, not through the model, so that it is really held.
  cmn_cs_enter(&cs);
  int from_other = -1;
  std::thread([&] { from_other = m->TryLock(&cs); }).join();
  EXPECT_EQ(from_other, 1);  // always, even while another thread holds it
  cmn_cs_leave(&cs);
  cmn_cs_delete(&cs);
  delete m;
}

TEST(ConnThreadModel, MultiThreadModelLocks) {
  ConnThreadModel* m = new ConnMultiThreadModel;  // owned and deleted through the base
  cmn_cs_t cs;
  cmn_cs_init(&cs, 0);
  EXPECT_EQ(m->GetModel(), 2);
  m->Lock(&cs);
  int from_other = -1;
  std::thread([&] { from_other = m->TryLock(&cs); }).join();
  EXPECT_EQ(from_other, 0);
  m->Unlock(&cs);
  std::thread([&] {
    from_other = m->TryLock(&cs);
    if (from_other) m->Unlock(&cs);
  }).join();
  EXPECT_EQ(from_other, 1);
  cmn_cs_delete(&cs);
  delete m;
}
