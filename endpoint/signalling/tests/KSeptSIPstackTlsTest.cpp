// A secure account's stack over real TLS: its listener answers an OpenSSL client, an
// incoming call gets the secure Contact, and an outgoing TLS connection to a host name
// carries that name as server name (seen on the wire) and as tls-target-name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common2/src/base/xkvlist.h"
#include "core/KSeptBase.h"
#include "core/ks_time.h"
#include "platform/os/plat_clock.h"
#include "signalling/KSeptSIPstack.h"
#include "signalling/SM_PhoneDialog.h"
#include "signalling/sipconn_glue.h"
#include "sm_stack_fixture.h"
#include "sm_tls_files.h"
#include "sm_test_account.h"
#include "testsupport/peer_process.h"

namespace {

using sm_test::Library;
using sm_test::LogCapture;
using sm_test::TestAccount;


// These tests run the stack's TLS in both directions against openssl programs in processes of
// their own: s_client calls the listener, and s_server takes the outgoing connection. SecureStack
// puts the certificate files into the global ks_tls_settings, which has to happen before a stack
// is started. The peers write what they receive to scratch files named by process id.
// Library::Pump keeps the stack working while a test waits for the expected text to appear there.
std::string scratch(const std::string& name) {
  mkdir(TEST_BINARY_DIR, 0755);
  return std::string(TEST_BINARY_DIR) + "/ks_tls_" + std::to_string(getpid()) + "_" + name;
}

using sm_test::tls_file;

// The members are built before the constructor's body runs, so the log capture is in place before
// the library starts, and the library is up before the certificate settings change. Each test
// creates its stack after that and so sees the new settings.
class SecureStack : public ::testing::Test {
 protected:
  SecureStack() {
    // Writing to a connection the peer has closed raises SIGPIPE, which would end the test
    // process. Ignored, it becomes an ordinary write error.
    signal(SIGPIPE, SIG_IGN);
    saved = ks_tls_settings;
    ks_tls_settings.certificate = tls_file("srv.pem").c_str();
    ks_tls_settings.certificate_key = tls_file("srv.key").c_str();
    ks_tls_settings.trusted_ca = tls_file("ca.pem").c_str();
    sipconn_local[0].sip_text = "127.0.0.1";
    sipconn_local[0].sip.Resolve(4, "127.0.0.1", false);
  }
  ~SecureStack() override { ks_tls_settings = saved; }
  // An OpenSSL client that sends the text over TLS and keeps the answers in a file.
  void Client(sp_test::PeerProcess& client, int port, const std::string& text, const std::string& reply) {
    const std::string request = scratch("request.txt");
    {
      // The inner block closes the stream, so the whole request is on disk before openssl opens
      // it. Binary mode keeps the CRLF line ends as they are.
      std::ofstream f(request, std::ios::binary);
      f << text;
    }
    // With -quiet, s_client prints no session details and stays connected after its input ends, so
    // answers that arrive later still reach the file. The timeout of 30 s bounds that wait.
    client.Start(sp_test::shell("timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                " -CAfile '" + tls_file("ca.pem") + "' -quiet < '" + request + "' > '" + reply +
                                "' 2>/dev/null"));
  }
  ks_tls_texts saved;
  LogCapture log;
  Library lib;
};

TEST_F(SecureStack, TheListenerAnswersAnOpenSslClientAndCallsGetTheSecureContact) {
  ASSERT_EQ(lib.status, 0);
  // The INVITE's transaction waits for an ACK that never comes: the clock moves instead.
  plat::fake_clock_set(plat::wall_ms(), ks_time_ms64() + 1000);
  TestAccount account;
  account.vodo = true;
  account.status = 180;
  const int port = sm_test::free_port();
  // Only the TLS port is given; the plain port is 0.
  auto* stack = new KSeptSIPstack(&account, 0, port, 0, 4);
  ASSERT_EQ(stack->Start(), 0) << log.Text();
  EXPECT_EQ(stack->TLSPort(), port);
  EXPECT_TRUE(log.Has("SIPstack:TLS started (port=" + std::to_string(port) + ")"));
  EXPECT_TRUE(log.Has("certificate-key=(hidden)")) << "the key is never logged";

  const std::string reply = scratch("options.txt");
  sp_test::PeerProcess options;
  Client(options, port, sm_test::Request("OPTIONS", 5099, 1, "", "", "TLS"), reply);
  EXPECT_TRUE(Library::Pump([&] { return sm_test::ReadFile(reply).find("SIP/2.0 200 OK") != std::string::npos; }, 25000))
      << sm_test::ReadFile(reply) << log.Text();
  // Stopped before the next client starts, because Client writes each request to the same file
  // name.
  options.Stop();

  const std::string ringing = scratch("invite.txt");
  sp_test::PeerProcess call;
  Client(call, port, sm_test::Request("INVITE", 5099, 2, "", "Contact: <sip:peer@127.0.0.1:5099;transport=tls>\r\n",
                                      "TLS"),
         ringing);
  // An ASSERT, since everything after it needs the ringing dialog. The wait of 25 s stays within
  // the client's 30 s.
  ASSERT_TRUE(Library::Pump([&] { return sm_test::ReadFile(ringing).find("SIP/2.0 180 Ringing") != std::string::npos; },
                            25000))
      << sm_test::ReadFile(ringing) << log.Text();
  // The line end is part of the match, so the Contact has to stop right after the port, with no
  // transport parameter, although the caller's own Contact has one.
  EXPECT_NE(sm_test::ReadFile(ringing).find("Contact: <vodo:1001@127.0.0.1:" + std::to_string(port) + ">\r\n"),
            std::string::npos)
      << sm_test::ReadFile(ringing);
  // Exactly one dialog after two requests: the OPTIONS before was answered without creating any.
  ASSERT_EQ(account.dialogs.size(), 1u);
  auto* dialog = dynamic_cast<SM_PhoneDialog*>(account.dialogs[0]);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->RespondToINVITE(486, false), 0);
  EXPECT_TRUE(Library::Pump([&] { return sm_test::ReadFile(ringing).find("SIP/2.0 486") != std::string::npos; }, 10000));
  call.Stop();
  // RFC 3261 lets a server wait 64*T1 for the ACK, which is 32 s at the usual T1 of 500 ms. A jump
  // of 40 s passes that at once, and the dialog can then go within the 5 s of the next wait.
  plat::fake_clock_advance(40000);
  EXPECT_TRUE(Library::Pump([] { return SM_PhoneDialog::Live() == 0; }, 5000));
  // The clock is shared by the whole process, so real time is restored for whatever runs next.
  plat::fake_clock_clear();
  delete stack;
}

