// Calls of gateway accounts: the call leg on the gateway path against the stand-in
// gateway, as the user drives it through the main-loop commands (dial, answer, hold,
// retrieve, transfer, hang-up) and as the gateway's messages drive it (offers, answers,
// hold and talk events, hang-ups, refusals and lost messages).
#include <json-c/json.h>

#include <algorithm>

#include "core/KSeptMLC.h"
#include "core/ks_events.h"
#include "krtc_test_fixture.h"
#include "media/KSeptRTPconn.h"
#include "signalling/KSeptSIPconn.h"

using namespace krtc_test;

namespace {

// A posted call message as the stand-in logged it.
struct Posted {
  std::string path;
  std::string first_line;
  json_object* json = nullptr;  // owned
  ~Posted() {
    if (json) json_object_put(json);
  }
  std::string Str(const char* name) const {
    json_object* v = nullptr;
    return json && json_object_object_get_ex(json, name, &v) && json_object_is_type(v, json_type_string)
               ? json_object_get_string(v)
               : "";
  }
  int Int(const char* name) const {
    json_object* v = nullptr;
    return json && json_object_object_get_ex(json, name, &v) ? json_object_get_int(v) : -1;
  }
  std::vector<std::string> Members() const {
    std::vector<std::string> out;
    if (json) {
      json_object_object_foreach(json, key, value) {
        (void)value;
        out.push_back(key);
      }
    }
    return out;
  }
};

class KrtcCall : public Krtc {
 protected:
  // The stand-in legs: real ports, host candidates of their own, no engine.
  void SetUp() override {
    Krtc::SetUp();
    ksept_media_use_engine_legs(false);
  }
  void TearDown() override {
    Krtc::TearDown();
    ksept_media_use_engine_legs(true);
  }
  KSeptAcctKrtc* SignedIn(Gateway& gw, const std::string& dn) {
    user = dn;
    KSeptAcctKrtc* a = Start(gw.Server());
    if (!a || !PumpUntil([&] { return a->Client() && a->Client()->State() == 'a'; }, 5000)) return nullptr;
    return a;
  }
  void Dial(KSeptAccount* a, const std::string& destination) {
    ks_mlc_post('N', a->Id(), 0, destination.c_str());
  }
  // The posted messages of the log in order; bodies "BYE" come with an empty object.
  std::vector<std::unique_ptr<Posted>> Messages(Gateway& gw) {
    std::vector<std::unique_ptr<Posted>> out;
    for (const std::string& line : gw.Requests()) {
      json_object* r = json_tokener_parse(line.c_str());
      if (!r) continue;
      json_object* name = nullptr;
      json_object* body = nullptr;
      json_object* path = nullptr;
      if (json_object_object_get_ex(r, "name", &name) && strcmp(json_object_get_string(name), "message") == 0 &&
          json_object_object_get_ex(r, "body", &body) && json_object_object_get_ex(r, "path", &path)) {
        auto p = std::make_unique<Posted>();
        p->path = json_object_get_string(path);
        const std::string text = json_object_get_string(body);
        p->first_line = text.substr(0, text.find_first_of("\r\n"));
        const size_t brace = text.find('{');
        if (brace != std::string::npos) p->json = json_tokener_parse(text.c_str() + brace);
        out.push_back(std::move(p));
      }
      json_object_put(r);
    }
    return out;
  }
  std::vector<std::string> Types(Gateway& gw) {
    std::vector<std::string> out;
    for (const auto& m : Messages(gw)) out.push_back(m->json ? m->Str("messageType") : m->first_line);
    return out;
  }
  int Count(long call_id, int state, int local_hold = -2) {
    int n = 0;
    for (const auto& e : conn.Calls())
      if (e.call_id == call_id && e.state == state && (local_hold == -2 || e.local_hold == local_hold)) ++n;
    return n;
  }
  // Two accounts of ours signed in to the relay, A's call to B ringing at B.
  struct Parties {
    KSeptAcctKrtc* a = nullptr;
    KSeptAcctKrtc* b = nullptr;
    KrtcClient* ca = nullptr;
    KrtcClient* cb = nullptr;
    long ida = 0, idb = 0;
  };
  ::testing::AssertionResult Ringing(Gateway& gw, const std::string& dn_a, const std::string& dn_b, Parties* p) {
    p->a = SignedIn(gw, dn_a);
    p->b = SignedIn(gw, dn_b);
    if (!p->a || !p->b) return ::testing::AssertionFailure() << "no sign-in " << gw.Log();
    p->ca = p->a->Client();
    p->cb = p->b->Client();
    Dial(p->a, dn_b);
    if (!PumpUntil([&] { return p->cb->ActiveCall() != nullptr; }, 5000))
      return ::testing::AssertionFailure() << "no call at B " << AllLog();
    p->ida = p->ca->ActiveCall()->CallId();
    p->idb = p->cb->ActiveCall()->CallId();
    return ::testing::AssertionSuccess();
  }
  // Both legs reported connected n times.
  ::testing::AssertionResult BothConnected(const Parties& p, int n) {
    if (PumpUntil([&] { return Count(p.ida, KS_SESSION_CONNECTED) == n && Count(p.idb, KS_SESSION_CONNECTED) == n; },
                  6000))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << AllLog();
  }
  int CountState(int state) {
    int n = 0;
    for (const auto& e : conn.Calls()) n += e.state == state;
    return n;
  }
  // The index of the first request whose path holds the text, -1 when none.
  int RequestIndex(Gateway& gw, const std::string& part, int from = 0) {
    const auto all = gw.Requests();
    for (size_t i = static_cast<size_t>(from); i < all.size(); ++i)
      if (all[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
};

// Video only: gateway calls are audio only, so nothing is common.
const char kNoCommonCodec[] =
    "v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nc=IN IP4 127.0.0.1\\r\\nt=0 0\\r\\n"
    "m=video 4002 RTP/AVP 96\\r\\na=rtpmap:96 VP8/90000\\r\\n";

// A dials B through the relay: the TURN credentials come before the OFFER, B rings and
// answers, both connect; A holds (an inactive OFFER, B sees the far end's hold),
// transfers only log, A retrieves with expired credentials (fetched first, then the
// OFFER); each side reports disconnected once.
TEST_F(KrtcCall, TwoAccountsCallHoldRetrieveAndHangUpThroughTheRelay) {
  Gateway gw("", "", true);
  KSeptAcctKrtc* a = SignedIn(gw, "2001");
  KSeptAcctKrtc* b = SignedIn(gw, "2002");
  ASSERT_TRUE(a && b);
  KrtcClient* ca = a->Client();
  KrtcClient* cb = b->Client();

  Dial(a, "2002");
  // A second dial while the first one's TURN request is still out: refused.
  Dial(a, "2003");
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("KSeptSIPconn:NewINVITE(2003) KRTC error"); }, 3000)) << AllLog();
  ASSERT_TRUE(PumpUntil([&] { return cb->ActiveCall() != nullptr; }, 5000)) << AllLog();
  KSeptSIPconn* callee = cb->ActiveCall();
  KSeptSIPconn* caller = ca->ActiveCall();
  ASSERT_NE(caller, nullptr);
  const long ida = caller->CallId(), idb = callee->CallId();
  const Parties p{a, b, ca, cb, ida, idb};
  EXPECT_EQ(Count(idb, KS_SESSION_ALERTING), 1);
  EXPECT_STREQ(callee->RemoteParty().GetString(), "2001");
  EXPECT_STREQ(callee->SipCallId().GetString(), ca->GetCallID().GetString());
  EXPECT_EQ(caller->SipCallId().GetLength(), 24);

