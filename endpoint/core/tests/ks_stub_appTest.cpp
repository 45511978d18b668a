/*
 * Checks that ks_stub_install_hooks fills the frame's main, stop and help slots and that svc_run
 * then returns 0, clearing the hooks before and after.
 */
#include "core/ks_stub_app.h"

#include <gtest/gtest.h>

#include "common2/src/base/svc_frame.h"

TEST(KsStubApp, InstallsTheFrameHooks) {
  svc_set_hooks(nullptr);
  ks_stub_install_hooks();
  svc_hooks hooks = svc_get_hooks();
  EXPECT_EQ(hooks.app_main, ks_stub_init);
  EXPECT_EQ(hooks.stop, ks_stub_run);
  EXPECT_EQ(hooks.help, ks_stub_cleanup);
  char prog[] = "prog";
  char* args[] = {prog, nullptr};
  EXPECT_EQ(svc_run(100, 100, 1, args), 0) << "the endpoint's main answers 0";
  svc_set_hooks(nullptr);
}
