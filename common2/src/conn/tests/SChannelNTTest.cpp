#include "tls/SChannelNT.h"

#include <gtest/gtest.h>

#include "platform/tls/plat_certstore.h"
#include "tls_test_support.h"

using namespace tls_support;

namespace {

class SChannelNTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    material();
    SChannelNT_SetTraceLevel(1);
    // Own-certificate look-ups must never reach real folders.
    plat::tls::store_set_folder(plat::tls::kStoreUser, stores.sub("user").c_str());
    plat::tls::store_set_folder(plat::tls::kStoreMachine, stores.sub("machine").c_str());
  }
  void TearDown() override {
    conn_test::schannel_force_stream_sizes(0, 0);
    plat::tls::store_set_folder(plat::tls::kStoreUser, nullptr);
    plat::tls::store_set_folder(plat::tls::kStoreMachine, nullptr);
    SChannelNT_SetTraceLevel(1);
  }
  // Client to "sip.test" against a server with `server_config`; answers after the
  // exchange has settled.
  static void join(End& client, End& server, const char* target = "sip.test") {
    ASSERT_EQ(server.engine->HandleAccept(2, "sip.test"), 0);
    ASSERT_EQ(client.engine->HandleConnect(1, target), 0);
    pump(client, server);
  }
  TempDir stores;
};

TEST_F(SChannelNTTest, HandshakeInMemoryThenDataBothWays) {
  Config cc = Config::client(), sc = Config::server();
  End client(cc), server(sc);
  join(client, server);
  ASSERT_EQ(client.connected, 1);
  ASSERT_EQ(server.connected, 1);
  EXPECT_EQ(client.nt()->state(), SChannelNT::kOpen);
  EXPECT_TRUE(client.peer_known);
  EXPECT_EQ(client.peer_subject, "CN=sip.test");
  EXPECT_EQ(client.peer_issuer, "CN=Test CA");
  EXPECT_FALSE(server.peer_known);  // no client certificate was asked for
  EXPECT_TRUE(client.errors.empty());
  EXPECT_TRUE(server.errors.empty());

  ASSERT_EQ(client.engine->Write("hello", 5), 0);
  ASSERT_EQ(server.take(client), 0);
  ASSERT_EQ(server.engine->Write("world!", 6), 0);
  ASSERT_EQ(client.take(server), 0);
  EXPECT_EQ(server.all(), "hello");
  EXPECT_EQ(client.all(), "world!");
}

