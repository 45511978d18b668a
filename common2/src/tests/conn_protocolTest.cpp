/*
 * Pins how protocol names, descriptors, numeric kinds and first bytes map to each other, and how
 * the default protocols are swapped and restored. The tests change process-wide defaults, so the
 * shared fixture puts them back after each one.
 */
#include "conn_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "conn_test_support.h"

namespace {
struct ProtocolTest : conn_support::OptionsTest {
  // The defaults are cleared before the base fixture tears down, so a test that fails halfway
  // cannot pass its choice on to the next.
  void TearDown() override {
    conn_set_default_client_protocol(nullptr);
    conn_set_default_server_protocol(nullptr);
    conn_support::OptionsTest::TearDown();
  }
};
}  // namespace

TEST_F(ProtocolTest, KindsByName) {
  struct Case {
    const char* name;
    int kind;
  };
  // Case is folded but nothing is trimmed: "tcp " gives -1. Null means "simple", while an empty
  // name is unknown.
  const Case cases[] = {
      {nullptr, 3}, {"simple", 3}, {"SIMPLE", 3}, {"default", 0}, {"addp", 4}, {"kpl", 5},  {"tcp", 1},
      {"Stream", 1}, {"udp", 2},   {"setup", -1}, {"ext", -1},    {"", -1},    {"tcp ", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(conn_protocol_by_name(c.name), c.kind) << (c.name ? c.name : "null");
}

TEST_F(ProtocolTest, DescriptorsAndTheirKinds) {
  struct Case {
    const char* name;
    int kind;
  };
  const Case cases[] = {{"simple", 3}, {"addp", 4}, {"kpl", 5}, {"tcp", 1}, {"stream", 1}, {"udp", 2}};
  for (const Case& c : cases) {
    protocol* d = conn_protocol_descriptor(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(conn_protocol_kind_of(d), c.kind) << c.name;
  }
  EXPECT_EQ(conn_protocol_descriptor("tcp"), conn_protocol_descriptor("Stream"));
  EXPECT_EQ(conn_protocol_descriptor(nullptr), conn_protocol_descriptor("simple"));
  EXPECT_EQ(conn_protocol_descriptor("setup"), nullptr);
  EXPECT_EQ(conn_protocol_kind_of(conn_default_server_protocol()), 9);
  EXPECT_EQ(conn_protocol_kind_of(nullptr), -1);
  protocol mine = {};
  EXPECT_EQ(conn_protocol_kind_of(&mine), 6);  // an application's table, empty as the built-in ones
}

TEST_F(ProtocolTest, KindNames) {
  const char* const names[] = {"unknown", "default", "tcp", "udp",   "simple", "addp", "kpl",
                               "ext",     "hello",   "stat", "setup", "socket", "fd"};
  // Kinds start at -1, so the index is shifted by one: kind -1 reads names[0] and kind 11 reads
  // names[12].
  for (int k = -1; k <= 11; ++k) EXPECT_STREQ(conn_protocol_kind_name(k), names[k + 1]) << k;
  EXPECT_STREQ(conn_protocol_kind_name(12), "invalid");
  EXPECT_STREQ(conn_protocol_kind_name(-2), "invalid");
}

TEST_F(ProtocolTest, ClassifiesFirstBytes) {
  struct Case {
    std::string bytes;
    int kind;
  };
  // The zero bytes need an explicit length, since a string built from the bare literal would end
  // at the first one.
  const Case cases[] = {
      {"p1", 5}, {"p2xx", 4}, {"pH", 7}, {"ps", 8}, {std::string("\0\0", 2), 3}, {std::string("\0", 1), -1},
      {"p", -1}, {"pX", -1},  {"PH", -1}, {"xy", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(conn_classify_protocol(c.bytes.data(), static_cast<int>(c.bytes.size())), c.kind) << c.bytes;
  EXPECT_EQ(conn_classify_protocol(nullptr, 2), -1);
}

TEST_F(ProtocolTest, Defaults) {
  protocol* simple = conn_protocol_descriptor("simple");
  protocol* addp = conn_protocol_descriptor("addp");
  EXPECT_EQ(conn_default_client_protocol(), simple);
  // A swap returns the default that was in force before it.
  EXPECT_EQ(conn_swap_default_client_protocol(addp), simple);
  EXPECT_EQ(conn_protocol_descriptor("default"), addp);
  // Null brings back "simple"; it does not leave the client without a default.
  EXPECT_EQ(conn_swap_default_client_protocol(nullptr), addp);
  EXPECT_EQ(conn_default_client_protocol(), simple);
  conn_set_default_server_protocol(conn_protocol_descriptor("tcp"));
  EXPECT_EQ(conn_protocol_kind_of(conn_default_server_protocol()), 1);
  conn_set_default_server_protocol(nullptr);
  EXPECT_EQ(conn_protocol_kind_of(conn_default_server_protocol()), 9);
}

TEST_F(ProtocolTest, NameChecks) {
  // An empty name passes here although the lookup by name gives -1 for it.
  for (const char* n : {static_cast<const char*>(nullptr), "", "simple", "ADDP"}) EXPECT_EQ(conn_client_name_ok(n), 1);
  for (const char* n : {"tcp", "kpl"}) EXPECT_EQ(conn_client_name_ok(n), 0);
  for (const char* n : {static_cast<const char*>(nullptr), "", "tcp"}) EXPECT_EQ(conn_server_name_ok(n), 1);
  for (const char* n : {"simple", "setup"}) EXPECT_EQ(conn_server_name_ok(n), 0);
}

TEST_F(ProtocolTest, ControlsWithoutAnInstanceFail) {
  EXPECT_EQ(conn_set_protocol(5, nullptr), -1);
  EXPECT_EQ(conn_configure_protocol(5, nullptr), -1);
}
