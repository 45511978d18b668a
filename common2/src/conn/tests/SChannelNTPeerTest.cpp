// The built-in engine against other TLS stacks over loopback sockets: openssl s_server
// and s_client, gnutls-cli. Each tool runs under timeout and is always stopped.
#include <gtest/gtest.h>

#include "tls/SChannelNT.h"
#include "platform/tls/plat_certstore.h"
#include "tls_test_support.h"

using namespace tls_support;

namespace {

constexpr int kWaitMs = 15000;

class SChannelNTPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    material();
    SChannelNT_SetTraceLevel(1);
    plat::tls::store_set_folder(plat::tls::kStoreUser, stores.sub("user").c_str());
    plat::tls::store_set_folder(plat::tls::kStoreMachine, stores.sub("machine").c_str());
  }
  void TearDown() override {
    plat::tls::store_set_folder(plat::tls::kStoreUser, nullptr);
    plat::tls::store_set_folder(plat::tls::kStoreMachine, nullptr);
    SChannelNT_SetTraceLevel(1);
  }
  TempDir stores;
};

std::vector<std::string> s_server(int port, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                "-cert", path("srv.pem"), "-key", path("srv.key"), "-naccept", "1"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST_F(SChannelNTPeer, ClientAgainstOpensslServer) {
  int port = free_port();
  sp_test::PeerProcess server(s_server(port), tool_options());
  ASSERT_TRUE(server.WaitForOutput("ACCEPT", kWaitMs)) << server.Output();
  Config cc = Config::client();
  cc.target = "sip.test";
  End client(cc);
  client.fd = connect_loopback(port, kWaitMs);
  ASSERT_GE(client.fd, 0);
  ASSERT_EQ(client.engine->HandleConnect(client.fd, "127.0.0.1"), 0);
  ASSERT_TRUE(drive(client, kWaitMs, [&] { return client.connected > 0 || !client.errors.empty(); }));
  ASSERT_EQ(client.connected, 1) << server.Output();
  EXPECT_EQ(client.peer_subject, "CN=sip.test");

  ASSERT_EQ(client.engine->Write("ping from client\n", 17), 0);
  EXPECT_TRUE(server.WaitForOutput("ping from client", kWaitMs)) << server.Output();
  server.Send("pong from server\n");
  EXPECT_TRUE(drive(client, kWaitMs, [&] { return client.all().find("pong from server") != std::string::npos; }));
  close(client.fd);
}

TEST_F(SChannelNTPeer, ClientPicksItsCertificateWhenAsked) {
  copy_file(path("cli-full.pem"), stores.dir + "/user/client.pem");
  copy_file(path("other-full.pem"), stores.dir + "/user/another.pem");  // no client use: passed over
  int port = free_port();
  sp_test::PeerProcess server(s_server(port, {"-Verify", "1", "-CAfile", path("ca.pem"), "-verify_return_error"}),
                              tool_options());
  ASSERT_TRUE(server.WaitForOutput("ACCEPT", kWaitMs)) << server.Output();
  Config cc = Config::client();
  End client(cc);
  client.fd = connect_loopback(port, kWaitMs);
  SChannelNT_SetTraceLevel(3);
  LogCapture log;
  ASSERT_EQ(client.engine->HandleConnect(11, "sip.test"), 0);
  ASSERT_TRUE(drive(client, kWaitMs, [&] { return client.connected > 0 || !client.errors.empty(); }));
  EXPECT_EQ(client.connected, 1) << log.text() << server.Output();
  EXPECT_TRUE(log.has("SC(11): new schannel credential created\n")) << log.text();
  ASSERT_EQ(client.engine->Write("signed in\n", 10), 0);
  EXPECT_TRUE(server.WaitForOutput("signed in", kWaitMs)) << server.Output();
  EXPECT_TRUE(server.Output().find("subject=CN = Test Client") != std::string::npos) << server.Output();
  close(client.fd);
}

struct ServerCase {
  const char* what;
  std::vector<std::string> tool;  // after the connect arguments
  bool gnutls;
  int protocol;
  uint32_t flags;
  bool accepted;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.what; }

class SChannelNTServerPeer : public SChannelNTPeer, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(SChannelNTServerPeer, AgainstTool) {
  const ServerCase& c = GetParam();
  Listener listener;
  std::string port = std::to_string(listener.port);
  std::vector<std::string> args;
  if (c.gnutls) {
    args = {"gnutls-cli", "--x509cafile", path("ca.pem"), "-p", port, "127.0.0.1"};
  } else {
    args = {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-CAfile", path("ca.pem"), "-servername",
            "sip.test", "-verify_return_error"};
  }
  args.insert(args.end(), c.tool.begin(), c.tool.end());
  sp_test::PeerProcess tool(args, tool_options(material()));
  Config sc = Config::server();
  sc.protocol = c.protocol;
  sc.flags = c.flags;
  sc.trusted_ca = path("ca.pem");
  End server(sc);
  server.echo = true;
  server.fd = listener.accept_within(kWaitMs);
  ASSERT_GE(server.fd, 0) << tool.Output();
  LogCapture log;
  ASSERT_EQ(server.engine->HandleAccept(server.fd, "sip.test"), 0);
  drive(server, kWaitMs, [&] { return server.connected > 0 || !server.errors.empty(); });
  if (!c.accepted) {
    EXPECT_EQ(server.connected, 0) << tool.Output();
    EXPECT_FALSE(server.errors.empty());
    close(server.fd);
    return;
  }
  ASSERT_EQ(server.connected, 1) << log.text() << tool.Output();
  tool.Send("an echoed line\n");
  EXPECT_TRUE(drive(server, kWaitMs, [&] { return server.all().find("an echoed line") != std::string::npos; }));
  EXPECT_TRUE(tool.WaitForOutput("an echoed line", kWaitMs)) << tool.Output();
  if (c.flags & SC_FLAG_MUTUAL_AUTH) {
    EXPECT_EQ(server.peer_subject, "CN=Test Client");
  }
  // The tool's close notification ends the channel.
  tool.CloseInput();
  drive(server, kWaitMs, [&] { return !server.errors.empty(); });
  if (!c.gnutls) {
    EXPECT_EQ(server.errors, std::vector<int>{SC_ERR_CLOSED});
  }
  close(server.fd);
}

const std::vector<std::string> kOld = {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"};
const std::vector<std::string> kClientCert = {"-cert", "cli.pem", "-key", "cli.key"};

INSTANTIATE_TEST_SUITE_P(
    Cases, SChannelNTServerPeer,
    ::testing::Values(ServerCase{"s_client", {}, false, 0, 0, true},
                      ServerCase{"gnutls_cli", {}, true, 0, 0, true},
                      ServerCase{"tls1_1_refused_by_default", kOld, false, 0, 0, false},
                      ServerCase{"tls1_1_when_named", kOld, false, SC_PROTOCOL_TLSV11, 0, true},
                      ServerCase{"mutual_with_certificate", kClientCert, false, 0, SC_FLAG_MUTUAL_AUTH, true},
                      ServerCase{"mutual_without_certificate", {}, false, 0, SC_FLAG_MUTUAL_AUTH, false}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.what); });

}  // namespace
