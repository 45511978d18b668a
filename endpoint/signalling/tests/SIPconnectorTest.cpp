// The call leg's signalling half without a dialog: offers, remote descriptions with their
// version check, leg set-up from the answer, the ICE set-up rules and the queued INVITE
// response, against media legs that record what they are asked.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/SMcodecBase.h"
#include "media/sm_codec.h"
#include "platform/ice/plat_ice.h"
#include "sdp_test_support.h"
#include "signalling/SIPconnector.h"
#include "signalling/SmDNS.h"

namespace {


// Drives the signalling connector through remote descriptions, local offers, ICE gathering and
// hold forms, with no dialog or socket behind it. TestConnector stubs the dialog hooks, serves
// account options from maps and hands out fake legs, which count and store what they are asked.
// Each test sets options or leg state first, calls the connector, then reads the legs, the log and
// the lists of sent codes and gathering results. A connector gathers by default, so tests that
// want a settled answer at once call SetIceEnabled(0) before the first offer.
struct FakeLeg : KSeptMediaLeg {
  FakeLeg(int kind, long id) : KSeptMediaLeg(kind, id), port(kind == 0 ? 40000 : 40002) {}
  bool OpenPorts() override { return true; }
  int LocalRtpPort() const override { return port; }
  void SetLocalRtpPort(int p) override { port = p; }
  const char* StateName() const override { return held ? "held" : "idle"; }
  bool IsHeld() const override { return held; }
  bool IsCodecSet() const override { return codec != nullptr; }
  int Configure(const SmIPaddr& a, int rtp, int rtcp, int dir, int, int) override {
    ++configured;
    address = a.ToString(false);
    rtp_port = rtp;
    rtcp_port = rtcp;
    direction = dir;
    return 0;
  }
  int SetCodec(SMcodecBase* c) override {
    // The leg takes ownership of the codec here, and a renegotiated codec frees the one before it.
    codec.reset(c);
    return 0;
  }
  int AddSupplementaryCodec(SMcodecBase* c) override {
    supplements.emplace_back(c);
    return 0;
  }
  void Refresh() override {}
  int SetupSRTP(const SmCryptoDescr*, const SmCryptoDescr*) override { return 0; }
  int SetupDTLS(const SmCryptoDescr*) override { return 0; }
  int Start() override {
    ++started;
    return 200;
  }
  int Hold() override { return 200; }
  int Resume() override { return 200; }
  void Stop(bool) override {}
  // The return value steers the connector: 1 means the candidates are already there, 0 means
  // gathering runs and the caller must wait, and a negative value is a failure that
  // setup_ICE_agent turns into 503. A test picks the outcome through gathered and ice_result
  // before it calls in.
  int SetupIce(const pj_ice_strans_cfg& config, KSeptIceOwner* o) override {
    ++ice_setups;
    cfg = config;
    owner = o;
    return gathered ? 1 : ice_result;
  }
  int IceState() const override { return ice_state; }
  // Components count from 1 while kinds count from 0, so audio is component 1 and video is 2. The
  // tests pass this value back to the gathering callbacks to say which leg has finished.
  int IceComponent() const override { return Kind() + 1; }
  void IceSetupRemote(const SmSDP*) override { ++ice_started; }
  void StopIce() override { ++ice_stopped; }
  void DestroyIce() override { ++ice_destroyed; }
  void AddLocalCandidates(SmSDP* sdp) override {
    // One fixed candidate is enough, as the tests look only at whether the attribute is present in
    // the media section, never at its text.
    sdp->SetMediaAttr(Kind(), "candidate", "1 1 UDP 2130706431 192.0.2.1 40000 typ host");
  }
  void RemoveIceAttributes(SmSDP* sdp) override { sdp->RemoveMediaAttr(Kind(), "candidate"); }

