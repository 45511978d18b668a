// The gateway client against the stand-in gateway: sign-in requests and answers, the
// long poll and its faults, TURN credentials and sign-out.
#include "krtc_test_fixture.h"

using namespace krtc_test;

namespace {

// ---- sign-in ---------------------------------------------------------------------------

TEST_F(Krtc, SignInRequestsByQuery) {
  // One gateway serves all rows and its request list keeps growing, so each row notes the size
  // beforehand and looks at the first request after it.
  Gateway gw;
  // A request must contain all of the parts and none of the absent texts. The two token rows
  // exclude each other: one carries an auth-token, which the gateway checks (token_ok true), the
  // other a jwt-token, where there is nothing for it to check (null).
  struct {
    const char* what;
    std::string query;
    const char* token;
    std::vector<std::string> parts;
    std::vector<std::string> absent;
  } cases[] = {
      {"no query: a GET with the DN",
       "",
       nullptr,
       {"\"method\": \"GET\", \"path\": \"/sign_in?1001\"", "[\"Host\", \"127.0.0.1:" + std::to_string(gw.port) + "\"]",
        "[\"Connection\", \"keep-alive\"]", "[\"Accept\", \"*/*\"]", "[\"Origin\", \"null\"]", "[\"User-Agent\", ",
        "[\"Content-Length\", \"0\"]"},
       {}},
      {"a query without proxy address follows the DN", "?foo=1", nullptr, {"\"path\": \"/sign_in?1001&foo=1\""}, {}},
      {"sip-proxy-address: a POST with an auth-token",
       "?sip-proxy-address=10.1.1.1:5060",
       nullptr,
       {"\"method\": \"POST\", \"path\": \"/sign_in\"", "dn:1001\\ntimestamp:", "\\nsip-proxy-address:10.1.1.1:5060\\nauth-token:",
        "\\nexpires:60\\nsrtp:sdes\\n", "\"token_ok\": true"},
       {"jwt-token"}},
      {"with a jwt-token",
       "?sip-proxy-address=10.1.1.1:5060",
       "eyJhbGciOi.jwt",
       {"\\njwt-token:eyJhbGciOi.jwt\\nexpires:60", "\"token_ok\": null"},
       {"auth-token"}},
  };
  std::string log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = static_cast<int>(gw.Requests().size());
    ep.lines.Clear();
    // The 60 passed here is what the expected bodies show as "expires:60".
    KSeptAcctKrtc* a = Start(gw.Server() + c.query, 60, 1, c.token);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return static_cast<int>(gw.Requests().size()) > before; }, 5000));
    const std::string request = gw.Requests()[before];
    for (const auto& p : c.parts) EXPECT_NE(request.find(p), std::string::npos) << p << " in " << request;
    for (const auto& p : c.absent) EXPECT_EQ(request.find(p), std::string::npos) << p << " in " << request;
    if (c.query.find("sip-proxy-address") != std::string::npos) {
      // Content-Length counts the body and its CRLF: the stand-in read both.
      EXPECT_NE(request.find("srtp:sdes\\n\\r\\n\", \"token_ok\""), std::string::npos) << request;
      // The HMAC input is logged exactly when the client has to compute the auth-token itself.
      // With a jwt-token given, no HMAC may be made.
      EXPECT_EQ(ep.lines.Has("HMAC:input="), !c.token);
    }
    EXPECT_TRUE(Finish(a));
    // The log is added up over the rows, because the lines are cleared at the start of each one
    // and the checks for secrets come after the loop.
    log += AllLog();
  }
  EXPECT_EQ(log.find(kSharedKey), std::string::npos);
  EXPECT_EQ(log.find("eyJhbGciOi"), std::string::npos);
  // Finding the masked forms proves that the token lines were logged at all. Without this, the two
  // checks above would also pass on a log that lacks them.
  EXPECT_NE(log.find("auth-token:*****"), std::string::npos);
  EXPECT_NE(log.find("jwt-token:*****"), std::string::npos);
}

