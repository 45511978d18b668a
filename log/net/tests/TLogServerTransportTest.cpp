// The transport list that the log server derives for the network output: the kept
// server parameters, the application record found by dbid, the TLS settings and the IP
// version. The endpoint core's hook answers none; this program's definition answers a
// list when a test asks it to.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common2/src/base/msg.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "log/TLogServer.h"
#include "log/ks_stub.h"
#include "log/log_api.h"
#include "log/log_msgsrv_params.h"
#include "TLogNetOutput.h"
#include "TMCManager.h"
#include "log/tests/log_capture.h"
#include "testsupport/peer_port.h"
#include "testsupport/peer_process.h"
#include "tmc_test_server.h"

namespace {

// File-wide state read by the hook below. It outlives a single test, so whoever sets a flag has to
// see that it is cleared again.
bool g_answer = false;
bool g_answer_password = false;
std::vector<int32_t> g_asked;  // dbids of the records asked about

}  // namespace

// Notes the dbid before it looks at g_answer, so that a test can see which record was chosen even
// when the hook answers null. A call without a record leaves no trace in g_asked.
extern "C" XKVList* ks_stub_get_options(const void* application) {
  if (application) g_asked.push_back(static_cast<const TLogAppRecord*>(application)->dbid);
  if (!g_answer) return nullptr;
  XKVList* l = xkvlist_new();
  xkvlist_add_string(l, "answered", "yes");
  if (g_answer_password) xkvlist_add_string(l, "proxy-password", "hunter2");
  return l;
}

namespace {

// Builds the parameter list by the same route as a server would, from two key-value lists, and
// then replaces one field. The two dbids are what most tests vary, as they decide which
// application record is looked up. The caller frees the result with log_free_params.
TKVList* server_params(const char* primary_transport, int primary_dbid = 7, int backup_dbid = 5,
                       const char* primary_name = "p") {
  XKVList* p = xkvlist_new();
  xkvlist_add_string(p, "host", "127.0.0.1");
  xkvlist_add_string(p, "port", "6000");
  xkvlist_add_int(p, "server_dbid", primary_dbid);
  xkvlist_add_string(p, "name", primary_name);
  XKVList* transport = xkvlist_new();
  xkvlist_add_string(transport, "tls", primary_transport);
  xkvlist_add_list_ref(p, "transport", transport);
  XKVList* b = xkvlist_new();
  xkvlist_add_string(b, "host", "127.0.0.2");
  xkvlist_add_string(b, "port", "6001");
  xkvlist_add_int(b, "server_dbid", backup_dbid);
  TKVList* list = log_msgsrv_params_from_kvlist(p, b);
  xkvlist_free(p);
  xkvlist_free(b);
  // The builder writes "tls=<text>"; the tests want the text as given.
  TKVList* primary = kvlist_get_list(list, "primary", nullptr);
  // For "tls=0" the builder has produced "tls=tls=0". The old entry is deleted first, so that a
  // lookup cannot find it ahead of the new one.
  kvlist_delete(primary, "transportParams");
  kvlist_add_string(primary, "transportParams", primary_transport);
  return list;
}

TKVList* security(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  TKVList* options = kvlist_new();
  TKVList* s = kvlist_new();
  // The pairs are added in the order given, and the TLS test relies on that to show that the order
  // of the output does not come from the input.
  for (const auto& kv : pairs) kvlist_add_string(s, kv.first, kv.second);
  kvlist_add_list(options, "security", s);
  kvlist_free(s);
  return options;
}

// Turns a list into a string that can be compared: an entry \"tls\"=\"1\" reads tls=1 once the
// quotes are dropped. An absent list gives "null", so a failed expectation prints something
// readable and does not crash.
std::string text_of(XKVList* l) {
  if (!l) return "null";
  char* t = xkvlist_to_text(l);
  std::string s;
  for (const char* c = t; c && *c; ++c)
    if (*c != '"') s += *c;  // the texts here need no quotes
  free(t);
  return s;
}

class TLogServerTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    g_answer = false;
    g_asked.clear();
    server = new TLogServer();
    app.dbid = 1;
    app.name = "app";
  }
  void TearDown() override {
    server->Release();  // the last reference frees the kept lists
    if (app.options) kvlist_free(app.options);
    if (extra.options) kvlist_free(extra.options);
    g_answer = false;
  }
  TLogServer* server = nullptr;
  // The backup's record stands before the primary's, so a search that took the first match by
  // position would pick 5 where the tests expect 7.
  const TLogAppRecord records_[2] = {{5, "backup app", 50, {0, 0}}, {7, "primary app", 70, {0, 0}}};
  TLogAppRecordList records = {2, records_};
  TLogApplication app = {};
  TLogApplication extra = {};
};