  int port;
  bool held = false;
  std::unique_ptr<SMcodecBase> codec;
  std::vector<std::unique_ptr<SMcodecBase>> supplements;
  // The direction starts at -1, so a leg that was never configured cannot pass for one that was
  // given a real direction.
  int configured = 0, rtp_port = 0, rtcp_port = 0, direction = -1, started = 0;
  std::string address;
  int ice_setups = 0, ice_result = 0, ice_state = 0, ice_started = 0, ice_stopped = 0, ice_destroyed = 0;
  // Has priority over ice_result: once it is set, SetupIce reports 1 whatever result was prepared.
  bool gathered = false;
  pj_ice_strans_cfg cfg;
  KSeptIceOwner* owner = nullptr;
};

class TestConnector : public SIPconnector {
 public:
  TestConnector(uint32_t mask, XKVList* codecs) : SIPconnector(7, mask, codecs) {}
  int on_dialog_event(int, SM_PhoneDialog*, TKSIPTransactionDescriptor*) override { return 0; }
  int RecordIncoming(CKSIPWMessage*, bool) override { return 0; }
  int RecordOutgoing(int, bool, const char*, int) override { return 0; }
  int GetExtraHeaders(int, SM_PhoneDialog*, CKHdrSet*& h) override {
    h = nullptr;
    return 0;
  }
  int CheckReINVITE(SM_PhoneDialog*, CKSIPWMessage*) override { return 200; }
  int AcceptReplacement(SM_PhoneDialog*) override { return 200; }
  int on_dialog_accepted() override { return 0; }
  int OnINFO(TKSIPTransactionDescriptor*, CKSIPWMessage*) override { return 200; }
  int OnNOTIFY(TKSIPTransactionDescriptor*, CKSIPWMessage*) override { return 501; }
  int OnREFER(TKSIPTransactionDescriptor*, CKSIPWMessage*) override { return 0; }
  int CheckReferTarget(const CKSIPWURI&, const CKSIPWEndPoint&, const char*, CKSString&, int&, CKSString&) override {
    return 502;
  }
  int SendOfferOrREFER(SM_PhoneDialog*, CKHdrSet*, CKSString&, CKSString&) override { return 0; }
  int CanNotifyTransferDone(SM_PhoneDialog*) override { return 0; }

  // The cast holds because CreateLeg makes no other kind of leg. The result is null before a leg
  // exists and after a description closes it, so tests fetch it again after each call instead of
  // keeping the pointer.
  FakeLeg* Audio() { return static_cast<FakeLeg*>(AudioLeg()); }
  FakeLeg* Video() { return static_cast<FakeLeg*>(VideoLeg()); }

  std::map<std::string, std::string> text_options;
  std::map<std::string, int> int_options;
  // Codes of the INVITE responses that had been queued and were then let go, in order. An empty
  // list proves that nothing went out early.
  std::vector<int> sent;
  // Outcomes of gathering as reported to the owner: the tests see 1 when no response was waiting,
  // 0 when a queued one was sent, and -1 on failure.
  std::vector<int> results;
  int published = 0;
  int created = 0;
  bool fail_video = false;