TEST_F(Krtc, TokenSignInWithoutSharedKeyFailsOnce) {
  Init("");
  Gateway gw;
  // The proxy address asks for an auth-token and no jwt-token is given, so a shared key is needed
  // before a request can be written.
  KSeptAcctKrtc* a = Start(gw.Server() + "?sip-proxy-address=10.1.1.1:5060");
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 500, "no gateway shared key"); }, 3000));
  // This is longer than the retry interval of 1 s, so a retry would show as a second event or as a
  // request.
  Pump(1300);
  EXPECT_EQ(EventCount(500), 1);
  EXPECT_EQ(a->GetState(), KS_CONNECTION_FAILED);
  // The failure comes before anything is sent, so the gateway has seen no request.
  EXPECT_EQ(gw.Requests().size(), 0u);
}

TEST_F(Krtc, SignInAnswersByTable) {
  Gateway gw;
  // The reported code can differ from the HTTP status: a 200 without a usable line is reported as
  // 500, and an HTTP/1.0 answer as 400. Among the refusals, 403 is tried again while 401 ends the
  // sign-in.
  struct {
    const char* what;
    const char* action;
    int status;
    std::string body;
    int code;
    std::string text;
    int state;
    bool retried;
  } cases[] = {
      {"no name=value line", "answer", 200, "nothing\\r\\n", 500, "no ClientID", KS_CONNECTION_TRYING, true},
      {"403 is retried", "answer", 403, "", 403, "Forbidden", KS_CONNECTION_TRYING, true},
      {"401 is final", "answer", 401, "", 401, "Unauthorized", KS_CONNECTION_FAILED, false},
      {"an HTTP/1.0 status line", "http10", 200, "id=5\\r\\n", 400, "Bad response (HTTP/1.0 200 OK)",
       KS_CONNECTION_TRYING, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A 200 "Ok" left by an earlier row would satisfy the wait for the retried sign-in, and old
    // codes would spoil the counts.
    conn.events.clear();
    // Only the first sign-in takes the queued answer. A retry gets the gateway's default one and
    // succeeds.
    gw.Queue("sign_in", c.action, c.status, c.body);
    const int before = gw.Count("/sign_in");
    KSeptAcctKrtc* a = Start(gw.Server());
    ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, c.code, c.text); }, 5000));
    // The state is read right after the report, before a retry can change it: still trying for the
    // retried rows, failed for the final one.
    EXPECT_EQ(a->GetState(), c.state);
    EXPECT_EQ(EventCount(c.code), 1);
    if (c.retried) {
      // After the retry interval (1 s) the default answer signs in.
      ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 200, "Ok"); }, 4000));
      // Exactly two requests: the one that failed and the one that signed in.
      EXPECT_EQ(gw.Count("/sign_in") - before, 2);
    } else {
      Pump(1300);
      EXPECT_EQ(gw.Count("/sign_in") - before, 1);
    }
    // Counted again here because the retry has run since the first count and must not repeat the
    // report.
    EXPECT_EQ(EventCount(c.code), 1) << "reported once";
    EXPECT_TRUE(Finish(a));
  }
}

TEST_F(Krtc, SignedInPollsAtOnceAndTakesTheGatewaysTurnServer) {
  Gateway gw;
  // The three lines give the client id, the TURN server and a path prefix. The prefix goes in
  // front of later requests, so the poll is expected at "/p1/wait". The Set-Cookie headers are
  // given in one text, separated by '|'.
  gw.Queue("sign_in", "answer", 200, "id=17\\r\\nturn-external-uri=turn.test:3478?transport=udp\\r\\npath=p1\\r\\n",
           "Set-Cookie: s=one; Path=/|Set-Cookie: t=2|Set-Cookie: s=three");
  KSeptAcctKrtc* a = Start(gw.Server());
  ASSERT_TRUE(PumpUntil([&] { return gw.Count("\"path\": \"/p1/wait?id=17\"") > 0; }, 5000));
  EXPECT_TRUE(HasEvent(KS_OP_REGISTER, 200, "Ok"));
  EXPECT_EQ(a->GetState(), KS_CONNECTION_READY);
  ASSERT_NE(a->Client(), nullptr);
  EXPECT_EQ(a->Client()->State(), 'a');
  // The TURN address is taken apart: "turn.test:3478?transport=udp" gives the host, port 3478 and
  // relay type 0 for udp.
  EXPECT_EQ(a->GetIntOption("turn-port"), 3478);
  EXPECT_STREQ(a->GetTextOption("turn-host"), "turn.test");
  EXPECT_EQ(a->Client()->GetTurnInt("turn-relay-type"), 0);
  // The later cookie of a name wins; all go on one line in jar order.
  EXPECT_GT(gw.Count("[\"Cookie\", \"s=three; t=2\"]"), 0) << gw.Log();
  // Cookie values are sent but must not be written to the log.
  EXPECT_EQ(AllLog().find("s=three"), std::string::npos);
  EXPECT_TRUE(Finish(a));
}