  // The credentials were asked for before the offer went out.
  const int turn = RequestIndex(gw, "/get_turn_creds?id=2001");
  const int offer_at = RequestIndex(gw, "/message?from=2001&to=2002");
  ASSERT_GE(turn, 0);
  EXPECT_GT(offer_at, turn);
  {
    auto posted = Messages(gw);
    ASSERT_FALSE(posted.empty());
    const Posted& offer = *posted[0];
    EXPECT_EQ(offer.first_line, "SDP");
    EXPECT_EQ(offer.Members(),
              (std::vector<std::string>{"messageType", "callID", "sdp", "Candidates", "seq", "tieBreaker"}));
    EXPECT_EQ(offer.Str("messageType"), "OFFER");
    EXPECT_EQ(offer.Int("seq"), 1);
    EXPECT_EQ(offer.Str("sdp").find("a=candidate"), std::string::npos) << offer.Str("sdp");
    EXPECT_EQ(offer.Str("sdp").find("a=video"), std::string::npos);
    json_object* list = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(offer.json, "Candidates", &list));
    ASSERT_GT(json_object_array_length(list), 0u);
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
      json_object* c = json_object_array_get_idx(list, i);
      json_object *index = nullptr, *mid = nullptr, *text = nullptr;
      ASSERT_TRUE(json_object_object_get_ex(c, "sdpMLineIndex", &index));
      ASSERT_TRUE(json_object_object_get_ex(c, "sdpMid", &mid));
      ASSERT_TRUE(json_object_object_get_ex(c, "candidate", &text));
      EXPECT_EQ(json_object_get_int(index), 0);
      EXPECT_STREQ(json_object_get_string(mid), "audio");
      EXPECT_EQ(std::string(json_object_get_string(text)).find("candidate:"), std::string::npos);
    }
  }

  ks_mlc_post('a', static_cast<int>(idb), 0, "");
  ASSERT_TRUE(BothConnected(p, 1));
  EXPECT_EQ(Types(gw), (std::vector<std::string>{"OFFER", "ANSWER", "OK"}));
  EXPECT_EQ(caller->State(), 'C');
  EXPECT_EQ(callee->State(), 'C');

  // Our hold: an inactive offer; the far end sees a hold that is not its own.
  ks_mlc_post('h', static_cast<int>(ida), 0, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Count(idb, KS_SESSION_HELD, 0) == 1 && Types(gw).size() >= 6; }, 6000))
      << AllLog();
  EXPECT_EQ(Count(ida, KS_SESSION_HELD, 1), 1);
  {
    auto posted = Messages(gw);
    EXPECT_EQ(posted[3]->Str("messageType"), "OFFER");
    EXPECT_NE(posted[3]->Str("sdp").find("a=inactive"), std::string::npos) << posted[3]->Str("sdp");
  }

  // Transfers of gateway calls only say so.
  const size_t posts = Types(gw).size();
  ks_mlc_post('1', static_cast<int>(ida), 0, "3003");
  ks_mlc_post('2', static_cast<int>(ida), 0, "3003");
  ks_mlc_post('9', static_cast<int>(ida), static_cast<int>(idb), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("KDuzKRTConn:XferMerge(not-implemented)"); }, 2000));
  EXPECT_TRUE(ep.lines.Has("KDuzKRTConn:Xfer1step(not-implemented)"));
  EXPECT_TRUE(ep.lines.Has("KDuzKRTConn:XferStart(not-implemented)"));
  EXPECT_EQ(caller->State(), 'H');
  EXPECT_EQ(Types(gw).size(), posts);

  // Retrieve with expired credentials: new ones first, then an active offer that B
  // takes. (Both parties live in this one process, so A's own retrieve then meets B's
  // active call and ends the call: one active call per endpoint.)
  ca->ExpireTurnCreds();
  const int before = static_cast<int>(gw.Requests().size());
  ks_mlc_post('t', static_cast<int>(ida), 0, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Count(idb, KS_SESSION_CONNECTED) == 2; }, 6000)) << AllLog();
  const int renewed = RequestIndex(gw, "/get_turn_creds?id=2001", before);
  const int reoffer = RequestIndex(gw, "/message?from=2001&to=2002", before);
  ASSERT_GE(renewed, 0);
  EXPECT_GT(reoffer, renewed);
  EXPECT_GT(ca->TurnExpiry(), 0);
  {
    auto posted = Messages(gw);
    const Posted* offer = nullptr;
    for (size_t i = 6; i < posted.size(); ++i)
      if (posted[i]->Str("messageType") == "OFFER") offer = posted[i].get();
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->Str("sdp").find("a=inactive"), std::string::npos) << offer->Str("sdp");
  }
  ASSERT_TRUE(PumpUntil([&] { return ca->ActiveCall() == nullptr && cb->ActiveCall() == nullptr; }, 6000))
      << AllLog();
  Pump(300);
  EXPECT_EQ(Types(gw).back(), "BYE");
  EXPECT_EQ(Count(ida, KS_SESSION_DISCONNECTED), 1);
  EXPECT_EQ(Count(idb, KS_SESSION_DISCONNECTED), 1);
  EXPECT_EQ(KSeptSIPconn::CountLive(), 0);
  // No TURN password in the log.
  EXPECT_EQ(AllLog().find("TURNpassword: pw"), std::string::npos);
}