 protected:
  CKSString TextOption(const char* name) override {
    auto it = text_options.find(name);
    return it == text_options.end() ? CKSString() : CKSString(it->second.c_str());
  }
  // An option that a test did not set yields the caller's own fallback, so the connector's
  // defaults are exercised too.
  int IntOption(const char* name, int fallback) override {
    auto it = int_options.find(name);
    return it == int_options.end() ? fallback : it->second;
  }
  void do_send_ICE_queued_resp(int code) override { sent.push_back(code); }
  void GatheringResult(int result) override { results.push_back(result); }
  void HandSDPToDialog(SmSDP*) override { ++published; }
  KSeptMediaLeg* CreateLeg(int kind) override {
    ++created;
    // The id follows the pattern connector, then 4 for audio or 5 for video: connector 7 gets legs
    // 74 and 75. With fail_video set, only kind 1 comes back null, and the attempt still counts in
    // created.
    return kind == 1 && fail_video ? nullptr : new FakeLeg(kind, 7 * 10 + kind + 4);
  }
};

// Owns the codec list for one test. As a member of the fixture it outlives the connectors, which
// are locals of the test body and are given the bare pointer.
struct Codecs {
  XKVList* list = xkvlist_new();
  Codecs() {
    xkvlist_add_empty(list, "PCMU");
    xkvlist_add_empty(list, "PCMA");
    xkvlist_add_int(list, "VP8", 97);
  }
  ~Codecs() { xkvlist_free(list); }
};

// A mask with one bit per codec id. The list above names VP8 as well, so it is this mask that
// keeps a video section out of the plain audio tests.
constexpr uint32_t kAudio = 1u << SM_CODEC_PCMU | 1u << SM_CODEC_PCMA;

// The version lands in the o= line, which is what the connector compares between descriptions.
// Session attributes must come before the first m= line, or they would belong to that media
// section instead.
std::string body(int version, const std::string& media, const std::string& session = "") {
  return "v=0\r\no=peer 77 " + std::to_string(version) + " IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\nt=0 0\r\n" +
         session + media;
}
// Payload type 0 is statically PCMU and needs no rtpmap, while 101 is dynamic and means nothing
// without one.
const std::string kPcmu = "m=audio 5004 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n";

// SDP text does not say whether it is an offer or an answer, so the flag is set after parsing. The
// result is a raw pointer: tests hand it straight to on_SDP_offer, or wrap it in a unique_ptr when
// only a static check reads it.
SmSDP* remote(const std::string& text, bool offer = true) {
  SmSDP* sdp = sdptest::parse(text, 0xA);
  sdp->m_is_offer = offer ? 1 : 0;
  return sdp;
}

class SIPconnectorTest : public sdptest::SdpTest {
 protected:
  Codecs codecs;
};

TEST_F(SIPconnectorTest, RemoteDescriptionsAreCheckedByVersion) {
  TestConnector c(kAudio, codecs.list);
  c.SetIceEnabled(0);
  ASSERT_EQ(200, c.on_SDP_offer(remote(body(1, kPcmu))));
  ASSERT_NE(nullptr, c.Audio());
  EXPECT_EQ(1, c.Audio()->configured);
  EXPECT_EQ(5004, c.Audio()->rtp_port);
  // The description has no a=rtcp line, so the RTCP port is the RTP port plus one: 5004 gives
  // 5005.
  EXPECT_EQ(5005, c.Audio()->rtcp_port);
  EXPECT_EQ("192.0.2.20", c.Audio()->address);
  EXPECT_EQ(SC_DIR_SENDRECV, c.Audio()->direction);
  EXPECT_EQ(SM_CODEC_PCMU, c.Audio()->codec->CodecId());

  // The same description again leaves the legs alone.
  EXPECT_EQ(200, c.on_SDP_offer(remote(body(1, kPcmu))));
  EXPECT_TRUE(logged("Same as previous SDP (ver 1)"));
  EXPECT_EQ(1, c.Audio()->configured);

  // A newer one moves the leg; an older answer is ignored, an older offer is taken.
  EXPECT_EQ(200, c.on_SDP_offer(remote(body(3, "m=audio 6000 RTP/AVP 0\r\n"))));
  EXPECT_EQ(6000, c.Audio()->rtp_port);
  EXPECT_EQ(200, c.on_SDP_offer(remote(body(2, "m=audio 6100 RTP/AVP 0\r\n"), false)));
  EXPECT_TRUE(logged("ignoring old answer SDP (got ver=3 already)"));
  EXPECT_EQ(6000, c.Audio()->rtp_port);
  EXPECT_EQ(200, c.on_SDP_offer(remote(body(2, "m=audio 6200 RTP/AVP 0\r\n"))));
  EXPECT_EQ(6200, c.Audio()->rtp_port);
  // Nothing started before the ACK; the ACK starts the audio leg once.
  EXPECT_EQ(0, c.Audio()->started);
  EXPECT_EQ(200, c.on_dialog_ACKed());
  EXPECT_EQ(200, c.on_dialog_ACKed());
  EXPECT_EQ(1, c.Audio()->started);
}

TEST_F(SIPconnectorTest, SectionRulesOfTheRemoteDescription) {
  {
    SCOPED_TRACE("no common codec");
    TestConnector c(kAudio, codecs.list);
    c.SetIceEnabled(0);
    // Payload type 9 is neither of the two codecs in the mask, so the offer is refused before any
    // leg is made.
    EXPECT_EQ(488, c.on_SDP_offer(remote(body(1, "m=audio 5004 RTP/AVP 9\r\n"))));
    EXPECT_EQ("No matching codecs found", std::string(c.ReasonText().GetString()));
    EXPECT_EQ(nullptr, c.Audio());
  }
  {
    SCOPED_TRACE("port 0 closes the leg");
    TestConnector c(kAudio, codecs.list);
    c.SetIceEnabled(0);
    ASSERT_EQ(200, c.on_SDP_offer(remote(body(1, kPcmu))));
    ASSERT_NE(nullptr, c.Audio());
    // The version must rise to 2 here: a second description with version 1 would be taken as a
    // repeat and leave the leg open.
    EXPECT_EQ(200, c.on_SDP_offer(remote(body(2, "m=audio 0 RTP/AVP 0\r\n"))));
    EXPECT_EQ(nullptr, c.Audio());
  }
  {
    SCOPED_TRACE("a recording peer does not get our media");
    TestConnector c(kAudio, codecs.list);
    c.SetIceEnabled(0);
    ASSERT_EQ(200, c.on_SDP_offer(remote(body(1, kPcmu, "a=x-media-op:record\r\n"))));
    ASSERT_NE(nullptr, c.Audio());
    EXPECT_EQ(SC_DIR_RECVONLY, c.Audio()->direction);
  }
  {
    SCOPED_TRACE("a stated direction is kept, the default fills in");
    TestConnector c(kAudio, codecs.list);
    c.SetIceEnabled(0);
    c.SetExtraDirection(0x1000);
    ASSERT_EQ(200, c.on_SDP_offer(remote(body(1, kPcmu + "a=sendonly\r\n"))));
    // The leg receives the direction as the peer stated it, not mirrored, with the extra bit
    // 0x1000 or-ed in: sendonly stays SC_DIR_SENDONLY.
    EXPECT_EQ(SC_DIR_SENDONLY | 0x1000, c.Audio()->direction);
  }
  {
    SCOPED_TRACE("a video leg that cannot be made only disables video");
    TestConnector c(kAudio | 1u << SM_CODEC_VP8, codecs.list);
    c.SetIceEnabled(0);
    c.fail_video = true;
    EXPECT_EQ(200, c.on_SDP_offer(remote(body(1, kPcmu + "m=video 5006 RTP/AVP 97\r\na=rtpmap:97 VP8/90000\r\n"))));
    EXPECT_TRUE(logged("Video stream disabled"));
    EXPECT_NE(nullptr, c.Audio());
    EXPECT_EQ(nullptr, c.Video());
    const SmSDPcodec* video = c.LocalSDP()->FindMedia(1, 0xFFFFFFFFu);
    ASSERT_NE(nullptr, video);
    // The video section stays in our description with port 0 instead of vanishing, because an
    // answer must keep one m= line for each one in the offer.
    EXPECT_EQ(0, video->port);
  }
}

TEST_F(SIPconnectorTest, OfferAndDirections) {
  TestConnector c(kAudio, codecs.list);
  c.SetIceEnabled(0);
  // Starts at a value the call does not produce here, so the 200 checked below was really written
  // by it.
  int code = -1;
  SmSDP* offer = c.our_offer_SDP(code, false);
  ASSERT_NE(nullptr, offer);
  EXPECT_EQ(200, code);
  const std::string text = offer->Print().GetString();
  EXPECT_NE(std::string::npos, text.find("m=audio 40000 RTP/AVP 0 8 101")) << text;
  EXPECT_NE(std::string::npos, text.find("a=rtpmap:101 telephone-event/8000")) << text;
  // Reuse keeps the object; a fresh one replaces it.
  EXPECT_EQ(offer, c.our_offer_SDP(code, true));
  // Both calls shared one leg: asking again with reuse must not create a second one.
  EXPECT_EQ(1, c.created);

  c.SetMediaDirection(offer, 0, c.Audio(), SC_DIR_SENDONLY);
  EXPECT_NE(std::string::npos, offer->Print().Find("a=sendonly"));
  // The hold form of rfc2543 clears the connection address.
  c.SetMediaDirection(offer, 0, c.Audio(), -1);
  EXPECT_NE(std::string::npos, offer->Print().Find("c=IN IP4 0.0.0.0"));
}

TEST_F(SIPconnectorTest, SendrecvOnANegotiatedIceLegWritesCandidatesAgain) {
  TestConnector c(kAudio, codecs.list);
  c.int_options["stun-port"] = 0;
  int code = -1;
  // Gathering answers at once for this leg.
  c.SetIceEnabled(0);
  SmSDP* offer = c.our_offer_SDP(code, false);
  ASSERT_NE(nullptr, offer);
  c.SetIceEnabled(1);
  // With this set, the set-up finds the candidates ready and returns 200. Left false, it would
  // return 0 and wait for a callback that this test never makes.
  c.Audio()->gathered = true;
  ASSERT_EQ(200, c.setup_ICE_agent());
  c.Audio()->ice_state = 3;
  // SC_DIR_SENDRECV has to come last, as the check after the loop reads the direction that the
  // final pass left in the offer.
  for (int direction : {SC_DIR_RECVONLY, SC_DIR_SENDONLY, SC_DIR_NONE, SC_DIR_SENDRECV}) {
    SCOPED_TRACE(direction);
    c.SetMediaDirection(offer, 0, c.Audio(), direction);
    EXPECT_NE(nullptr, offer->GetMediaAttr(0, "candidate"));
  }
  EXPECT_NE(std::string::npos, offer->Print().Find("a=sendrecv"));
  // Both of these forms take the candidates out again. The cast makes the two entries int, since a
  // braced list in a range loop needs a single type.
  for (int direction : {static_cast<int>(SC_DIR_INACTIVE), -1}) {
    SCOPED_TRACE(direction);
    c.SetMediaDirection(offer, 0, c.Audio(), direction);
    EXPECT_EQ(nullptr, offer->GetMediaAttr(0, "candidate"));
  }
}

TEST_F(SIPconnectorTest, IceServersFromTheAccount) {
  struct Case {
    int port;
    int expected;
  };
  // Ports outside 1 to 65535 fall back to 3478, the standard STUN and TURN port: 0, -1 and 70000
  // do, while 5000 and the upper limit 65535 are kept.
  for (const Case& k : {Case{0, 3478}, Case{-1, 3478}, Case{70000, 3478}, Case{5000, 5000}, Case{65535, 65535}}) {
    SCOPED_TRACE(k.port);
    TestConnector c(kAudio, codecs.list);
    c.text_options["stun-host"] = "192.0.2.50";
    c.int_options["stun-port"] = k.port;
    c.int_options["turn-port"] = k.port;
    // No offer was made, so there is no leg to gather for and the set-up answers 200 at once. The
    // next block has a leg and gets 0.
    EXPECT_EQ(200, c.setup_ICE_agent());
    EXPECT_EQ(k.expected, c.StunPort());
    EXPECT_EQ(k.expected, c.TurnPort());
  }
  {
    SCOPED_TRACE("TURN with credentials, never the password");
    // The log gathers text across cases. Clearing it ties the check for the missing password to
    // this set-up alone.
    sdptest::log_text().clear();
    TestConnector c(kAudio, codecs.list);
    // The offer is made with ICE off just to get an audio leg. ICE then goes on, so that the
    // set-up below has a leg to pass the TURN configuration to.
    c.SetIceEnabled(0);
    int code = 0;
    ASSERT_NE(nullptr, c.our_offer_SDP(code, false));
    c.SetIceEnabled(1);
    c.text_options["turn-host"] = "192.0.2.51";
    c.text_options["turn-user"] = "alice";
    c.text_options["turn-pswd"] = "s3cret-pw";
    c.int_options["turn-relay-type"] = 1;
    EXPECT_EQ(0, c.setup_ICE_agent());
    EXPECT_TRUE(logged("TURN-server=192.0.2.51:3478(tcp),user:alice")) << sdptest::log_text();
    EXPECT_EQ(std::string::npos, sdptest::log_text().find("s3cret-pw"));
    // The credential must still reach the leg's configuration intact, so keeping it out of the log
    // cannot be done by dropping it.
    EXPECT_EQ("s3cret-pw", c.Audio()->cfg.turn.password);
    EXPECT_EQ(PJ_TURN_TP_TCP, c.Audio()->cfg.turn.conn_type);
  }
  {
    SCOPED_TRACE("a STUN host that does not resolve fails the offer");
    TestConnector c(kAudio, codecs.list);
    // The .invalid top-level domain is reserved and never resolves, so the failure does not depend
    // on the network.
    c.text_options["stun-host"] = "no-such-host.invalid";
    int code = 0;
    EXPECT_EQ(nullptr, c.our_offer_SDP(code, false));
    // A null offer has two meanings, told apart by the code: 0 means wait for gathering, 502 means
    // that no offer will come.
    EXPECT_EQ(502, code);
  }
}

TEST_F(SIPconnectorTest, OfferWaitsForGathering) {
  TestConnector c(kAudio, codecs.list);
  int code = -1;
  EXPECT_EQ(nullptr, c.our_offer_SDP(code, false));
  EXPECT_EQ(0, code);
  ASSERT_NE(nullptr, c.Audio());
  EXPECT_EQ(1, c.Audio()->ice_setups);
  EXPECT_EQ(1, c.GatheringMask());
  // A second ask while gathering runs waits too, without a second gathering.
  EXPECT_EQ(nullptr, c.our_offer_SDP(code, false));
  EXPECT_TRUE(logged("SIPconn[7]:check_ICE(gathering=1)"));
  // Done: the offer is made (the leg reports it gathered), success reported once.
  c.Audio()->gathered = true;
  c.OnCandidateGatheringDone(c.Audio()->IceComponent());
  EXPECT_EQ(0, c.GatheringMask());
  ASSERT_NE(nullptr, c.LocalSDP());
  // No INVITE response was queued, so the result is 1. The queued case in the next test reports 0
  // for the same event.
  EXPECT_EQ(std::vector<int>{1}, c.results);
  EXPECT_TRUE(c.sent.empty());
  EXPECT_TRUE(logged("candidate-gathering-done(1:audio,cnt=1),queued=0"));
}

TEST_F(SIPconnectorTest, QueuedInviteResponseGoesWhenGatheringEnds) {
  const std::string ice_offer = kPcmu + "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef0123456789\r\n";
  {
    SCOPED_TRACE("gathered");
    TestConnector c(kAudio, codecs.list);
    // The peer's ICE attributes make the connector gather first, so the offer is answered with 0,
    // not 200, and the response has to be queued.
    EXPECT_EQ(0, c.on_SDP_offer(remote(body(1, ice_offer))));
    EXPECT_EQ(0, c.queue_INVITE_response(200));
    EXPECT_TRUE(logged("SIPconn[7]:queue-INVITE-response(200)"));
    EXPECT_TRUE(c.sent.empty());
    c.Audio()->gathered = true;
    c.OnCandidateGatheringDone(c.Audio()->IceComponent());
    EXPECT_EQ(std::vector<int>{200}, c.sent);
    EXPECT_EQ(std::vector<int>{0}, c.results);
    // The queue is emptied once the response is sent, so a later event cannot send it a second
    // time.
    EXPECT_EQ(0, c.QueuedResponse());
    EXPECT_GE(c.published, 1);
    // The ACK starts the checks and the leg.
    EXPECT_EQ(200, c.on_dialog_ACKed());
    EXPECT_EQ(1, c.Audio()->ice_started);
    EXPECT_EQ(1, c.Audio()->started);
  }
  {
    SCOPED_TRACE("failed: 488 and the servers blocked");
    TestConnector c(kAudio, codecs.list);
    c.text_options["stun-host"] = "192.0.2.60";
    EXPECT_EQ(0, c.on_SDP_offer(remote(body(1, ice_offer))));
    c.queue_INVITE_response(200);
    c.OnCandidateGatheringFailed(c.Audio()->IceComponent());
    // The queued 200 is not sent: the failure replaces it with 488, and exactly one response
    // leaves.
    EXPECT_EQ(std::vector<int>{488}, c.sent);
    EXPECT_EQ(std::vector<int>{-1}, c.results);
  }
  {
    SCOPED_TRACE("a leg that fails at once answers 503");
    TestConnector c(kAudio, codecs.list);
    c.SetIceEnabled(0);
    int code = 0;
    ASSERT_NE(nullptr, c.our_offer_SDP(code, false));
    c.SetIceEnabled(1);
    c.Audio()->ice_result = -1;
    // Compare with 0, which would mean gathering is under way: here the leg refuses immediately
    // and no callback would ever follow.
    EXPECT_EQ(503, c.setup_ICE_agent());
  }
}

TEST_F(SIPconnectorTest, IceRestartOnANewRemoteLocation) {
  const std::string ice = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef0123456789\r\n";
  TestConnector c(kAudio, codecs.list);
  c.Audio();
  ASSERT_EQ(0, c.on_SDP_offer(remote(body(1, kPcmu + ice))));
  c.Audio()->gathered = true;
  c.OnCandidateGatheringDone(c.Audio()->IceComponent());
  c.Audio()->ice_state = 3;
  // Same location and ufrag: no restart.
  c.on_SDP_offer(remote(body(2, kPcmu + ice + "a=sendrecv\r\n")));
  EXPECT_EQ(0, c.Audio()->ice_stopped);
  c.on_SDP_offer(remote(body(3, kPcmu + "a=ice-ufrag:wxyz\r\na=ice-pwd:0123456789abcdef0123456789\r\n")));
  EXPECT_TRUE(logged("SIPconn[7]:restart-ICE(audio,new-ice-ufrag)"));
  // Both things differ from version 3: the port goes from 5004 to 7000 and the ufrag from wxyz
  // back to abcd. The count of two stops below shows that this still causes a single restart.
  c.on_SDP_offer(remote(body(4, "m=audio 7000 RTP/AVP 0\r\n" + ice)));
  EXPECT_TRUE(logged("SIPconn[7]:restart-ICE(audio,new-loc-in-SDP)"));
  EXPECT_EQ(2, c.Audio()->ice_stopped);
  c.StopICE();
  // Stopping for a restart and destroying are separate calls on the leg: the two restarts left
  // this counter alone, and only StopICE raises it.
  EXPECT_EQ(1, c.Audio()->ice_destroyed);
  EXPECT_FALSE(c.IceActive());
}

TEST_F(SIPconnectorTest, HoldKindsAndHoldForms) {
  EXPECT_EQ(0, SIPconnector::HoldMethodFromText("sendonly"));
  EXPECT_EQ(0, SIPconnector::HoldMethodFromText(nullptr));
  EXPECT_EQ(1, SIPconnector::HoldMethodFromText("inactive"));
  EXPECT_EQ(2, SIPconnector::HoldMethodFromText("rfc2543"));
  // The expected kinds are 0 for no hold, 1 for a hold by direction, 2 for a hold by zero address
  // and -1 when there is no media to judge. Sendonly counts as hold only under method 0, while
  // inactive and the zero address count under all three.
  struct Case {
    const char* name;
    std::string text;
    int kinds[3];  // by hold_method 0, 1, 2
  };
  // Written out by hand because body() always puts a real address in its c= line.
  const std::string zero = "v=0\r\no=peer 77 1 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n" + kPcmu;
  const Case cases[] = {
      {"sendrecv", body(1, kPcmu + "a=sendrecv\r\n"), {0, 0, 0}},
      {"unstated", body(1, kPcmu), {0, 0, 0}},
      {"sendonly", body(1, kPcmu + "a=sendonly\r\n"), {1, 0, 0}},
      {"recvonly", body(1, kPcmu + "a=recvonly\r\n"), {0, 0, 0}},
      {"inactive", body(1, kPcmu + "a=inactive\r\n"), {1, 1, 1}},
      {"zero address", zero, {2, 2, 2}},
      {"video only sendonly", body(1, "m=video 5006 RTP/AVP 97\r\na=rtpmap:97 VP8/90000\r\na=sendonly\r\n"), {1, 0, 0}},
      {"no media", body(1, ""), {-1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SmSDP> sdp(remote(c.text));
    for (int method = 0; method < 3; ++method) EXPECT_EQ(c.kinds[method], SIPconnector::IsHoldSDP(sdp.get(), method));
  }
  EXPECT_EQ(-1, SIPconnector::IsHoldSDP(nullptr, 0));

  // The local hold forms and the way back.
  struct Form {
    int method;
    const char* line;
  };
  for (const Form& f : {Form{0, "a=sendonly"}, Form{1, "a=inactive"}, Form{2, "c=IN IP4 0.0.0.0"}}) {
    SCOPED_TRACE(f.method);
    TestConnector c(kAudio, codecs.list);
    c.SetIceEnabled(0);
    int code = 0;
    SmSDP* offer = c.our_offer_SDP(code, false);
    ASSERT_NE(nullptr, offer);
    c.SetHoldDirection(offer, f.method);
    const std::string held = offer->Print().GetString();
    EXPECT_NE(std::string::npos, held.find(f.line)) << held;
    // A held stream keeps its port. Port 0 would close the stream, as the section rules above
    // show, and not pause it.
    EXPECT_NE(std::string::npos, held.find("m=audio 40000 ")) << held;
    c.SetActiveDirection(offer);
    const std::string active = offer->Print().GetString();
    EXPECT_NE(std::string::npos, active.find("a=sendrecv")) << active;
    // Matters for method 2, whose hold form overwrote the connection address: going active must
    // restore a real address as well as the direction.
    EXPECT_EQ(std::string::npos, active.find("0.0.0.0")) << active;
  }
}

}  // namespace
