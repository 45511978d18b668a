// The mailbox's subscription against sipp mailbox servers: the target "$DN;expire=3600"
// with the configured headers and body, one answered 401, a NOTIFY before the answer,
// the refresh, closing (NOTIFYs answered without the owner, the 200 destroying the
// dialog 100 ms later), a terminating NOTIFY, a timeout; and the Request-URI user rule.
#include "signalling/SM_DialogSUBSCRIBE.h"

#include <gtest/gtest.h>

#include "sm_dialog_peer_support.h"

namespace {

using sm_test::DialogPeerTest;
using sm_test::SippUas;

// Unlike a registration, a subscription sends nothing when it is made; Start does that. The
// account collects the results, the NOTIFYs handed to it and a history of the messages that
// reached the dialog.
class Subscription : public DialogPeerTest {
 protected:
  SM_DialogSUBSCRIBE* Make() { return new SM_DialogSUBSCRIBE(&account, 0); }
  int Received(const std::string& kind) {
    int n = 0;
    // Statuses and methods are written alike in the history, so kind may be "200" as well as
    // "NOTIFY".
    for (const auto& h : account.history) n += h == "<<" + kind;
    return n;
  }
};

TEST_F(Subscription, TargetHeadersBodyAndOneAnsweredChallenge) {
  SippUas sipp;
  ASSERT_TRUE(sipp.Start("subscribe_challenge.xml")) << sipp.Log();
  ServerAt(sipp.port);
  account.SetList("sip-subscribe-headers", {{"Event", "message-summary"}, {"X-Mailbox-Test", "yes"}});
  // The bar separates lines of the body: "a|b" goes out as two lines, each ended by CR LF.
  account.SetList("sip-subscribe-content", {{"application/x-test", "a|b"}});
  SM_DialogSUBSCRIBE* d = Make();
  // The id is read now because the dialog is already deleted when the log is checked for it.
  const int id = d->DialogId();
  EXPECT_GT(id, 0);
  // The expiry comes from the target when it names one. Elsewhere in these tests "$DN" with 600
  // gives 600, and an empty target with 0 gives 1800.
  d->Start("$DN;expire=3600", 0);
  EXPECT_EQ(d->Expiry(), 3600);
  ASSERT_TRUE(Pump([&] { return !account.deleted.empty(); })) << log.Text();
  // The scenario rejects the second SUBSCRIBE too. Only that is reported, once, and the dialog
  // then deletes itself.
  EXPECT_EQ(account.subs_results, std::vector<int>{-401}) << sipp.Log();
  ASSERT_EQ(Sent("SUBSCRIBE").size(), 2u);
  const std::string first = Sent("SUBSCRIBE")[0];
  // The "$DN" of the target has become 1001, at the server's address and port.
  EXPECT_EQ(first.rfind("SUBSCRIBE sip:1001@127.0.0.1:" + std::to_string(sipp.port) + " SIP/2.0\r\n", 0), 0u)
      << first;
  EXPECT_EQ(Header(first, "Expires"), "3600");
  EXPECT_EQ(Header(first, "X-Mailbox-Test"), "yes");
  EXPECT_EQ(Header(first, "Content-Type"), "application/x-test");
  EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), "a\r\nb\r\n");
  const std::string second = Sent("SUBSCRIBE")[1];
  EXPECT_TRUE(sm_test::DigestIsRight(Header(second, "Authorization"), "SUBSCRIBE", "secret")) << second;
  EXPECT_EQ(second.substr(second.find("\r\n\r\n") + 4), "a\r\nb\r\n") << "the same body again";
  EXPECT_EQ(sipp.WaitExit(), 0) << sipp.Log();
  EXPECT_TRUE(log.Has("SUBSCRIBEdialog[" + std::to_string(id) + "] event 2 SUB/REJECT\n"));
  EXPECT_TRUE(log.Has("SUBSCRIBEdialog[~],dn=1001\n"));
}

TEST_F(Subscription, NotifyBeforeTheAnswerThenRefreshThenClosing) {
  SippUas sipp;
  ASSERT_TRUE(sipp.Start("subscribe_notify_first.xml")) << sipp.Log();
  ServerAt(sipp.port);
  SM_DialogSUBSCRIBE* d = Make();
  d->Start("", 0);
  // Start has sent the SUBSCRIBE by the time it returns, so it can be read without pumping.
  EXPECT_EQ(Header(Sent("SUBSCRIBE")[0], "Expires"), "1800");
  ASSERT_TRUE(Pump([&] { return Received("200") == 1; })) << log.Text() << sipp.Log();
  // The 200 that follows the NOTIFY adds no second result; the next 1 comes with the answer to the
  // refresh.
  EXPECT_EQ(account.subs_results, std::vector<int>{1}) << "accepted on the NOTIFY";
  ASSERT_EQ(account.notifies.size(), 1u);
  EXPECT_NE(account.notifies[0].find("Messages-Waiting: yes"), std::string::npos);
  // The later 200 armed the refresh at half its 120 s.
  const int64_t after =
      AdvanceUntil([&] { return Sent("SUBSCRIBE").size() > 1; }, 70000, 100, 59000);
  // Half of the 120 s granted is 60 s, with 100 ms allowed on either side.
  EXPECT_GE(after, 59900);
  EXPECT_LE(after, 60100);
  ASSERT_TRUE(Pump([&] { return Received("200") == 2; })) << sipp.Log();
  EXPECT_EQ(account.subs_results, (std::vector<int>{1, 1}));

  // Closing is set before the final SUBSCRIBE goes out, so the NOTIFY that this brings is answered
  // without being handed to the owner.
  d->SetClosing();
  ASSERT_EQ(d->Terminate(), 0);
  EXPECT_EQ(Header(Sent("SUBSCRIBE").back(), "Expires"), "0");
  ASSERT_TRUE(Pump([&] { return Received("200") == 3; })) << sipp.Log() << log.Text();
  EXPECT_EQ(account.notifies.size(), 1u) << "the NOTIFY while closing does not reach the owner";
  // The history counts both NOTIFYs, while the owner's list still holds one: the second did arrive
  // and was held back by the dialog.
  EXPECT_EQ(Received("NOTIFY"), 2);
  EXPECT_TRUE(account.deleted.empty()) << "the dialog waits 100 ms";
  EXPECT_TRUE(d->DestroyTimerArmed());
  // The clock goes 150 ms ahead, past the 100 ms the dialog waits before it destroys itself.
  Advance(150, 50);
  ASSERT_TRUE(Pump([&] { return !account.deleted.empty(); }, 2000));
  EXPECT_EQ(sipp.WaitExit(), 0) << sipp.Log();
}