TEST_F(TLogServerTransport, OnlyAChangedComparedValueReplacesTheKeptList) {
  TKVList* first = server_params("tls=0");
  ASSERT_EQ(server->ReadTransportParams(&app, first, nullptr), 0);
  const TKVList* kept = server->GetPeerParams();
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept, first) << "a copy";
  // The name is the only difference, and it is not among the compared values: the kept list stays,
  // with the very same pointer. The change of the dbid from 7 to 8 further down does replace it.
  TKVList* renamed = server_params("tls=0", 7, 5, "another name");
  server->ReadTransportParams(&app, renamed, nullptr);
  EXPECT_EQ(server->GetPeerParams(), kept) << "same pointer";
  TKVList* changed = server_params("tls=0", 8);
  server->ReadTransportParams(&app, changed, nullptr);
  EXPECT_NE(server->GetPeerParams(), kept);
  // Null parameters drop the kept list instead of leaving the last one in force.
  server->ReadTransportParams(&app, nullptr, nullptr);
  EXPECT_EQ(server->GetPeerParams(), nullptr);
  for (TKVList* l : {first, renamed, changed}) log_free_params(l);
}

TEST_F(TLogServerTransport, WithoutApplicationRecordsTheListStaysAbsent) {
  g_answer = true;
  TKVList* p = server_params("tls=1");
  // The hook is ready to answer and a TLS setting is present, so the missing application records
  // are the one reason left for the absent list. The hook is not even called.
  app.options = security({{"certificate", "c.pem"}});
  server->ReadTransportParams(&app, p, nullptr);
  EXPECT_EQ(server->GetTransportParams(), nullptr);
  EXPECT_TRUE(g_asked.empty());
  log_free_params(p);
}

TEST_F(TLogServerTransport, TheRecordOfThePrimaryElseTheBackupIsAsked) {
  struct Case {
    const char* what;
    int primary, backup;
    std::vector<int32_t> asked;
  };
  // The first case finds 7 and stops there, although 5 would match as well, so at most one record
  // is asked about. In the second, 99 has no record and the search goes on to the backup's dbid.
  const Case cases[] = {{"the primary's", 7, 5, {7}},
                        {"the backup's when the primary has none", 99, 5, {5}},
                        {"none", 99, 98, {}},
                        {"a dbid of 0 matches nothing", 0, 0, {}}};
  app.applications = &records;
  for (const Case& c : cases) {
    g_asked.clear();
    TKVList* p = server_params("tls=0", c.primary, c.backup);
    server->ReadTransportParams(&app, p, nullptr);
    EXPECT_EQ(g_asked, c.asked) << c.what;
    EXPECT_EQ(server->GetTransportParams(), nullptr) << c.what << ": the hook answered none";
    log_free_params(p);
  }
}

