// The connection object: configuration, connect, subscription and the call verbs with the
// command lines they post.
#include <gtest/gtest.h>

#include "ks_endpoint_fixture.h"

using namespace ks_test;

namespace {

// Each test calls verbs on a connected KsConnection, or the ks_ functions directly, then checks
// the returned code and the text line left on the command channel. The endpoint is initialized but
// not started, so posted lines stay on the channel until the test reads them, and an empty read
// shows that a refused verb posted nothing. TestCall objects can be found by call id once created,
// and the test deletes them itself. A posted verb does not change a call's state here, so tests
// set states by hand. The mailbox test builds its own endpoint because it needs another
// configuration.
class ConnectionTest : public ::testing::Test {
 protected:
  // Resetting the table to 7 gives the account id 7, on which expected lines such as "N:7,2001"
  // rest. The factory must be set before connect, or the cast to TestAccount would be wrong.
  // Reading "C:7" empties the channel, so each test starts with nothing pending.
  void SetUp() override {
    ks_account_table_reset(7);
    KSeptAccount::SetFactory(&MakeTestAccount);
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")},
                                   {"proxies/proxy0", Setting("password", "pw")},
                                   {"proxies/proxy3", Setting("password", "pw")}})));
    conn = new KsConnection(50);
    conn->preconfig("2000", nullptr);
    ASSERT_EQ(0, conn->connect("127.0.0.1", "UDP", nullptr));
    account = static_cast<TestAccount*>(conn->Account());
    ASSERT_EQ(7, account->Id());
    EXPECT_EQ("C:7\n", channel.Read());
  }
  // The account is deleted under mxAcct and before its connection. This also runs when an
  // assertion in SetUp fails, in which case the pointers may still be null and deleting them does
  // nothing.
  void TearDown() override {
    mxAcct.Lock();
    delete account;
    mxAcct.Unlock();
    delete conn;
    KSeptAccount::SetFactory(nullptr);
  }
  Endpoint ep;
  Channel channel;
  KsConnection* conn = nullptr;
  TestAccount* account = nullptr;
};

// The dialog id set on the account comes back twice, in the out parameter and as dlgID= in the
// line. A first option of 0 adds no-video and 1 adds nothing; header text goes in as x= ahead of
// no-video. The last dial passes a null out pointer, which is accepted.
TEST_F(ConnectionTest, DialPostsTheLineAndTheDialogId) {
  account->next_dialog = 15;
  long dialog = 0;
  ks_dial_options no_video{0, nullptr};
  EXPECT_EQ(0, conn->dial("2001", &no_video, &dialog));
  EXPECT_EQ(15, dialog);
  EXPECT_EQ("N:7,2001,no-video,dlgID=15,retry=1\n", channel.Read());
  ks_dial_options headers{1, "(X-Agent=\"7\")"};
  EXPECT_EQ(0, conn->dial("2002", &headers, &dialog));
  EXPECT_EQ("N:7,2002,x=(X-Agent=\"7\"),dlgID=15,retry=1\n", channel.Read());
  ks_dial_options both{0, "(a=1)"};
  EXPECT_EQ(0, conn->dial("2003", &both, nullptr));
  EXPECT_EQ("N:7,2003,x=(a=1),no-video,dlgID=15,retry=1\n", channel.Read());
}

// A bad destination or header text gives 2, a failing account gives 5 and a connection that was
// never connected gives 6. The single channel read covers the five refusals before it.
TEST_F(ConnectionTest, DialRefusals) {
  ks_dial_options options{1, nullptr};
  EXPECT_EQ(2, conn->dial("", &options, nullptr));
  EXPECT_EQ(2, conn->dial(nullptr, &options, nullptr));
  // No second command can ride in the destination or the headers.
  EXPECT_EQ(2, conn->dial("2001\nQ", &options, nullptr));
  ks_dial_options bad{1, "a\r\nQ"};
  EXPECT_EQ(2, conn->dial("2001", &bad, nullptr));
  // The destination and options are valid from here on, so the 5 can come only from the account's
  // auto_hold result.
  account->auto_hold = -1;
  EXPECT_EQ(5, conn->dial("2001", &options, nullptr));
  EXPECT_EQ("", channel.Read());
  KsConnection idle(51);
  EXPECT_EQ(6, idle.dial("2001", &options, nullptr));
}

// The video argument has three states: null is logged as unknown and posts the same line as yes,
// and only an explicit 0 adds no-video. No call 17 is created, so both verbs post without needing
// one to exist.
TEST_F(ConnectionTest, AnswerAndHangup) {
  EXPECT_EQ(0, conn->answer(17, nullptr));
  EXPECT_EQ("a:17\n", channel.Read());
  EXPECT_TRUE(ep.lines.Has("answer(17,video=unknown)"));
  const int no = 0, yes = 1;
  EXPECT_EQ(0, conn->answer(17, &no));
  EXPECT_EQ("a:17,no-video\n", channel.Read());
  EXPECT_EQ(0, conn->answer(17, &yes));
  EXPECT_EQ("a:17\n", channel.Read());
  EXPECT_EQ(0, conn->hangup(17));
  EXPECT_EQ("x:17\n", channel.Read());
}

