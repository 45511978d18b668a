// Calls through the endpoint harness against sipp: the incoming-call rules (busy,
// auto-answer and where the INVITE came from, 3pcc), answer and remote hang-up, local and
// remote hold and retrieve with the remote SDP cases, and placement of outgoing calls
// (dial options, retry after a timeout, the one authentication retry, failures).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "core/KsConnection.h"
#include "sm_call_peer.h"

namespace {

using sm_peer::CallEndpoint;
using sm_peer::CallSettings;
using sm_peer::Occurrences;
using sm_peer::Setting;
using sm_peer::SippScenario;


const std::map<std::string, std::string> kCallPlain = {{"@ORIGIN@", "sipp"}, {"@SESSION@", "-"}, {"@HEADER@", ""}};

// Busy rule: with one session allowed a second call is refused with the busy code (486
// when unset or below 400); with two it rings.
TEST(CallSipp, BusyRuleRejectsTheCallBeyondTheLimit) {
  struct {
    const char* name;
    const char* sessions;
    const char* code;
    const char* expect;  // the second call's final answer, or "" when it rings
  } cases[] = {
      {"one session, code unset", "1", "", "486"},
      {"one session, code below 400", "1", "302", "486"},
      {"one session, own code", "1", "503", "503"},
      {"two sessions", "2", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sm_peer::Scratch(std::string("call-busy-") + c.sessions + c.code);
    std::string session = CallSettings({{"reject_session_when_busy", "1"}, {"number_sessions_for_busy", c.sessions}});
    if (*c.code) session += Setting("sip_code_when_busy", c.code);
    CallEndpoint ep(dir, "127.0.0.1:5999", session);
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    SippScenario first(dir, "uac_rings", kCallPlain, ep.Target(), "127.0.0.1", 1, "-1");
    ASSERT_TRUE(ep.WaitEvent(1)) << ep.harness->Output();
    auto fills = kCallPlain;
    fills["@CODE@"] = *c.expect ? c.expect : "603";
    SippScenario second(dir, *c.expect ? "uac_rejected" : "uac_rings", fills, ep.Target(), "127.0.0.1", 1, "-2");
    ASSERT_TRUE(ep.WaitEvent(1, 1)) << ep.harness->Output();
    if (*c.expect) {
      EXPECT_EQ(0, second.Finish()) << second.Why();
      EXPECT_NE(std::string::npos, ep.Log().find("KSeptSIPconn:busy(count=2),code=" + std::string(c.expect)));
    } else {
      ep.harness->Send("hangup " + std::to_string(ep.CallId(1, 1)));
      EXPECT_EQ(0, second.Finish()) << second.Why();
    }
    ep.harness->Send("hangup " + std::to_string(ep.CallId(1, 0)));
    EXPECT_EQ(0, first.Finish()) << first.Why();
    // Every call ends with one disconnected event.
    EXPECT_TRUE(ep.WaitEvent(3, 1)) << ep.harness->Output();
  }
}

// Auto-answer: at once (200, no ringing) when the INVITE comes from the account's server
// address; from any other address the call rings and the log says why; with a delay the
// timer answers.
TEST(CallSipp, AutoAnswerOnlyForTheOwnServer) {
  struct {
    const char* name;
    const char* source;
    const char* delay;
    bool answered;
  } cases[] = {
      {"own server, no delay", "127.0.0.1", "0", true},
      {"another address", "127.0.0.2", "0", false},
      {"own server, delay", "127.0.0.1", "300", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sm_peer::Scratch(std::string("call-auto-") + c.source + "-" + c.delay);
    CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"auto_answer", "1"}, {"auto_answer_delay", c.delay}}));
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    auto fills = kCallPlain;
    fills["@PAUSE@"] = "200";
    fills["@RING_OPTIONAL@"] = "true";
    if (c.answered) {
      SippScenario sipp(dir, "uac_answered", fills, ep.Target(), c.source);
      EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.Log();
      if (std::string(c.delay) == "0") {
        EXPECT_EQ(0, Occurrences(sipp.Messages(), "SIP/2.0 180")) << sipp.Messages();
      }
      EXPECT_TRUE(ep.WaitEvent(2)) << ep.harness->Output();
      EXPECT_TRUE(ep.WaitEvent(3)) << ep.harness->Output();
    } else {
      SippScenario sipp(dir, "uac_rings", fills, ep.Target(), c.source);
      ASSERT_TRUE(ep.WaitEvent(1)) << ep.harness->Output();
      EXPECT_TRUE(ep.harness->WaitFor("session " + std::to_string(ep.CallId(1)) + " 10 ", 5000))
          << ep.harness->Output();
      ep.harness->Send("hangup " + std::to_string(ep.CallId(1)));
      EXPECT_EQ(0, sipp.Finish()) << sipp.Why();
      EXPECT_NE(std::string::npos,
                ep.Log().find(std::string("KSeptSIPconn:auto-answer refused (source ") + c.source + ")"))
          << ep.Log();
      EXPECT_EQ(-1, ep.CallId(2)) << ep.harness->Output();
    }
  }
}

