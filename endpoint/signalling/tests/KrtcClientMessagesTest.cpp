// The gateway client's call messages: the bodies received on the poll (events, JSON
// errors, ids, seq and tie-breakers, TURN credentials in a message), the JSON messages
// posted for the active call, the descriptions made from received messages, and the
// unique ids of calls.
#include <json-c/json.h>

#include <set>

#include "krtc_test_fixture.h"
#include "signalling/SmSDP.h"
#include "signalling/sm_unique_id.h"

using namespace krtc_test;

namespace {

// Tests that need a signed-in client derive from this. SignedIn leaves the account in a member
// because several tests also read its id and text options.
class KrtcMessages : public Krtc {
 protected:
  // Signed in to the stand-in, with the client at hand.
  KrtcClient* SignedIn(Gateway& gw) {
    // Start only begins the sign-in. The wait that follows accepts an account without a client as
    // not ready yet, and gives up after 5 s. Null stands for both a failed start and a timeout, so
    // callers assert on the result before using it.
    account = Start(gw.Server());
    if (!account || !PumpUntil([&] { return account->Client() && account->Client()->State() == 'a'; }, 5000))
      return nullptr;
    return account->Client();
  }
  KSeptAcctKrtc* account = nullptr;
};

TEST(SmUniqueId, TwentyFourBase64CharactersNeverRepeated) {
  std::set<std::string> seen;
  // 24 base64 characters carry 24 * 6 = 144 bits, which is 18 whole bytes, so no '=' padding is
  // due and the alphabet checked below leaves it out.
  for (int i = 0; i < 2000; ++i) {
    const std::string id = sm_unique_id().GetString();
    ASSERT_EQ(id.size(), 24u) << id;
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    seen.insert(id);
  }
  // The set swallows a duplicate silently, so a repeated id shows up only here, as a size below
  // 2000.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST_F(KrtcMessages, ReceivedBodiesWithoutACallByTable) {
  Gateway gw;
  KrtcClient* c = SignedIn(gw);
  ASSERT_NE(c, nullptr);
  // The rows share one client, and each must leave it in state 'a' without a call, so they don't
  // depend on their order. In the row with the long word, 16 letters are logged as the first 12
  // followed by two dots.
  struct {
    const char* what;
    const char* body;
    const char* log;
  } cases[] = {
      {"a hold event without call", "EVENT-HOLD", "KRTC error: unknown message"},
      {"an unknown first word", "HELLO there", "KRTC error: unknown message"},
      {"a long first word is shortened", "ABCDEFGHIJKLMNOP", "Krtc:msg(ABCDEFGHIJKL..,DN:1001)"},
      {"SDP without an object", "SDP\nnothing", "JSON error "},
      {"a truncated object", "SDP\n{\"messageType\":\"OK\",\"seq\":", "here>"},
      {"an answer without call", "SDP\n{\"messageType\":\"ANSWER\",\"seq\":4}", "Krtc:no-active-conn"},
      {"an OK without call", "SDP\n{\"messageType\":\"OK\",\"seq\":1}", "Krtc:no-active-conn"},
      {"a NACK does nothing", "SDP\n{\"messageType\":\"NACK\",\"seq\":1}", "Krtc:got(NACK,seq=1)"},
      {"a hang-up without call", "BYE", "Krtc:msg(BYE,DN:1001)"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    // Some rows expect the same log text, such as the two with "unknown message", so without
    // clearing, a line left by an earlier row would let a later one pass.
    ep.lines.Clear();
    c->OnEventText(row.body, nullptr);
    EXPECT_TRUE(ep.lines.Has(row.log)) << AllLog();
    EXPECT_EQ(c->ActiveCall(), nullptr);
    EXPECT_EQ(c->State(), 'a');
  }
}

TEST_F(KrtcMessages, IdsSeqTieBreakersAndTurnCredentialsOfReceivedMessages) {
  Gateway gw;
  KrtcClient* c = SignedIn(gw);
  ASSERT_NE(c, nullptr);
  // The expected seq is the received one plus one: 4 gives 5, and 0 gives 1. The third row has an
  // empty offererSessionId, which must count as absent so that the answerer's id is taken.
  struct {
    const char* what;
    const char* json;
    const char* call_id;  // null: a new 24-character id
    int seq;
  } cases[] = {
      {"callID wins", "{\"messageType\":\"OK\",\"seq\":4,\"callID\":\"c1\",\"offererSessionId\":\"o1\"}", "c1", 5},
      {"else offererSessionId", "{\"messageType\":\"OK\",\"seq\":7,\"offererSessionId\":\"o2\"}", "o2", 8},
      {"else answererSessionId", "{\"messageType\":\"OK\",\"seq\":0,\"offererSessionId\":\"\",\"answererSessionId\":\"a3\"}",
       "a3", 1},
      {"neither: a new id", "{\"messageType\":\"OK\",\"seq\":2}", nullptr, 3},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    json_object* o = json_tokener_parse(row.json);
    ASSERT_NE(o, nullptr);
    c->OnMessage(o);
    // json_tokener_parse gives the test its own reference, which is released here after OnMessage
    // returns. OnMessage must therefore not release the object itself, or it would be freed twice.
    json_object_put(o);
    // The row without ids follows one that left "a3", so a length of 24 also shows that the old id
    // was replaced and not kept.
    if (row.call_id)
      EXPECT_STREQ(c->GetCallID().GetString(), row.call_id);
    else
      EXPECT_EQ(c->GetCallID().GetLength(), 24);
    EXPECT_EQ(c->Seq(), row.seq);
  }
  // The tie-breaker lies strictly between 0 and 2^30, so from 1 to 1073741823.
  EXPECT_GT(c->LocalTieBreaker(), 0);
  EXPECT_LT(c->LocalTieBreaker(), 1 << 30);
  json_object* o = json_tokener_parse(
      "{\"messageType\":\"OK\",\"seq\":1,\"tieBreaker\":1234,\"TURNusername\":\"tu\",\"TURNpassword\":\"tp\"}");
  c->OnMessage(o);
  json_object_put(o);
  // Credentials inside a message end up in the account's options, not just in the client, and set
  // an expiry although the user text "tu" holds no time.
  EXPECT_EQ(c->RemoteTieBreaker(), 1234);
  EXPECT_STREQ(account->GetTextOption("turn-user"), "tu");
  EXPECT_GT(c->TurnExpiry(), 0);
}

TEST_F(KrtcMessages, PostedMessagesKeepTheSeqUntilOneIsReceived) {
  Gateway gw;
  KrtcClient* c = SignedIn(gw);
  ASSERT_NE(c, nullptr);
  // Building a message must not advance the seq: both texts carry 0. The callID is empty because
  // no call has been started, and the tie-breaker is read from the client to complete the expected
  // text.
  const std::string first = c->BuildMessage("SDP", "OK").GetString();
  const std::string second = c->BuildMessage("SDP", "NACK").GetString();
  const std::string tie = std::to_string(c->LocalTieBreaker());
  EXPECT_EQ(first, "SDP\n{\"messageType\":\"OK\",\"callID\":\"\",\"seq\":0,\"tieBreaker\":" + tie + "}\n");
  EXPECT_EQ(second, "SDP\n{\"messageType\":\"NACK\",\"callID\":\"\",\"seq\":0,\"tieBreaker\":" + tie + "}\n");
  // Without a call nothing is posted.
  EXPECT_EQ(c->SendMessage("OK"), -1);
  EXPECT_TRUE(ep.lines.Has("Krtc:send(no-gs-conn)"));

  // A call of the test's own: started, messages and a hang-up posted to the peer.
  auto* call = new TestCall(901, account->Id(), 'C');
  EXPECT_EQ(c->StartCall(call, "peer-5"), 0);
  // The refused second start must leave the first call as it was. The requests counted below still
  // go to peer-5.
  EXPECT_EQ(c->StartCall(call, "peer-6"), -491) << "one call at a time";
  EXPECT_EQ(c->GetCallID().GetLength(), 24);
  // Starting a call gives it a fresh id and seq 1, where the messages built before it had 0.
  EXPECT_EQ(c->Seq(), 1);
  // A result of 0 or more means only that the message was accepted. The request goes out while the
  // test pumps, hence the wait before counting.
  EXPECT_GE(c->SendMessage("OK"), 0);
  EXPECT_GE(c->SendMessage("OK"), 0);
  // The sender in the path is 17, the id the gateway gave at sign-in, not the DN.
  ASSERT_TRUE(PumpUntil([&] { return gw.Count("/message?from=17&to=peer-5") == 2; }, 3000)) << gw.Log();
  // The same seq in both, since nothing was received between them.
  EXPECT_EQ(gw.Count("SDP\\n{\\\"messageType\\\":\\\"OK\\\",\\\"callID\\\":"), 2) << gw.Log();
  EXPECT_EQ(gw.Count(",\\\"seq\\\":1,\\\"tieBreaker\\\":"), 2) << gw.Log();
  EXPECT_GE(c->SendBye(), 0);
  // The peer is cleared as soon as the BYE is handed over, while the active call stays until the
  // gateway answers.
  EXPECT_TRUE(c->Peer().IsEmpty());
  ASSERT_TRUE(PumpUntil([&] { return c->ActiveCall() == nullptr; }, 3000)) << "the BYE's answer ends the call";
  EXPECT_EQ(gw.Count("\"body\": \"BYE\\r\\n\""), 1) << gw.Log();
}

TEST_F(KrtcMessages, APostWhoseConnectionFailsIsSentOnceMore) {
  Gateway gw;
  KrtcClient* c = SignedIn(gw);
  ASSERT_NE(c, nullptr);
  auto* call = new TestCall(911, account->Id(), 'C');
  ASSERT_EQ(c->StartCall(call, "p"), 0);
  // Once closed unanswered: the same text again.
  gw.Queue("message", "close", 200);
  EXPECT_GE(c->SendMessage("OK"), 0);
  ASSERT_TRUE(PumpUntil([&] { return gw.Count("\"name\": \"message\"") == 2; }, 3000)) << gw.Log();
  // The wait ends at the second request. This extra time lets an unwanted third one arrive before
  // the bodies are collected.
  Pump(200);
  std::vector<std::string> bodies;
  // Each record is cut from its body onwards, so the comparison leaves out the fields logged ahead
  // of it.
  for (const std::string& r : gw.Requests())
    if (r.find("\"name\": \"message\"") != std::string::npos) bodies.push_back(r.substr(r.find("\"body\"")));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_FALSE(ep.lines.Has("Krtc:message-lost"));
  // A BYE closed twice is lost, and the call ends all the same.
  gw.Queue("message", "close", 200);
  gw.Queue("message", "close", 200);
  EXPECT_GE(c->SendBye(), 0);
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("Krtc:message-lost(kind=6)"); }, 3000)) << gw.Log();
  EXPECT_EQ(c->ActiveCall(), nullptr);
  EXPECT_EQ(gw.Count("\"body\": \"BYE\\r\\n\""), 2);
}