// ---- the long poll -------------------------------------------------------------------

TEST_F(Krtc, PollAnswersReissueOrSignInAgain) {
  Gateway gw;
  // What a 401 on the poll means depends on how the client signed in: after a token sign-in it
  // gets a new one, after a plain one it is final. A 507 signs in again without a report, while a
  // 500 is reported first.
  struct {
    const char* what;
    const char* query;
    int status;
    std::string body;
    int sign_ins;  // sign-ins after the poll's answer
    int code;      // the report, 0 for none
    char state;
  } cases[] = {
      {"an empty 200 polls again", "", 200, "", 0, 0, 'a'},
      {"a message is logged and the poll goes on", "", 200, "{\"type\":\"x\"}", 0, 0, 'a'},
      {"504 polls again", "", 504, "", 0, 0, 'a'},
      {"507 signs in again", "", 507, "", 1, 0, 'a'},
      {"401 after a token sign-in signs in again", "?sip-proxy-address=10.1.1.1:5060", 401, "", 1, 0, 'a'},
      {"500 reports and signs in after the interval", "", 500, "", 1, 500, 'a'},
      {"403 is final", "", 403, "", 0, 403, '-'},
      {"401 after a plain sign-in is final", "", 401, "", 0, 401, '-'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conn.events.clear();
    gw.Queue("wait", "answer", c.status, c.body);
    // Both counts are taken before the start, since the gateway is shared and its totals include
    // the earlier rows.
    const int sign_ins = gw.Count("/sign_in");
    const int polls = gw.Count("/wait");
    KSeptAcctKrtc* a = Start(gw.Server() + c.query);
    // The row is over when a second poll follows the answered one, or, for the final answers, when
    // the client reaches '-', since no further poll comes then.
    ASSERT_TRUE(PumpUntil([&] { return gw.Count("/wait") >= polls + 2 || (c.state == '-' && a->Client() &&
                                                                          a->Client()->State() == '-'); },
                          5000));
    // Leaves time for a surplus sign-in to arrive before they are counted.
    Pump(200);
    // The 1 is the row's own first sign-in, so a 507 makes two in all.
    EXPECT_EQ(gw.Count("/sign_in") - sign_ins, 1 + c.sign_ins);
    if (c.code) {
      EXPECT_EQ(EventCount(c.code), 1);
    }
    if (c.state == '-') {
      EXPECT_EQ(a->GetState(), KS_CONNECTION_FAILED);
    }
    ASSERT_NE(a->Client(), nullptr);
    EXPECT_EQ(a->Client()->State(), c.state);
    // Only the row with a message has a body, so this picks it out.
    if (c.body.size() > 2) {
      EXPECT_TRUE(ep.lines.Has("Krtc:msg({\"type\":\"x\"},DN:1001)"));
    }
    EXPECT_TRUE(Finish(a));
  }
}

TEST_F(Krtc, AHeldPollHoldsUpNeitherTurnNorSignOut) {
  Gateway gw;
  // This poll stays unanswered while the test runs, so what follows has to go out on other
  // connections.
  gw.Queue("wait", "hold:45", 200);
  KSeptAcctKrtc* a = Start(gw.Server());
  ASSERT_TRUE(PumpUntil([&] { return gw.Count("/wait?id=17") == 1; }, 5000));
  KrtcClient* c = a->Client();
  gw.Queue("get_turn_creds", "answer", 200, "TURNusername: 1700000000:u1\\r\\nTURNpassword: pw\\r\\n");
  // 1 means that a request was sent, and the state is 't' until its answer brings it back to 'a'.
  // Further down, 0 means that the credentials at hand are still good and nothing was sent.
  EXPECT_EQ(c->RequestTurnCreds(nullptr), 1);
  EXPECT_EQ(c->State(), 't');
  ASSERT_TRUE(PumpUntil([&] { return c->State() == 'a'; }, 3000));
  EXPECT_EQ(gw.Count("\"path\": \"/get_turn_creds?id=17\""), 1);
  // An expiry already past: good for 10 s.
  EXPECT_NEAR(static_cast<double>(c->TurnExpiry() - time(nullptr)), 10.0, 1.5);
  // The user text is kept whole, with the time in front of the colon, since that is part of the
  // name sent to the TURN server.
  EXPECT_STREQ(a->GetTextOption("turn-user"), "1700000000:u1");
  EXPECT_EQ(c->RequestTurnCreds(nullptr), 0) << "still good";
  EXPECT_EQ(AllLog().find("pw\n"), std::string::npos);
  // The sign-out too goes out beside the held poll.
  mxAcct.Lock();
  a->Close(0);
  mxAcct.Unlock();
  // The account may be gone after this wait, so it is looked up by Alive and neither it nor its
  // client is used again.
  ASSERT_TRUE(PumpUntil([&] { return !Alive(a); }, 3000));
  EXPECT_EQ(gw.Count("\"path\": \"/sign_out?id=17\""), 1);
  EXPECT_TRUE(HasEvent(KS_OP_UNREGISTER, 200, "shutdown"));
  EXPECT_TRUE(ep.lines.Has("krtc:on_signed_out"));
}

TEST_F(Krtc, TurnCredentialsAndSignOut) {
  Gateway gw;
  KSeptAcctKrtc* a = Start(gw.Server());
  ASSERT_TRUE(PumpUntil([&] { return a->Client() && a->Client()->State() == 'a'; }, 5000));
  KrtcClient* c = a->Client();
  // An answer that does not parse is said, and the call goes on without new ones.
  gw.Queue("get_turn_creds", "answer", 200, "garbage\\r\\n");
  EXPECT_EQ(c->RequestTurnCreds(nullptr), 1);
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("KRTC error: cannot parse TURN credentials"); }, 3000));
  EXPECT_EQ(c->State(), 'a');
  // The expiry stays 0 after the bad answer, which is why the next request below is sent and not
  // skipped.
  EXPECT_EQ(c->TurnExpiry(), 0);
  // A user text without expiry: good for 60 s; asked again only after that.
  gw.Queue("get_turn_creds", "answer", 200, "TURNusername: u1\\r\\nTURNpassword: pw-60\\r\\n");
  EXPECT_EQ(c->RequestTurnCreds(nullptr), 1);
  ASSERT_TRUE(PumpUntil([&] { return c->TurnExpiry() != 0; }, 3000));
  EXPECT_NEAR(static_cast<double>(c->TurnExpiry() - time(nullptr)), 60.0, 1.5);
  EXPECT_STREQ(a->GetTextOption("turn-pswd"), "pw-60");
  EXPECT_STREQ(a->GetTextOption("turn-user"), "u1");
  EXPECT_EQ(c->RequestTurnCreds(nullptr), 0);
  // The two are the unparsed answer and the good one. The call that returned 0 added none.
  EXPECT_EQ(gw.Count("/get_turn_creds?id=17"), 2);
  // The line lacks the expected "TURNusername:" name, so the parser must say no.
  EXPECT_FALSE(c->ParseTurnCreds("TURNuser u1\r\n"));
  EXPECT_EQ(AllLog().find("pw-60"), std::string::npos) << "the password is never logged";

  // Sign-out: the account hears of it and every connection closes.
  c->SignOut();
  ASSERT_TRUE(PumpUntil([&] { return c->State() == '-'; }, 3000));
  EXPECT_EQ(gw.Count("\"path\": \"/sign_out?id=17\""), 1);
  EXPECT_TRUE(ep.lines.Has("KSeptAccount(" + std::to_string(a->Id()) + "):krtc:on_signed_out"));
  // A connection need not exist, but each one that does must have given up its handle, which is
  // negative once closed.
  for (int i = 0; i < KrtcClient::kConnections; ++i)
    if (c->Connection(i)) {
      EXPECT_LT(c->Connection(i)->Handle(), 0) << i;
    }
  EXPECT_TRUE(Finish(a));
}

