/*
 * Tests the registry that finds port factories by name and creates ports through them. A registry
 * holds a reference on each factory it accepts and releases it when it is destroyed. When its own
 * list has no match, creation goes on to one process-wide registry, which the fixture empties
 * after each test.
 */
#include "ports/PortFactoryRegistrar.h"

#include "port_test_support.h"

namespace {

using conn_support::glob;
using port_test::TestFactory;

class PortFactoryRegistrarTest : public port_test::PortTest {
 protected:
  // The global registry outlives a single test, so a factory left there could answer a lookup in a
  // later one.
  void TearDown() override {
    conn_test::clear_global_port_factories();
    PortTest::TearDown();
  }
};

TEST_F(PortFactoryRegistrarTest, SecondFactoryOfANameIsRefused) {
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_DEBUG);
  bool firstGone = false;
  TestFactory* first = new TestFactory("tcp", &firstGone);
  TestFactory* second = new TestFactory("tcp");
  {
    PortFactoryRegistrar registry;
    EXPECT_EQ(registry.Register(first), CONN_SUCCESS);
    EXPECT_EQ(first->GetReferenceCount(), 1);
    EXPECT_EQ(registry.Register(second), CONN_ERR_INIT);
    EXPECT_EQ(second->GetReferenceCount(), 0) << "not retained";
    EXPECT_EQ(registry.Count(), 1);
    PortFactory* found = nullptr;
    EXPECT_EQ(registry.Find("tcp", &found), CONN_SUCCESS);
    EXPECT_EQ(found, first);
    // The registration line is logged before the duplicate check, which is why it appears twice,
    // followed by the refusal.
    EXPECT_EQ(log(), "Register Port factory 'tcp'\nRegister Port factory 'tcp'\nPort factory 'tcp' alredy registered\n");
  }
  EXPECT_TRUE(firstGone) << "the registry released its reference";
  // The refused factory was never retained, so its creator still owns it and must delete it.
  delete second;
}

TEST_F(PortFactoryRegistrarTest, FindIsExact) {
  PortFactoryRegistrar registry;
  registry.Register(new TestFactory("tcp"));
  registry.Register(new TestFactory("udp"));
  PortFactory* found = nullptr;
  EXPECT_EQ(registry.Find("udp", &found), CONN_SUCCESS);
  EXPECT_STREQ(found->GetName(), "udp");
  // Names are compared in full and by case: neither TCP nor the prefix tc may match tcp.
  EXPECT_EQ(registry.Find("TCP", &found), CONN_ERR_INIT) << "case counts";
  EXPECT_EQ(registry.Find("tc", &found), CONN_ERR_INIT);
  EXPECT_EQ(registry.Find(nullptr, &found), CONN_ERR_ARG);
  EXPECT_TRUE(glob(log(), "error: Registrar:* Invalid argument 'name' == null\n")) << log();
  // Emptying the log lets the next pattern match the second message alone.
  capture.clear();
  EXPECT_EQ(registry.Register(nullptr), CONN_ERR_ARG);
  EXPECT_TRUE(glob(log(), "error: Registrar:* Invalid argument 'factory' == null\n")) << log();
}

TEST_F(PortFactoryRegistrarTest, CreatePortFallsBackToTheGlobalRegistryOnce) {
  TestFactory* global = new TestFactory("global");
  ASSERT_EQ(GetGlobalPortFactories()->Register(global), CONN_SUCCESS);
  PortFactoryRegistrar own;
  TestFactory* tcp = new TestFactory("tcp");
  own.Register(tcp);

  ConnPort* port = nullptr;
  // Earlier calls may already have read the name, so only the difference counts. One read for a
  // missing name shows that the global list was searched once and not again.
  int reads = global->nameReads;
  EXPECT_EQ(own.CreatePort("missing", "args", nullptr, &port), CONN_ERR_INIT);
  EXPECT_EQ(global->nameReads - reads, 1) << "one look in the global registry";
  EXPECT_EQ(port, nullptr);

  EXPECT_EQ(own.CreatePort("tcp", "tcp args", nullptr, &port), CONN_SUCCESS);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(tcp->lastArgs, "tcp args");
  port->Destroy();

  // The own registry knows only tcp, so this port can come only from the global factory, whose
  // creates count confirms it.
  EXPECT_EQ(own.CreatePort("global", "g", nullptr, &port), CONN_SUCCESS);
  EXPECT_EQ(global->creates, 1);
  port->Destroy();

  EXPECT_EQ(own.CreatePort(nullptr, "x", nullptr, &port), CONN_ERR_ARG);
  // Asked directly, the global registry must answer that the name is missing instead of falling
  // back to itself without end.
  EXPECT_EQ(GetGlobalPortFactories()->CreatePort("missing", "x", nullptr, &port), CONN_ERR_INIT);
}

TEST_F(PortFactoryRegistrarTest, FactoryFailureIsAnswered) {
  PortFactoryRegistrar registry;
  TestFactory* tcp = new TestFactory("tcp");
  // The factory's own error code has to reach the caller unchanged, with port left null.
  tcp->answer = CONN_ERR_NOMEM;
  registry.Register(tcp);
  ConnPort* port = nullptr;
  EXPECT_EQ(registry.CreatePort("tcp", "tcp", nullptr, &port), CONN_ERR_NOMEM);
  EXPECT_EQ(port, nullptr);
}

}  // namespace