TEST_F(KrtcMessages, EventsDriveTheActiveCall) {
  Gateway gw;
  KrtcClient* c = SignedIn(gw);
  ASSERT_NE(c, nullptr);
  // The reaction depends on the call's state as well as on the event: EVENT-TALK gives "t+0" on a
  // call in state 'H' but "a0" on one in state 'i'.
  struct {
    const char* what;
    char state;
    const char* body;
    const char* verb;
  } cases[] = {
      {"hold by the other party", 'C', "EVENT-HOLD", "h+0"},
      {"talk on a held call retrieves it", 'H', "EVENT-TALK\r\nTURNusername: 1:tu\r\nTURNpassword: tp\r\n", "t+0"},
      {"talk on a ringing call answers it", 'i', "EVENT-TALK", "a0"},
  };
  int id = 902;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    auto* call = new TestCall(id++, account->Id(), row.state);
    ASSERT_EQ(c->StartCall(call, "p"), 0);
    c->OnEventText(row.body, nullptr);
    // The whole list is compared, so a second verb, or one too many from the same event, fails the
    // row.
    EXPECT_EQ(call->Verbs(), std::vector<std::string>{row.verb});
    // A received BYE ends the call at once, without pumping. The next row relies on this, since
    // StartCall refuses a second call with -491.
    c->OnEventText("BYE", nullptr);
    EXPECT_EQ(c->ActiveCall(), nullptr);
  }
  // The password came with the second row's event. The third row's event has no credentials and
  // must not wipe it.
  EXPECT_STREQ(account->GetTextOption("turn-pswd"), "tp");
}