// The names the resolution step sees are resolved here; localhost is 127.0.0.1.
int resolve_localhost(const char* host, int, CKSString* address) {
  *address = strcmp(host, "localhost") == 0 ? "127.0.0.1" : host;
  // A host other than localhost is handed back unchanged, and the result is 0 for it too.
  return 0;
}

// The order matters: the server must listen and the capture must run before GetTransport, because
// the ClientHello with the name is sent once, at the start of the connection.
TEST_F(SecureStack, AConnectionToAHostNameCarriesTheNameAsServerName) {
  ASSERT_EQ(lib.status, 0);
  const int server_port = sm_test::free_port();
  const std::string seen = scratch("server.txt");
  // s_server ends its connection when its input ends: the input stays open.
  sp_test::PeerProcess server(sp_test::shell("sleep 40 | timeout 40 openssl s_server -accept 127.0.0.1:" +
                                             std::to_string(server_port) + " -cert '" + tls_file("srv.pem") +
                                             "' -key '" + tls_file("srv.key") + "' -quiet > '" + seen +
                                             "' 2>/dev/null"));
  ASSERT_TRUE(Library::Pump([&] { return sp_test::loopback_port_taken(server_port, false); }, 10000));
  const std::string capture = scratch("sni.txt");
  sp_test::PeerOptions o;
  o.output = capture;
  // SIGINT is how tshark is normally told to end a capture; it gets 3 s to finish.
  o.stopSignal = SIGINT;
  o.stopGraceMs = 3000;
  // The filter keeps handshake type 1, the ClientHello, and prints just its server name. With -l
  // each line is flushed at once, so the name can be read while tshark still runs.
  sp_test::PeerProcess tshark({"timeout", "40", "tshark", "-i", "lo", "-l", "-n", "-f",
                               "tcp port " + std::to_string(server_port), "-Y", "tls.handshake.type == 1", "-T",
                               "fields", "-e", "tls.handshake.extensions_server_name"},
                              o);
  // "Capturing on" comes before the capture runs; a ClientHello sent between is never seen.
  ASSERT_TRUE(tshark.WaitForOutput("Capture started", 35000)) << tshark.Output();

  TestAccount account;
  auto* stack = new KSeptSIPstack(&account, sm_test::free_port(), sm_test::free_port(), 0, 4);
  ASSERT_EQ(stack->Start(), 0) << log.Text();
  // Replaces the resolver for the whole process and keeps the old one. It is put back directly
  // after GetTransport, ahead of the ASSERT, so a failure there cannot leave the test's resolver
  // behind.
  SIPTransportManagerSM::Resolver old = SIPTransportManagerSM::SetResolver({nullptr, nullptr, &resolve_localhost});
  CKSIPTransport* t = stack->TransportManager()->GetTransport(3, "localhost", server_port);
  SIPTransportManagerSM::SetResolver(old);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(stack->TransportManager()->TLSTargetName().GetString(), "localhost");
  // The target name sits in the nested "transport" list of the TLS options, not at the top level.
  XKVList* transport = xkvlist_get_list(stack->TLSOptions(), "transport", nullptr);
  ASSERT_NE(transport, nullptr);
  const char* target = xkvlist_get_string(transport, "tls-target-name", nullptr);
  EXPECT_STREQ(target ? target : "", "localhost");
  EXPECT_TRUE(log.Has("tls-target-name=localhost")) << log.Text();
  // The connection is made asynchronously, so the loop has to be pumped until the handshake is
  // done, before anything is sent.
  EXPECT_TRUE(Library::Pump([&] { return t->IsConnected(); }, 20000)) << "the server's chain and name check out";
  const std::string request = sm_test::Request("OPTIONS", stack->TLSPort(), 3, "", "", "TLS");
  EXPECT_EQ(t->Send(request.data(), static_cast<int>(request.size())), 0);
  // s_server writes the decrypted text to its output, so finding the request line there shows that
  // it crossed the TLS connection.
  EXPECT_TRUE(Library::Pump([&] { return sm_test::ReadFile(seen).find("OPTIONS sip:stack@127.0.0.1") != std::string::npos; },
                            15000));
  // The leading newline ties the match to the start of a line, where tshark prints the field, so
  // the word inside some other message does not count.
  EXPECT_TRUE(Library::Pump([&] { return tshark.Output().find("\nlocalhost") != std::string::npos; }, 20000))
      << tshark.Output();
  tshark.Stop();
  server.Stop();
  delete stack;
}

}  // namespace
