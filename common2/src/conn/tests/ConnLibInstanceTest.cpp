/*
 * Checks how a thread finds its instance: first through its own binding, then through the process
 * instance, and otherwise as the shared invalid instance that answers CONN_ERR_INIT. Bindings
 * count as references, so the tests compare reference counts around binding and unbinding. Started
 * binds the instance to the test's thread, and fresh threads stand for those without a binding.
 */
#include "instance/ConnLibInstance.h"

#include <gtest/gtest.h>

#include <thread>

#include "instance/ConnLib.h"
#include "api/ConnLibEntry.h"
#include "api/ConnStatus.h"
#include "connlib_test_support.h"

namespace {

int g_fired = 0;
int count_timer(CONN_EVENT*) { return ++g_fired, 0; }

TEST(ConnLibInstance, InvalidInstanceBeforeStartUp) {
  EXPECT_EQ(ConnLibInstance(), ConnInvalidLibInstance());
  EXPECT_EQ(ConnGetInstance(nullptr), CONN_ERR_INIT);
  EXPECT_EQ(conn_get_process_instance(nullptr), CONN_ERR_INIT);
  EXPECT_EQ(conn_set_process_instance(), CONN_ERR_INIT);
  EXPECT_EQ(ConnGetTKVListPrintFilter(), nullptr);
  EXPECT_EQ(ConnWrite(3, "x", 1, nullptr), CONN_ERR_INIT);
}

TEST(ConnLibInstance, BindingAndUnbinding) {
  connlib_test::Started a;
  ASSERT_EQ(a.status, CONN_SUCCESS);
  EXPECT_EQ(static_cast<IConnLib*>(a.lib), ConnLibInstance());
  int references = a.lib->GetReferenceCount();
  EXPECT_EQ(ConnSetInstance(a.lib), CONN_ERR_INTERNAL) << "a bound thread is not rebound";
  EXPECT_EQ(a.lib->GetReferenceCount(), references);
  // This extra reference keeps the instance alive while the thread is unbound. It is released only
  // after the thread is bound again, so the count never depends on the binding alone.
  a.lib->Retain("test");
  EXPECT_EQ(ConnSetInstance(nullptr), CONN_SUCCESS);
  EXPECT_EQ(a.lib->GetReferenceCount(), references) << "the test's one up, the binding's one down";
  EXPECT_EQ(ConnGetInstance(nullptr), CONN_ERR_INIT);
  EXPECT_EQ(ConnSetInstance(a.lib), CONN_SUCCESS);
  a.lib->Release("test");
}

TEST(ConnLibInstance, ProcessInstanceServesUnboundThreads) {
  connlib_test::Started a;
  ASSERT_EQ(a.status, CONN_SUCCESS);
  ASSERT_GT(connlib_test::listen_loopback(), 0);
  EXPECT_EQ(conn_set_process_instance(), CONN_SUCCESS);
  g_fired = 0;
  uint32_t id = 0;
  std::thread b([&] {
    CONN_TIMER_INFO info = {};
    // ConnGetInstance looks at the thread's own binding only, while ConnAddTimer below falls back
    // to the process instance.
    EXPECT_EQ(ConnGetInstance(nullptr), CONN_ERR_INIT) << "B has no binding of its own";
    ConnLib* seen = nullptr;
    EXPECT_EQ(conn_get_process_instance(&seen), CONN_SUCCESS);
    EXPECT_EQ(seen, a.lib);
    EXPECT_EQ(ConnAddTimer(&info, &count_timer, 0, &id), CONN_SUCCESS);
  });
  b.join();
  int count = 0;
  // The callback runs here, on the polling thread and after the join, so the plain int g_fired
  // needs no lock.
  ConnPollQueue(0x80, 1, &count);
  EXPECT_EQ(g_fired, 1) << "B's timer went to A's instance";
  conn_clear_process_instance();
  // A new thread is needed because this one is still bound to A's instance and would find it
  // either way.
  std::thread c([] { EXPECT_EQ(ConnLibInstance(), ConnInvalidLibInstance()); });
  c.join();
}

TEST(ConnLibInstance, ProcessInstanceDoesNotOutliveItsInstance) {
  {
    connlib_test::Started a;
    ASSERT_EQ(a.status, CONN_SUCCESS);
    EXPECT_EQ(conn_set_process_instance(), CONN_SUCCESS);
  }
  EXPECT_EQ(conn_get_process_instance(nullptr), CONN_ERR_INIT);
  EXPECT_EQ(ConnLibInstance(), ConnInvalidLibInstance());
}

}  // namespace