TEST_F(KrtcMessages, APollMessageTakesThePragmaAsPeer) {
  Gateway gw;
  KrtcClient* c = SignedIn(gw);
  ASSERT_NE(c, nullptr);
  // The extra header names the sender, and the client must take it as its peer even though it has
  // no call.
  gw.Queue("wait", "answer", 200, "SDP\\n{\"messageType\":\"OK\",\"seq\":2,\"callID\":\"k9\"}\\n", "Pragma: peer-9");
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("Krtc:got(OK,seq=2)"); }, 4000));
  EXPECT_STREQ(c->Peer().GetString(), "peer-9");
  EXPECT_STREQ(c->GetCallID().GetString(), "k9");
  // A body above the connection's bound is refused without a crash; the poll goes on.
  const std::string big = "SDP\\n{\"a\":\"" + std::string(1100000, 'x') + "\"}";
  gw.Queue("wait", "answer", 200, big);
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("HTTPconn:declared body refused"); }, 6000));
  EXPECT_EQ(c->State(), 'a');
}

// Mangled bodies (bytes changed, cut, repeated) of every kind never crash the client or
// start a call; a fixed seed keeps the run the same.
TEST_F(KrtcMessages, MangledBodiesAreDroppedSafely) {
  Gateway gw;
  KrtcClient* c = SignedIn(gw);
  ASSERT_NE(c, nullptr);
  const std::vector<std::string> seeds = {
      "SDP\n{\"messageType\":\"OK\",\"seq\":3,\"callID\":\"x\",\"tieBreaker\":5}\n",
      "SDP\n{\"messageType\":\"ANSWER\",\"sdp\":\"v=0\\r\\n\",\"Candidates\":[{\"sdpMLineIndex\":7,"
      "\"candidate\":\"1 1 udp 1 127.0.0.1 9 typ host\"}]}",
      "EVENT-TALK\r\nTURNusername: 1:u\r\nTURNpassword: p\r\n", "EVENT-HOLD", "BYE"};
  uint32_t state = 12345;
  // The 32-bit state wraps around by design, and the comma expression returns bits 16 to 30, a
  // value from 0 to 32767. The low bits of such a generator repeat quickly and are left out.
  // Adding or removing a call of next() changes all the bodies that follow.
  auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
  for (int i = 0; i < 3000; ++i) {
    std::string t = seeds[next() % seeds.size()];
    const int edits = 1 + static_cast<int>(next() % 4);
    // A cut at position 0 empties the text, and the next edit would then divide by zero in the
    // remainder, so the loop stops on an empty text.
    for (int e = 0; e < edits && !t.empty(); ++e) {
      const size_t at = next() % t.size();
      switch (next() % 3) {
        case 0: t[at] = static_cast<char>(next() & 0xFF); break;
        case 1: t.resize(at); break;
        // Up to 7 characters are doubled in place: "BYE" with position 1 and length 2 becomes
        // "BYEYE".
        default: t.insert(at, t.substr(at, next() % 8)); break;
      }
    }
    // Only a pointer is passed, so a zero byte written by an edit ends the text there for the
    // client.
    c->OnEventText(t.c_str(), (next() & 1) ? "peer" : nullptr);
    ASSERT_EQ(c->ActiveCall(), nullptr) << t;
  }
}