// Hold refuses a call in state 'H' and retrieve refuses one in state 'C', both with 5; an id
// without a call gives 2.
TEST_F(ConnectionTest, HoldAndRetrieveChecks) {
  TestCall* held = new TestCall(9, 7, 'H');
  TestCall* connected = new TestCall(12, 7, 'C');
  EXPECT_EQ(5, ks_hold(9));
  EXPECT_TRUE(ep.lines.Has("ks_hold(9,st=H),rejected"));
  EXPECT_EQ(2, ks_hold(99));
  EXPECT_EQ(0, conn->hold(12));
  EXPECT_EQ("h:12+1\n", channel.Read());
  // The hold of call 12 was only posted, so its state is still 'C' and retrieve refuses it.
  EXPECT_EQ(5, conn->retrieve(12));
  // A pending request blocks retrieve even though the call is held; once the flag is cleared, the
  // same retrieve is posted.
  held->SetRequestPending(true);
  EXPECT_EQ(5, conn->retrieve(9));
  EXPECT_TRUE(ep.lines.Has("ks_retrieve(9): SIP transaction in progress => rejected"));
  held->SetRequestPending(false);
  EXPECT_EQ(0, conn->retrieve(9));
  EXPECT_EQ("t:9+1\n", channel.Read());
  EXPECT_EQ(2, conn->retrieve(99));
  EXPECT_EQ(KS_SESSION_HELD, conn->GetCallState(9));
  EXPECT_EQ(KS_SESSION_CONNECTED, conn->GetCallState(12));
  EXPECT_EQ(KS_SESSION_UNKNOWN, conn->GetCallState(99));
  delete held;
  delete connected;
}

// Covers the verbs that depend on call state and video flag. Wrong states give 4 or 5, while a
// newline in the number or an unknown call gives 2.
TEST_F(ConnectionTest, TransferAndVideoVerbs) {
  TestCall* held = new TestCall(9, 7, 'H');
  TestCall* consult = new TestCall(12, 7, 'C');
  consult->next_dialog = 33;
  // The connected call is the first argument and the held one the second, but the line names the
  // held call first: (12, 9) posts "9:9+12". Swapped arguments are refused.
  EXPECT_EQ(0, ks_xfer_complete(12, 9));
  EXPECT_EQ("9:9+12\n", channel.Read());
  EXPECT_EQ(5, ks_xfer_complete(9, 12));
  EXPECT_EQ(0, ks_1step_xfer(12, "3001"));
  EXPECT_EQ("1:12,3001\n", channel.Read());
  EXPECT_EQ(2, ks_1step_xfer(12, "3001\nQ"));
  long dialog = 0;
  ks_dial_options options{0, nullptr};
  // Here the new dialog id comes from the call being transferred (33), not from the account as in
  // dial.
  EXPECT_EQ(0, ks_xfer_init(12, "3002", &options, &dialog));
  EXPECT_EQ(33, dialog);
  EXPECT_EQ("2:12,3002,no-video,dlgID=33,retry=1\n", channel.Read());
  // An offer can be answered only in state '<', so a call in state 'C' gives 4. The deleted-timer
  // count is already 1 after this refusal.
  EXPECT_EQ(4, ks_answer_video_offer(12, 0));
  EXPECT_EQ(1, consult->timer_deleted);
  consult->SetState('<');
  // The answer is coded in the suffix: 0 posts "+2" and 1 posts "+1".
  EXPECT_EQ(0, ks_answer_video_offer(12, 0));
  EXPECT_EQ("A:12+2\n", channel.Read());
  EXPECT_EQ(0, ks_answer_video_offer(12, 1));
  EXPECT_EQ("A:12+1\n", channel.Read());
  consult->SetState('C');
  EXPECT_EQ(0, ks_send_video_offer(12));
  EXPECT_EQ("+:12\n", channel.Read());
  // Posting the offer did not set the video flag, so there is still no stream to remove. With the
  // flag set, the two verbs swap: offering is refused and removing is posted.
  EXPECT_EQ(4, ks_remove_video_stream(12));
  consult->SetHasVideoFlag(true);
  EXPECT_EQ(4, ks_send_video_offer(12));
  EXPECT_EQ(0, ks_remove_video_stream(12));
  EXPECT_EQ("-:12\n", channel.Read());
  EXPECT_EQ(2, ks_send_video_offer(99));
  delete held;
  delete consult;
}

// DTMF goes straight to the call object and posts nothing. A missing call and a call that fails
// both give 4, so the code alone does not tell them apart. The newline gives 2 even while
// dtmf_result is -1, so the text check takes precedence.
TEST_F(ConnectionTest, DtmfActsOnTheCall) {
  TestCall* call = new TestCall(12, 7, 'C');
  EXPECT_EQ(0, ks_send_dtmf(12, "12#"));
  EXPECT_EQ(std::vector<std::string>({"dtmf,12#"}), call->Verbs());
  EXPECT_EQ(4, ks_send_dtmf(99, "1"));
  call->dtmf_result = -1;
  EXPECT_EQ(4, ks_send_dtmf(12, "1"));
  EXPECT_EQ(2, ks_send_dtmf(12, "1\n"));
  EXPECT_EQ("", channel.Read());
  delete call;
}

