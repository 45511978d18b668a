// Message-waiting subscriptions of a SIP account: the subscribe request's checks, the
// subscription's outcomes and retry on the fake clock, unsubscribe and close, and the
// NOTIFY bodies.
#include "signalling/KSeptMailbox.h"

#include "platform/os/plat_clock.h"
#include "sm_account_fixture.h"
#include "sm_stack_fixture.h"

using namespace ks_test;
using sm_acct::FakeDialogAccount;
using sm_acct::Pump;
using sm_acct::RecordingConnection;

namespace {

// The fixture brings one fake account through registration, so each test starts with an account
// that can subscribe while time stands on a fake clock. Requests such as subscribeMailbox and
// Close post work that RunPosted(channel) then runs. The tests play the SIP stack's part
// themselves by calling SIPsubsResult and SIPsubsDeleted on the mailbox. Outcomes are read from
// the events recorded by conn, the requests recorded by the account and the log lines in ep.lines.
class MailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ks_account_table_reset(1);
    const int port = sm_test::free_port();
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1") +
                                                           Setting("sip_port_min", std::to_string(port)) +
                                                           Setting("sip_port_max", std::to_string(port + 2))}})));
    // Set before ks_account_alloc, because the static_cast below is valid only when this factory
    // made the account.
    KSeptAccount::SetFactory(&sm_acct::MakeFakeDialogAccount);
    // The fake time starts a second ahead of the current ks_time_ms64(), so time does not step
    // back when the fixture takes over.
    plat::fake_clock_set(plat::wall_ms(), ks_time_ms64() + 1000);
    sm_acct::Settings s;
    s.s.retry_interval = 30;
    // mxAcct is held until the account and its connection know each other, and released before
    // Connect.
    mxAcct.Lock();
    int id = -1;
    account = static_cast<FakeDialogAccount*>(ks_account_alloc(&id, conn.Id(), &s.s));
    account->SetConnection(&conn);
    conn.Bind(account);
    mxAcct.Unlock();
    ASSERT_EQ(0, account->Connect());
    sm_acct::RunPosted(channel);
    account->SIPregResult(nullptr, 1);
    // The registration's own events are dropped, so the tests count from zero.
    conn.events.clear();
  }
  void TearDown() override {
    // Null when a test has let the account end by itself; otherwise the mailboxes are ended first
    // and the account is deleted under mxAcct.
    if (account) {
      account->active = false;
      account->EndAllMailboxes();
      mxAcct.Lock();
      delete account;
      mxAcct.Unlock();
    }
    // 37 s is longer than the 30 s retry interval, so a retry still pending falls due while the
    // fake clock is in place.
    plat::fake_clock_advance(37000);
    Pump(0);
    plat::fake_clock_clear();
    // The factory is static and would otherwise carry over into later tests.
    KSeptAccount::SetFactory(nullptr);
  }
  // Subscribes and runs the posted 'S'; the mailbox id.
  int Subscribe(const char* server = nullptr, int timeout = -1) {
    // A null server and a timeout of -1 stand for "not given": the request is then recorded
    // without a host, and with an expiry of 1800.
    ks_mailbox_settings m{};
    m.user = "mwi";
    m.server = server;
    m.password = "mwi-secret";
    m.timeout = timeout;
    int id = 0;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(0, account->subscribeMailbox(&m, &id));
    sm_acct::RunPosted(channel);
    return id;
  }
  void Advance(int ms) {
    // The clock moves first, so that Pump finds the timers that have just fallen due.
    plat::fake_clock_advance(ms);
    Pump(0);
  }

  Endpoint ep;
  Channel channel;
  RecordingConnection conn{4343};
  FakeDialogAccount* account = nullptr;
};

TEST_F(MailboxTest, SubscribeRequestChecks) {
  ks_mailbox_settings m{};
  int id = 0;
  EXPECT_EQ(-1, account->subscribeMailbox(&m, &id));  // no user
  m.user = "mwi";
  m.server = "vm.invalid:5060";
  EXPECT_EQ(-1, account->subscribeMailbox(&m, &id));
  EXPECT_TRUE(ep.lines.Has("subscription to vm.invalid:5060 disabled"));
  m.server = "sip:@:5060";
  EXPECT_EQ(-1, account->subscribeMailbox(&m, &id));
  EXPECT_TRUE(ep.lines.Has("cannot subscribe to sip:@:5060 (err=484)"));
  // None of the refused requests may leave a mailbox behind.
  EXPECT_EQ(nullptr, account->FirstMailbox());
  EXPECT_EQ(-1, account->unsubscribeMailbox(12345));
}