// The gateway's talk event answers a ringing call, its hold event holds ours (held by
// the far end); our hang-up ends both sides.
TEST_F(KrtcCall, EventsHoldTalkAndHangUpFromTheGateway) {
  Gateway gw("", "", true);
  Parties p;
  ASSERT_TRUE(Ringing(gw, "2101", "2102", &p));
  KrtcClient* ca = p.ca;
  KrtcClient* cb = p.cb;
  const long ida = p.ida, idb = p.idb;
  // Talk on a ringing call answers it.
  cb->OnEventText("EVENT-TALK", nullptr);
  ASSERT_TRUE(BothConnected(p, 1));
  // Held by the other party, then taken back by its talk event.
  ca->OnEventText("EVENT-HOLD", "2102");
  EXPECT_EQ(Count(ida, KS_SESSION_HELD, 0), 1);
  EXPECT_EQ(ca->ActiveCall()->State(), 'H');
  ASSERT_TRUE(PumpUntil([&] { return Count(idb, KS_SESSION_HELD) == 1; }, 6000)) << AllLog();
  // Our hang-up: a BYE, and the far end ends too; each reports once.
  ks_mlc_post('x', static_cast<int>(ida), 0, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return ca->ActiveCall() == nullptr && cb->ActiveCall() == nullptr; }, 6000))
      << AllLog();
  Pump(300);
  {
    const auto types = Types(gw);
    EXPECT_EQ(std::count(types.begin(), types.end(), "BYE"), 1);
  }
  EXPECT_EQ(Count(ida, KS_SESSION_DISCONNECTED), 1);
  EXPECT_EQ(Count(idb, KS_SESSION_DISCONNECTED), 1);
  EXPECT_EQ(KSeptSIPconn::CountLive(), 0);
  // The gateway's hang-up without a call is only logged.
  ca->OnEventText("BYE", "2102");
  EXPECT_EQ(Count(ida, KS_SESSION_DISCONNECTED), 1);
}