TEST_F(Krtc, AGatewayThatGoesAwayIsPolledWithGrowingPauses) {
  auto gw = std::make_unique<Gateway>();
  KSeptAcctKrtc* a = Start(gw->Server());
  ASSERT_TRUE(PumpUntil([&] { return gw->Count("/wait") >= 1; }, 5000));
  KrtcClient* c = a->Client();
  // The same gateway object is stopped here and started again later, so the URL the account was
  // given stays good.
  gw->Stop();
  // The held poll's connection goes: 1 s, then 2 s pauses.
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("exception"); }, 4000));
  // The pause doubles after each failed poll: 1000, 2000, then 4000. A value of 4000 here means
  // that the pauses of 1 s and 2 s have both been set.
  ASSERT_TRUE(PumpUntil([&] { return c->PollRetryMs() >= 4000; }, 5000));
  EXPECT_TRUE(NoneWaiting(c));
  EXPECT_TRUE(ep.lines.Has("Krtc:poll again in 1000ms"));
  EXPECT_TRUE(ep.lines.Has("Krtc:poll again in 2000ms"));
  // Queued while the gateway is down, so the first poll that gets through after the restart brings
  // this message.
  gw->Queue("wait", "answer", 200, "{\"queued\":1}");
  ASSERT_TRUE(gw->Start());
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("Krtc:msg({\"queued\":1}"); }, 6000));
  // A poll that is answered sets the pause back to its first value, so a later fault starts again
  // from 1 s.
  EXPECT_EQ(c->PollRetryMs(), KrtcClient::kFirstPollRetryMs);
  EXPECT_EQ(EventCount(200), 1) << "no new sign-in";
  EXPECT_TRUE(NoneWaiting(c) || c->State() == 'a');
  // The client goes on with its old sign-in: losing the poll's connection must not cost a new one.
  EXPECT_EQ(gw->Count("/sign_in"), 1);
  EXPECT_TRUE(Finish(a));
}