// Two clients of ours signed in to the relaying stand-in: what one posts to the other
// arrives on the other's poll, with the sender as its peer.
TEST_F(KrtcMessages, TheRelayJoinsTwoClients) {
  Gateway gw("", "", true);
  // Start signs in with the fixture's current user, so this has to be set before each of the two
  // starts.
  user = "2001";
  KSeptAcctKrtc* a = Start(gw.Server());
  user = "2002";
  KSeptAcctKrtc* b = Start(gw.Server());
  // Both must be signed in before anything is posted, so that the relay knows the receiver.
  ASSERT_TRUE(PumpUntil([&] { return a->Client() && b->Client() && a->Client()->State() == 'a' &&
                                     b->Client()->State() == 'a'; }, 5000));
  KrtcClient* ca = a->Client();
  KrtcClient* cb = b->Client();
  // With relaying on, the client id is the DN and not 17, which is what lets "2002" serve as the
  // peer below.
  EXPECT_STREQ(ca->ClientId().GetString(), "2001");
  auto* call = new TestCall(921, a->Id(), 'C');
  ASSERT_EQ(ca->StartCall(call, "2002"), 0);
  EXPECT_GE(ca->SendMessage("OK"), 0);
  ASSERT_TRUE(PumpUntil([&] { return ep.lines.Has("Krtc:got(OK,seq=1)"); }, 4000)) << gw.Log();
  EXPECT_STREQ(cb->Peer().GetString(), "2001");
  EXPECT_STREQ(cb->GetCallID().GetString(), ca->GetCallID().GetString());
  // The received seq was 1, so the receiver goes on with 2. It has also taken over the caller's
  // call id without having a call of its own.
  EXPECT_EQ(cb->Seq(), 2);
  EXPECT_GE(ca->SendBye(), 0);
  // The caller's call ends on the gateway's answer and the other client logs the BYE from its
  // poll. Either may come first, so both are awaited together.
  ASSERT_TRUE(PumpUntil([&] { return ca->ActiveCall() == nullptr && ep.lines.Has("Krtc:msg(BYE,DN:2002)"); }, 4000));
}

