#include "plat_event.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(PlatEvent, ResetModes) {
  struct Case {
    const char* what;
    bool manual;
    bool second_wait;  // does a second wait still see the event?
  } cases[] = {
      {"manual reset stays set", true, true},
      {"automatic reset clears on the wait", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::Event* e = plat::event_create(false, c.manual);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(plat::event_wait(e, 0));
    plat::event_set(e);
    EXPECT_TRUE(plat::event_wait(e, 0));
    EXPECT_EQ(plat::event_wait(e, 0), c.second_wait);
    plat::event_reset(e);
    EXPECT_FALSE(plat::event_wait(e, 1));
    plat::event_destroy(e);
  }
}

TEST(PlatEvent, InitiallySetAndWokenFromAnotherThread) {
  plat::Event* e = plat::event_create(true, false);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(plat::event_wait(e, 0));
  std::thread setter([e] { plat::event_set(e); });
  // Generous bound: the setter runs at once, but a loaded machine may delay it.
  EXPECT_TRUE(plat::event_wait(e, 30000));
  setter.join();
  plat::event_destroy(e);
}

}  // namespace