// Connections that a peer opens to the SIP port and never finishes a message on, with
// the descriptors of the process at 256: the listener keeps few of them (the oldest
// idle ones give way), so the auto-answered call still opens its media ports.
TEST(CallSipp, HalfOpenTcpConnectionsLeaveRoomForACall) {
  const std::string dir = sm_peer::Scratch("call-half-open");
  CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"auto_answer", "1"}, {"auto_answer_delay", "0"}}), "", "",
                  "", {"prlimit", "--nofile=256:256", "--"});
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  std::vector<int> peers;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(ep.sip_port));
  const std::string unfinished = "INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bKx\r\n";
  for (int i = 0; i < 245; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
    // The listener's backlog is short: each connect waits until the endpoint takes it.
    timeval bound = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << i;
    ASSERT_EQ(static_cast<ssize_t>(unfinished.size()), send(fd, unfinished.data(), unfinished.size(), MSG_NOSIGNAL));
  }
  auto fills = kCallPlain;
  fills["@PAUSE@"] = "200";
  fills["@RING_OPTIONAL@"] = "true";
  SippScenario sipp(dir, "uac_answered", fills, ep.Target(), "127.0.0.1");
  EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.Log();
  EXPECT_TRUE(ep.WaitEvent(2)) << ep.harness->Output();
  EXPECT_TRUE(ep.WaitEvent(3)) << ep.harness->Output();
  EXPECT_EQ(std::string::npos, sipp.Messages().find("SIP/2.0 486")) << sipp.Messages();
  // The connections it let go were closed, not left to run the process dry.
  int closed = 0;
  for (int fd : peers) {
    char c;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
    close(fd);
  }
  EXPECT_GE(closed, 245 - 64) << ep.Log();
}

// A call that the server places (3pcc: by the SDP's origin and session name, or by the
// Alert-Info) raises no ringing event; another call does.
TEST(CallSipp, ThirdPartyCallsRaiseNoRinging) {
  struct {
    const char* name;
    const char* origin;
    const char* session;
    const char* header;
    bool rings;
  } cases[] = {
      {"plain call", "sipp", "-", "", true},
      {"3pcc by the SDP", "Korvane", "3pcc", "", false},
      {"3pcc by Alert-Info", "sipp", "-", "Alert-Info: <http://127.0.0.1/ring>;info=service=3pcc\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sm_peer::Scratch(std::string("call-3pcc-") + c.origin + (*c.header ? "-h" : ""));
    CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"ringing_enabled", "1"}}));
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    SippScenario sipp(dir, "uac_rings", {{"@ORIGIN@", c.origin}, {"@SESSION@", c.session}, {"@HEADER@", c.header}},
              ep.Target());
    ASSERT_TRUE(ep.WaitEvent(1)) << ep.harness->Output();
    const int id = ep.CallId(1);
    // The ringing decision is taken when the INVITE is accepted, before the 180 leaves.
    for (int i = 0; i < 100 && ep.Log().find("on_dialog_accepted(") == std::string::npos; ++i) usleep(20000);
    usleep(200000);
    EXPECT_EQ(c.rings ? 1 : 0, ep.harness->Count("session " + std::to_string(id) + " 10 ")) << ep.harness->Output();
    if (!c.rings) {
      EXPECT_NE(std::string::npos, ep.Log().find("KSeptSIPconn(" + std::to_string(id) + "):no-ringing-ev(3pcc)"));
    }
    ep.harness->Send("hangup " + std::to_string(id));
    EXPECT_EQ(0, sipp.Finish()) << sipp.Why();
  }
}

