/*
 * Checks how protocols are found by name, by descriptor and by the first bytes received, and how a
 * chosen protocol is applied to a connection or made the client default. The default client and
 * server protocols and the saved client parameters outlive a single call, so the fixtures put them
 * back after each test. A fake connection records the control commands sent to it, which shows
 * their order and where a failed setup stops. Client setup reads its section from a configuration
 * file written for the test.
 */
#include "framing/conn_protocol.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "conn_test_support.h"
#include "connlib_test_support.h"
#include "common2/src/base/conf_file.h"
#include "common2/src/base/xkvlist.h"

namespace {
// Passing null restores the built-in defaults, so a test that changes them does not affect the
// next one.
struct ProtocolTest : conn_support::OptionsTest {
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
  // Names match in any letter case but must match whole: "tcp " with a trailing blank is unknown.
  // A null name means simple, while an empty one is refused.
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
  // Kind 9 is "setup", which cannot be asked for by name but is what a server starts with.
  EXPECT_EQ(conn_protocol_kind_of(conn_default_server_protocol()), 9);
  EXPECT_EQ(conn_protocol_kind_of(nullptr), -1);
  protocol mine = {};
  // The contents cannot tell this table from a built-in one, so a descriptor is recognised by its
  // address.
  EXPECT_EQ(conn_protocol_kind_of(&mine), 6);  // an application's table, empty as the built-in ones
}

TEST_F(ProtocolTest, KindNames) {
  const char* const names[] = {"unknown", "default", "tcp", "udp",   "simple", "addp", "kpl",
                               "ext",     "hello",   "stat", "setup", "socket", "fd"};
  // Kinds start at -1, hence the shift by one: kind 3 is names[4], "simple".
  for (int k = -1; k <= 11; ++k) EXPECT_STREQ(conn_protocol_kind_name(k), names[k + 1]) << k;
  EXPECT_STREQ(conn_protocol_kind_name(12), "invalid");
  EXPECT_STREQ(conn_protocol_kind_name(-2), "invalid");
}

TEST_F(ProtocolTest, ClassifiesFirstBytes) {
  struct Case {
    std::string bytes;
    int kind;
  };
  // Two bytes decide, and anything after them is ignored, as in "p2xx". Fewer than two give -1,
  // and letter case counts. The zero bytes need an explicit length, because a string built from
  // the bare literal would end at the first zero.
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
  // A swap returns the previous default, so a caller can put it back later.
  EXPECT_EQ(conn_swap_default_client_protocol(addp), simple);
  // The name "default" follows the current client default instead of a fixed descriptor.
  EXPECT_EQ(conn_protocol_descriptor("default"), addp);
  EXPECT_EQ(conn_swap_default_client_protocol(nullptr), addp);
  EXPECT_EQ(conn_default_client_protocol(), simple);
  conn_set_default_server_protocol(conn_protocol_descriptor("tcp"));
  EXPECT_EQ(conn_protocol_kind_of(conn_default_server_protocol()), 1);
  conn_set_default_server_protocol(nullptr);
  EXPECT_EQ(conn_protocol_kind_of(conn_default_server_protocol()), 9);
}

TEST_F(ProtocolTest, NameChecks) {
  // A missing or empty name passes both checks, since the default then applies. Beyond that the
  // accepted names differ: simple and addp for clients, tcp for servers.
  for (const char* n : {static_cast<const char*>(nullptr), "", "simple", "ADDP"}) EXPECT_EQ(conn_client_name_ok(n), 1);
  for (const char* n : {"tcp", "kpl"}) EXPECT_EQ(conn_client_name_ok(n), 0);
  for (const char* n : {static_cast<const char*>(nullptr), "", "tcp"}) EXPECT_EQ(conn_server_name_ok(n), 1);
  for (const char* n : {"simple", "setup"}) EXPECT_EQ(conn_server_name_ok(n), 0);
}

TEST_F(ProtocolTest, ControlsWithoutAnInstanceFail) {
  // No connection is registered under handle 5 in this test.
  EXPECT_EQ(conn_set_protocol(5, nullptr), -1);
  EXPECT_EQ(conn_configure_protocol(5, nullptr), -1);
}

namespace {
// A connection that refuses the kpl descriptor, as the connection port does.
std::vector<int> g_commands;
// Every command is recorded before it is judged, so refused ones show up in g_commands as well.
// Setting a protocol fails with 1014 for kpl only, configuring needs an argument of at least 4
// bytes, and other commands get 1000.
int refusing_kpl(CONN_HANDLE, int command, void* argument, int size) {
  g_commands.push_back(command);
  if (command == CONNLIB_SET_PROTOCOL)
    return conn_protocol_kind_of(static_cast<protocol*>(argument)) == CONN_PROTO_KPL ? 1014 : 0;
  if (command == PROTOCOL_CONFIGURE) return argument && size >= 4 ? 0 : 1014;
  return 1000;
}

struct SetupTest : ProtocolTest {
  // Declared before the connection, so it is started first and, as members are destroyed in
  // reverse order, ended last.
  connlib_test::Started instance;
  connlib_test::Registered connection{4};
  conn_support::LogCapture log;
  XKVList* params = xkvlist_new();
  void SetUp() override {
    ProtocolTest::SetUp();
    // A global that outlives the fixture: commands from an earlier test would otherwise be counted
    // here.
    g_commands.clear();
    // The callback is not given the handle, so the lambda supplies the 4 under which the
    // connection is registered.
    connection->control = [](int command, void* argument, int size) {
      return refusing_kpl(4, command, argument, size);
    };
  }
  void TearDown() override {
    xkvlist_free(params);
    ProtocolTest::TearDown();
  }
};
}  // namespace

TEST_F(SetupTest, SetsAndConfiguresTheNamedProtocol) {
  xkvlist_add_string(params, "protocol", "addp");
  EXPECT_EQ(setup_protocol(4, params), 0);
  // The protocol is set first (3002) and configured second (2001).
  EXPECT_EQ(g_commands, (std::vector<int>{3002, 2001}));
  EXPECT_EQ(log.text(), "");
}

TEST_F(SetupTest, KplIsRefusedByTheConnection) {
  xkvlist_add_string(params, "protocol", "kpl");
  EXPECT_EQ(setup_protocol(4, params), -1);
  // The refused set command ends the setup, so no configure command follows.
  EXPECT_EQ(g_commands, (std::vector<int>{3002}));
}

TEST_F(SetupTest, UnknownProtocolIsReported) {
  xkvlist_add_string(params, "protocol", "setup");
  EXPECT_EQ(setup_protocol(4, params), -1);
  EXPECT_EQ(log.text(), "ERROR: protocol [setup] not supported\n");
  // The name is rejected before anything is sent to the connection.
  EXPECT_TRUE(g_commands.empty());
}

TEST_F(SetupTest, WithoutProtocolNothingChanges) {
  xkvlist_add_string(params, "other", "x");
  EXPECT_EQ(setup_protocol(4, params), 0);
  EXPECT_EQ(setup_protocol(4, nullptr), 0);
  EXPECT_TRUE(g_commands.empty());
}

TEST_F(SetupTest, OpenSwitchTracesTheCall) {
  const char* argv[] = {"prog", "-conn-debug-open", "1"};
  conn_read_command_line_options(3, const_cast<char**>(argv));
  // Drops whatever reading the options may have logged, so that only the trace of the setup call
  // is compared.
  log.clear();
  connlib_test::Registered nine{9};
  nine->control = [](int command, void* argument, int size) { return refusing_kpl(9, command, argument, size); };
  xkvlist_add_string(params, "protocol", "Stream");
  EXPECT_EQ(setup_protocol(9, params), 0);
  // The trace shows the name as it was given, not the "tcp" it stands for.
  EXPECT_EQ(log.text(), "setup_protocol(9, Stream)\n");
}

namespace {
struct ClientSetupTest : ProtocolTest {
  conn_support::LogCapture log;
  // One file per test: ctest runs the tests of this program side by side.
  std::string path = std::string(TEST_BINARY_DIR) + "/client_protocol_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg";
  void SetUp() override {
    ProtocolTest::SetUp();
    // Clears configuration left by an earlier test before this file is read.
    cmn_test::conf_reset();
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("[keepalive]\nprotocol = ADDP\naddp-timeout = 5\n"
          "[plain]\nhost = h\n"
          "[dflt]\nprotocol = default\n"
          "[odd]\nprotocol = kpl\n",
          f);
    // Closing writes out the buffered text, which must be on disk before the file is read.
    fclose(f);
    ASSERT_EQ(read_config_from_file(path.c_str()), 0);
  }
  void TearDown() override {
    conn_clear_client_protocol_params();
    cmn_test::conf_reset();
    remove(path.c_str());
    ProtocolTest::TearDown();
  }
};
}  // namespace

TEST_F(ClientSetupTest, AddpSavesTheSectionAsParameters) {
  ASSERT_EQ(conn_setup_client_protocol("keepalive"), 0);
  EXPECT_EQ(conn_protocol_kind_of(conn_default_client_protocol()), 4);
  XKVList* params = conn_client_protocol_params();
  ASSERT_NE(params, nullptr);
  int flag = 0;
  EXPECT_STREQ(xkvlist_get_string(params, "addp-timeout", &flag), "5");
  // The whole section is saved with its values unchanged, including the protocol name in capitals.
  EXPECT_STREQ(xkvlist_get_string(params, "protocol", &flag), "ADDP");
  xkvlist_free(params);  // a copy: the saved one stays
  XKVList* again = conn_client_protocol_params();
  EXPECT_NE(again, nullptr);
  xkvlist_free(again);
}

TEST_F(ClientSetupTest, DefaultOrNoneGivesSimpleAndDropsSavedParameters) {
  for (const char* section : {"plain", "dflt", "no-such-section"}) {
    // Run before each case so that there are saved parameters to drop; without it the null check
    // below would prove nothing.
    ASSERT_EQ(conn_setup_client_protocol("keepalive"), 0);
    EXPECT_EQ(conn_setup_client_protocol(section), 0) << section;
    EXPECT_EQ(conn_protocol_kind_of(conn_default_client_protocol()), 3) << section;
    EXPECT_EQ(conn_client_protocol_params(), nullptr) << section;
  }
}

TEST_F(ClientSetupTest, AnythingElseIsUnknown) {
  // kpl is a known protocol name, yet not one a client may be set up with.
  EXPECT_EQ(conn_setup_client_protocol("odd"), -1);
  EXPECT_EQ(log.text(), "(setup-client-proto) unknown protocol [kpl]\n");
  conn_clear_client_protocol_params();
  EXPECT_EQ(conn_client_protocol_params(), nullptr);
}
