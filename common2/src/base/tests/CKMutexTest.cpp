/*
 * Checks that a static and a heap-allocated mutex start with the same fields and that a second
 * thread can lock either one only after both nested locks are released.
 */
#include "CKMutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Static mutexes are built before main and must work from then on.
CKMutex g_static_mutex;

TEST(CKMutex, IsRecursiveWithDefaultSpinCount) {
  for (CKMutex* m : {&g_static_mutex, new CKMutex}) {
    EXPECT_EQ(m->m_mutex.kind, 0);
    EXPECT_EQ(m->m_mutex.name, nullptr);
    EXPECT_EQ(m->m_mutex.spin_count, 4000u);
    EXPECT_EQ(m->Lock(), 1);
    EXPECT_EQ(cmn_mutex_lock(m->Record()), 1);
    int other = 99;
    std::thread([&] { other = cmn_mutex_trylock(m->Record()); }).join();
    EXPECT_EQ(other, -1);
    EXPECT_EQ(m->Unlock(), 1);
    EXPECT_EQ(cmn_mutex_unlock(m->Record()), 1);
    std::thread([&] {
      other = cmn_mutex_trylock(m->Record());
      // The probing thread must release what it took before the heap mutex is deleted.
      if (other == 0) cmn_mutex_unlock(m->Record());
    }).join();
    EXPECT_EQ(other, 0);
    if (m != &g_static_mutex) delete m;
  }
}

}  // namespace