// An incoming call rings, is answered by the user (200 with the answer SDP), connects on
// the ACK and ends with the caller's BYE: disconnected comes once. Answer in C does
// nothing.
TEST(CallSipp, IncomingAnsweredAndEndedByTheCaller) {
  const std::string dir = sm_peer::Scratch("call-answer");
  CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"ringing_enabled", "1"}}));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  auto fills = kCallPlain;
  fills["@PAUSE@"] = "700";
  fills["@RING_OPTIONAL@"] = "false";
  SippScenario sipp(dir, "uac_answered", fills, ep.Target());
  ASSERT_TRUE(ep.WaitEvent(10)) << ep.harness->Output();
  const int id = ep.CallId(1);
  ep.harness->Send("answer " + std::to_string(id));
  ASSERT_TRUE(ep.WaitEvent(2)) << ep.harness->Output() << ep.Log();
  EXPECT_TRUE(ep.harness->WaitFor("session " + std::to_string(id) + " 2 0 ")) << ep.harness->Output();
  ep.harness->Send("post a:" + std::to_string(id));
  EXPECT_EQ(0, sipp.Finish()) << sipp.Why();
  ASSERT_TRUE(ep.WaitEvent(3)) << ep.harness->Output();
  usleep(300000);
  EXPECT_EQ(1, ep.harness->Count("session " + std::to_string(id) + " 3 ")) << ep.harness->Output();
  EXPECT_NE(std::string::npos, ep.Log().find("KSeptSIPconn(" + std::to_string(id) + "):Answer(st:C)"));
}

// Local hold (sendonly, held with local-hold 1) and retrieve (sendrecv, connected); then
// the far end holds with sendonly (answered inactive, held with local-hold 0), resumes
// (connected), repeats its SDP (200, legs untouched) and offers no common codec (488).
TEST(CallSipp, HoldRetrieveAndRemoteDescriptions) {
  const std::string dir = sm_peer::Scratch("call-hold");
  CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"auto_answer", "1"}, {"auto_answer_delay", "0"}}));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  auto fills = kCallPlain;
  fills["@OUR_HOLD@"] = "a=sendonly";
  fills["@THEIR_HOLD_ANSWER@"] = "a=inactive";
  SippScenario sipp(dir, "uac_hold", fills, ep.Target());
  ASSERT_TRUE(ep.WaitEvent(2)) << ep.harness->Output() << sipp.Why();
  const std::string id = std::to_string(ep.CallId(2));
  ep.harness->Send("post h:" + id + "+1");
  ASSERT_TRUE(ep.harness->WaitFor("session " + id + " 5 0 1 ")) << ep.harness->Output() << sipp.Why();
  // held comes with the re-INVITE; the retrieve waits for its answer.
  ASSERT_TRUE(ep.WaitLog("hold-answer-SDP-ignored")) << sipp.Why();
  ep.harness->Send("post t:" + id + "+1");
  ASSERT_TRUE(ep.WaitEvent(2, 1)) << ep.harness->Output() << sipp.Why();
  ASSERT_TRUE(ep.harness->WaitFor("session " + id + " 5 0 0 ")) << ep.harness->Output() << sipp.Why();
  ASSERT_TRUE(ep.WaitEvent(2, 2)) << ep.harness->Output() << sipp.Why();
  EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.Log();
  ASSERT_TRUE(ep.WaitEvent(3)) << ep.harness->Output();
  const std::string log = ep.Log();
  EXPECT_NE(std::string::npos, log.find("hold-answer-SDP-ignored")) << log;
  EXPECT_NE(std::string::npos, log.find("Same as previous SDP (ver 5)")) << log;
  EXPECT_EQ(2, ep.harness->Count("session " + id + " 5 ")) << ep.harness->Output();
  EXPECT_EQ(1, ep.harness->Count("session " + id + " 3 ")) << ep.harness->Output();
  EXPECT_NE(std::string::npos, sipp.Messages().find("No matching codecs found")) << sipp.Messages();
}

