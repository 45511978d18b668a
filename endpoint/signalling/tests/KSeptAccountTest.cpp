// Accounts: creation and the server address, options and STUN/TURN, start and the retry
// policy on the fake clock, the exit sequence, events and auto-hold.
#include "signalling/KSeptAccount.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/ks_names.h"
#include "platform/os/plat_clock.h"
#include "signalling/KSeptAcctSIP.h"
#include "sm_account_fixture.h"
#include "sm_stack_fixture.h"

using namespace ks_test;
using sm_acct::Event;
using sm_acct::FakeDialogAccount;
using sm_acct::Pump;
using sm_acct::RecordingConnection;

namespace {

// Drives KSeptAccount through an initialised Endpoint and checks it from the outside: return
// values, state, the events a RecordingConnection collects, the lines in ep.lines and the commands
// posted to the channel. An account is made under mxAcct, connected by the test, and then moved on
// by Pump or RunPosted, because reports and registrations come from the loop and not from Connect
// itself. RetryTest builds on this fixture with a fake dialog account and a fake clock, so retry
// delays are checked to the millisecond. The factory, the environment and the clock are
// process-wide, so they are put back around the tests.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ks_account_table_reset(1);
    KSeptAccount::SetFactory(nullptr);
  }
  void TearDown() override {
    // Stopped stacks delete themselves 36 s later: on the fake clock that happens here.
    if (plat::fake_clock_active()) {
      // 37000 ms passes the 36 s deadline, and the Pump after it runs the timers that became due.
      // Both must come before fake_clock_clear, since afterwards the advanced time is gone and the
      // stacks would not reach their deadline here.
      plat::fake_clock_advance(37000);
      Pump(0);
    }
    plat::fake_clock_clear();
    KSeptAccount::SetFactory(nullptr);
    // Environment credentials win over configured ones, so a value left behind would change the
    // TURN user and password of a later test in the same process.
    unsetenv("KCTI_TURN_USERNAME");
    unsetenv("KCTI_TURN_PASSWORD");
  }
  // Builds a configuration whose SIP range is inclusive at both ends: Init("", 5060, 20) allows
  // 5060 to 5079, and the default count of 3 allows port to port + 2. Without first_port the range
  // starts at a port that was free when asked. The ASSERT ends only this helper when it fails; the
  // calling test carries on.
  void Init(const std::string& endpoint_settings = "", int first_port = 0, int count = 3) {
    const int port = first_port ? first_port : sm_test::free_port();
    range = port;
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1") +
                                                           Setting("sip_port_min", std::to_string(port)) +
                                                           Setting("sip_port_max", std::to_string(port + count - 1)) +
                                                           endpoint_settings}})));
  }
  // A new account in the table, bound to the recording connection.
  KSeptAccount* Make(const ks_account_settings& s) {
    // Allocation, SetConnection and Bind happen under one hold of mxAcct, so the loop cannot meet
    // the account in the table before it has its connection. A failed allocation returns null and
    // binds nothing.
    mxAcct.Lock();
    int id = -1;
    KSeptAccount* a = ks_account_alloc(&id, conn.Id(), &s);
    if (a) a->SetConnection(&conn);
    if (a) conn.Bind(a);
    mxAcct.Unlock();
    return a;
  }
  // The account still in the table.
  bool Alive(int id) {
    // Looks the account up by id and not by pointer, so it can be asked after the exit sequence
    // has deleted the object. Save the id before closing.
    mxAcct.Lock();
    const bool r = ks_account_find(id) != nullptr;
    mxAcct.Unlock();
    return r;
  }
  // Deletes at once, without Close or the exit sequence. Use it only for an account that is still
  // alive; one that the exit sequence removed is already freed.
  void Delete(KSeptAccount* a) {
    mxAcct.Lock();
    delete a;
    mxAcct.Unlock();
  }

  Endpoint ep;
  Channel channel;
  RecordingConnection conn{4242};
  // First port of the range set by the latest Init; the test that occupies the whole range starts
  // from it.
  int range = 0;
};