TEST_F(Subscription, TerminatedNotifyDestroysTheDialog) {
  SippUas sipp;
  ASSERT_TRUE(sipp.Start("subscribe_terminated.xml")) << sipp.Log();
  ServerAt(sipp.port);
  Make()->Start("$DN", 600);
  // The test neither terminates nor destroys the dialog; the NOTIFY that ends the subscription
  // does it alone.
  ASSERT_TRUE(Pump([&] { return !account.deleted.empty(); })) << log.Text() << sipp.Log();
  EXPECT_EQ(account.subs_results, std::vector<int>{1});
  EXPECT_EQ(account.notifies.size(), 1u);
  EXPECT_EQ(Header(Sent("SUBSCRIBE")[0], "Expires"), "600");
  EXPECT_EQ(sipp.WaitExit(), 0) << sipp.Log();
}

TEST_F(Subscription, TimeoutBlacklistsTheServer) {
  sm_test::UdpPeer silent;
  ServerAt(silent.port);
  Make()->Start("$DN", 0);
  // As with a registration, 33 s goes just past the transaction's 32 s.
  Advance(33000, 500);
  ASSERT_TRUE(Pump([&] { return !account.deleted.empty(); }, 3000)) << log.Text();
  EXPECT_EQ(account.subs_results, std::vector<int>{-1});
  EXPECT_TRUE(log.Has("SmDNS:blacklisted(127.0.0.1|" + std::to_string(silent.port) + ")")) << log.Text();
}

TEST_F(Subscription, WithoutAddressingNothingIsSentOrReported) {
  // Where a registration without a server reports -500 and goes, the subscription stays silent and
  // alive until it is destroyed.
  account.server = "";
  SM_DialogSUBSCRIBE* d = Make();
  d->Start("$DN", 0);
  EXPECT_TRUE(account.sent.empty());
  EXPECT_TRUE(account.subs_results.empty());
  d->DESTROY();
  EXPECT_EQ(account.deleted.size(), 1u);
}

TEST_F(Subscription, RequestUriUserMustBeTheDn) {
  SM_DialogSUBSCRIBE* d = Make();
  struct {
    const char* uri;
    // The user must equal the DN as a whole: 10011 begins with 1001 and is still refused. A URI
    // without a user is refused as well.
    bool match;
  } cases[] = {{"sip:1001@127.0.0.1:5060", true}, {"sip:2002@127.0.0.1:5060", false},
               {"sip:10011@127.0.0.1", false}, {"sip:127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    std::string text = std::string("NOTIFY ") + c.uri +
                       " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKm1\r\n"
                       "From: <sip:mbox@127.0.0.1>;tag=a\r\n"
                       "To: <sip:1001@127.0.0.1>;tag=b\r\nCall-ID: m1@127.0.0.1\r\nCSeq: 1 NOTIFY\r\n"
                       "Content-Length: 0\r\n\r\n";
    // The parser gets a writable copy of the text with a terminating zero, which is not counted in
    // the length passed.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    CKSIPWMessage request;
    request.Parse(buffer.data(), static_cast<int>(text.size()));
    log.Clear();
    EXPECT_EQ(d->Match(&request), c.match);
    // The expected user is what stands between "sip:" and the "@": for "sip:2002@..." the "@" is
    // at 8, so 4 characters from position 4. Without an "@" the dialog logs "Anonymous".
    const std::string user = std::string(c.uri).find('@') != std::string::npos
                                 ? std::string(c.uri).substr(4, std::string(c.uri).find('@') - 4)
                                 : "Anonymous";
    // The line has to be logged exactly when the match fails. The log is cleared in each round, so
    // an earlier refusal cannot count for this one.
    EXPECT_EQ(log.Has("SUBSCRIBEdialog[" + std::to_string(d->DialogId()) + "] user=" + user +
                      " does not match dn=1001\n"),
              !c.match)
        << log.Text();
  }
  d->DESTROY();
}

TEST(SubscriptionNames, EventNames) {
  const char* names[] = {"Sent:SUBSCRIBE", "SUB/accepted", "SUB/REJECT",   "SUB/Timeout",    "SUB/Sent:Renew",
                         "Got:SUBSCRIBE",  "SUB/expired",  "SUB/refresh", "SUB/request", "SUB/terminated", ""};
  // Index 10 is past the last named event and must give an empty string.
  for (int e = 0; e <= 10; ++e) EXPECT_STREQ(SM_DialogSUBSCRIBE::EventName(e), names[e]) << e;
}

}  // namespace