// The hold forms of the hold methods in the local re-INVITE.
TEST(CallSipp, HoldMethodsInTheReINVITE) {
  // Only the local hold is checked here: the scenario's remote hold is answered per method.
  struct {
    const char* method;
    const char* ours;
  } cases[] = {
      {"inactive", "a=inactive"},
      {"rfc2543", "c=IN IP4 0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string dir = sm_peer::Scratch(std::string("call-hold-") + c.method);
    CallEndpoint ep(dir, "127.0.0.1:5999",
                CallSettings({{"auto_answer", "1"}, {"auto_answer_delay", "0"}, {"hold_method", c.method}}));
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    auto fills = kCallPlain;
    fills["@OUR_HOLD@"] = c.ours;
    // sendonly from the far end is no hold with these methods: the answer is not inactive.
    fills["@THEIR_HOLD_ANSWER@"] = "m=audio";
    SippScenario sipp(dir, "uac_hold", fills, ep.Target());
    ASSERT_TRUE(ep.WaitEvent(2)) << ep.harness->Output() << sipp.Why();
    const std::string id = std::to_string(ep.CallId(2));
    ep.harness->Send("post h:" + id + "+0");
    ASSERT_TRUE(ep.harness->WaitFor("session " + id + " 5 0 1 ")) << ep.harness->Output() << sipp.Why();
    ASSERT_TRUE(ep.WaitLog("hold-answer-SDP-ignored")) << sipp.Why();
    ep.harness->Send("post t:" + id + "+0");
    ASSERT_TRUE(ep.WaitEvent(2, 1)) << ep.harness->Output() << sipp.Why();
    EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.Log();
    EXPECT_EQ(0, ep.harness->Count("session " + id + " 5 0 0 ")) << ep.harness->Output();
  }
}

// An outgoing call with the dial options: dialog id 7, no video, the offer lists PCMU,
// PCMA and telephone-event 101; in-progress, connected with has-video 0, and the hang-up
// sends BYE with the Reason header; disconnected once.
TEST(CallSipp, OutgoingCallWithDialOptions) {
  const std::string dir = sm_peer::Scratch("call-out");
  SippScenario sipp(dir, "uas_answer", {});
  CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(sipp.port), "");
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  const int account = ep.AccountId();
  ASSERT_GT(account, 0) << ep.Log();
  ep.harness->Send("post N:" + std::to_string(account) + ",sipp,no-video,dlgID=7,retry=3");
  ASSERT_TRUE(ep.harness->WaitFor("session 7 4 ")) << ep.harness->Output() << ep.Log();
  ASSERT_TRUE(ep.harness->WaitFor("session 7 2 0 ")) << ep.harness->Output() << sipp.Why();
  ep.harness->Send("hangup 7");
  EXPECT_EQ(0, sipp.Finish()) << sipp.Why();
  ASSERT_TRUE(ep.harness->WaitFor("session 7 3 ")) << ep.harness->Output();
  usleep(300000);
  EXPECT_EQ(1, ep.harness->Count("session 7 3 ")) << ep.harness->Output();
  EXPECT_EQ(std::string::npos, sipp.Messages().find("m=video")) << sipp.Messages();
  EXPECT_NE(std::string::npos, ep.Log().find("new KSeptSIPconn(7,out,no-video")) << ep.Log();
}

// An INVITE timeout re-posts the stored dial line with one retry fewer (no suffix when
// none is left) and a new INVITE goes out.
TEST(CallSipp, TimeoutRetriesTheDial) {
  struct {
    const char* retry;
    const char* line;
  } cases[] = {
      {"3", ",sipp,no-video,dlgID=7,retry=2"},
      {"1", ",sipp,no-video,dlgID=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry);
    const std::string dir = sm_peer::Scratch(std::string("call-retry-") + c.retry);
    SippScenario sipp(dir, "uas_silent", {}, "", "127.0.0.1", 2);
    CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(sipp.port), "", Setting("sip_transaction_timeout", "1500"));
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    const std::string account = std::to_string(ep.AccountId());
    ep.harness->Send("post N:" + account + ",sipp,no-video,dlgID=7,retry=" + c.retry);
    const std::string expected = "KSept1pcc(retry):N:" + account + c.line + "\n";
    for (int i = 0; i < 200 && ep.Log().find(expected) == std::string::npos; ++i) usleep(50000);
    EXPECT_NE(std::string::npos, ep.Log().find(expected)) << ep.Log();
    for (int i = 0; i < 200 && Occurrences(sipp.Messages(), "INVITE sip:sipp@") < 2; ++i) usleep(50000);
    EXPECT_LE(2, Occurrences(sipp.Messages(), "INVITE sip:sipp@")) << sipp.Messages();
    sipp.process.Stop();
  }
}