TEST_F(TLogServerTransport, TlsSettingsComeInOrderFromTheApplicationThenTheExtraDescription) {
  g_answer = true;
  app.applications = &records;
  // Deliberately given in another order than expected: the result lists certificate, trusted-ca,
  // sec-protocol, which is the order in which the server looks the names up. A name it does not
  // look for, such as "unrelated", is left out.
  app.options = security({{"sec-protocol", "tls12"}, {"trusted-ca", "app-ca.pem"}, {"certificate", "app.pem"},
                          {"unrelated", "x"}});
  TKVList* transport = kvlist_new();
  kvlist_add_string(transport, "ip-version", "6");
  kvlist_add_list(app.options, "transport", transport);
  kvlist_free(transport);
  // Its trusted-ca does not replace the application's. Both appear in the result, the
  // application's group first and then this one, again in lookup order with crl after trusted-ca.
  extra.options = security({{"crl", "x.crl"}, {"trusted-ca", "extra-ca.pem"}});
  struct Case {
    const char* what;
    const char* transport_params;
    const char* want;
  };
  // The second case shows that tls=1 is found among other settings separated by semicolons. In the
  // third the certificates disappear while ip-version stays, so the IP version does not depend on
  // TLS.
  const Case cases[] = {
      {"tls=1 alone", "tls=1",
       "(answered=yes,transport=(tls=1,certificate=app.pem,trusted-ca=app-ca.pem,sec-protocol=tls12,"
       "trusted-ca=extra-ca.pem,crl=x.crl,ip-version=6))"},
      {"tls=1 within other settings", "a=b;tls=1;c=d",
       "(answered=yes,transport=(tls=1,certificate=app.pem,trusted-ca=app-ca.pem,sec-protocol=tls12,"
       "trusted-ca=extra-ca.pem,crl=x.crl,ip-version=6))"},
      {"no tls=1: only the IP version", "tls=0", "(answered=yes,transport=(ip-version=6))"},
  };
  for (const Case& c : cases) {
    TKVList* p = server_params(c.transport_params);
    ASSERT_EQ(server->ReadTransportParams(&app, p, &extra), 0);
    EXPECT_EQ(text_of(server->GetTransportParams()), c.want) << c.what;
    log_free_params(p);
  }
  // Without an extra description only the application's settings are copied.
  TKVList* p = server_params("tls=1");
  server->ReadTransportParams(&app, p, nullptr);
  EXPECT_EQ(text_of(server->GetTransportParams()),
            "(answered=yes,transport=(tls=1,certificate=app.pem,trusted-ca=app-ca.pem,sec-protocol=tls12,"
            "ip-version=6))");
  log_free_params(p);
}

// The line that shows the connection's parameters keeps certificate keys and passwords out.
TEST_F(TLogServerTransport, TheParametersLineHidesKeysAndPasswords) {
  ASSERT_EQ(conn_startup(), 0);
  log_capture::register_factories();
  log_net_output_register();
  log_capture::journal().clear();
  g_answer = true;
  // Puts a password into the hook's answer, so the line has one secret from the application's
  // options and another from the endpoint settings.
  g_answer_password = true;
  app.applications = &records;
  app.options = security({{"certificate", "client.pem"}, {"certificate-key", "client.key"}, {"trusted-ca", "ca.pem"}});
  tmc_test::add_network_log_section(app.options);
  TKVList* p = server_params("tls=1");
  int handle = 0;
  ASSERT_EQ(log_create(&handle, &app, p), 0);
  log_free_params(p);
  std::string line;
  ASSERT_TRUE(tmc_test::pump_until([&] {
    // The journal holds several messages with id 9900, so the wanted one is picked by its text.
    // The wait is needed because the line need not be there yet when log_create returns.
    for (const auto& e : log_capture::with_id(9900))
      if (e.text.find("protocol parameters") != std::string::npos) line = e.text;
    return !line.empty();
  }));
  EXPECT_NE(line.find("Connection to Relion Server protocol parameters:\n"), std::string::npos) << line;
  EXPECT_NE(line.find("ca.pem"), std::string::npos) << line;
  // The key name must still be shown with its value masked. The searches for the plain values
  // afterwards cover the whole line, in case a secret turns up under some other name.
  EXPECT_NE(line.find("certificate-key\"=\"*****"), std::string::npos) << line;
  EXPECT_NE(line.find("proxy-password\"=\"*****"), std::string::npos) << line;
  EXPECT_EQ(line.find("client.key"), std::string::npos) << line;
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  log_close(handle);
  tmc_manager_delete();
  // TearDown resets g_answer but not this flag, so it is cleared here to keep the password out of
  // later tests.
  g_answer_password = false;
  EXPECT_EQ(conn_cleanup(), 0);
  log_capture::journal().clear();
}