TEST_F(MailboxTest, SubscribesWithTheHeaderListAndReportsAcceptanceOnce) {
  const int id = Subscribe("127.0.0.1:5999");
  ASSERT_GT(id, 0);
  ASSERT_EQ(1u, account->subscribes.size());
  EXPECT_EQ("mwi@127.0.0.1:5999/1800", account->subscribes[0]);
  KSeptMailbox* box = account->FindMailbox(id);
  ASSERT_NE(nullptr, box);
  int flag = 0;
  XKVList* headers = box->GetListOption("sip-subscribe-headers");
  EXPECT_STREQ("message-summary", xkvlist_get_string(headers, "Event", &flag));
  EXPECT_STREQ("application/simple-message-summary", xkvlist_get_string(headers, "Accept", &flag));
  // The option name has to match in full; one letter short finds nothing.
  EXPECT_EQ(nullptr, box->GetListOption("sip-subscribe-header"));
  CKSString user, password;
  box->GetCredentials(user, password);
  EXPECT_STREQ("mwi", user.GetString());
  EXPECT_STREQ("mwi-secret", password.GetString());
  // The user here is the account's 1001, while the credentials above are the mailbox's own.
  EXPECT_STREQ("1001", box->GetUser().GetString());

  box->SIPsubsResult(box->Dialog(), 1);
  // A repeated success, as a refresh would bring, adds no second event.
  box->SIPsubsResult(box->Dialog(), 1);
  auto events = conn.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(KS_OP_SUBSCRIBE, events[0].operation);
  EXPECT_EQ(200, events[0].code);
  EXPECT_EQ("Ok", events[0].text);
  EXPECT_EQ(id, events[0].mailbox);
  // A second subscribe while subscribed: the connection answers 1 (already subscribed).
  EXPECT_EQ(-1, account->PrepareSubscribe());
  int other = 0;
  EXPECT_EQ(KS_ALREADY_INITIALIZED, conn.subscribe(0, &other));
}

TEST_F(MailboxTest, ATimeoutOfTheMailboxIsItsExpiry) {
  Subscribe(nullptr, 600);
  ASSERT_EQ(1u, account->subscribes.size());
  EXPECT_EQ("mwi/600", account->subscribes[0]);
}

TEST_F(MailboxTest, FailuresAreReportedOnceAndRetriedAfterTheInterval) {
  const int id = Subscribe();
  KSeptMailbox* box = account->FindMailbox(id);
  // A negative result carries the SIP status: -486 is reported as code 486 with its reason phrase.
  box->SIPsubsResult(box->Dialog(), -486);
  auto events = conn.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(486, events[0].code);
  EXPECT_EQ("Busy Here", events[0].text);
  const std::string retry = "KSeptMailbox(" + std::to_string(id) + "):retry in 30sec";
  EXPECT_EQ(1, ep.lines.Count(retry));
  // The failed dialog ends; the pending retry keeps the mailbox.
  box->SIPsubsDeleted(box->Dialog());
  ASSERT_EQ(box, account->FindMailbox(id));
  // One millisecond short of the 30 s interval nothing is sent; the next millisecond brings the
  // second SUBSCRIBE.
  Advance(29999);
  EXPECT_EQ(1u, account->subscribes.size());
  Advance(1);
  ASSERT_EQ(2u, account->subscribes.size());
  EXPECT_EQ(2u, account->subscription_ids.size());
  // A second failure in a row schedules another retry, hence two log lines, but adds no event.
  box->SIPsubsResult(box->Dialog(), -1);
  EXPECT_EQ(1u, conn.Events().size());
  EXPECT_EQ(2, ep.lines.Count(retry));
  // A success after the retry is reported again.
  Advance(30000);
  box->SIPsubsResult(box->Dialog(), 1);
  events = conn.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(200, events[1].code);
  // While failed, a new subscribe ends the first mailbox and makes another.
  box->SIPsubsResult(box->Dialog(), -403);
  EXPECT_EQ(0, account->PrepareSubscribe());
}

TEST_F(MailboxTest, UnsubscribeReportsShutdownAndEndsTheMailbox) {
  const int id = Subscribe();
  KSeptMailbox* box = account->FindMailbox(id);
  box->SIPsubsResult(box->Dialog(), 1);
  EXPECT_EQ(0, account->unsubscribeMailbox(id));
  // unsubscribeMailbox only posts the request; the subscription is ended when the posted work
  // runs.
  sm_acct::RunPosted(channel);
  EXPECT_EQ(1, account->ended_subscriptions);
  box->SIPsubsDeleted(box->Dialog());
  auto events = conn.Events();
  // The first event is the acceptance, the second the shutdown.
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(KS_OP_UNSUBSCRIBE, events[1].operation);
  EXPECT_EQ("shutdown", events[1].text);
  EXPECT_EQ(id, events[1].mailbox);
  EXPECT_EQ(nullptr, account->FindMailbox(id));
}