// The ",x=" headers go on the INVITE and on its authenticated re-send; a second 401 is
// not answered ("authentication-FAILED") and the call ends with one disconnected.
TEST(CallSipp, OneAuthenticationRetryWithTheExtraHeaders) {
  const std::string dir = sm_peer::Scratch("call-auth");
  SippScenario sipp(dir, "uas_auth", {});
  CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(sipp.port), "");
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  const std::string account = std::to_string(ep.AccountId());
  ep.harness->Send("post N:" + account + ",sipp,x=(X-Test-Header=\"one\"),dlgID=9");
  EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.Log();
  EXPECT_EQ(2, Occurrences(sipp.Messages(), "INVITE sip:sipp@")) << sipp.Messages();
  for (int i = 0; i < 100 && ep.Log().find("authentication-FAILED") == std::string::npos; ++i) usleep(50000);
  EXPECT_NE(std::string::npos, ep.Log().find("KSeptSIPconn(9):authentication-FAILED")) << ep.Log();
  ASSERT_TRUE(ep.harness->WaitFor("session 9 3 ")) << ep.harness->Output();
  usleep(300000);
  EXPECT_EQ(1, ep.harness->Count("session 9 3 ")) << ep.harness->Output();
}

// A destination that does not resolve ends the call at once (-484) with disconnected.
TEST(CallSipp, UnplaceableCallEndsWithDisconnected) {
  const std::string dir = sm_peer::Scratch("call-484");
  CallEndpoint ep(dir, "", "");
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  const std::string account = std::to_string(ep.AccountId());
  ep.harness->Send("post N:" + account + ",2002,dlgID=11");
  for (int i = 0; i < 100 && ep.Log().find("NewINVITE(2002)") == std::string::npos; ++i) usleep(50000);
  EXPECT_NE(std::string::npos, ep.Log().find("KSeptSIPconn:NewINVITE(2002) failed(-484)")) << ep.Log();
  EXPECT_TRUE(ep.harness->WaitFor("session 11 3 ")) << ep.harness->Output();
}

// The destination of a dial must make a SIP URI: the ones that cannot are refused by the
// verb (invalid argument) and nothing reaches the server; the others go out with the user
// part escaped where it must be, a "sip:" URI taken as it is.
TEST(CallSipp, DialRefusesDestinationsWithoutASipAddress) {
  const std::string dir = sm_peer::Scratch("call-destinations");
  SippScenario sipp(dir, "uas_silent", {}, "", "127.0.0.1", 5);
  const std::string server = "127.0.0.1:" + std::to_string(sipp.port);
  CallEndpoint ep(dir, server, "");
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  auto hex = [](const std::string& text) {
    std::string out;
    char byte[3];
    for (unsigned char c : text) {
      snprintf(byte, sizeof byte, "%02x", c);
      out += byte;
    }
    return out;
  };
  const char* refused[] = {
      "",             // nothing
      "   ",          // blank
      "a b@",         // nothing after '@'
      "2002@",        // the same without a blank
      "20\t02",       // control character
      "2002\r\n",     // line end
      "20\x01" "02",  // another control character
      "2002@ 127.0.0.1",  // blank in the host
      "2002@127.0.0.1,x=(X-Evil=1)",  // the command line's separator in the host
  };
  for (const char* destination : refused) {
    SCOPED_TRACE(std::string("refused: ") + destination);
    const int before = ep.harness->Count("dialhex ");
    ep.harness->Send("dialhex 0 " + hex(destination));
    for (int i = 0; i < 60 && ep.harness->Count("dialhex ") == before; ++i) usleep(50000);
    EXPECT_EQ(before + 1, ep.harness->Count("dialhex " + std::to_string(KS_INVALID_ARG) + " 0"))
        << ep.harness->Output();
  }
  usleep(300000);
  EXPECT_EQ(std::string::npos, sipp.Messages().find("INVITE")) << sipp.Messages();
  struct {
    std::string destination;
    std::string request_line;
  } placed[] = {
      {"2002", "INVITE sip:2002@" + server},
      {"a b", "INVITE sip:a%20b@" + server},
      {" +49 30,1#%41 ", "INVITE sip:+49%2030%2C1%23%41@" + server},
      {"sip:3003@" + std::string(server), "INVITE sip:3003@" + server},
      {"o'neil.x-y@" + server, "INVITE sip:o'neil.x-y@" + server},
  };
  for (const auto& c : placed) {
    SCOPED_TRACE("placed: " + c.destination);
    const int before = ep.harness->Count("dialhex 0 ");
    ep.harness->Send("dialhex 0 " + hex(c.destination));
    for (int i = 0; i < 60 && ep.harness->Count("dialhex 0 ") == before; ++i) usleep(50000);
    EXPECT_EQ(before + 1, ep.harness->Count("dialhex 0 ")) << ep.harness->Output();
    for (int i = 0; i < 100 && sipp.Messages().find(c.request_line) == std::string::npos; ++i) usleep(50000);
    EXPECT_NE(std::string::npos, sipp.Messages().find(c.request_line)) << sipp.Messages();
    // One call at a time: the next dial would find this one in the way.
    const std::string out = ep.harness->Output();
    const size_t line = out.rfind("dialhex 0 ");
    ASSERT_NE(std::string::npos, line);
    const std::string call = std::to_string(atoi(out.c_str() + line + 10));
    ep.harness->Send("hangup " + call);
    EXPECT_TRUE(ep.harness->WaitFor("session " + call + " 3 ", 5000)) << ep.harness->Output();
  }
  sipp.process.Stop();
}