// A CA and a server certificate for 127.0.0.1 under folder; false when openssl fails.
bool make_certificates(const std::string& folder, const std::string& ca, const std::string& server) {
  const std::string d = folder + "/";
  const std::string cmd =
      "cd '" + folder + "' && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
      "timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ca + ".key -out " + ca +
      ".pem -days 2 -subj /CN=" + ca + " >/dev/null 2>&1 && "
      "timeout 60 openssl req -newkey rsa:2048 -nodes -keyout " + server + ".key -out " + server +
      ".csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
      "timeout 60 openssl x509 -req -in " + server + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
      server + ".pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// The network output reaches the server through TLS (socat in front of the stand-in)
// with the application's CA; a certificate from another CA fails the connection.
TEST_F(TLogServerTransport, TlsConnectsWithTheApplicationsCaAndRefusesAnotherOne) {
  std::string folder = std::string(TEST_BINARY_DIR) + "/tlsXXXXXX";
  ASSERT_NE(mkdtemp(&folder[0]), nullptr);
  ASSERT_TRUE(make_certificates(folder, "ca", "srv"));
  // The second pair differs from the first in its CA alone; the server certificate again names
  // 127.0.0.1. A refusal can therefore be put down to the issuer and not to the address.
  ASSERT_TRUE(make_certificates(folder, "otherca", "othersrv"));
  ASSERT_EQ(conn_startup(), 0);
  log_capture::register_factories();
  log_net_output_register();
  g_answer = true;
  app.applications = &records;
  struct Case {
    const char* what;
    const char* server_cert;
    bool connects;
  };
  const Case cases[] = {{"our CA", "srv", true}, {"another CA", "othersrv", false}};
  for (const Case& c : cases) {
    // Both cases share the journal. Without this, the 4503 of the successful case would still be
    // there when the failing case checks that none was logged.
    log_capture::journal().clear();
    tmc_test::Server plain;
    ASSERT_TRUE(plain.ok());
    sp_test::PeerOptions options;
    options.limit = 60;
    options.nullInput = true;
    const std::string cert = folder + "/" + c.server_cert;
    // A free port can be taken by a test running beside this one before socat binds it:
    // then socat ends at once and another port is tried.
    int port = 0;
    std::unique_ptr<sp_test::PeerProcess> socat;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = sp_test::free_loopback_port_pair();
      socat = std::make_unique<sp_test::PeerProcess>(
          std::vector<std::string>{"socat",
                                   "OPENSSL-LISTEN:" + std::to_string(port) + ",cert=" + cert + ".pem,key=" + cert +
                                       ".key,verify=0,reuseaddr",
                                   "TCP:127.0.0.1:" + std::to_string(plain.port())},
          options);
      // The wait ends as soon as the port is taken or socat has exited, and the second test tells
      // the two apart: a port taken by some other process while socat has ended leads to another
      // attempt with a new port.
      if (tmc_test::pump_until([&] { return sp_test::loopback_port_taken(port, false) || !socat->Running(); }) &&
          socat->Running())
        break;
    }
    ASSERT_TRUE(socat->Running() && sp_test::loopback_port_taken(port, false)) << c.what;
    // The second case finds the options of the first still set. They can be freed here because the
    // log made from them was closed at the end of the previous round.
    if (app.options) kvlist_free(app.options);
    app.options = security({{"trusted-ca", (folder + "/ca.pem").c_str()}});
    tmc_test::add_network_log_section(app.options);
    // The dbid 7 has to match an entry in the application records, otherwise no transport list is
    // derived and the connection would not use TLS.
    TKVList* p = log_msgsrv_params("127.0.0.1", port, 7, "tls server", nullptr, 0, 0, nullptr);
    TKVList* primary = kvlist_get_list(p, "primary", nullptr);
    // The builder's own transport text is replaced by tls=1, which is what brings the trusted-ca
    // set above into the connection.
    kvlist_delete(primary, "transportParams");
    kvlist_add_string(primary, "transportParams", "tls=1");
    int handle = 0;
    ASSERT_EQ(log_create(&handle, &app, p), 0);
    log_free_params(p);
    if (c.connects) {
      ASSERT_TRUE(tmc_test::pump_until([&] { return plain.Count() >= 1; }, 8000)) << "the hello through TLS";
      const std::string hello = plain.Messages()[0];
      EXPECT_EQ(hello[4], char(101)) << "a record, not TLS bytes";
      plain.Send(tmc_test::setup_bytes());
      EXPECT_TRUE(tmc_test::pump_until([&] { return !log_capture::with_id(4503).empty(); })) << c.what;
    } else {
      EXPECT_TRUE(tmc_test::pump_until([&] { return !log_capture::with_id(4502).empty(); }, 8000)) << c.what;
      // The refused certificate must stop the output before it sends its hello. A count of 0 also
      // shows that it did not fall back to a connection without TLS.
      EXPECT_EQ(plain.Count(), 0u) << "nothing in clear";
      EXPECT_TRUE(log_capture::with_id(4503).empty());
    }
    // Closed in each round, ahead of the manager and of the options that the next round frees.
    // conn_cleanup comes once, after the loop, to match the single conn_startup.
    log_close(handle);
    tmc_manager_delete();
  }
  EXPECT_EQ(conn_cleanup(), 0);
  log_capture::journal().clear();
  system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