TEST_F(MailboxTest, CloseWithSkipUnsubscribesWithoutEvent) {
  const int id = Subscribe();
  KSeptMailbox* box = account->FindMailbox(id);
  box->SIPsubsResult(box->Dialog(), 1);
  conn.events.clear();
  // Kept aside because the account is deleted further down, after which the pointer must not be
  // used.
  const int account_id = account->Id();
  account->Close(1);
  sm_acct::RunPosted(channel);  // '$' and 'U'
  EXPECT_EQ(1, account->ended_subscriptions);
  EXPECT_EQ(1, account->unregistrations);
  // The registration ends first, which alone must not delete the account while a mailbox is left.
  account->SIPregDeleted(account->Registration());
  Advance(20);
  // The mailbox still holds the account.
  mxAcct.Lock();
  EXPECT_NE(nullptr, ks_account_find(account_id));
  mxAcct.Unlock();
  box->SIPsubsDeleted(box->Dialog());
  Advance(20);
  mxAcct.Lock();
  EXPECT_EQ(nullptr, ks_account_find(account_id));
  mxAcct.Unlock();
  // The account has deleted itself; null keeps TearDown from deleting it again.
  account = nullptr;
  EXPECT_TRUE(conn.Events().empty());
}

TEST_F(MailboxTest, NotifyBodies) {
  const int id = Subscribe();
  KSeptMailbox* box = account->FindMailbox(id);
  // An event is due for every body that is not empty, even if no known header is found; the fields
  // are then empty. White space inside a value is dropped, so "2/8 (0/2)" is expected as
  // "2/8(0/2)".
  struct {
    const char* name;
    const char* body;
    bool event;
    const char* waiting;
    const char* account_text;
    const char* voice;
  } cases[] = {
      {"three CRLF lines", "Messages-Waiting: yes\r\nMessage-Account: sip:*97@example.test\r\nVoice-Message: 2/8 (0/2)\r\n",
       true, "yes", "sip:*97@example.test", "2/8(0/2)"},
      {"last line without CRLF", "Messages-Waiting: no\r\nVoice-Message: 0/1", true, "no", "", "0/1"},
      {"LF line ends", "Messages-Waiting: yes\nMessage-Account: sip:x@y\nVoice-Message: 1/2\n", true, "yes", "sip:x@y",
       "1/2"},
      {"LF and CRLF mixed", "Messages-Waiting: no\r\nVoice-Message: 0/3\n", true, "no", "", "0/3"},
      {"header names without case", "messages-waiting: yes\r\nMESSAGE-ACCOUNT: sip:a@b\r\nvoice-MESSAGE: 3/4\r\n",
       true, "yes", "sip:a@b", "3/4"},
      {"white space before the colon", "Messages-Waiting \t: yes\r\nMessage-Account\t:sip:a@b\n", true, "yes",
       "sip:a@b", ""},
      {"tabs and a bare CR leave the value", "Messages-Waiting:\tyes\t\r\nVoice-Message: 2/8\r (0/2)\r\n", true,
       "yes", "", "2/8(0/2)"},
      {"a longer name is another header", "Messages-Waiting-Not: yes\r\nMessages: yes\r\n", true, "", "", ""},
      {"header not at line start", " Messages-Waiting: yes\r\n\tVoice-Message: 1/1\n", true, "", "", ""},
      {"empty body", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn.events.clear();
    // The NOTIFY is answered with 200 in each case, the empty body included.
    EXPECT_EQ(200, box->OnNotifyBody(c.body, static_cast<int>(strlen(c.body))));
    auto events = conn.Events();
    if (!c.event) {
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(ep.lines.Has("KSeptMailbox(" + std::to_string(id) + "): empty NOTIFY ignored"));
      continue;
    }
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(KS_OP_MWI_UPDATE, events[0].operation);
    EXPECT_EQ(0, events[0].code);
    EXPECT_EQ("NOTIFY", events[0].text);
    EXPECT_EQ(id, events[0].mailbox);
    EXPECT_EQ(c.waiting, events[0].waiting);
    EXPECT_EQ(c.account_text, events[0].account_text);
    EXPECT_EQ(c.voice, events[0].voice);
  }
  EXPECT_TRUE(ep.lines.Has("connection-event(MWI-update,mbox=" + std::to_string(id) + ",0:NOTIFY)") ||
              ep.lines.Has(",mbox=" + std::to_string(id) + ",0:NOTIFY)"));
}

}  // namespace