// Early media: with ringback bit 2 the SDP of a 183 starts the leg (muted until the
// ACK); with bit 0 the INVITE offers 100rel.
TEST(CallSipp, EarlyMediaAndReliableProvisionals) {
  struct {
    const char* ringback;
    bool early;
    bool reliable;
  } cases[] = {{"4", true, false}, {"1", false, true}, {"0", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ringback);
    const std::string dir = sm_peer::Scratch(std::string("call-early-") + c.ringback);
    SippScenario sipp(dir, "uas_early", {});
    CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(sipp.port), CallSettings({{"ringback_enabled", c.ringback}}));
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    ep.harness->Send("post N:" + std::to_string(ep.AccountId()) + ",sipp,dlgID=31");
    ASSERT_TRUE(ep.harness->WaitFor("session 31 2 ")) << ep.harness->Output() << sipp.Why();
    ep.harness->Send("hangup 31");
    EXPECT_EQ(0, sipp.Finish()) << sipp.Why();
    EXPECT_EQ(c.early, ep.Log().find("KSeptSIPconn(31):early-media(audio=") != std::string::npos);
    const std::string invite = sipp.Messages().substr(0, sipp.Messages().find("\r\n\r\n"));
    EXPECT_EQ(c.reliable, invite.find("100rel") != std::string::npos) << invite;
  }
}

const char* kIce = "<section name=\"nat\"><setting name=\"ice_enabled\" value=\"1\"/></section>";

// With ICE the outgoing INVITE leaves once the candidates are gathered, with them in its
// offer; an incoming call's 200 waits in the queue until gathering ends.
TEST(CallSipp, IceGatheringHoldsTheInviteAndTheAnswer) {
  {
    const std::string dir = sm_peer::Scratch("call-ice-out");
    SippScenario sipp(dir, "uas_answer", {});
    CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(sipp.port), "", "", "", kIce);
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    ep.harness->Send("post N:" + std::to_string(ep.AccountId()) + ",sipp,dlgID=41");
    ASSERT_TRUE(ep.harness->WaitFor("session 41 2 ")) << ep.harness->Output() << sipp.Why();
    EXPECT_TRUE(ep.WaitLog("KSeptSIPconn(41):candidate-gathering-success(newINV)"));
    EXPECT_NE(std::string::npos, sipp.Messages().find("a=candidate:")) << sipp.Messages();
    ep.harness->Send("hangup 41");
    EXPECT_EQ(0, sipp.Finish()) << sipp.Why();
  }
  {
    const std::string dir = sm_peer::Scratch("call-ice-in");
    CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"auto_answer", "1"}, {"auto_answer_delay", "0"}}), "", "",
                    kIce);
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    auto fills = kCallPlain;
    fills["@PAUSE@"] = "300";
    fills["@RING_OPTIONAL@"] = "true";
    SippScenario sipp(dir, "uac_answered_ice", fills, ep.Target());
    EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.Log();
    EXPECT_TRUE(ep.WaitLog("queue-INVITE-response(200)"));
    EXPECT_NE(std::string::npos, sipp.Messages().find("a=candidate:")) << sipp.Messages();
  }
}