TEST_F(ConnectionTest, InfoBodyTravelsEscaped) {
  EXPECT_EQ(0, ks_send_sip_info(12, "text/plain", "a\r\nb\nc"));
  // CR LF becomes one mark and a lone LF another, which keeps the command on one line. The literal
  // is split because "b" and "c" are hex digits and would otherwise be read as part of the escape
  // before them.
  EXPECT_EQ("I:12,(\"type\"=\"text/plain\",\"body\"=\"a\xC2\xBB" "b\xE2\x80\xBA" "c\")\n", channel.Read());
  EXPECT_EQ(2, ks_send_sip_info(12, "text/plain\nQ", "x"));
  EXPECT_EQ("", channel.Read());
}

// The proxy index is the number at the end of the section name.
TEST_F(ConnectionTest, PreconfigProxyIndex) {
  KsEpConfig* config = ep.GetConfig();
  KsConnection c(60);
  EXPECT_EQ(0, c.preconfig("3000", config->Section("proxies", "proxy0")));
  EXPECT_EQ(0, c.ProxyIndex());
  EXPECT_EQ(0, c.preconfig("3000", config->Section("proxies", "proxy3")));
  EXPECT_EQ(3, c.ProxyIndex());
  // The connection hands back the very section it was given, not a copy.
  EXPECT_EQ(c.GetProxySection(), config->Section("proxies", "proxy3"));
  // A section named just "proxy" keeps index 0; proxy12 gives 12.
  KsXML proxy(KsXML::kSection, nullptr);
  proxy.name = "proxy";
  EXPECT_EQ(0, c.preconfig("3000", &proxy));
  EXPECT_EQ(0, c.ProxyIndex());
  proxy.name = "proxy12";
  EXPECT_EQ(0, c.preconfig("3000", &proxy));
  EXPECT_EQ(12, c.ProxyIndex());
  proxy.name = nullptr;
  // A null user is refused and leaves the earlier user "3000" in place.
  EXPECT_EQ(2, c.preconfig(nullptr, nullptr));
  EXPECT_STREQ("3000", c.GetUser().GetString());
}

TEST_F(ConnectionTest, SecondConnectAndSubscribe) {
  EXPECT_EQ(1, conn->connect("127.0.0.1", "UDP", nullptr));
  EXPECT_EQ("", channel.Read());
  EXPECT_STREQ("2000@127.0.0.1", conn->GetUser().GetString());
  int mailbox = 0;
  // proxy0 has no mailbox section.
  EXPECT_EQ(6, conn->subscribe(0, &mailbox));
  // The failing prepare step gives 1 although the mailbox section is still missing, so it takes
  // precedence over the 6 above.
  account->prepare_subscribe = -1;
  EXPECT_EQ(1, conn->subscribe(0, &mailbox));
  KsConnection idle(61);
  EXPECT_EQ(6, idle.subscribe(0, &mailbox));
  EXPECT_EQ(4, conn->unsubscribe());
  // SetMediaFile has its own results: -1 without an account, 1 when "play" is stored and 0 for a
  // kind it does not know.
  EXPECT_EQ(-1, idle.SetMediaFile("play", "x.wav"));
  EXPECT_EQ(1, conn->SetMediaFile("play", "x.wav"));
  EXPECT_EQ(0, conn->SetMediaFile("other", "x.wav"));
  EXPECT_STREQ("x.wav", account->m_play_file.GetString());
}

}  // namespace

namespace {

// Subscribing returns the mailbox id through the pointer and keeps it in the connection.
// Unsubscribing sets it back to 0, so a second unsubscribe finds nothing and gives 4. The inner
// block destroys the connection, channel and endpoint before the factory is reset.
TEST(ConnectionMailbox, SubscribeAndUnsubscribe) {
  ks_account_table_reset(1);
  KSeptAccount::SetFactory(&MakeTestAccount);
  {
    Endpoint ep;
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")},
                                   {"proxies/proxy2", "<section name=\"mailbox\">" + Setting("user", "8000") +
                                                          Setting("timeout", "3600") + "</section>"}})));
    Channel channel;
    KsConnection c(70);
    KsEpConfig* config = ep.GetConfig();
    ASSERT_EQ(0, c.preconfig("2000", config->Section("proxies", "proxy2")));
    ASSERT_EQ(0, c.connect("127.0.0.1", "UDP", c.GetProxySection()));
    int mailbox = 0;
    EXPECT_EQ(0, c.subscribe(0, &mailbox));
    EXPECT_EQ(77, mailbox);
    EXPECT_EQ(77, c.MailboxId());
    EXPECT_EQ(0, c.unsubscribe());
    EXPECT_EQ(0, c.MailboxId());
    EXPECT_EQ(4, c.unsubscribe());
    KSeptAccount* a = c.Account();
    mxAcct.Lock();
    delete a;
    mxAcct.Unlock();
  }
  KSeptAccount::SetFactory(nullptr);
}

}  // namespace
