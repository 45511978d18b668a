#include <gtest/gtest.h>

#include "tls/SChannelNT.h"
#include "platform/tls/plat_certstore.h"
#include "tls_test_support.h"

using namespace tls_support;

namespace {

TEST(SChannelNTThumbprint, Decoding) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"hex:0a 1B", true, {0x0a, 0x1b}},
      {"0a1B", true, {0x0a, 0x1b}},        // no prefix: hexadecimal
      {"hex: 0 a", false, {}},             // a digit pairs with the next character, not the next digit
      {"hex:0a1", false, {}},              // odd digit
      {"hex:0g", false, {}},               // foreign character
      {"hex:", false, {}},                 // empty
      {"", false, {}},
      {"hex:   ", false, {}},
      {"base64:Chs=", true, {0x0a, 0x1b}},
      {"base64:Chs", true, {0x0a, 0x1b}},  // padding may be left out
      {"base64:AAEC/w==", true, {0x00, 0x01, 0x02, 0xff}},
      {"base64:C", false, {}},
      {"base64:Ch*=", false, {}},
      {"base64:", false, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[64];
    size_t n = 99;
    EXPECT_EQ(SChannelNT::DecodeThumbprint(c.text, out, sizeof(out), &n), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
    }
  }
  uint8_t tiny[1];
  size_t n = 0;
  EXPECT_FALSE(SChannelNT::DecodeThumbprint("hex:0a0b", tiny, sizeof(tiny), &n));  // longer than the room
}

class SChannelNTStore : public ::testing::Test {
 protected:
  void SetUp() override {
    material();
    user = stores.sub("user");
    machine = stores.sub("machine");
    plat::tls::store_set_folder(plat::tls::kStoreUser, user.c_str());
    plat::tls::store_set_folder(plat::tls::kStoreMachine, machine.c_str());
    SChannelNT_SetTraceLevel(2);
  }
  void TearDown() override {
    plat::tls::store_set_folder(plat::tls::kStoreUser, nullptr);
    plat::tls::store_set_folder(plat::tls::kStoreMachine, nullptr);
    SChannelNT_SetTraceLevel(1);
  }
  int listen_with(const std::string& certificate, LogCapture& log, const std::string& key = "") {
    Config c;
    c.certificate = certificate;
    c.has_certificate = true;
    c.key = key;
    End end(c);
    log.clear();
    return end.engine->Listen(7, "sip.test");
  }
  TempDir stores;
  std::string user, machine;
};

TEST_F(SChannelNTStore, FindsTheServerCertificate) {
  const std::string hash = sha1_text(path("srv.pem"));
  LogCapture log;

  copy_file(path("srv-full.pem"), machine + "/srv.pem");
  EXPECT_EQ(listen_with("hex:" + hash, log), 0) << log.text();
  EXPECT_TRUE(log.has("SC(7): no certificate 'hex:" + hash + "' was found in store 'USER'\n")) << log.text();
  EXPECT_TRUE(log.has("SC(7): Local certificate subject: CN=sip.test\n")) << log.text();

  copy_file(path("srv-full.pem"), user + "/srv.pem");
  EXPECT_EQ(listen_with("hex:" + hash, log), 0);
  EXPECT_FALSE(log.has("was found in store")) << log.text();
  EXPECT_EQ(listen_with(sha1_text(path("srv.pem"), ""), log), 0);  // bare hexadecimal

  // The same 20 bytes in Base64.
  std::string cmd = "openssl x509 -in " + path("srv.pem") + " -outform DER | openssl dgst -sha1 -binary | base64";
  FILE* p = popen(cmd.c_str(), "r");
  char b64[64] = {};
  ASSERT_TRUE(p && fgets(b64, sizeof(b64), p));
  pclose(p);
  b64[strcspn(b64, "\n")] = 0;
  EXPECT_EQ(listen_with(std::string("base64:") + b64, log), 0) << b64;

  // A PEM path, with its key from the same file or from "certificate-key".
  EXPECT_EQ(listen_with(path("srv-full.pem"), log), 0);
  EXPECT_EQ(listen_with(path("srv.pem"), log, path("srv.key")), 0);
}

TEST_F(SChannelNTStore, LookupFailures) {
  struct Case {
    const char* what;
    std::string certificate;
    int answer;
    const char* log;
  };
  copy_file(path("other-full.pem"), user + "/other.pem");
  const Case cases[] = {
      {"odd thumbprint", "hex:0a1", SC_ERR_CERT_NOT_FOUND, "cannot decode certificate thumbprint: 'hex:0a1'"},
      {"short thumbprint", "hex:0a 1B", SC_ERR_CERT_NOT_FOUND, "in SYSTEM and USER store"},
      {"absent", "hex:" + sha1_text(path("srv.pem")), SC_ERR_CERT_NOT_FOUND, "in SYSTEM and USER store"},
      {"certificate without key", path("srv.pem"), SC_ERR_ACQUIRE, "cannot acquire credentials"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(listen_with(c.certificate, log), c.answer) << c.what;
    EXPECT_TRUE(log.has(c.log)) << c.what << ": " << log.text();
  }
  EXPECT_EQ(listen_with(path("srv.pem"), log, path("cli.key")), SC_ERR_CERT_NOT_FOUND);
  EXPECT_TRUE(log.has("the key does not belong to the certificate")) << log.text();
}

TEST_F(SChannelNTStore, EmptyCertificateOnListen) {
  LogCapture log;
  EXPECT_EQ(listen_with("", log), 0);
  EXPECT_TRUE(log.has("SC(7): invalid certificate '' specified\n")) << log.text();
}

TEST_F(SChannelNTStore, UnreadableStoreFolders) {
  // A missing folder is an empty store; one that is not a folder cannot be opened.
  std::string file = stores.dir + "/plain-file";
  copy_file(path("ca.pem"), file);
  plat::tls::store_set_folder(plat::tls::kStoreUser, file.c_str());
  plat::tls::store_set_folder(plat::tls::kStoreMachine, file.c_str());
  Config c = Config::client();
  End end(c);
  LogCapture log;
  EXPECT_EQ(end.engine->HandleConnect(3, "sip.test"), SC_ERR_CREDENTIALS);
  EXPECT_TRUE(log.has("cannot open cert store")) << log.text();

  plat::tls::store_set_folder(plat::tls::kStoreUser, (stores.dir + "/none").c_str());
  End ok(c);
  EXPECT_EQ(ok.engine->HandleConnect(3, "sip.test"), 0);
}

TEST_F(SChannelNTStore, SecretsNeverReachTheLog) {
  // Key text given inline, at the highest trace level, through success and failure.
  const std::string key = read_file(path("srv.key"));
  std::string body = key.substr(key.find('\n') + 1, 40);
  SChannelNT_SetTraceLevel(8);
  LogCapture log;
  {
    Config sc;
    sc.certificate = path("srv.pem");
    sc.key = key;
    End server(sc);
    Config cc = Config::client();
    End client(cc);
    ASSERT_EQ(server.engine->HandleAccept(2, "sip.test"), 0);
    ASSERT_EQ(client.engine->HandleConnect(1, "sip.test"), 0);
    pump(client, server);
    EXPECT_EQ(client.connected, 1);
    Config bad;
    bad.certificate = key;  // a key where a certificate belongs
    End wrong(bad);
    EXPECT_NE(wrong.engine->Listen(1, ""), 0);
    Config empty;
    empty.certificate = std::string("-----BEGIN PRIVATE KEY-----\n");
    End odd(empty);
    EXPECT_NE(odd.engine->Listen(1, ""), 0);
  }
  std::string text = log.text();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find(body), std::string::npos);
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