// Offers the endpoint cannot take: refused with a BYE after an OFFER, the leg gone and
// reported once; an INVITE message makes the endpoint offer.
TEST_F(KrtcCall, RefusedOffersAndAnInviteMessage) {
  Gateway gw;
  KSeptAcctKrtc* a = SignedIn(gw, "2201");
  ASSERT_NE(a, nullptr);
  KrtcClient* c = a->Client();
  struct {
    const char* what;
    std::string sdp;
  } cases[] = {
      {"no common codec", kNoCommonCodec},
      {"an sdp that is not SDP", "hello"},
  };
  int byes = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const int disconnected = CountState(KS_SESSION_DISCONNECTED);
    const std::string body = "SDP\n{\"messageType\":\"OFFER\",\"callID\":\"r1\",\"seq\":3,\"sdp\":\"" + row.sdp + "\"}";
    c->OnEventText(body.c_str(), "peer-r");
    EXPECT_EQ(c->ActiveCall(), nullptr);
    EXPECT_TRUE(ep.lines.Has("Krtc:REJECTED(st=")) << AllLog();
    EXPECT_EQ(CountState(KS_SESSION_DISCONNECTED), disconnected + 1);
    ++byes;
    ASSERT_TRUE(PumpUntil([&] { return gw.Count("\"body\": \"BYE\\r\\n\"") == byes; }, 3000)) << gw.Log();
  }
  EXPECT_EQ(KSeptSIPconn::CountLive(), 0);

  // An INVITE message: the endpoint offers (at once or once its candidates are in).
  c->OnEventText("SDP\n{\"messageType\":\"INVITE\",\"callID\":\"i1\",\"seq\":1,\"tieBreaker\":7}", "peer-i");
  ASSERT_NE(c->ActiveCall(), nullptr);
  EXPECT_STREQ(c->ActiveCall()->SipCallId().GetString(), "i1");
  ASSERT_TRUE(PumpUntil([&] { return Types(gw).size() == 3; }, 4000)) << gw.Log();
  auto posted = Messages(gw);
  EXPECT_EQ(posted[2]->Str("messageType"), "OFFER");
  EXPECT_EQ(posted[2]->Str("callID"), "i1");
  EXPECT_EQ(posted[2]->Int("seq"), 2);
  EXPECT_EQ(posted[2]->path, "/message?from=17&to=peer-i");
  c->OnEventText("BYE", nullptr);
  EXPECT_EQ(c->ActiveCall(), nullptr);
}