TEST_F(KrtcMessages, DescriptionsFromMessagesCarryTheirCandidates) {
  Gateway gw;
  KrtcClient* c = SignedIn(gw);
  ASSERT_NE(c, nullptr);
  const char* json =
      "{\"messageType\":\"OFFER\",\"sdp\":\"v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nc=IN IP4 127.0.0.1\\r\\n"
      "t=0 0\\r\\nm=audio 4000 RTP/AVP 0\\r\\na=rtpmap:0 PCMU/8000\\r\\nm=video 4002 RTP/AVP 96\\r\\n"
      "a=rtpmap:96 VP8/90000\\r\\n\",\"Candidates\":["
      "{\"sdpMLineIndex\":0,\"candidate\":\"1 1 udp 2130706431 127.0.0.1 4000 typ host\"},"
      "{\"sdpMLineIndex\":1,\"candidate\":\"2 1 udp 2130706431 127.0.0.1 4002 typ host\"}]}";
  json_object* o = json_tokener_parse(json);
  ASSERT_NE(o, nullptr);
  // Each candidate goes to the media section its sdpMLineIndex counts to: 0 is the audio line and
  // 1 the video line.
  SmSDP* sdp = c->SdpFromJson(o);
  // The JSON is released before the description is read, so the description must hold copies and
  // not pointers into it.
  json_object_put(o);
  ASSERT_NE(sdp, nullptr);
  EXPECT_STREQ(sdp->GetMediaAttr(SM_MEDIA_AUDIO, "candidate"), "1 1 udp 2130706431 127.0.0.1 4000 typ host");
  EXPECT_STREQ(sdp->GetMediaAttr(SM_MEDIA_VIDEO, "candidate"), "2 1 udp 2130706431 127.0.0.1 4002 typ host");
  // The received sdp text has no candidate lines, so the printed text has to come from the parsed
  // attributes. Print adds the "a=candidate:" that the stored values lack.
  EXPECT_TRUE(sdp->m_raw.IsEmpty());
  const std::string printed = sdp->Print().GetString();
  EXPECT_NE(printed.find("a=candidate:2 1 udp"), std::string::npos) << printed;
  // The description made by SdpFromJson belongs to the caller.
  delete sdp;
}

}  // namespace