TEST_F(Krtc, RefusedAndUnansweredSignIns) {
  // Nothing listens on this port, so each connection attempt is refused, which the account hears
  // as 440.
  const int port = sm_test::free_port();
  KSeptAcctKrtc* a = Start("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 440, "Connection failure"); }, 4000));
  EXPECT_EQ(a->GetState(), KS_CONNECTION_TRYING);
  // Retried after the interval, still refused, reported once.
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Count("Krtc:send(DN:1001,GET:1)") >= 2; }, 4000));
  EXPECT_EQ(EventCount(440), 1);
  EXPECT_TRUE(Finish(a));

  Gateway gw;
  // Here the connection succeeds but closes without an answer. This too is reported as 440, and
  // the retry then gets the default answer.
  gw.Queue("sign_in", "close", 200);
  // Without this, the 440 from the first half would be counted along with the new one.
  conn.events.clear();
  KSeptAcctKrtc* b = Start(gw.Server());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(KS_OP_REGISTER, 200, "Ok"); }, 6000));
  EXPECT_EQ(EventCount(440), 1);
  // The closed request and the retry after the interval make two. A sign-in is not sent again at
  // once when its connection closes; it waits for the retry.
  EXPECT_EQ(gw.Count("/sign_in"), 2) << "no request written twice";
  EXPECT_TRUE(Finish(b));
}


}  // namespace