// An outgoing call whose OFFER never reaches the gateway (two closed connections) ends
// with "KRTC error", once.
TEST_F(KrtcCall, ALostOfferEndsTheCallOnce) {
  Gateway gw;
  KSeptAcctKrtc* a = SignedIn(gw, "2301");
  ASSERT_NE(a, nullptr);
  KrtcClient* c = a->Client();
  gw.Queue("message", "close", 200);
  gw.Queue("message", "close", 200);
  Dial(a, "peer-l");
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("KSeptSIPconn:NewINVITE(peer-l) KRTC error"); }, 6000)) << AllLog();
  EXPECT_TRUE(ep.lines.Has("Krtc:message-lost(kind=4)"));
  EXPECT_EQ(c->ActiveCall(), nullptr);
  EXPECT_EQ(CountState(KS_SESSION_DISCONNECTED), 1);
  Pump(200);
  EXPECT_EQ(CountState(KS_SESSION_DISCONNECTED), 1);
  EXPECT_EQ(KSeptSIPconn::CountLive(), 0);
}

// Faults that lose nothing: an ANSWER cut once is posted again with the same text and
// the call connects; the gateway going away during the call and coming back: the polls
// return and the call goes on (the far end's hold arrives).
TEST_F(KrtcCall, ACutAnswerIsSentAgainAndACallOutlivesAGatewayRestart) {
  Gateway gw("", "", true);
  Parties p;
  ASSERT_TRUE(Ringing(gw, "2401", "2402", &p));
  KrtcClient* ca = p.ca;
  KrtcClient* cb = p.cb;
  const long ida = p.ida, idb = p.idb;
  gw.Queue("message", "close", 200);
  ks_mlc_post('a', static_cast<int>(idb), 0, "");
  ASSERT_TRUE(BothConnected(p, 1));
  {
    auto posted = Messages(gw);
    ASSERT_GE(posted.size(), 3u);
    EXPECT_EQ(posted[1]->Str("messageType"), "ANSWER");
    EXPECT_EQ(posted[2]->Str("messageType"), "ANSWER");
    EXPECT_EQ(posted[1]->Int("seq"), posted[2]->Int("seq"));
    EXPECT_EQ(posted[1]->Str("sdp"), posted[2]->Str("sdp"));
  }
  EXPECT_FALSE(ep.lines.Has("Krtc:message-lost"));

  gw.Stop();
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("Krtc:poll again in"); }, 4000)) << AllLog();
  ASSERT_TRUE(gw.Start());
  const int polls = gw.Count("/wait?id=2401");
  ASSERT_TRUE(PumpUntil([&] { return gw.Count("/wait?id=2401") > polls && gw.Count("/wait?id=2402") > 0; }, 8000))
      << AllLog();
  EXPECT_NE(ca->ActiveCall(), nullptr);
  ks_mlc_post('h', static_cast<int>(idb), 0, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Count(ida, KS_SESSION_HELD, 0) == 1; }, 6000)) << AllLog();
  EXPECT_EQ(Count(ida, KS_SESSION_DISCONNECTED), 0);
  ks_mlc_post('x', static_cast<int>(idb), 0, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return ca->ActiveCall() == nullptr && cb->ActiveCall() == nullptr; }, 6000));
}