TEST_F(AccountTest, CreationChoosesTheKindTransportAndServer) {
  struct {
    const char* name;
    const char* protocol;
    const char* server;
    bool gateway;
    const char* transport;
    const char* kept;
  } cases[] = {
      {"gateway by a scheme in capitals", "", "HTTPS://gw.example.test:8443/p", true, "HTTPS", "gw.example.test:8443/p"},
      {"gateway by protocol keeps the server whole", "https", "https://gw.example.test", true, "https",
       "https://gw.example.test"},
      {"http scheme", nullptr, "http:/gw:80", true, "http", "gw:80"},
      {"sip scheme", "", "sip:pbx.example.test", false, "udp", "sip:pbx.example.test"},
      {"vodo scheme", "", "VODO:pbx.example.test", false, "tls", "VODO:pbx.example.test"},
      {"host and port only", "", "10.0.0.1:5060", false, "", "10.0.0.1:5060"},
      {"a protocol given", "TCP", "sip:pbx", false, "TCP", "sip:pbx"},
      {"colon first", "", ":5060", false, "", ":5060"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CKSString transport, kept;
    EXPECT_EQ(c.gateway, KSeptAccount::ChooseKind(c.protocol, c.server, &transport, &kept));
    EXPECT_STREQ(c.transport, transport.GetString());
    EXPECT_STREQ(c.kept, kept.GetString());
  }
}

// connect's answer, the state after it and the report the retry timer gives at start.
TEST_F(AccountTest, ConnectAnswersByServerAndReportsFailuresWhenStarted) {
  Init();
  SmDNS::Reset();
  struct {
    const char* name;
    const char* server;
    const char* protocol;
    int answer;
    int state;
    int code;  // of the report after start, 0 for none
    const char* text;
  } cases[] = {
      {"reserved name", "pbx.invalid:5060", "", KS_DISABLED, KS_CONNECTION_DISABLED, 0, ""},
      {"null address", "0.0.0.0:5060", "", KS_DISABLED, KS_CONNECTION_DISABLED, 0, ""},
      {"bad transport", "127.0.0.1:5999", "sctp", 0, KS_CONNECTION_FAILED, 420, "Bad Extension"},
      {"unparsable", "sip:@:5060", "", 0, KS_CONNECTION_FAILED, 484, "Address Incomplete"},
      {"unresolvable", "no-such-host.localdomain.:5060", "", 0, KS_CONNECTION_FAILED, 640,
       "Could not resolve server name"},
      {"usable, registering", "127.0.0.1:5999", "UDP", 0, KS_CONNECTION_TRYING, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sm_acct::Settings s;
    s.s.server = c.server;
    s.s.protocol = c.protocol;
    // The connection is shared by all cases, so events of the previous one must go before the
    // count of exactly one is checked.
    conn.events.clear();
    KSeptAccount* a = Make(s.s);
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("SIP", a->KindName());
    // An answer of 0 does not mean the account is usable: the bad transport, unparsable and
    // unresolvable servers also answer 0, and their failure shows only in the state and then in
    // one event from the loop. KS_DISABLED is the one other answer here, and it brings no event at
    // all.
    EXPECT_EQ(c.answer, a->Connect());
    EXPECT_EQ(c.state, a->GetState());
    Pump(30);
    const auto events = conn.Events();
    if (c.code) {
      ASSERT_EQ(1u, events.size());
      EXPECT_EQ(KS_OP_REGISTER, events[0].operation);
      EXPECT_EQ(c.code, events[0].code);
      EXPECT_EQ(c.text, events[0].text);
      EXPECT_EQ(a->Id(), events[0].account);
      EXPECT_EQ(conn.Id(), events[0].app);
    } else {
      EXPECT_TRUE(events.empty());
    }
    // Only an account that is really trying to register posts 'R' for the main loop.
    if (c.state == KS_CONNECTION_TRYING) {
      EXPECT_NE(std::string::npos, channel.Read().find("R:"));
    }
    Delete(a);
  }
}

TEST_F(AccountTest, StandaloneAndMissingServer) {
  Init();
  sm_acct::Settings s;
  s.s.server = nullptr;
  // The expiry decides what a missing server means. With 60 the account must register and Connect
  // answers -1; with 0 it has nothing to register and becomes standalone.
  s.s.expiry = 60;
  KSeptAccount* refused = Make(s.s);
  ASSERT_NE(nullptr, refused);
  // A registering account needs a server: connect refuses it (the core then closes it).
  EXPECT_EQ(-1, refused->Connect());
  Delete(refused);

  s.s.expiry = 0;
  KSeptAccount* a = Make(s.s);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0, a->Connect());
  EXPECT_EQ(KS_CONNECTION_STANDALONE, a->GetState());
  Pump(30);
  auto events = conn.Events();
  // Exactly one event also shows that the refused account above reported nothing.
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(200, events[0].code);
  EXPECT_EQ("standalone", events[0].text);
  EXPECT_EQ(KS_CONNECTION_STANDALONE, events[0].state);
  EXPECT_TRUE(ep.lines.Has("KSeptAccount(" + std::to_string(a->Id()) + "):connection-event(register/standalone,200:standalone)"));
  Delete(a);
}

TEST_F(AccountTest, NoFreeSipPortFails650) {
  Init();
  // Every port of the range is held by another socket.
  std::vector<int> held;
  // Covers range to range + 2, the three ports that Init allows by default, so the allocation has
  // nowhere left to go.
  for (int p = range; p <= range + 2; ++p) {
    // bound_socket takes a pointer to the port, so it gets a copy and the loop counter stays out
    // of its reach.
    int port = p;
    held.push_back(sm_test::bound_socket(SOCK_DGRAM, &port));
  }
  sm_acct::Settings s;
  KSeptAccount* a = Make(s.s);
  EXPECT_EQ(0, a->Connect());
  EXPECT_EQ(KS_CONNECTION_FAILED, a->GetState());
  EXPECT_EQ(KSEPT_ERR_SIP_PORT, a->ErrorCode());
  EXPECT_TRUE(ep.lines.Has("SIPstackSM: Could not allocate SIP port"));
  Pump(30);
  auto events = conn.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(650, events[0].code);
  EXPECT_EQ("Could not allocate SIP port", events[0].text);
  Delete(a);
  // The sockets stay open until the account is gone, so no port of the range comes free while it
  // could still be tried.
  for (int fd : held)
    if (fd >= 0) close(fd);
}

TEST_F(AccountTest, OptionsAnswerByName) {
  Init(Setting("include_mac_address", "1"));
  sm_acct::Settings s;
  s.s.display_name = "Desk 1";
  s.s.token = "tok-1";
  s.s.rport_fix = 1;
  s.s.expiry = 120;
  KSeptAccount* a = Make(s.s);
  ASSERT_EQ(0, a->Connect());
  EXPECT_EQ(120, a->GetIntOption("sip-reg-expires"));
  // Option names are case-sensitive. An integer option that is unknown or not configured answers
  // -1, as stun-port does here without a STUN server; a text option answers null.
  EXPECT_EQ(-1, a->GetIntOption("SIP-REG-EXPIRES"));
  EXPECT_EQ(-1, a->GetIntOption("stun-port"));
  EXPECT_STREQ("Desk 1", a->GetTextOption("name"));
  EXPECT_EQ(nullptr, a->GetTextOption("Name"));
  EXPECT_STREQ("tok-1", a->GetTextOption("jwt-token"));
  EXPECT_STREQ("fix-contact", a->GetTextOption("sip-via-rport"));
  ASSERT_NE(nullptr, a->GetTextOption("sip-user-agent"));
  EXPECT_STREQ(ep.GetConfig()->UserAgent(), a->GetTextOption("sip-user-agent"));
  // The option may be null, and building a std::string from null is undefined, so null becomes an
  // empty string and the checks below fail cleanly instead of crashing.
  const std::string contact = a->GetTextOption("sip-reg-contact") ? a->GetTextOption("sip-reg-contact") : "";
  // The reg-id in the Contact is the account's own id, so two accounts of one endpoint give
  // different values.
  EXPECT_NE(std::string::npos, contact.find(";reg-id=" + std::to_string(a->Id())));
  EXPECT_NE(std::string::npos, contact.find("+sip.instance"));
  CKSString user, password;
  EXPECT_TRUE(a->GetCredentials(user, password));
  EXPECT_STREQ("1001", user.GetString());
  EXPECT_STREQ("secret-1001", password.GetString());
  Delete(a);

  // Without the MAC setting and the rport fix neither option is answered.
  Init();
  // The token and the other settings stay as they were, so the two null answers come from the
  // rport setting and from the new Init without include_mac_address.
  s.s.rport_fix = 0;
  KSeptAccount* b = Make(s.s);
  ASSERT_EQ(0, b->Connect());
  EXPECT_EQ(nullptr, b->GetTextOption("sip-via-rport"));
  EXPECT_EQ(nullptr, b->GetTextOption("sip-reg-contact"));
  Delete(b);
}

TEST_F(AccountTest, StunAndTurnOptions) {
  Init();
  struct {
    const char* name;
    const char* stun;
    const char* env_user;
    const char* env_password;
    const char* user;      // expected turn-user, null for none
    const char* password;  // expected turn-pswd
    bool stun_logged;
  } cases[] = {
      {"configured credentials", "127.0.0.1", nullptr, nullptr, "conf-user", "conf-pass-77", false},
      {"environment wins", "127.0.0.1", "env-user", "env-pass-88", "env-user", "env-pass-88", false},
      {"unresolvable STUN, TURN still runs", "stun.invalid", nullptr, nullptr, "conf-user", "conf-pass-77", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case set; otherwise "env-user" from the second case would still win
    // in the third.
    unsetenv("KCTI_TURN_USERNAME");
    unsetenv("KCTI_TURN_PASSWORD");
    if (c.env_user) setenv("KCTI_TURN_USERNAME", c.env_user, 1);
    if (c.env_password) setenv("KCTI_TURN_PASSWORD", c.env_password, 1);
    // Each case must find its own STUN message and must be judged on its own log, so lines of
    // earlier cases are dropped.
    ep.lines.Clear();
    sm_acct::Settings s;
    s.s.ice_enabled = 1;
    s.s.stun_server = c.stun;
    s.s.stun_port = 3478;
    s.s.turn_server = "127.0.0.1";
    s.s.turn_port = 3479;
    s.s.turn_relay_type = 1;
    s.s.turn_user = "conf-user";
    s.s.turn_password = "conf-pass-77";
    KSeptAccount* a = Make(s.s);
    // A STUN name that does not resolve fails neither Connect nor ICE: the case with stun.invalid
    // still answers 0 and has ICE options, only stun-host is null.
    ASSERT_EQ(0, a->Connect());
    ASSERT_NE(nullptr, a->IceOptions());
    if (c.stun_logged) {
      EXPECT_TRUE(ep.lines.Has("Cannot resolve STUN server(stun.invalid,IPv4)"));
      EXPECT_EQ(nullptr, a->GetTextOption("stun-host"));
    } else {
      EXPECT_STREQ("127.0.0.1", a->GetTextOption("stun-host"));
      EXPECT_EQ(3478, a->GetIntOption("stun-port"));
    }
    EXPECT_STREQ("127.0.0.1", a->GetTextOption("turn-host"));
    EXPECT_EQ(3479, a->GetIntOption("turn-port"));
    EXPECT_EQ(1, a->GetIntOption("turn-relay-type"));
    EXPECT_STREQ(c.user, a->GetTextOption("turn-user"));
    EXPECT_STREQ(c.password, a->GetTextOption("turn-pswd"));
    // The account is deleted before the log is searched, so whatever its destruction writes is
    // covered by the password check too.
    Delete(a);
    // The TURN password is never logged.
    EXPECT_EQ(0, ep.lines.Count(c.password));
  }
}

// The registration outcomes on the fake clock: what is reported, the next state and when
// the next REGISTER goes.
class RetryTest : public AccountTest {
 protected:
  // Returns an account that has sent its first REGISTER and waits for the answer, with
  // registrations at 1. The factory must be set before Make, because the static_cast holds only
  // for an account the fake factory made. retry_interval is in seconds, and -1 means no retry.
  FakeDialogAccount* Start(int retry_interval) {
    Init();
    KSeptAccount::SetFactory(&sm_acct::MakeFakeDialogAccount);
    plat::fake_clock_set(plat::wall_ms(), ks_time_ms64() + 1000);
    sm_acct::Settings s;
    s.s.retry_interval = retry_interval;
    auto* a = static_cast<FakeDialogAccount*>(Make(s.s));
    EXPECT_EQ(0, a->Connect());
    EXPECT_EQ(KS_CONNECTION_TRYING, a->GetState());
    sm_acct::RunPosted(channel);  // 'R'
    EXPECT_EQ(1, a->registrations);
    return a;
  }
  // Moving the clock alone runs nothing; the Pump fires the timers that are now due. Advance(0)
  // therefore runs what is already due without letting time pass.
  void Advance(int ms) {
    plat::fake_clock_advance(ms);
    Pump(0);
  }
};

TEST_F(RetryTest, TimeoutsAreRetriedAfter500msThenAfterTheInterval) {
  FakeDialogAccount* a = Start(30);
  // Results below zero are failures and those above zero successes. -1 is a timeout and is
  // reported as 408, while a value such as -403 carries the SIP code itself.
  a->SIPregResult(nullptr, -1);
  auto events = conn.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(408, events[0].code);
  EXPECT_EQ("Request timeout", events[0].text);
  EXPECT_EQ(KS_CONNECTION_TRYING, a->GetState());
  EXPECT_TRUE(ep.lines.Has("KSeptAccount(" + std::to_string(a->Id()) + "):retry in 0.5sec"));
  // Pins the delay from both sides: nothing at 499 ms, the second REGISTER at 500 ms. The interval
  // is pinned the same way below, at 29999 and 30000 ms.
  Advance(499);
  EXPECT_EQ(1, a->registrations);
  Advance(1);
  EXPECT_EQ(2, a->registrations);
  // A second timeout in a row: not reported, retried after the interval.
  a->SIPregResult(nullptr, -1);
  EXPECT_EQ(1u, conn.Events().size());
  Advance(29999);
  EXPECT_EQ(2, a->registrations);
  Advance(1);
  EXPECT_EQ(3, a->registrations);
  a->SIPregResult(nullptr, 1);
  events = conn.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(200, events[1].code);
  EXPECT_EQ("Ok", events[1].text);
  EXPECT_EQ(KS_CONNECTION_READY, events[1].state);
  // A refresh success is not reported again.
  a->SIPregResult(nullptr, 1);
  EXPECT_EQ(2u, conn.Events().size());
  a->active = false;
  Delete(a);
}

TEST_F(RetryTest, RejectionsAreReportedOnceUntilASuccess) {
  FakeDialogAccount* a = Start(30);
  // A rejection has no quick 0.5 s retry: each of the three waits the full 30 s and then registers
  // again, so registrations goes from 1 to 4 while only the first 403 is reported.
  for (int i = 0; i < 3; ++i) {
    a->SIPregResult(nullptr, -403);
    Advance(30000);
  }
  auto events = conn.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(403, events[0].code);
  EXPECT_EQ("Forbidden", events[0].text);
  EXPECT_EQ(4, a->registrations);
  EXPECT_EQ(3, ep.lines.Count("KSeptAccount(" + std::to_string(a->Id()) + "):retry in 30.0sec"));
  // Success ends the silence, so the next 403 is reported again. The events are then 403, 200,
  // 403, which is why the last one is at index 2.
  a->SIPregResult(nullptr, 1);
  a->SIPregResult(nullptr, -403);
  events = conn.Events();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(403, events[2].code);
  a->active = false;
  Delete(a);
}

TEST_F(RetryTest, WithoutIntervalTheFirstFailureEndsInFailed) {
  FakeDialogAccount* a = Start(-1);
  a->SIPregResult(nullptr, -403);
  EXPECT_EQ(KS_CONNECTION_FAILED, a->GetState());
  // With no timer armed, the two minutes below send no further REGISTER and the count stays at 1.
  EXPECT_FALSE(a->RetryTimerArmed());
  Advance(120000);
  EXPECT_EQ(1, a->registrations);
  Delete(a);
}

TEST_F(RetryTest, A380IsRetriedAfterAMinute) {
  // The interval of 5 s is set to show that it does not apply: after a 380 the next REGISTER goes
  // at 60000 ms.
  FakeDialogAccount* a = Start(5);
  a->SIPregResult(nullptr, -380);
  EXPECT_TRUE(ep.lines.Has("retry in 60.0sec"));
  Advance(59999);
  EXPECT_EQ(1, a->registrations);
  Advance(1);
  EXPECT_EQ(2, a->registrations);
  a->active = false;
  Delete(a);
}

TEST_F(RetryTest, ARegistrationThatCompletesAfterCloseIsRemoved) {
  FakeDialogAccount* a = Start(30);
  const int id = a->Id();
  a->Close(0);
  EXPECT_EQ(KS_CONNECTION_SHUTDOWN, a->GetState());
  sm_acct::RunPosted(channel);  // 'U': the registration is active, REGISTER with expiry 0
  EXPECT_EQ(1, a->unregistrations);
  // The success arrives after Close, so the server now holds a binding that nobody wants. The
  // account answers with a second unregistration and neither reports the success nor returns to
  // ready.
  a->SIPregResult(nullptr, 1);
  EXPECT_EQ(2, a->unregistrations);
  EXPECT_TRUE(conn.Events().empty());
  // The dialog ends: the shutdown report, then the exit sequence deletes the account.
  a->SIPregDeleted(a->Registration());
  auto events = conn.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(KS_OP_UNREGISTER, events[0].operation);
  EXPECT_EQ("shutdown", events[0].text);
  EXPECT_EQ(KS_CONNECTION_SHUTDOWN, events[0].state);
  // The deletion is left to the loop and does not happen inside SIPregDeleted, so a caller can
  // still use the account until the loop runs.
  Advance(0);
  EXPECT_FALSE(Alive(id));
  EXPECT_EQ(1u, conn.Events().size());
}

TEST_F(RetryTest, CloseWithSkipEndsWithoutEventOnceCallsAreGone) {
  FakeDialogAccount* a = Start(30);
  const int id = a->Id();
  a->SIPregResult(nullptr, 1);
  // Drops the report of the successful registration, so that the empty list at the end speaks only
  // for the close.
  conn.events.clear();
  TestCall* call = new TestCall(7001, id, 'C');
  a->Close(1);
  // Close itself does not end the call. It posts 'X' with the account id, and the call is aborted
  // when the main loop runs that post.
  EXPECT_FALSE(call->FinalEvent());
  const std::string posted = sm_acct::RunPosted(channel);
  EXPECT_NE(std::string::npos, posted.find("X:" + std::to_string(id)));
  EXPECT_EQ(1, a->unregistrations);
  a->SIPregDeleted(a->Registration());
  // The aborted call goes on its own: the test call deletes itself in Abort.
  Advance(0);
  EXPECT_FALSE(Alive(id));
  // Close(1) leaves no shutdown event, whereas Close(0) gives exactly one.
  EXPECT_TRUE(conn.Events().empty());
}

TEST_F(RetryTest, TheExitSequenceWaitsForTheAccountsCalls) {
  FakeDialogAccount* a = Start(30);
  const int id = a->Id();
  // With no active registration, the posted 'U' has nothing to remove, so unregistrations stays 0
  // below.
  a->active = false;
  // A call that stays: the exit step polls every 20 ms until it is gone.
  struct StayingCall : TestCall {
    StayingCall(int id, int account) : TestCall(id, account, 'C') {}
    // The base class deletes itself in Abort. Doing nothing here keeps the call in place, and the
    // test must delete it.
    void Abort() override {}
  };
  auto* call = new StayingCall(7002, id);
  a->Close(0);
  sm_acct::RunPosted(channel);  // 'X' and 'U'
  EXPECT_EQ(0, a->unregistrations);
  a->SIPregDeleted(a->Registration());
  // Five polls, 100 ms in all, find the call still there and leave the account alive. Once the
  // call is deleted, the next 20 ms step is enough to remove the account.
  for (int i = 0; i < 5; ++i) Advance(20);
  EXPECT_TRUE(Alive(id));
  delete call;
  Advance(20);
  EXPECT_FALSE(Alive(id));
  const auto events = conn.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(KS_OP_UNREGISTER, events[0].operation);
}

TEST_F(RetryTest, ALocalAddressChangeReplacesTheRegistration) {
  FakeDialogAccount* a = Start(30);
  a->SIPregResult(nullptr, 1);
  // ReRegister acts at once, without a post or a timer: the old registration is destroyed, a
  // second REGISTER goes out, and the account leaves ready for trying until the new answer comes.
  a->ReRegister();
  EXPECT_EQ(1, a->destroyed);
  EXPECT_EQ(2, a->registrations);
  EXPECT_EQ(KS_CONNECTION_TRYING, a->GetState());
  a->active = false;
  Delete(a);
}

TEST_F(AccountTest, EventsCarryTheIdsAndAreLogged) {
  Init();
  sm_acct::Settings s;
  KSeptAccount* a = Make(s.s);
  ASSERT_EQ(0, a->Connect());
  // Zeroed and given only a call id and a state, so the account and connection ids found in the
  // delivered event must have been filled in by SessionEvent.
  ks_session_event e{};
  e.call_id = 55;
  e.state = KS_SESSION_ALERTING;
  a->SessionEvent(&e, nullptr);
  ASSERT_EQ(1u, conn.sessions.size());
  EXPECT_EQ(a->Id(), conn.sessions[0].account_id);
  EXPECT_EQ(conn.Id(), conn.sessions[0].connection_id);
  EXPECT_TRUE(ep.lines.Has("KSeptAccount(" + std::to_string(a->Id()) + "):session-event(" +
                           ks_session_state_name(KS_SESSION_ALERTING) + ",call-id=55)"));
  a->ReportState(KS_OP_SUBSCRIBE, 486, nullptr, 9);
  EXPECT_TRUE(ep.lines.Has("KSeptAccount(" + std::to_string(a->Id()) + "):connection-event(subscribe,mbox=9,486:null)"));
  // A code without a text of its own gets the general "Connectivity ERROR", so ErrorText gives a
  // usable string for unknown codes too.
  EXPECT_STREQ("Connectivity ERROR", KSeptAccount::ErrorText(999));
  EXPECT_STREQ("Configured interface not available", KSeptAccount::ErrorText(515));
  EXPECT_STREQ("Not Found", KSeptAccount::ErrorText(404));
  Delete(a);
}

TEST_F(AccountTest, FindCallByStateLetters) {
  Init();
  sm_acct::Settings s;
  KSeptAccount* a = Make(s.s);
  TestCall* held = new TestCall(8001, a->Id(), 'H');
  // Belongs to another account, so its state 'C' must never match: "C" alone answers -1 although a
  // connected call exists.
  TestCall* other = new TestCall(8002, a->Id() + 1, 'C');
  TestCall* ringing = new TestCall(8003, a->Id(), 'R');
  TestCall* finished = new TestCall(8004, a->Id(), 'F');
  // This account has no call in 'C' or 'i', so "!F", any state but F, decides. Both 8001 and 8003
  // fit, and the later one, 8003, is returned.
  EXPECT_EQ(8003, a->FindCall("Ci!F"));
  EXPECT_EQ(8001, a->FindCall("HC"));
  EXPECT_EQ(8003, a->FindCall("!F"));
  EXPECT_EQ(8003, a->FindCall("RH"));
  EXPECT_EQ(8004, a->FindCall("F"));
  EXPECT_EQ(-1, a->FindCall("C"));
  // An empty list of letters matches no call, and does not mean any call.
  EXPECT_EQ(-1, a->FindCall(""));
  delete held;
  delete other;
  delete ringing;
  delete finished;
  Delete(a);
}

TEST_F(AccountTest, AutoHoldHoldsAConnectedCallAndRefusesOtherwise) {
  // A connected call is put on hold and its id returned, a call still being set up makes the
  // device busy, and a held call is ignored. Without x-multi-sessions, calls of other accounts
  // count as well; with it only the account's own calls do.
  struct {
    const char* name;
    char state;  // the other call's state
    bool same_account;
    bool multi_sessions;
    int answer;  // 0 none active, 1 the held id, -1 busy
  } cases[] = {
      {"connected call is held", 'C', true, false, 1},
      {"outgoing call ringing refuses", 'i', true, false, -1},
      {"held call does not count", 'H', true, false, 0},
      {"another account's connected call", 'C', false, false, 1},
      {"multi-sessions: another account's call ignored", 'C', false, true, 0},
      {"multi-sessions: own call still held", 'C', true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Init(c.multi_sessions ? Setting("x-multi-sessions", "1") : "");
    ep.lines.Clear();
    // Discards posts left from the previous case, so an earlier "h:9001+1" cannot satisfy the
    // check below.
    channel.Read();
    sm_acct::Settings s;
    KSeptAccount* a = Make(s.s);
    TestCall* call = new TestCall(9001, c.same_account ? a->Id() : a->Id() + 100, c.state);
    const int r = a->AutoHold();
    if (c.answer == 1) {
      EXPECT_EQ(9001, r);
      EXPECT_TRUE(ep.lines.Has("auto-hold-active(id=9001)"));
      // The hold is requested by a post to the main loop, which is why the test looks in the
      // channel and not at the state of the call.
      EXPECT_NE(std::string::npos, channel.Read().find("h:9001+1"));
    } else {
      EXPECT_EQ(c.answer, r);
    }
    if (c.answer == -1) {
      EXPECT_TRUE(ep.lines.Has(std::string("device busy (call_id=9001,st=") + c.state + ") => rejected"));
    }
    delete call;
    Delete(a);
  }
}

// On the SIP range from 5060: the preferred ports and the next free one.
using AccountFixedPorts = AccountTest;

TEST_F(AccountFixedPorts, TwoAccountsTakeTheFirstPortsAndVodoTheTlsPort) {
  // Allows 5060 to 5079. The test needs UDP port 5060 itself to be free on the machine, since the
  // first account must get it.
  Init("", 5060, 20);
  sm_acct::Settings s;
  // With expiry 0 nothing is registered, yet the accounts still take their ports.
  s.s.expiry = 0;
  KSeptAccount* first = Make(s.s);
  ASSERT_EQ(0, first->Connect());
  s.s.user = "1002";
  KSeptAccount* second = Make(s.s);
  ASSERT_EQ(0, second->Connect());
  // SIPPort and TLSPort belong to the SIP class. The cast is valid because the factory is cleared
  // and these settings name no gateway.
  auto* a = static_cast<KSeptAcctSIP*>(first);
  auto* b = static_cast<KSeptAcctSIP*>(second);
  EXPECT_EQ(5060, a->SIPPort());
  EXPECT_EQ(0, a->TLSPort());
  EXPECT_NE(5060, b->SIPPort());
  // Any port above 5060 is accepted, because 5061 may be in use and the next free one is then
  // taken.
  EXPECT_GE(b->SIPPort(), 5061);
  EXPECT_TRUE(ep.lines.Has("ports: sip=5060,tls=0"));
  // A vodo server: TLS on the TLS port, no SIP port, and the secure Contact form.
  s.s.user = "1003";
  s.s.server = "vodo:127.0.0.1:5999";
  KSeptAccount* third = Make(s.s);
  ASSERT_EQ(0, third->Connect());
  auto* c = static_cast<KSeptAcctSIP*>(third);
  EXPECT_EQ(0, c->SIPPort());
  EXPECT_GT(c->TLSPort(), 0);
  EXPECT_TRUE(third->IsVodo());
  EXPECT_STREQ("<vodo:[dn]@[addr]:[port]>", third->SecureContact());
  // The secure Contact form exists only for a vodo account; an ordinary one answers null, so
  // callers must check for it.
  EXPECT_EQ(nullptr, first->SecureContact());
  Delete(third);
  Delete(second);
  Delete(first);
}

}  // namespace