// A failed gathering: the dial sends no INVITE and ends with disconnected; the queued
// answer of an auto-answered call becomes 488. The failure is the stand-in leg's simulated
// gathering.
TEST(CallSipp, FailedGatheringEndsTheDialAndRefusesTheAnswer) {
  sm_peer::StandInMedia standin;
  {
    const std::string dir = sm_peer::Scratch("call-ice-fail-out");
    CallEndpoint ep(dir, "127.0.0.1:5999", "", "", "", kIce);
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    ep.harness->Send("gathering 30 1");
    ASSERT_TRUE(ep.harness->WaitFor("gathering 0"));
    ep.harness->Send("post N:" + std::to_string(ep.AccountId()) + ",sipp,dlgID=43");
    ASSERT_TRUE(ep.harness->WaitFor("session 43 3 ")) << ep.harness->Output();
    EXPECT_TRUE(ep.WaitLog("KSeptSIPconn(43):candidate-gathering-failed(newINV)")) << ep.Log();
    EXPECT_EQ(std::string::npos, ep.Log().find("INVITE sip:sipp@")) << ep.Log();
    EXPECT_EQ(-1, ep.CallId(2)) << ep.harness->Output();
  }
  {
    const std::string dir = sm_peer::Scratch("call-ice-fail-in");
    CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"auto_answer", "1"}, {"auto_answer_delay", "0"}}), "", "",
                    kIce);
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    ep.harness->Send("gathering 30 1");
    ASSERT_TRUE(ep.harness->WaitFor("gathering 0"));
    auto fills = kCallPlain;
    fills["@CODE@"] = "488";
    SippScenario sipp(dir, "uac_ice_rejected", fills, ep.Target());
    EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.Log();
    EXPECT_TRUE(ep.WaitLog("queue-INVITE-response(200)")) << ep.Log();
    EXPECT_TRUE(ep.WaitLog("candidate-gathering-failed")) << ep.Log();
  }
}

// A delayed auto-answer does not answer while another call is in use by then.
TEST(CallSipp, DelayedAutoAnswerYieldsToACallInUse) {
  const std::string dir = sm_peer::Scratch("call-auto-busy");
  SippScenario uas(dir, "uas_silent", {});
  CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(uas.port),
                  CallSettings({{"auto_answer", "1"}, {"auto_answer_delay", "1200"}}));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  SippScenario uac(dir, "uac_rings", kCallPlain, ep.Target());
  ASSERT_TRUE(ep.WaitEvent(1)) << ep.harness->Output();
  const std::string id = std::to_string(ep.CallId(1));
  // An outgoing call in i is in use when the timer fires.
  ep.harness->Send("post N:" + std::to_string(ep.AccountId()) + ",sipp,dlgID=51");
  ASSERT_TRUE(ep.harness->WaitFor("session 51 4 ")) << ep.harness->Output();
  EXPECT_TRUE(ep.WaitLog("auto-answer(" + id + "):aborted(active=51)"));
  EXPECT_EQ(-1, ep.CallId(2)) << ep.harness->Output();
  // The account's X ends both calls: the ringing one is declined.
  ep.harness->Send("post X:" + std::to_string(ep.AccountId()));
  EXPECT_EQ(0, uac.Finish()) << uac.Why();
  EXPECT_TRUE(ep.harness->WaitFor("session " + id + " 3 ")) << ep.harness->Output();
  EXPECT_TRUE(ep.harness->WaitFor("session 51 3 ")) << ep.harness->Output();
  uas.process.Stop();
}