// A refused ANSWER (500) changes nothing: the call waits as it was, no BYE follows.
TEST_F(KrtcCall, ARefusedAnswerLeavesTheCallAsItWas) {
  Gateway gw("", "", true);
  KSeptAcctKrtc* a = SignedIn(gw, "2501");
  KSeptAcctKrtc* b = SignedIn(gw, "2502");
  ASSERT_TRUE(a && b);
  KrtcClient* cb = b->Client();
  Dial(a, "2502");
  ASSERT_TRUE(PumpUntil([&] { return cb->ActiveCall() != nullptr; }, 5000)) << AllLog();
  KSeptSIPconn* callee = cb->ActiveCall();
  gw.Queue("message", "answer", 500);
  ks_mlc_post('a', static_cast<int>(callee->CallId()), 0, "");
  ASSERT_TRUE(PumpUntil([&] { return Types(gw).size() == 2; }, 4000)) << gw.Log();
  Pump(500);
  EXPECT_EQ(Types(gw), (std::vector<std::string>{"OFFER", "ANSWER"}));
  EXPECT_EQ(cb->ActiveCall(), callee);
  EXPECT_EQ(callee->State(), 'a');
  EXPECT_EQ(CountState(KS_SESSION_DISCONNECTED), 0);
  EXPECT_FALSE(ep.lines.Has("Krtc:message-lost"));
}

// The gateway asks A for an offer (INVITE): A's OFFER reaches B through the relay, B
// answers, A takes the ANSWER and posts OK; both are connected.
TEST_F(KrtcCall, AnInviteMessageMakesTheEndpointOfferAndTheAnswerIsAcknowledged) {
  Gateway gw("", "", true);
  KSeptAcctKrtc* a = SignedIn(gw, "2701");
  KSeptAcctKrtc* b = SignedIn(gw, "2702");
  ASSERT_TRUE(a && b);
  KrtcClient* ca = a->Client();
  KrtcClient* cb = b->Client();
  ca->OnEventText("SDP\n{\"messageType\":\"INVITE\",\"callID\":\"inv-1\",\"seq\":1,\"tieBreaker\":9}", "2702");
  ASSERT_NE(ca->ActiveCall(), nullptr);
  const long ida = ca->ActiveCall()->CallId();
  ASSERT_TRUE(PumpUntil([&] { return cb->ActiveCall() != nullptr; }, 5000)) << AllLog();
  const long idb = cb->ActiveCall()->CallId();
  EXPECT_STREQ(cb->GetCallID().GetString(), "inv-1");
  ks_mlc_post('a', static_cast<int>(idb), 0, "");
  ASSERT_TRUE(BothConnected(Parties{a, b, ca, cb, ida, idb}, 1));
  EXPECT_EQ(Types(gw), (std::vector<std::string>{"OFFER", "ANSWER", "OK"}));
  auto posted = Messages(gw);
  EXPECT_EQ(posted[0]->path, "/message?from=2701&to=2702");
  EXPECT_EQ(posted[0]->Int("seq"), 2);
  EXPECT_EQ(posted[2]->path, "/message?from=2701&to=2702");
  ks_mlc_post('x', static_cast<int>(ida), 0, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return ca->ActiveCall() == nullptr && cb->ActiveCall() == nullptr; }, 6000));
  EXPECT_EQ(Count(ida, KS_SESSION_DISCONNECTED), 1);
  EXPECT_EQ(Count(idb, KS_SESSION_DISCONNECTED), 1);
}

}  // namespace
