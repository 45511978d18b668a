/*
 * Checks what the INVITE and non-INVITE server transactions have in common: matching further
 * messages, choosing where responses go, reopening a lost connection and storing the latest
 * response. Requests are delivered through the fixture, which plays the transport, the manager and
 * the TU. The manager records each transport target asked for and which transport a transaction is
 * attached to. Reconnection takes two steps: Answer stores the response and asks for a connection,
 * and a later connect or exception callback settles it.
 */
#include "transaction/CKSIPServerTransaction.h"

#include <gtest/gtest.h>

#include "transaction/CKSIPSTInvite.h"
#include "transaction/CKSIPSTNonInvite.h"
#include "ksip_st_fixture.h"

namespace {

using namespace ksip_st_test;

class ServerTransaction : public StBase {};

TEST_F(ServerTransaction, MatchingRules) {
  const std::string branch = std::string("client.example:5070;branch=") + kStBranch;
  // This branch lacks the z9hG4bK prefix that marks RFC 3261 branches, so such requests are
  // compared field by field.
  const std::string old_branch = "client.example:5070;branch=old-1";
  // Each row sets up one transaction, optionally answers it, and then asks whether a second
  // message belongs to it.
  struct {
    const char* name;
    const char* first;      // method of the first request
    std::string first_via;  // its top Via
    // The answer decides how an ACK is judged: after 200 it arrives with a new branch and is
    // compared by To tag and CSeq number, while after 486 it must carry the INVITE's own branch.
    int answer;             // status the TU answered with, 0 for none
    // The forced ACK row uses a flag to get the 2xx comparison although only a 180 was sent.
    unsigned flags;
    std::string message;
    // Empty where the message must be compared by its fields, as for old branches and the ACK of a
    // 2xx.
    const char* branch;     // the key the manager passes
    int expected;
    // The logged reason also fixes the order of the checks. The "uri first" row differs in URI,
    // Via and CSeq number together, and the URI must be the reason named.
    const char* rule;
  } cases[] = {
      {"retransmission", "INVITE", branch, 0, 0, StRequest("INVITE"), kStBranch, 1, "Match(3261) >> TRUE"},
      {"cancel", "INVITE", branch, 0, 0, StRequest("CANCEL"), kStBranch, 0,
       "Match(3261) >> FALSE: CSeq method mismatch"},
      {"other host", "INVITE", branch, 0, 0,
       StRequest("INVITE", "", std::string("other.example:5070;branch=") + kStBranch), kStBranch, 0,
       "Match(3261) >> FALSE: Sent-by host mismatch"},
      {"other port", "INVITE", branch, 0, 0,
       StRequest("INVITE", "", std::string("client.example:5071;branch=") + kStBranch), kStBranch, 0,
       "Match(3261) >> FALSE: Sent-by port mismatch"},
      {"2543 same", "INVITE", old_branch, 0, 0, StRequest("INVITE", "", old_branch), "", 1, "Match(DEPR) >> TRUE"},
      {"2543 uri first", "INVITE", old_branch, 0, 0,
       StRequest("INVITE", "", "elsewhere:9;branch=x", "", 99, "sip:carol@127.0.0.1"), "", 0,
       "Match(DEPR) >> FALSE: Start line URI mismatch"},
      {"2543 via", "INVITE", old_branch, 0, 0, StRequest("INVITE", "", "client.example:5070;branch=old-2"), "", 0,
       "Match(DEPR) >> FALSE: First Via mismatch"},
      {"2543 to tag", "INVITE", old_branch, 0, 0, StRequest("INVITE", "", old_branch, "zz"), "", 0,
       "Match(DEPR) >> FALSE: To Tag mismatch\n"},
      {"2543 cseq", "INVITE", old_branch, 0, 0, StRequest("INVITE", "", old_branch, "", 22), "", 0,
       "Match(DEPR) >> FALSE: CSeq Num mismatch"},
      {"2543 method", "INVITE", old_branch, 0, 0, StRequest("CANCEL", "", old_branch), "", 0,
       "Match(DEPR) >> FALSE: CSeq Req mismatch"},
      {"ack of 2xx", "INVITE", branch, 200, 0, StRequest("ACK", "", "client.example:5070;branch=z9hG4bK-ack-9", "tt3"),
       "", 1, "Match(ACK2XX) >> TRUE"},
      {"ack of 2xx folds case", "INVITE", branch, 200, 0,
       StRequest("ACK", "", "client.example:5070;branch=z9hG4bK-ack-9", "TT3"), "", 1, "Match(ACK2XX) >> TRUE"},
      {"ack of 2xx to tag", "INVITE", branch, 200, 0,
       StRequest("ACK", "", "client.example:5070;branch=z9hG4bK-ack-9", "tt4"), "", 0,
       "Match(ACK2XX) >> FALSE: To Tag mismatch for ACK"},
      {"ack of 2xx cseq", "INVITE", branch, 200, 0,
       StRequest("ACK", "", "client.example:5070;branch=z9hG4bK-ack-9", "tt3", 22), "", 0,
       "Match(ACK2XX) >> FALSE: CSeq Num mismatch"},
      {"forced ack", "INVITE", branch, 180, KSIP_TRN_FLAG_ANY_ACK_IS_2XX_ACK,
       StRequest("ACK", "", "client.example:5070;branch=z9hG4bK-ack-9", "tt3"), "", 1, "Match(ACK2XX) >> TRUE"},
      {"ack of 486", "INVITE", branch, 486, 0, StRequest("ACK", "", branch, "tt3"), kStBranch, 1,
       "Match(3261) >> TRUE"},
      {"ack at non-invite", "OPTIONS", branch, 200, 0, StRequest("ACK", "", branch, "tt3"), kStBranch, 0,
       "Match >> FALSE: ACK & NON-INVITE ST"},
  };
  for (const auto& c : cases) {
    CKSIPServerTransaction* t;
    if (std::string(c.first) == "INVITE")
      t = Make<CKSIPSTInvite>(c.flags);
    else
      t = Make<CKSIPSTNonInvite>(c.flags);
    ASSERT_EQ(Deliver(t, StRequest(c.first, "", c.first_via)), 0) << c.name;
    if (c.answer) Answer(t, c.answer);
    CKXPtrCOM<CKSIPWMessage> m = manager.Parse(c.message);
    ASSERT_TRUE(m->IsParsed()) << c.name;
    // Delivery and answer have logged too. Clearing here leaves just the lines written by Match.
    sink.ClearText();
    EXPECT_EQ(t->Match(m.Get(), c.branch), c.expected) << c.name;
    std::string want = "ksip:TRN[" + std::to_string(t->GetId()) + "]: " + c.rule;
    EXPECT_NE(sink.Text().find(want), std::string::npos) << c.name << "\n" << sink.Text();
    manager.ReleaseAll();
  }
}

TEST_F(ServerTransaction, ResponsesNeverMatch) {
  auto* t = Make<CKSIPSTNonInvite>();
  ASSERT_EQ(Deliver(t, StRequest("OPTIONS")), 0);
  CKXPtrCOM<CKSIPWMessage> m = manager.Parse(ksip_trn_test::Reply(200, "OPTIONS"));
  EXPECT_EQ(t->Match(m.Get(), kStBranch), 0);
  // A null message is a plain mismatch, not an error.
  EXPECT_EQ(t->Match(nullptr, kStBranch), 0);
}

TEST_F(ServerTransaction, UdpResponseTarget) {
  // By default the response goes to the packet's source address and to the port in the Via, or
  // 5060 if the Via has none. A maddr parameter replaces the host, and so does an alternative
  // source host; the port stays the one from the Via.
  struct {
    std::string via;
    const char* alt_source;
    const char* host;
    int port;
  } cases[] = {
      {std::string("client.example:5070;branch=") + kStBranch, "", "127.0.0.2", 5070},
      {std::string("client.example:5070;maddr=192.0.2.77;branch=") + kStBranch, "", "192.0.2.77", 5070},
      {std::string("client.example;branch=") + kStBranch, "", "127.0.0.2", 5060},
      {std::string("client.example:5070;branch=") + kStBranch, "198.51.100.4", "198.51.100.4", 5070},
  };
  for (const auto& c : cases) {
    // The transport is shared by all rows, so the field is written each time and an empty string
    // clears what an earlier row left.
    strcpy(manager.transport.m_altSourceHost, c.alt_source);
    manager.targets.clear();
    manager.transport.sent.clear();
    auto* t = Make<CKSIPSTNonInvite>();
    ASSERT_EQ(Deliver(t, StRequest("OPTIONS", "", c.via)), 0) << c.via;
    // The target is asked for while the request is delivered, before there is any answer.
    ASSERT_EQ(manager.targets.size(), 1u) << c.via;
    EXPECT_EQ(manager.targets[0].type, 1);
    EXPECT_EQ(manager.targets[0].host, c.host) << c.via;
    EXPECT_EQ(manager.targets[0].port, c.port) << c.via;
    EXPECT_EQ(t->GetResponsePort(), c.port);
    Answer(t, 200);
    EXPECT_EQ(SentAt(200).size(), 1u);
    manager.ReleaseAll();
  }
}

TEST_F(ServerTransaction, SourceHostIsCutToFiftyCharacters) {
  std::string longer(70, 'h');
  strcpy(manager.transport.m_peerHost, longer.c_str());
  auto* t = Make<CKSIPSTNonInvite>();
  ASSERT_EQ(Deliver(t, StRequest("OPTIONS")), 0);
  // A source host of 70 characters is shortened to its first 50, and the request is still
  // accepted.
  EXPECT_EQ(std::string(t->GetResponseHost()), longer.substr(0, 50));
}

TEST_F(ServerTransaction, ReliableTransactionsAnswerOnTheirConnection) {
  auto* t = Make<CKSIPSTNonInvite>();
  ASSERT_EQ(Deliver(t, StRequest("OPTIONS"), 2), 0);
  // No target is requested, because the response travels back on the connection that brought the
  // request. GetResponseTarget therefore returns -1 below.
  EXPECT_TRUE(manager.targets.empty());
  EXPECT_EQ(manager.attached[t], &manager.transport);
  EXPECT_EQ(t->IsReliable(), 1);
  EXPECT_EQ(t->GetTransportType(), 2);
  CKSString host;
  int port = 0, type = 0;
  EXPECT_EQ(t->GetResponseTarget(t->GetRequest(), host, port, type), -1);
}

TEST_F(ServerTransaction, NoUsableUdpTargetFailsTheFirstRequest) {
  manager.refuse_type = 1;
  auto* t = Make<CKSIPSTNonInvite>();
  // Without a way to answer, the first request fails and the transaction is ended and released
  // within the delivery, so t must not be used afterwards.
  EXPECT_EQ(Deliver(t, StRequest("OPTIONS")), -1);
  EXPECT_EQ(Events(), "D");
  EXPECT_EQ(manager.released, 1);
}

TEST_F(ServerTransaction, WithoutManagerTheFirstRequestFails) {
  auto* t = new CKSIPSTInvite;
  // No manager holds this transaction, so the test's own reference keeps it alive past the D event
  // until Release.
  t->AddRef();
  t->SetTU(&tu);
  EXPECT_EQ(Deliver(t, StRequest("INVITE")), -1);
  EXPECT_EQ(Events(), "D");
  EXPECT_EQ(t->Release(), 0);
}

TEST_F(ServerTransaction, ReconnectsWhenTheConnectionWentAway) {
  for (bool connects : {true, false}) {
    tu.events.clear();
    manager.transport.sent.clear();
    // The previous round may have left the connection marked as closed, and the INVITE has to
    // arrive on an open one.
    manager.transport.m_connected = 1;
    auto* t = Make<CKSIPSTInvite>();
    ASSERT_EQ(Deliver(t, StRequest("INVITE"), 2), 0);
    // The connection closed: the transport manager took it away.
    t->ClearTransport();
    manager.attached.erase(t);
    manager.transport.m_connected = 0;
    sink.ClearText();
    Answer(t, 486);
    // The answer finds no transport and asks for a new connection of the same type, to the source
    // host of the request and the port from its Via.
    ASSERT_EQ(manager.targets.size(), 1u);
    EXPECT_EQ(manager.targets[0].type, 2);
    EXPECT_EQ(manager.targets[0].host, "127.0.0.2");
    EXPECT_EQ(manager.targets[0].port, 5070);
    EXPECT_TRUE(t->IsReconnecting());
    // The 486 is only stored at this point; it goes out when the connection is reported.
    EXPECT_TRUE(SentAt(486).empty());
    EXPECT_NE(sink.Text().find("]: SendResponse >> Reconnecting...\n"), std::string::npos);
    if (connects) {
      manager.transport.m_connected = 1;
      // The connect callback sends the stored response once, and the TU hears nothing about the
      // detour.
      manager.HandleConnect(&manager.transport);
      EXPECT_EQ(SentAt(486).size(), 1u);
      EXPECT_NE(sink.Text().find("]: KSIPOXH_HandleConnect >> successfully reconnected\n"), std::string::npos);
      EXPECT_EQ(Events(), "Q");
    } else {
      // The attempt failed: the TU gets E, the response is not sent, and the reconnecting mark is
      // cleared as it is after success.
      t->KSIPOXH_HandleException(&manager.transport);
      EXPECT_NE(sink.Text().find("]: KSIPOXH_HandleException >> failed to reconnect\n"), std::string::npos);
      EXPECT_EQ(Events(), "Q E");
      EXPECT_TRUE(SentAt(486).empty());
    }
    EXPECT_FALSE(t->IsReconnecting());
    manager.targets.clear();
    manager.ReleaseAll();
  }
}

TEST_F(ServerTransaction, NonInviteWaitsForItsReconnection) {
  auto* t = Make<CKSIPSTNonInvite>();
  ASSERT_EQ(Deliver(t, StRequest("OPTIONS"), 2), 0);
  t->ClearTransport();
  manager.attached.erase(t);
  manager.transport.m_connected = 0;
  Answer(t, 200);
  EXPECT_EQ(Events(), "Q");  // still alive: the response waits for the connection
  manager.transport.m_connected = 1;
  manager.HandleConnect(&manager.transport);
  EXPECT_EQ(SentAt(200).size(), 1u);
  // A final response on a reliable type normally ends the transaction within Answer. Here that end
  // is put off until the response has been sent after the connect.
  EXPECT_EQ(Events(), "Q D");
  EXPECT_EQ(timers.Live(), 0u);
}

TEST_F(ServerTransaction, RespondKeepsTheLatestResponse) {
  auto* t = Make<CKSIPSTInvite>();
  ASSERT_EQ(Deliver(t, StRequest("INVITE")), 0);
  // With no tag passed, the local tag stays empty although the response is stored.
  Answer(t, 180, nullptr);
  EXPECT_EQ(t->GetResponseStatus(), 180);
  EXPECT_TRUE(t->GetLocalTag().IsEmpty());
  CKXPtr<char> text;
  int n = manager.factory.MakeResponse(text, t->GetRequest(), 200, nullptr, 0, nullptr, nullptr, "tag-x", 0);
  t->Respond(0x10000 + 200, text, n, "tag-x");  // outside every class: stored, no event
  // The stored response replaces the 180 and its tag is taken over, even though the state machine
  // was given no event.
  EXPECT_EQ(t->GetResponseStatus(), 200);
  EXPECT_STREQ(t->GetLocalTag().GetString(), "tag-x");
}

}  // namespace
