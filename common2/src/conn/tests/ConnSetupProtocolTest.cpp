#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "framing/ConnADDPProtocol.h"
#include "framing/ConnSetupProtocol.h"
#include "api/conn_version.h"
#include "framing_test_support.h"

namespace {

using framing_test::bytes;
using framing_test::frame;
using framing_test::LowerPort;
using framing_test::UpperPort;

std::string hello(const char* name) { return std::string(conn_library_version()) + "\naddp\n-\n" + name + "\n\n"; }

class SetupProtocolTest : public framing_test::FramingTest {
 protected:
  void SetUp() override {
    FramingTest::SetUp();
    Build<ConnSetupProtocol>(&upper, &lower);
  }
  const char* Below() { return upper->next ? upper->next->GetName() : ""; }
  UpperPort* upper = nullptr;
  LowerPort* lower = nullptr;
};

TEST_F(SetupProtocolTest, ClassifiesOnlyOnTheFourthByte) {
  const std::string first = bytes({0, 0, 0, 5});
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(lower->Inject(first.substr(static_cast<size_t>(i), 1)), CONN_SUCCESS);
    EXPECT_STREQ(Below(), "setup");
  }
  ASSERT_EQ(lower->Inject(first.substr(3, 1)), CONN_SUCCESS);
  EXPECT_STREQ(Below(), "addp");
  EXPECT_EQ(upper->protocol, upper->next) << "the connection knows its new protocol";
  EXPECT_EQ(lower->prev, upper->next);
  ASSERT_EQ(lower->Inject("hello"), CONN_SUCCESS);
  EXPECT_EQ(upper->requests, std::vector<std::string>{"hello"});
}

TEST_F(SetupProtocolTest, SimpleFramingInstallsTheKeepAliveWithTheWholeInput) {
  ASSERT_EQ(lower->Inject(frame("12345")), CONN_SUCCESS);
  EXPECT_STREQ(Below(), "addp");
  EXPECT_EQ(static_cast<ConnADDPProtocol*>(upper->next)->mode, ADDP_MODE_SIMPLE);
  EXPECT_EQ(upper->requests, std::vector<std::string>{"12345"});
  EXPECT_TRUE(lower->sends.empty());
}

TEST_F(SetupProtocolTest, KeepAliveInitIsAnswered) {
  ASSERT_EQ(lower->Inject(bytes({'p', '2', 'I', 0, 0x75, 0x30})), CONN_SUCCESS);
  EXPECT_STREQ(Below(), "addp");
  EXPECT_EQ(lower->Sent(), bytes({'p', '2', 'i', 0, 0, 9}));
  EXPECT_EQ(static_cast<ConnADDPProtocol*>(upper->next)->localTimeout, 30000);
}

TEST_F(SetupProtocolTest, HelloProbeIsAnsweredEachTime) {
  ASSERT_EQ(lower->Inject(bytes({'p', 'H', 0, 0})), CONN_SUCCESS);
  EXPECT_EQ(lower->Sent(), hello("frontdesk"));
  EXPECT_STREQ(Below(), "setup");
  lower->sends.clear();
  ASSERT_EQ(lower->Inject("more"), CONN_SUCCESS);
  EXPECT_EQ(lower->Sent(), hello("frontdesk"));

  // Without a name the answer shows "?"; a statistics probe is ignored.
  upper->name.clear();
  lower->sends.clear();
  ASSERT_EQ(lower->Inject("x"), CONN_SUCCESS);
  EXPECT_EQ(lower->Sent(), hello("?"));
  TearDown();
  SetUp();
  ASSERT_EQ(lower->Inject(bytes({'p', 's', 1, 2})), CONN_SUCCESS);
  EXPECT_TRUE(lower->sends.empty());
  EXPECT_STREQ(Below(), "setup");
}

TEST_F(SetupProtocolTest, RefusedStarts) {
  struct Case {
    std::string first;
    bool dumped;
  };
  const Case cases[] = {
      {bytes({1, 0, 0, 0}), true},
      {bytes({'p', 'x', 0, 0}), true},
      {bytes({'p', '1', 0, 0}), false},  // a known protocol without an implementation
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    capture.clear();
    EXPECT_EQ(lower->Inject(c.first + "rest"), CONN_ERR_PROTOCOL);
    EXPECT_EQ(upper->ExceptionStatus(), CONN_ERR_PROTOCOL);
    EXPECT_EQ(log().find("wrong protocol 4\n") == 0, c.dumped) << log();
    EXPECT_STREQ(Below(), "setup");
    EXPECT_TRUE(upper->requests.empty());
  }
}

TEST_F(SetupProtocolTest, CloneCollectsAfresh) {
  lower->Inject(bytes({'p', 'H'}));
  ConnPort* copy = nullptr;
  ASSERT_EQ(upper->next->Clone(&copy), CONN_SUCCESS);
  EXPECT_EQ(static_cast<ConnSetupProtocol*>(copy)->count, 0);
  EXPECT_STREQ(copy->GetName(), "setup");
  copy->Destroy();
}

// A listening stack with the setup protocol answers a real hello probe.
class SetupPeerTest : public fd_test::SelectTest {
 protected:
  framing_test::Hooks hooks{false};
};

TEST_F(SetupPeerTest, HelloToNetcat) {
  UpperPort* top = new UpperPort("frontdesk");
  ConnSetupProtocol* setup = new ConnSetupProtocol(top);
  FDTCPPort* listener = new FDTCPPort(&queue, -1);
  top->Bind(setup);
  setup->Bind(listener);
  ASSERT_EQ(listener->CreateSocket(AF_INET, nullptr, 0), CONN_SUCCESS);
  CONN_ADDRESS local = fd_test::host_port(0);
  ASSERT_EQ(listener->Listen(&local, 5, 0), CONN_SUCCESS);
  int port = 0;
  ASSERT_EQ(listener->Control(20, &port, sizeof(port)), CONN_SUCCESS);

  char file[] = "/tmp/setup_hello_XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  sp_test::PeerProcess nc(
      sp_test::shell("printf 'pH\\0\\0' | timeout 5 nc -N 127.0.0.1 " + std::to_string(port) + " > " + file));
  std::string got;
  EXPECT_TRUE(Pump(
      [&] {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        got = text.str();
        return got.size() >= hello("frontdesk").size();
      },
      8000));
  nc.Stop();
  unlink(file);
  EXPECT_EQ(got, hello("frontdesk"));
}

}  // namespace