TEST_F(SChannelNTTest, WriteCutsByStreamSizes) {
  Config cc = Config::client(), sc = Config::server();
  End client(cc), server(sc);
  join(client, server);
  ASSERT_EQ(client.connected, 1);
  conn_test::schannel_force_stream_sizes(5, 36);
  std::string data(40000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  client.write_sizes.clear();
  ASSERT_EQ(client.engine->Write(data.data(), static_cast<int>(data.size())), 0);
  EXPECT_EQ(client.write_sizes.size(), 3u);  // one send per record
  ASSERT_EQ(server.take(client), 0);
  ASSERT_EQ(server.delivered.size(), 3u);
  EXPECT_EQ(server.delivered[0].size(), 16343u);
  EXPECT_EQ(server.delivered[1].size(), 16343u);
  EXPECT_EQ(server.delivered[2].size(), 7314u);
  EXPECT_EQ(server.all(), data);
}

TEST_F(SChannelNTTest, PartialAndJoinedRecords) {
  Config cc = Config::client(), sc = Config::server();
  End client(cc), server(sc);
  join(client, server);
  ASSERT_EQ(server.connected, 1);

  ASSERT_EQ(client.engine->Write("first", 5), 0);
  std::string record = client.out;
  client.out.clear();
  size_t half = record.size() / 2;
  EXPECT_EQ(server.engine->HandleInput(record.data(), static_cast<int>(half), 0), 0);
  EXPECT_TRUE(server.delivered.empty());
  EXPECT_EQ(server.engine->HandleInput(record.data() + half, static_cast<int>(record.size() - half), 0), 0);
  ASSERT_EQ(server.delivered.size(), 1u);
  EXPECT_EQ(server.delivered[0], "first");

  // Two records in one input, and a header split across inputs.
  ASSERT_EQ(client.engine->Write("second", 6), 0);
  ASSERT_EQ(client.engine->Write("third", 5), 0);
  std::string two = client.out;
  client.out.clear();
  EXPECT_EQ(server.engine->HandleInput(two.data(), 3, 0), 0);
  EXPECT_EQ(server.engine->HandleInput(two.data() + 3, static_cast<int>(two.size() - 3), 0), 0);
  ASSERT_EQ(server.delivered.size(), 3u);
  EXPECT_EQ(server.delivered[1], "second");
  EXPECT_EQ(server.delivered[2], "third");
}

TEST_F(SChannelNTTest, RepeatedCallsAndStates) {
  Config sc = Config::server();
  End listener(sc);
  EXPECT_EQ(listener.engine->Listen(3, "sip.test"), 0);
  EXPECT_EQ(listener.engine->Listen(3, "sip.test"), SC_ERR_CREDENTIALS);
  EXPECT_EQ(listener.engine->Control(1, nullptr, 0), SC_ERR_CONTROL);
  EXPECT_EQ(listener.engine->Control(5000, nullptr, 0), SC_ERR_CONTROL);

  Config cc = Config::client();
  End client(cc);
  EXPECT_EQ(client.engine->Write("x", 1), SC_ERR_WRITE);  // not open yet
  ASSERT_EQ(client.engine->HandleConnect(1, "sip.test"), 0);
  size_t sent = client.out.size();
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(client.engine->HandleConnect(1, "sip.test"), 0);
  EXPECT_EQ(client.out.size(), sent);  // nothing more went out
  EXPECT_EQ(client.nt()->state(), SChannelNT::kClientHandshake);

  Config idle_config = Config::client();
  End idle(idle_config);
  EXPECT_EQ(idle.engine->HandleInput("\x16\x03\x01\x00\x01x", 6, 0), SC_ERR_INPUT_STATE);
  EXPECT_EQ(idle.errors, std::vector<int>{SC_ERR_INPUT_STATE});
}

TEST_F(SChannelNTTest, PeerCloseNotifyEndsWith2012) {
  Config cc = Config::client(), sc = Config::server();
  End client(cc), server(sc);
  join(client, server);
  ASSERT_EQ(client.connected, 1);
  ASSERT_EQ(client.engine->Close(), 0);
  EXPECT_EQ(client.nt()->state(), SChannelNT::kClosed);
  ASSERT_FALSE(client.out.empty());
  EXPECT_EQ(server.take(client), SC_ERR_CLOSED);
  EXPECT_EQ(server.errors, std::vector<int>{SC_ERR_CLOSED});
}

TEST_F(SChannelNTTest, GarbageFailsTheServerStep) {
  Config sc = Config::server();
  End server(sc);
  ASSERT_EQ(server.engine->HandleAccept(2, ""), 0);
  LogCapture log;
  // A plausible header over a body that is no handshake.
  std::string junk = std::string("\x16\x03\x01\x00\x08", 5) + "garbage!";
  EXPECT_EQ(server.engine->HandleInput(junk.data(), static_cast<int>(junk.size()), 0), SC_ERR_SERVER_HANDSHAKE);
  EXPECT_EQ(server.errors, std::vector<int>{SC_ERR_SERVER_HANDSHAKE});
  EXPECT_TRUE(log.has("AcceptSecurityContext failed")) << log.text();
  // A record length no peer may send is refused without waiting for it.
  Config sc2 = Config::server();
  End other(sc2);
  ASSERT_EQ(other.engine->HandleAccept(2, ""), 0);
  EXPECT_EQ(other.engine->HandleInput("\x16\x03\x01\xff\xff", 5, 0), SC_ERR_SERVER_HANDSHAKE);
}

struct PeerCase {
  const char* what;
  const char* server_cert;
  const char* target;
  const char* crl;
  uint32_t flags;
  bool accepted;
  const char* log;  // expected in the log when refused
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.what; }

class SChannelNTPeerCheck : public SChannelNTTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(SChannelNTPeerCheck, ClientVerifiesServer) {
  const PeerCase& c = GetParam();
  Config cc = Config::client();
  cc.client_auth = 0;  // verification does not depend on client authentication
  if (c.crl) cc.crl = path(c.crl);
  cc.flags = c.flags;
  Config sc;
  sc.certificate = path(c.server_cert);
  End client(cc), server(sc);
  LogCapture log;
  join(client, server, c.target);
  if (c.accepted) {
    EXPECT_EQ(client.connected, 1) << log.text();
    EXPECT_TRUE(client.errors.empty());
  } else {
    EXPECT_EQ(client.connected, 0);
    EXPECT_EQ(client.errors, std::vector<int>{SC_ERR_PEER_REJECTED}) << log.text();
    EXPECT_TRUE(log.has(c.log)) << log.text();
    EXPECT_TRUE(log.has("error 000007d7 authenticating client credentials")) << log.text();  // chain: 2007
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SChannelNTPeerCheck,
    ::testing::Values(
        PeerCase{"trusted", "srv-full.pem", "sip.test", nullptr, 0, true, ""},
        PeerCase{"by IP entry", "srv-full.pem", "127.0.0.1", nullptr, 0, true, ""},
        PeerCase{"unknown CA", "unknown-full.pem", "sip.test", nullptr, 0, false, "CERT_TRUST_IS_PARTIAL_CHAIN"},
        PeerCase{"expired", "expired-full.pem", "sip.test", nullptr, 0, false,
                 "client certificate error: CERT_TRUST_IS_NOT_TIME_VALID\n"},
        PeerCase{"revoked", "revoked-full.pem", "sip.test", "crl.pem", 0, false, "CERT_TRUST_IS_REVOKED"},
        PeerCase{"revocation list, good one", "srv-full.pem", "sip.test", "crl.pem", 0, true, ""},
        PeerCase{"another name", "other-full.pem", "sip.test", nullptr, 0, false,
                 "CertVerifyCertificateChainPolicy failed"},
        PeerCase{"another name, check named host", "other-full.pem", "sip.test", nullptr, SC_FLAG_TARGET_NAME_CHECK,
                 false, "CertVerifyCertificateChainPolicy failed"},
        PeerCase{"another name, check off", "other-full.pem", "sip.test", nullptr, SC_FLAG_NO_TARGET_NAME_CHECK, true,
                 ""},
        PeerCase{"IP not in the certificate", "other-full.pem", "127.0.0.1", nullptr, 0, false,
                 "CertVerifyCertificateChainPolicy failed"}),
    [](const ::testing::TestParamInfo<PeerCase>& info) {
      std::string n;
      for (const char* p = info.param.what; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

TEST_F(SChannelNTTest, TargetNamePairOverridesTheHost) {
  Config cc = Config::client();
  cc.target = "other.test";
  Config sc;
  sc.certificate = path("other-full.pem");
  End client(cc), server(sc);
  join(client, server, "sip.test");
  EXPECT_EQ(client.connected, 1);
}

TEST_F(SChannelNTTest, MutualAuthentication) {
  struct Case {
    const char* what;
    const char* client_cert;      // own certificate, or null
    const char* store_file;       // put into the user store, or null
    bool accepted;
  };
  const Case cases[] = {
      {"own certificate", "cli-full.pem", nullptr, true},
      {"picked from the store by issuer", nullptr, "cli-full.pem", true},
      {"store without a client certificate", nullptr, "srv-full.pem", false},
      {"nothing", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir store;
    plat::tls::store_set_folder(plat::tls::kStoreUser, store.dir.c_str());
    if (c.store_file) copy_file(path(c.store_file), store.dir + "/mine.pem");
    Config cc = Config::client();
    if (c.client_cert) cc.certificate = path(c.client_cert);
    Config sc = Config::server();
    sc.flags = SC_FLAG_MUTUAL_AUTH;
    sc.trusted_ca = path("ca.pem");  // named to the client and trusted for its chain
    End client(cc), server(sc);
    SChannelNT_SetTraceLevel(3);
    LogCapture log;
    join(client, server);
    SChannelNT_SetTraceLevel(1);
    if (c.accepted) {
      EXPECT_EQ(server.connected, 1) << log.text();
      EXPECT_EQ(server.peer_subject, "CN=Test Client");
      EXPECT_EQ(client.connected, 1);
      if (c.store_file) {
        EXPECT_TRUE(log.has("SC(1): new schannel credential created\n")) << log.text();
      }
    } else {
      EXPECT_EQ(server.connected, 0);
      EXPECT_EQ(server.errors, std::vector<int>{SC_ERR_SERVER_HANDSHAKE}) << log.text();
    }
  }
}

TEST_F(SChannelNTTest, DisjointCiphersFailTheHandshake) {
  Config cc = Config::client(), sc = Config::server();
  cc.cipher = "TLS_AES_128_GCM_SHA256";
  sc.cipher = "TLS_AES_256_GCM_SHA384";
  End client(cc), server(sc);
  join(client, server);
  EXPECT_EQ(client.connected + server.connected, 0);
  EXPECT_FALSE(server.errors.empty());

  // A list of older names only keeps to TLS 1.2.
  Config cc2 = Config::client(), sc2 = Config::server();
  cc2.cipher = "ECDHE-ECDSA-AES128-GCM-SHA256";
  End client2(cc2), server2(sc2);
  join(client2, server2);
  EXPECT_EQ(client2.connected, 1);
}

TEST_F(SChannelNTTest, ProtocolSelectors) {
  struct Case {
    int client_protocol;
    int server_protocol;
    int listen_answer;
    bool connected;
  };
  const Case cases[] = {
      {SC_PROTOCOL_DEFAULT, SC_PROTOCOL_DEFAULT, 0, true},
      {SC_PROTOCOL_TLSV12, SC_PROTOCOL_DEFAULT, 0, true},
      {SC_PROTOCOL_TLSV11, SC_PROTOCOL_TLSV11, 0, true},
      {SC_PROTOCOL_TLSV11, SC_PROTOCOL_DEFAULT, 0, false},  // the default starts at 1.2
      {SC_PROTOCOL_SSLV23, SC_PROTOCOL_DEFAULT, 0, true},
      {SC_PROTOCOL_DEFAULT, SC_PROTOCOL_SSLV3, SC_ERR_ACQUIRE, false},
      {SC_PROTOCOL_DEFAULT, SC_PROTOCOL_SSL2, SC_ERR_ACQUIRE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.client_protocol << "/" << c.server_protocol);
    Config cc = Config::client(), sc = Config::server();
    cc.protocol = c.client_protocol;
    sc.protocol = c.server_protocol;
    End listener(sc);
    LogCapture log;
    EXPECT_EQ(listener.engine->Listen(4, "sip.test"), c.listen_answer);
    if (c.listen_answer) {
      EXPECT_TRUE(log.has("cannot acquire credentials")) << log.text();
      continue;
    }
    sc.parent = listener.engine;
    End client(cc), server(sc);
    join(client, server);
    EXPECT_EQ(client.connected == 1, c.connected);
  }
}

TEST_F(SChannelNTTest, AcceptedEnginesBorrowTheListenersCredentials) {
  Config lc = Config::server();
  End* listener = new End(lc);
  ASSERT_EQ(listener->engine->Listen(5, ""), 0);
  Config sc;  // no certificate of its own: only the parent's credentials can serve
  sc.parent = listener->engine;
  End server(sc);
  delete listener;  // the accepted engine holds a reference on its parent
  Config cc = Config::client();
  End client(cc);
  join(client, server);
  EXPECT_EQ(client.connected, 1);
  EXPECT_EQ(server.connected, 1);
}

TEST_F(SChannelNTTest, SendFailuresAnswer) {
  Config cc = Config::client(), sc = Config::server();
  End client(cc), server(sc);
  join(client, server);
  ASSERT_EQ(client.connected, 1);
  client.write_answer = 1008;
  EXPECT_EQ(client.engine->Write("x", 1), SC_ERR_WRITE);
  Config cc2 = Config::client();
  End refused(cc2);
  refused.write_answer = 1008;
  EXPECT_EQ(refused.engine->HandleConnect(1, "sip.test"), SC_ERR_WRITE);
}

TEST_F(SChannelNTTest, HexDumpAtLevel8) {
  Config cc = Config::client();
  End client(cc);
  SChannelNT_SetTraceLevel(8);
  LogCapture log;
  ASSERT_EQ(client.engine->HandleConnect(9, "sip.test"), 0);
  SChannelNT_SetTraceLevel(1);
  std::string text = log.text();
  // The ClientHello record starts 16 03 01; the eighth byte has a colon after it.
  EXPECT_NE(text.find("0000  16 03 01 "), std::string::npos) << text.substr(0, 2000);
  size_t line = text.find("0000  ");
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(text[line + 6 + 7 * 3 + 2], ':');
  EXPECT_TRUE(log.has("SC(9,sip.test): ")) << text.substr(0, 2000);
}

}  // namespace
