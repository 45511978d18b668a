// The dialogs' memory of their last peer, and the DTMF filter of the traffic trace.
#include "signalling/SM_DialogTRNout.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/KSeptBase.h"
#include "signalling/SIPstackSM.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/transport/CKSIPTransport.h"
#include "sm_stack_fixture.h"

namespace {

// Checks which peer address a dialog passes to the blacklist hook and how the digits of a DTMF
// INFO appear in the trace. The first test needs no network: its transports only carry a host and
// port, and the hook appends to a shared vector, which has to be cleared before use. The second
// starts a real stack, sends it one INFO over loopback UDP and searches the captured log.
class PeerTransport : public CKSIPTransport {
 public:
  PeerTransport(const char* host, int port) : CKSIPTransport(nullptr) {
    SetPeerHost(host);
    m_peerPort = port;
  }
  int Connect() override { return 0; }
  int Close() override { return 0; }
  int Send(const char*, int) override { return 0; }
};

std::vector<std::pair<std::string, int>> g_blacklisted;
void record(const char* address, int port) { g_blacklisted.emplace_back(address, port); }

TEST(SM_DialogTRNoutTest, ThePeerOfTheLastTransactionIsBlacklisted) {
  g_blacklisted.clear();
  SM_DialogTRNout::BlacklistHook old = SM_DialogTRNout::SetBlacklistHook(&record);
  SM_DialogTRNout dialog;
  CKSIPTransaction with, without;
  PeerTransport first("192.0.2.7", 5070), second("192.0.2.8", 5080);
  with.SetTransport(&first);
  EXPECT_EQ(dialog.RememberPeer(&with), 5070);
  EXPECT_STREQ(dialog.m_peer_host.GetString(), "192.0.2.7");
  // A transaction without transport changes nothing and blacklists the kept peer.
  EXPECT_EQ(dialog.RememberPeer(&without), -1);
  EXPECT_EQ(dialog.RememberPeer(nullptr), -1);
  EXPECT_EQ(dialog.m_peer_port, 5070);
  dialog.BlacklistPeer(&without);
  // A transaction that still has its transport blacklists that one.
  with.SetTransport(&second);
  dialog.BlacklistPeer(&with);
  EXPECT_EQ(g_blacklisted, (std::vector<std::pair<std::string, int>>{{"192.0.2.7", 5070}, {"192.0.2.8", 5080}}));
  // Nothing kept, no transport: nothing to block.
  SM_DialogTRNout fresh;
  fresh.BlacklistPeer(nullptr);
  EXPECT_EQ(g_blacklisted.size(), 2u);
  // Locals are destroyed in reverse order, so second goes before with; detaching it keeps the
  // transaction from holding a pointer to a destroyed transport.
  with.SetTransport(nullptr);
  SM_DialogTRNout::SetBlacklistHook(old);
}

TEST(SM_DialogTRNoutTest, TracedInfoShowsNoDtmfDigitsWithTheFilter) {
  sm_test::LogCapture log;
  sm_test::Library lib;
  ASSERT_EQ(lib.status, 0);
  int port = sm_test::free_port();
  SIPstackSM stack(port, 0, 0, 4);
  ASSERT_EQ(stack.Start(), 0);
  sm_test::UdpPeer peer;
  const std::string body = "Signal=1234#\r\nDuration=160\r\n";
  std::string info = sm_test::Request("INFO", peer.port, 1, "", "Content-Type: application/dtmf-relay\r\n");
  // The 17 replaced characters are "Content-Length: 0"; the new value is 28, two body lines of 14
  // bytes each, CRLF included.
  info.replace(info.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
  info += body;
  ks_dtmf_log_filter = true;
  ASSERT_TRUE(peer.Send(info, port));
  // Waiting for the 200 before the flag is cleared makes sure that the INFO was handled with the
  // filter on.
  EXPECT_EQ(peer.Receive().substr(0, 18), "SIP/2.0 200 OK\r\nVi");
  ks_dtmf_log_filter = false;
  // One x stands for each of the five characters of "1234#".
  EXPECT_TRUE(log.Has("Signal=xxxxx\r\nDuration=160")) << log.Text();
  EXPECT_FALSE(log.Has("1234#"));
}

}  // namespace