// Offers whose lines carry empty values (s=, i=, a=) are read whole: the call is answered
// with audio. Written with sipp's own line ends.
TEST(CallSipp, OffersWithEmptyLinesAreAnswered) {
  const std::string media = "c=IN IP4 [local_ip]\nt=0 0\nm=audio 6000 RTP/AVP 0 8\na=rtpmap:0 PCMU/8000\n"
                            "a=rtpmap:8 PCMA/8000";
  struct {
    const char* name;
    std::string sdp;
  } cases[] = {
      {"empty s=", "v=0\no=sipp 11 1 IN IP4 [local_ip]\ns=\n" + media},
      {"empty s=, i= and a=", "v=0\no=sipp 11 1 IN IP4 [local_ip]\ns=\ni=\na=\n" + media + "\na="},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sm_peer::Scratch("call-empty-lines-" + std::to_string(n++));
    CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"auto_answer", "1"}, {"auto_answer_delay", "0"}}));
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    SippScenario sipp(dir, "uac_offer", {{"@SDP@", c.sdp}}, ep.Target());
    EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.Log();
    EXPECT_NE(std::string::npos, sipp.Messages().find("\ns=\r\n")) << "the offer went out as written";
    EXPECT_TRUE(ep.WaitEvent(2)) << ep.harness->Output();
    EXPECT_TRUE(ep.WaitEvent(3)) << ep.harness->Output();
    EXPECT_EQ(std::string::npos, ep.Log().find("SmSDP: invalid SDP")) << ep.Log();
  }
}

// An audio section whose port no leg can take (m=audio 99999999) is refused with 488,
// INVITE after INVITE, and leaves nothing behind: the harness ends without a leak
// report.
TEST(CallSipp, UnusableMediaSectionIsRefusedWithoutALeak) {
  const std::string dir = sm_peer::Scratch("call-port-out-of-range");
  CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"auto_answer", "1"}, {"auto_answer_delay", "0"}}));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  const std::string sdp = "v=0\no=sipp 11 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
                          "m=audio 99999999 RTP/AVP 0 8\na=rtpmap:0 PCMU/8000\na=rtpmap:8 PCMA/8000";
  SippScenario sipp(dir, "uac_offer_refused", {{"@SDP@", sdp}, {"@CODE@", "488"}}, ep.Target(), "127.0.0.1", 3);
  EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.Log();
  EXPECT_EQ(3, Occurrences(sipp.Messages(), "SIP/2.0 488")) << sipp.Messages();
  const std::string out = ep.harness->Quit();
  EXPECT_NE(std::string::npos, out.find("stopped")) << out;
  EXPECT_EQ(std::string::npos, out.find("LeakSanitizer")) << out;
  EXPECT_EQ(std::string::npos, out.find("ERROR: AddressSanitizer")) << out;
  ep.harness.reset();
}

}  // namespace

namespace {

// DTMF by INFO: one INFO per digit, each after the previous one's 200, typed
// application/dtmf-relay with "Signal=%c" and "Duration=200" lines (sipp checks both); a
// rejected INFO stops the digits still queued (sipp fails on an INFO it does not expect).
TEST(CallSipp, DtmfByInfoOneDigitAfterTheOther) {
  struct {
    const char* name;
    const char* scenario;
  } cases[] = {
      {"every INFO answered", "uac_dtmf_info"},
      {"the second INFO rejected", "uac_dtmf_info_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sm_peer::Scratch(std::string("call-") + c.scenario);
    CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"auto_answer", "1"}, {"dtmf_method", "INFO"}}));
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    auto fills = kCallPlain;
    fills["@PAUSE@"] = "1500";
    fills["@RING_OPTIONAL@"] = "true";
    SippScenario sipp(dir, c.scenario, fills, ep.Target(), "127.0.0.1");
    ASSERT_TRUE(ep.WaitEvent(2)) << ep.harness->Output();
    ep.harness->Send("dtmf " + std::to_string(ep.CallId(2)) + " 12#");
    EXPECT_TRUE(ep.harness->WaitFor("dtmf 0", 5000)) << ep.harness->Output();
    EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.harness->Log();
  }
}

// An application INFO keeps its body's line ends as they were given: CR LF and a lone LF.
TEST(CallSipp, ApplicationInfoBodyArrivesUnchanged) {
  const std::string dir = sm_peer::Scratch("call-info");
  CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"auto_answer", "1"}}));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  auto fills = kCallPlain;
  fills["@PAUSE@"] = "500";
  fills["@RING_OPTIONAL@"] = "true";
  SippScenario sipp(dir, "uac_info", fills, ep.Target(), "127.0.0.1");
  ASSERT_TRUE(ep.WaitEvent(2)) << ep.harness->Output();
  // What ks_send_sip_info posts for the body "a\r\nb\nc".
  const CKSString description = ks_info_description("text/x-note", "a\r\nb\nc");
  ep.harness->Send("post I:" + std::to_string(ep.CallId(2)) + "," + description.GetString());
  EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.harness->Log();
}

}  // namespace
