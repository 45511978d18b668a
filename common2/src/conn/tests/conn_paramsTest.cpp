/*
 * Checks the typed setters and getters for ports, hosts, paths and addresses kept in a key-value
 * list. Setting a value again replaces the old pair, and getters answer -1 or null when the value
 * is missing or has the wrong type. The transport address goes into a nested list that later calls
 * reuse.
 */
#include "options/conn_params.h"

#include <gtest/gtest.h>

#include "common2/src/base/xkvlist.h"

namespace {
struct ParamsTest : ::testing::Test {
  XKVList* list = xkvlist_new();
  void TearDown() override { xkvlist_free(list); }
};
}  // namespace

TEST_F(ParamsTest, PortAndBacklog) {
  EXPECT_EQ(conn_params_get_port(list), -1);
  ASSERT_EQ(conn_params_set_port_backlog(list, 5060, -1), 0);
  EXPECT_EQ(conn_params_get_port(list), 5060);
  int flag = 0;
  xkvlist_get_int(list, "backlog", &flag);
  // The flag tells whether the key was found, so a missing backlog is not mistaken for a stored
  // number.
  EXPECT_EQ(flag, 0);  // -1: no backlog
  ASSERT_EQ(conn_params_set_port_backlog(list, 5061, 7), 0);
  EXPECT_EQ(conn_params_get_port(list), 5061);  // replaced, not added
  EXPECT_EQ(xkvlist_count(list), 2);
  EXPECT_EQ(xkvlist_get_int(list, "backlog", &flag), 7);
  ASSERT_EQ(conn_params_set_port_text(list, "5070", -1), 0);
  // The port is now stored as text, and the getter converts it.
  EXPECT_EQ(conn_params_get_port(list), 5070);
  xkvlist_delete(list, "port");
  xkvlist_add_binary(list, "port", "\x13\xc4", 2);
  EXPECT_EQ(conn_params_get_port(list), -1);  // not a number
  EXPECT_EQ(conn_params_set_port_backlog(nullptr, 1, 1), -1);
  EXPECT_EQ(conn_params_get_port(nullptr), -1);
}

TEST_F(ParamsTest, HostFallsBackToHostname) {
  EXPECT_EQ(conn_params_get_host(list), nullptr);
  xkvlist_add_string(list, "hostname", "h2");
  EXPECT_STREQ(conn_params_get_host(list), "h2");
  ASSERT_EQ(conn_params_set_host_port(list, "h1", 80), 0);
  // Both keys are present here, and host wins over hostname.
  EXPECT_STREQ(conn_params_get_host(list), "h1");
  EXPECT_EQ(conn_params_get_port(list), 80);
  XKVList* other = xkvlist_new();
  xkvlist_add_int(other, "host", 5);  // a host that isn't text hides nothing behind it
  xkvlist_add_string(other, "hostname", "h3");
  // The fallback is taken only when host is missing: an integer host gives null, not "h3".
  EXPECT_EQ(conn_params_get_host(other), nullptr);
  xkvlist_free(other);
}

TEST_F(ParamsTest, PathAndAddress) {
  EXPECT_EQ(conn_params_get_path(list), nullptr);
  ASSERT_EQ(conn_params_set_path(list, "/tmp/p"), 0);
  EXPECT_STREQ(conn_params_get_path(list), "/tmp/p");
  EXPECT_EQ(conn_params_get_address(list), nullptr);
  xkvlist_add_string(list, "address", "10.0.0.1");
  EXPECT_STREQ(conn_params_get_address(list), "10.0.0.1");
}

TEST_F(ParamsTest, TransportAddress) {
  ASSERT_EQ(conn_params_set_transport_address(list, "192.0.2.1", 5060), 0);
  ASSERT_EQ(conn_params_set_transport_address(list, "192.0.2.2", 5062), 0);  // the same nested list
  EXPECT_EQ(xkvlist_count(list), 1);
  int flag = 0;
  XKVList* t = xkvlist_get_list(list, "transport", &flag);
  ASSERT_EQ(flag, 1);
  EXPECT_STREQ(xkvlist_get_string(t, "address", &flag), "192.0.2.2");
  // Stored as text, although the setter takes a number.
  EXPECT_STREQ(xkvlist_get_string(t, "port", &flag), "5062");
  EXPECT_EQ(xkvlist_count(t), 2);
  XKVList* bad = xkvlist_new();
  xkvlist_add_string(bad, "transport", "x");
  // The key already holds a string, so there is no nested list to write into and the call fails.
  EXPECT_EQ(conn_params_set_transport_address(bad, "a", 1), -1);
  xkvlist_free(bad);
}
