// The engine-driven media leg against a recording engine: the E-model, the remote-side
// rules, start, hold and retrieve, codec installation, the leg controls (type of
// service, volume, mute, SSRC), the packet paths with their filters, conversions and
// traces, the supervision on a fake clock and timer, the voice-quality report and the
// statistics.
#include "media/KSeptRTPconn.h"

#include <math.h>
#include <netinet/ip.h>

#include <map>
#include <memory>

#include "common2/src/base/tmalloc.h"
#include "core/KSeptBase.h"
#include "core/KsLogger.h"
#include "media/KSeptCodec.h"
#include "media/KSeptH264codec.h"
#include "media/RTPpacket.h"
#include "media/sm_codec.h"
#include "signalling/KSeptSIPconn.h"
#include "media_test_log.h"
#include "rtp_leg_test_support.h"

using namespace rtp_test;

namespace {

// What the leg asked of the engines and the call, and what they answer.
struct Engine {
  // A nonzero value makes EngineSetupChannel fail before it assigns a channel, so the leg keeps
  // channel -1.
  int setup_result = 0;
  // Audio and video starts both draw from this counter and a number is not handed out twice. The
  // first channel of a test is therefore 7, which is why a log line is expected to read "sent[7]".
  int next_channel = 7;
  int setups = 0, releases = 0;
  bool audio_started = true;
  // The leg gets these as the engine's answer after the packet has been recorded, so a refused
  // packet still shows up in rtp_in or rtcp_in.
  int rtp_status = 0, rtcp_status = 0;
  std::vector<Bytes> rtp_in, rtcp_in, video_in;
  int scaling_status = 0;
  float scaling = 0;
  int mute_status = 0;
  bool muted = false;
  // The leg reads these as running totals since the channel's start, so a test raises them from
  // step to step rather than setting the figures of one interval.
  webrtc::CallStatistics call{};
  int call_status = 0;
  webrtc::NetworkStatistics network{};
  int network_status = 0;
  webrtc::AudioDecodingCallStats decode{};
  int decode_status = 0;
  int decode_queries = 0;
  int video_start_status = 0;
  int key_frames = 0;
  // An option that is absent from its map is answered with -1, so -1 stands for "not configured"
  // in the tests.
  std::map<int, int> endpoint_options, network_options;
  int inactivity_ms = 0;
  std::vector<int> drops;
  std::vector<std::string> infos, quality_checks, posted;
  // A fake clock in milliseconds. It moves only when a test changes it, so limits can be checked
  // to the millisecond, such as 5000 against 5001.
  int64_t now = 1000000;
  // The delay of each requested checkpoint, in order. No timer stands behind it, so a test calls
  // Checkpoint itself to play the timer's part.
  std::vector<int> armed;
  int cancelled = 0;
  int media_active = 0, media_inactive = 0;
};

// A leg whose engine, option, call and timer hooks are answered from an Engine record. The leg
// does not own the record and still writes to it from its destructor, so the record has to be
// declared before the leg, or live in the fixture.
class FakeLeg : public KSeptRTPconn {
 public:
  // The budget is the number of playback restarts the leg may make. The call id 12 is the one that
  // returns in the posted lines, as in "i:12,MOS=1.1".
  FakeLeg(int kind, long id, Engine* engine, int budget = 0) : KSeptRTPconn(kind, id, nullptr), e(engine) {
    m_restart_budget = budget;
    call_id = 12;
  }
  // Virtual calls made from a base class destructor no longer reach the overrides of the derived
  // class. The stop, the end of the supervision and the release of the channel must therefore
  // happen in this body, while the fake hooks still answer.
  ~FakeLeg() override {
    // The base's destructor would reach the real engines: everything ends here.
    Stop(true);
    StopSupervision(false);
    if (channel >= 0) EngineReleaseChannel();
  }
  // Only the tests that look at real sockets need this, after they have found a free port range.
  // The others run on the fake engine with no ports opened.
  bool Open() {
    if (!OpenPorts()) return false;
    return true;
  }
  // Towards a port on 127.0.0.1 with the direction bits.
  void Toward(int port, int options = 0x600) {
    SmIPaddr a;
    const uint8_t lo[4] = {127, 0, 0, 1};
    a.SetIPv4(lo, 0);
    // RTCP goes to the port above RTP, and telephone events use type 101 in both directions. The
    // default 0x600 has both direction bits set; 0x400 alone describes a remote that only sends.
    setup(a, port, port + 1, options, 101, 101);
  }
  using KSeptRTPconn::m_accepted_packets;
  using KSeptRTPconn::m_fec_on;
  KSeptRTPconn* other = nullptr;

 protected:
  int EngineSetupChannel() override {
    // Counted before the result is looked at, so setups tells the attempts, failed ones included.
    ++e->setups;
    if (e->setup_result != 0) return e->setup_result;
    channel = e->next_channel++;
    return 0;
  }
  void EngineReleaseChannel() override {
    // Only the release of an open channel counts. A second call finds channel -1 and leaves the
    // number alone, so tests can compare releases exactly even where several stop paths run.
    if (channel >= 0) ++e->releases;
    channel = -1;
  }
  bool EngineAudioStarted() override { return channel >= 0 && e->audio_started; }
  int EngineReceivedRTP(const uint8_t* data, int length) override {
    e->rtp_in.emplace_back(data, data + length);
    return e->rtp_status;
  }
  int EngineReceivedRTCP(const uint8_t* data, int length) override {
    e->rtcp_in.emplace_back(data, data + length);
    return e->rtcp_status;
  }
  int EngineSetOutputScaling(float scaling) override {
    e->scaling = scaling;
    // The requested scaling is recorded in either case, but without a channel the answer is a
    // refusal, which lets a test exercise the leg's fallback before any start.
    return channel >= 0 ? e->scaling_status : -1;
  }
  int EngineSetInputMute(bool mute) override {
    // A refused request leaves the old state in place, so GetInputMute keeps reporting what the
    // engine last accepted.
    if (e->mute_status == 0) e->muted = mute;
    return e->mute_status;
  }
  int EngineGetInputMute(bool* mute) const override {
    *mute = e->muted;
    return 0;
  }
  int EngineRTCPStatistics(webrtc::CallStatistics* out) override {
    *out = e->call;
    return e->call_status;
  }
  int EngineNetworkStatistics(webrtc::NetworkStatistics* out) override {
    *out = e->network;
    return e->network_status;
  }
  int EngineDecodingStatistics(webrtc::AudioDecodingCallStats* out) override {
    // Counted even when the query is set to fail. The video test compares this number before and
    // after a start to prove that no query was made.
    ++e->decode_queries;
    *out = e->decode;
    return e->decode_status;
  }
  // An arbitrary code that the tests look for again in the logged text, as in "SetInputMute error
  // 8013".
  int EngineLastError() override { return 8013; }
  KSeptVoiceEngine* Voice() const override { return nullptr; }
  int VideoStartChannel() override {
    if (e->video_start_status == 0) channel = e->next_channel++;
    return e->video_start_status;
  }
  // Not counted in releases, which therefore speaks of audio channels only.
  void VideoStopChannel() override { channel = -1; }
  int VideoReceivedRTP(const uint8_t* data, int length) override {
    e->video_in.emplace_back(data, data + length);
    return 0;
  }
  int VideoReceivedRTCP(const uint8_t*, int) override { return 0; }
  int VideoSendKeyFrame() override { return ++e->key_frames, 0; }
  int EndpointOption(int number) override {
    auto it = e->endpoint_options.find(number);
    return it == e->endpoint_options.end() ? -1 : it->second;
  }
  int NetworkOption(int number) override {
    auto it = e->network_options.find(number);
    return it == e->network_options.end() ? -1 : it->second;
  }
  int RtpInactivityMs() override { return e->inactivity_ms; }
  KSeptRTPconn* OtherLeg() override { return other; }
  void DropCall(int status) override { e->drops.push_back(status); }
  void SendInfo(const char* text) override { e->infos.push_back(text); }
  void CheckVoiceQuality(const char* reason) override { e->quality_checks.push_back(reason); }
  void MediaActive() override { ++e->media_active; }
  void MediaInactive(const int32_t*) override { ++e->media_inactive; }
  void PostLine(const char* line) override { e->posted.push_back(line); }
  int64_t Now() override { return e->now; }
  uint32_t ArmCheckpoint(int ms) override {
    e->armed.push_back(ms);
    // The handle is never 0 and differs for each request, so a test can tell from a nonzero
    // CheckpointTimer that the supervision is armed.
    return 0x7F000000u + static_cast<uint32_t>(e->armed.size());
  }
  void CancelCheckpoint(uint32_t) override { ++e->cancelled; }

 private:
  Engine* e;
};

// A codec object of the table with its payload types.
KSeptCodec* codec_of(int id, int pt_in, int pt_out) {
  // The tests hand the new object to SetupCodec or AddSupplementaryCodec and do not delete it
  // afterwards.
  KSeptCodec* c = KSeptSIPconn::CreateCodec(id);
  c->Configure(pt_in, pt_out, nullptr);
  return c;
}

conn_queue_node* node_of(const Bytes& bytes) {
  // The node is allocated zeroed and then filled with the packet. OnRTP and OnRTCP free the node
  // they are given, so each call needs a new one.
  conn_queue_node* node = static_cast<conn_queue_node*>(tcalloc(1, sizeof(conn_queue_node)));
  SBpacket::Assign(node, bytes.data(), static_cast<int>(bytes.size()));
  return node;
}

SmIPaddr address_of(const char* text) {
  SmIPaddr a;
  a.Resolve(2, text, false);
  return a;
}

// RTCP: a receiver report with one block about ssrc, and feedback of a type and format.
Bytes receiver_report(uint32_t sender, uint32_t about, uint8_t fraction, int lost, uint32_t jitter) {
  // 4 bytes of header, 4 of the sender's SSRC and one report block of 24 make 32. The length field
  // counts 32-bit words less one: 32 / 4 - 1 = 7.
  Bytes p(32, 0);
  p[0] = 0x81;
  p[1] = 201;
  p[3] = 7;
  // Network byte order: the shifts run 24, 16, 8, 0, so the highest byte comes first.
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(sender >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(about >> (24 - 8 * i));
  // The fraction is in 256ths, so a test that passes 128 expects 0.5 back. The cumulative loss
  // after it takes three bytes, and the highest sequence number in bytes 16 to 19 stays 0.
  p[12] = fraction;
  p[13] = static_cast<uint8_t>(lost >> 16);
  p[14] = static_cast<uint8_t>(lost >> 8);
  p[15] = static_cast<uint8_t>(lost);
  for (int i = 0; i < 4; ++i) p[20 + i] = static_cast<uint8_t>(jitter >> (24 - 8 * i));
  return p;
}
Bytes feedback(int type, int format) {
  Bytes p(12, 0);
  // Version 2 with the feedback format in the low five bits. feedback(206, 4) thus begins 84 CE 00
  // 02, where the 2 is the length of 12 bytes in words less one. The sender's SSRC is 1 and the
  // media SSRC 2.
  p[0] = static_cast<uint8_t>(0x80 | format);
  p[1] = static_cast<uint8_t>(type);
  p[3] = 2;
  p[7] = 1;
  p[11] = 2;
  return p;
}

// The fixture of the tests on the fake engine. It captures the log for Has and Count, and it keeps
// one Engine for the whole test, so counters such as setups and releases add up over all legs that
// use e_. As a fixture member e_ outlives the legs, which are local to the test bodies.
class MediaLegTest : public LegTest {
 protected:
  void SetUp() override {
    LegTest::SetUp();
    ks_test::StartTestLog(config_, logger_, lines_);
    for (int i = 0; i < 3; ++i) saved_[i] = ks_rtp_trace_interval[i].load();
  }
  void TearDown() override {
    // The trace intervals and the source of SSRC numbers are global to the process. A test that
    // changes them must not influence the tests that run after it, so both are put back here.
    for (int i = 0; i < 3; ++i) ks_rtp_trace_interval[i] = saved_[i];
    ksept_rtpconn_set_ssrc_random(nullptr);
    logger_.reset();
    LegTest::TearDown();
  }
  // An audio leg with PCMU (pt 0) toward 127.0.0.1:port, started on the fake engine.
  std::unique_ptr<FakeLeg> StartedAudio(int codec_id = SM_CODEC_PCMU, int pt = 0) {
    // The ports are not opened, so this leg suits tests of the receiving side and the supervision,
    // not those that read what was sent from a socket.
    std::unique_ptr<FakeLeg> leg(new FakeLeg(0, 74, &e_));
    leg->Toward(40000);
    leg->SetupCodec(codec_of(codec_id, pt, pt));
    // 200 does not prove that a channel is running: the start also answers 200 when the engine's
    // setup fails. Tests that depend on a running leg check StateName or the setups.
    EXPECT_EQ(200, leg->StartPostponed());
    return leg;
  }
  std::unique_ptr<KsEpConfig> config_;
  std::unique_ptr<KsLogger> logger_;
  ks_test::LogLines lines_;
  Engine e_;
  int saved_[3];
};

}  // namespace

// ---- E-model ------------------------------------------------------------------------------

TEST(EModel, ListeningQualityByLossDelayAndCodec) {
  // Each case gives the loss as a share of 1, the round trip in ms with -1 for unknown, the codec,
  // and then the expected delay impairment and MOS.
  struct Case {
    double loss;
    int rtt;
    int codec;
    double id, mos;
  } cases[] = {
      {10.0 / 50, 100, SM_CODEC_PCMU, 0, 1.12},  // 40 received, 10 lost
      {0, 400, SM_CODEC_PCMU, 3.04, 4.34},       // Ta 200: X = 1
      {0, -1, SM_CODEC_PCMU, 0, 4.41},           // no round trip known
      {0, 200, SM_CODEC_PCMU, 0, 4.41},          // Ta 100: no impairment yet
      {0.01, 0, SM_CODEC_G729, 0, 3.98},         // Ie 10, Bpl 19
      {0, 0, SM_CODEC_G722, 0, 4.31},            // wideband: R 114.85 / 1.29
      {0.9, 0, SM_CODEC_PCMU, 0, 1.0},           // R 2.4: below 1, raised to 1
  };
  for (const Case& c : cases) {
    RTPstatistics s;
    s.rtt_ms = c.rtt;
    EXPECT_NEAR(c.id, s.DelayImpairment(), 0.01) << c.rtt;
    EXPECT_NEAR(c.mos, s.MOSFromLoss(c.loss, c.codec), 0.01) << c.loss << " " << c.rtt << " " << c.codec;
  }
  RTPstatistics s;
  s.rtt_ms = 100;
  // With 20 of 100 packets lost the effective impairment is 78.19, and the 15.06 expected below is
  // what that leaves of about 93.25. The rating with delay is lower by a further 0.15 at a round
  // trip of 100 ms, although DelayImpairment is still 0 there, so the two ratings differ by more
  // than that one term.
  EXPECT_NEAR(78.19, RTPstatistics::EffectiveIe(0.2, SM_CODEC_PCMU), 0.01);
  double without = 0, with = 0;
  s.RFactor(SM_CODEC_PCMU, 0.2, &without, &with);
  EXPECT_NEAR(15.06, without, 0.01);
  EXPECT_NEAR(14.91, with, 0.01);
  // A rating outside 0 to 100 is reported as 127, while 100 itself is still valid. MOSFromR treats
  // such values differently: it limits its result to the range 1.0 to 4.5.
  EXPECT_EQ(127, RTPstatistics::RValue(-0.5));
  EXPECT_EQ(127, RTPstatistics::RValue(100.5));
  EXPECT_EQ(100, RTPstatistics::RValue(100));
  EXPECT_FLOAT_EQ(4.5f, RTPstatistics::MOSFromR(100, SM_CODEC_PCMU));
  EXPECT_FLOAT_EQ(1.0f, RTPstatistics::MOSFromR(-3, SM_CODEC_PCMU));
  // The record's own figures: clean stream, no delay known.
  RTPstatistics r;
  r.ComputeMOS(SM_CODEC_PCMU);
  // Without a known round trip both ratings are the same. Once loss and a very long delay are set
  // below, the rating without delay is still in range at 2, while the one with delay has left the
  // range and reads 127.
  EXPECT_EQ(93, r.r_no_delay);
  EXPECT_EQ(93, r.r_delay);
  EXPECT_NEAR(4.41, r.mos_delay, 0.01);
  r.loss_ratio = 0.9f;
  r.rtt_ms = 20000;  // R below 0 with the delay
  r.ComputeMOS(SM_CODEC_PCMU);
  EXPECT_EQ(2, r.r_no_delay);
  EXPECT_EQ(127, r.r_delay);
  EXPECT_FLOAT_EQ(1.0f, r.mos_no_delay);
}

// ---- remote side, start, hold ---------------------------------------------------------------

TEST_F(MediaLegTest, RemoteHeldByAddressDirectionAndHoldMethod) {
  struct Case {
    const char* address;
    int options;
    int hold_method;
    int held;
  } cases[] = {
      {"192.0.2.7", 0x600, -1, 0}, {"192.0.2.7", 0x200, -1, 0}, {"192.0.2.7", 0x000, 1, 1},
      {"0.0.0.0", 0x600, -1, 1},   {"192.0.2.7", 0x400, -1, 1}, {"192.0.2.7", 0x400, 0, 1},
      {"192.0.2.7", 0x400, 1, 0},  {"192.0.2.7", 0x400, 2, 0},
  };
  for (const Case& c : cases) {
    e_.endpoint_options[22] = c.hold_method;
    FakeLeg leg(0, 74, &e_);
    leg.setup(address_of(c.address), 4000, 4001, c.options, 101, 101);
    EXPECT_EQ(c.held, leg.RemoteHeld()) << c.address << " " << c.options << " " << c.hold_method;
  }
}

TEST_F(MediaLegTest, ChangedTelephoneEventTypeRestartsOnlyActiveAudio) {
  std::unique_ptr<FakeLeg> leg(new FakeLeg(0, 74, &e_));
  leg->setup(address_of("127.0.0.1"), 40000, 40001, 0x600, 96, 96);
  leg->SetupCodec(codec_of(SM_CODEC_PCMU, 0, 0));
  leg->setup(address_of("127.0.0.1"), 40000, 40001, 0x600, 101, 101);  // inactive: nothing stops
  EXPECT_EQ(0, e_.releases);
  ASSERT_EQ(200, leg->StartPostponed());
  leg->setup(address_of("127.0.0.1"), 40000, 40001, 0x600, 101, 101);  // unchanged
  EXPECT_EQ(0, e_.releases);
  EXPECT_FALSE(lines_.Has("/changed"));
  // A new event type on a running leg stops its channel and does not start it again. The leg falls
  // back to "ready", and the caller has to call StartPostponed once more, as the test does next.
  leg->setup(address_of("127.0.0.1"), 40000, 40001, 0x600, 96, 96);
  EXPECT_EQ(1, e_.releases);
  EXPECT_TRUE(lines_.Has("KSeptRTPconn(74):setup(127.0.0.1,port=40000,opts:600,NTEpt=96/changed)")) << lines_.All().size();
  EXPECT_STREQ("ready", leg->StateName());
  EXPECT_EQ(96, leg->te_payload_type);
  // Telephone events given as a supplementary codec carry their types the same way.
  ASSERT_EQ(200, leg->StartPostponed());
  // The change from 96 back to 101 releases the running channel a second time, now by way of the
  // supplementary codec, and SendNte picks up the new type.
  ASSERT_EQ(0, leg->AddSupplementaryCodec(codec_of(SM_CODEC_NTE, 101, 101)));
  EXPECT_EQ(2, e_.releases);
  EXPECT_EQ(101, leg->SendNte());
}

TEST_F(MediaLegTest, StartHoldRetrieveAndTheirStates) {
  FakeLeg idle(0, 74, &e_);
  EXPECT_STREQ("idle", idle.StateName());
  idle.setup(address_of("0.0.0.0"), 40000, 40001, 0x600, 101, 101);
  // A held remote is no error: the start answers 200, sets up no channel and leaves the leg
  // "ready".
  EXPECT_EQ(200, idle.StartPostponed());
  EXPECT_TRUE(lines_.Has("KSeptRTPconn(74):start-postponed(ip::0)"));
  EXPECT_STREQ("ready", idle.StateName());
  EXPECT_EQ(0, e_.setups);
  EXPECT_EQ(-1, idle.channel);

  std::unique_ptr<FakeLeg> leg = StartedAudio();
  EXPECT_STREQ("active", leg->StateName());
  EXPECT_EQ(1, e_.setups);
  EXPECT_EQ(1, e_.media_active);
  // The answer 1 tells "already active" apart from the 200 of a retrieve that really started a
  // channel.
  EXPECT_EQ(1, leg->retrieve());  // active: nothing starts
  EXPECT_EQ(1, e_.setups);
  // Hold releases the channel and reports the media as inactive. Its state is "held", whereas
  // StopMedia at the end of this part leaves the leg "ready".
  EXPECT_EQ(200, leg->hold());
  EXPECT_TRUE(lines_.Has("KSeptRTPconn(74):hold"));
  EXPECT_STREQ("held", leg->StateName());
  EXPECT_EQ(1, e_.releases);
  EXPECT_EQ(1, e_.media_inactive);
  EXPECT_EQ(-1, leg->channel);
  EXPECT_EQ(200, leg->retrieve());  // stopped: a new channel
  EXPECT_EQ(2, e_.setups);
  EXPECT_STREQ("active", leg->StateName());
  leg->StopMedia();
  EXPECT_STREQ("ready", leg->StateName());

  // A channel that cannot be set up leaves the leg inactive, yet supervised.
  e_.setup_result = -1;
  std::unique_ptr<FakeLeg> failed = StartedAudio();
  EXPECT_STREQ("ready", failed->StateName());
  // The checkpoint timer is armed although no channel exists, so the supervision keeps running on
  // a leg whose setup failed.
  EXPECT_NE(0u, failed->CheckpointTimer());
}

TEST_F(MediaLegTest, CodecInstallationKeepsEqualCodecsAndClearsSupplements) {
  std::unique_ptr<FakeLeg> leg = StartedAudio();
  // Kept to compare addresses later: an equal codec must not replace this object.
  SMcodecBase* installed = leg->MainCodec();
  ASSERT_EQ(0, leg->AddSupplementaryCodec(codec_of(SM_CODEC_CN, 13, 13)));
  ASSERT_EQ(0, leg->AddSupplementaryCodec(codec_of(SM_CODEC_ULPFEC, 120, 120)));
  EXPECT_EQ(SM_CODEC_CN, leg->SupplementaryCodecId());
  // ULPFEC has a place of its own next to the other supplementary codec, so neither pushes the
  // other out.
  EXPECT_EQ(SM_CODEC_ULPFEC, leg->FecCodecId());
  // Of two supplementary codecs other than ULPFEC the second stays.
  ASSERT_EQ(0, leg->AddSupplementaryCodec(codec_of(SM_CODEC_RED_AUDIO, 99, 99)));
  EXPECT_EQ(SM_CODEC_RED_AUDIO, leg->SupplementaryCodecId());
  EXPECT_EQ(SM_CODEC_ULPFEC, leg->FecCodecId());
  // An equal codec: the installed object stays, the running channel too.
  EXPECT_EQ(1, leg->SetupCodec(codec_of(SM_CODEC_PCMU, 0, 0)));
  EXPECT_EQ(installed, leg->MainCodec());
  // The supplements are cleared even when the main codec is kept. A caller has to add them again
  // after each SetupCodec.
  EXPECT_EQ(0, leg->SupplementaryCodecId());
  EXPECT_EQ(0, leg->FecCodecId());
  EXPECT_EQ(0, e_.releases);
  // Another codec stops the channel before the old codec goes.
  EXPECT_EQ(1, leg->SetupCodec(codec_of(SM_CODEC_PCMA, 8, 8)));
  EXPECT_EQ(1, e_.releases);
  EXPECT_TRUE(lines_.Has("old-active-codec(G.711/mu-law),diff=8"));
  EXPECT_EQ(SM_CODEC_PCMA, leg->MainCodec()->CodecId());
  EXPECT_TRUE(leg->IsCodecSet());
  EXPECT_STREQ("pcma", leg->CodecName());
}

TEST_F(MediaLegTest, VideoLegWithoutFecCodecStopsOnRefresh) {
  FakeLeg leg(1, 75, &e_);
  leg.Toward(40002);
  leg.SetupCodec(codec_of(SM_CODEC_VP8, 100, 100));
  ASSERT_EQ(200, leg.StartPostponed());
  ASSERT_STREQ("active", leg.StateName());
  leg.m_fec_on = 1;
  leg.AddSupplementaryCodec(codec_of(SM_CODEC_RED_VIDEO, 116, 116));
  leg.AddSupplementaryCodec(codec_of(SM_CODEC_ULPFEC, 117, 117));
  leg.Refresh();
  EXPECT_STREQ("active", leg.StateName());
  // The main codec is equal, so the channel runs on, but the FEC codecs are gone. The next Refresh
  // finds FEC switched on with no codec for it and stops the leg.
  leg.SetupCodec(codec_of(SM_CODEC_VP8, 100, 100));  // supplements cleared
  leg.Refresh();
  EXPECT_STREQ("ready", leg.StateName());
}

// ---- controls -------------------------------------------------------------------------------

// What the call leg reads of its legs: channels by kind, the payload types in use, the
// key-frame request of a video leg.
TEST_F(MediaLegTest, CallLegReadsChannelsPayloadTypesAndAsksForKeyFrames) {
  FakeLeg audio(0, 76, &e_);
  // Before any setup the main payload type reads -1 and the telephone event type 255, two
  // different marks for "none".
  EXPECT_EQ(-1, audio.PayloadType());
  EXPECT_EQ(255, audio.TelephoneEventPayloadType());
  audio.setup(address_of("127.0.0.1"), 40000, 40001, 0x600, 101, 101);
  audio.SetupCodec(codec_of(SM_CODEC_PCMA, 8, 8));
  ASSERT_EQ(200, audio.StartPostponed());
  EXPECT_EQ(8, audio.PayloadType());
  EXPECT_EQ(101, audio.TelephoneEventPayloadType());
  EXPECT_GE(audio.VoiceChannel(), 0);
  EXPECT_EQ(audio.channel, audio.VoiceChannel());
  EXPECT_EQ(-1, audio.VideoChannel());
  FakeLeg video(1, 77, &e_);
  video.Toward(40002);
  video.SetupCodec(codec_of(SM_CODEC_VP8, 100, 100));
  EXPECT_EQ(100, video.PayloadType());
  EXPECT_EQ(-1, video.VoiceChannel());
  // The request reaches the engine although this leg has not been started yet.
  video.SendKeyFrame();
  EXPECT_EQ(1, e_.key_frames);
  // The video leg's supervision asks the voice engine nothing: its channel is no voice one.
  const int queries = e_.decode_queries;
  ASSERT_EQ(200, video.StartPostponed());
  // The audio leg shares e_ and has already made queries, so the count is compared with its value
  // before the video start and not with 0.
  EXPECT_EQ(queries, e_.decode_queries);
  EXPECT_FALSE(lines_.Has("GetDecodingCallStatistics error"));
}


TEST_F(MediaLegTest, TypeOfServiceOnBothSockets) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  e_.network_options[2] = 0xB8;
  FakeLeg leg(0, 74, &e_);
  ASSERT_TRUE(leg.Open());
  leg.Toward(40000);
  leg.SetupCodec(codec_of(SM_CODEC_PCMU, 0, 0));
  ASSERT_EQ(200, leg.StartPostponed());
  // The option is read back from the system for RTP and RTCP alike, since the log line alone would
  // not prove that both sockets carry the value.
  for (int socket : {leg.RtpSocket(), leg.RtcpSocket()}) {
    int tos = 0;
    socklen_t length = sizeof tos;
    ASSERT_EQ(0, getsockopt(socket, IPPROTO_IP, IP_TOS, &tos, &length));
    EXPECT_EQ(0xB8, tos);
  }
  EXPECT_TRUE(lines_.Has("KSeptRTPconn(74):AudioQOS(0xB8)ok/ok"));
  // A value beyond the byte is not reported as set.
  e_.network_options[2] = 0x1B8;
  leg.StopMedia();
  // The value is applied during a start, so the leg has to be stopped and started before the
  // changed option takes effect.
  ASSERT_EQ(200, leg.StartPostponed());
  EXPECT_TRUE(lines_.Has("KSeptRTPconn(74):AudioQOS(0x1B8)failed/failed"));
}

TEST_F(MediaLegTest, VolumeMuteAndLocalSsrc) {
  FakeLeg idle(0, 74, &e_);
  // Without a channel the engine refuses: scaling stays 1.0, mute is refused.
  EXPECT_LT(idle.SetVolume(100), 0);
  EXPECT_FLOAT_EQ(1.0f, idle.VolumeScaling());
  EXPECT_TRUE(lines_.Has("VoEVolumeCtrl:SetChannelOutputVolumeScaling error 8013"));
  EXPECT_EQ(-1, idle.SetMute(true));
  EXPECT_FALSE(idle.GetMute());
  // An SSRC is put together from two halves of 15 bits, so it stays below 2 to the power of 30.
  EXPECT_LT(idle.LocalSSRC(), 1u << 30);

  std::unique_ptr<FakeLeg> leg = StartedAudio();
  EXPECT_EQ(0, leg->SetVolume(100));
  EXPECT_NEAR(4.25f, leg->VolumeScaling(), 1e-5);
  EXPECT_TRUE(lines_.Has("KSeptRTPconn(74):volume(arg=100,scaling=4.25)"));
  // 65536 + 50 is 65586, and modulo 65536 that leaves 50, the argument the log shows.
  EXPECT_EQ(0, leg->SetVolume(65536 + 50));  // modulo 65536
  EXPECT_TRUE(lines_.Has("KSeptRTPconn(74):volume(arg=50,scaling="));
  e_.scaling_status = -1;
  EXPECT_EQ(-1, leg->SetVolume(100));
  // After a refusal the scaling goes back to 1.0 and not to the last value that worked.
  EXPECT_FLOAT_EQ(1.0f, leg->VolumeScaling());
  EXPECT_EQ(0, leg->SetMute(true));
  EXPECT_TRUE(e_.muted);
  EXPECT_TRUE(leg->GetMute());
  e_.mute_status = -1;
  EXPECT_EQ(-1, leg->SetMute(false));
  EXPECT_TRUE(lines_.Has("VoEVolumeCtrl:SetInputMute error 8013"));

  // With a channel a new SSRC waits for the channel's stop; it is drawn from two
  // 15-bit halves, the first value low.
  static uint32_t draws[2];
  // Static because a lambda can use such variables without capturing them, and only a lambda
  // without captures converts to a plain function pointer.
  static int drawn;
  // Only the low 15 bits of each draw count: 0xFFF12345 gives 0x2345 and 0x0006789A gives 0x789A.
  // The second is shifted up by 15, so the SSRC becomes 0x3C4D2345.
  draws[0] = 0xFFF12345u;
  draws[1] = 0x0006789Au;
  drawn = 0;
  ksept_rtpconn_set_ssrc_random([] { return draws[drawn++ % 2]; });
  const uint32_t before = leg->LocalSSRC();
  leg->NewLocalSSRC();
  EXPECT_TRUE(leg->NewSsrcPending());
  EXPECT_EQ(before, leg->LocalSSRC());
  // Hold stops the channel, and only then does the pending SSRC take the place of the old one.
  leg->hold();
  EXPECT_EQ((0x789Au << 15) | 0x2345u, leg->LocalSSRC());
  EXPECT_LT(leg->LocalSSRC(), 1u << 30);
}

// ---- packet paths ---------------------------------------------------------------------------

TEST_F(MediaLegTest, ReceivedRtpFilterByPayloadType) {
  // The leg has negotiated 111 for Opus and 101 for telephone events. Types 0 and 95 pass without
  // being negotiated, while 100 and 127, from the dynamic range that begins at 96, are refused.
  std::unique_ptr<FakeLeg> leg = StartedAudio(SM_CODEC_OPUS, 111);
  struct Case {
    int pt;
    bool passes;
  } cases[] = {{0, true}, {111, true}, {101, true}, {100, false}, {127, false}, {95, true}};
  for (const Case& c : cases) {
    e_.rtp_in.clear();
    const int received = leg->ReceivedPackets();
    leg->OnRTP(node_of(rtp_packet(c.pt, 5, 0x1234, 60)));
    EXPECT_EQ(c.passes ? 1u : 0u, e_.rtp_in.size()) << c.pt;
    // A packet refused by its type is not counted as received either, unlike one that the engine
    // itself rejects.
    EXPECT_EQ(received + (c.passes ? 1 : 0), leg->ReceivedPackets()) << c.pt;
  }
  EXPECT_TRUE(lines_.Has("skipped RTP(leg=74) "));
  // Without a channel nothing reaches the engine.
  leg->StopMedia();
  e_.rtp_in.clear();
  leg->OnRTP(node_of(rtp_packet(0, 6, 0x1234, 60)));
  EXPECT_TRUE(e_.rtp_in.empty());
}

TEST_F(MediaLegTest, NonRtpIsTracedOncePerIntervalAndFreedEveryTime) {
  std::unique_ptr<FakeLeg> leg = StartedAudio();
  // The first byte is 0, so the version bits are not the 2 that RTP requires, and the leg must
  // take the packet for something else.
  Bytes stun(20, 0);
  stun[1] = 1;  // a binding request
  stun[4] = 0x21, stun[5] = 0x12, stun[6] = 0xA4, stun[7] = 0x42;
  for (int i = 0; i < 3; ++i) leg->OnRTP(node_of(stun));  // freed each time (the leak check)
  EXPECT_EQ(1, lines_.Count("got non-RTP(leg=74):"));
  EXPECT_TRUE(lines_.Has("21 12 a4 42") || lines_.Has("21 12 A4 42")) << lines_.All().back();
  // The three packets above arrived at one and the same clock value and left a single line. With
  // 5000 ms gone by, the next one is logged again.
  e_.now += 5000;
  leg->OnRTP(node_of(stun));
  EXPECT_EQ(2, lines_.Count("got non-RTP(leg=74):"));
  EXPECT_EQ(0, leg->ReceivedPackets());
}

TEST_F(MediaLegTest, TraceIntervalsOfReceivedRtp) {
  std::unique_ptr<FakeLeg> leg = StartedAudio();
  for (int i = 0; i < 5; ++i) leg->OnRTP(node_of(rtp_packet(0, static_cast<uint16_t>(i), 0x1234, 60)));
  EXPECT_EQ(1, lines_.Count("got RTP(leg=74) "));
  // An interval of 0 traces each packet: the one line from before plus five new ones make the 6
  // expected.
  for (int i = 0; i < 3; ++i) ks_rtp_trace_interval[i] = 0;  // rtpt 4
  for (int i = 5; i < 10; ++i) leg->OnRTP(node_of(rtp_packet(0, static_cast<uint16_t>(i), 0x1234, 60)));
  EXPECT_EQ(6, lines_.Count("got RTP(leg=74) "));
  e_.rtp_status = -3;
  leg->OnRTP(node_of(rtp_packet(0, 11, 0x1234, 60)));
  EXPECT_TRUE(lines_.Has("  rejected by WebRTC (rc:-3)"));
  // Ten packets were taken before the engine began to answer -3. The refused one raises the
  // received count to 11 but not the accepted count.
  EXPECT_EQ(10, leg->AcceptedPackets());
  EXPECT_EQ(11, leg->ReceivedPackets());
  EXPECT_EQ(e_.now, leg->LastReceiveTime());
}

TEST_F(MediaLegTest, EngineRtpGoesOutOnlyToAReceivingRemote) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  int port = 0;
  const int s = bound_socket(0, &port);
  ASSERT_GE(s, 0);
  FakeLeg leg(0, 74, &e_);
  ASSERT_TRUE(leg.Open());
  leg.Toward(port);
  leg.SetupCodec(codec_of(SM_CODEC_PCMU, 0, 0));
  ASSERT_EQ(200, leg.StartPostponed());
  // 172 bytes are 12 of header and 160 of payload. SendPacket answers with the whole length, while
  // SentBytes counts the payload only.
  const Bytes packet = rtp_packet(0, 9, 0x4321, 172);
  EXPECT_EQ(172, leg.SendPacket(leg.channel, packet.data(), packet.size()));
  const std::vector<Bytes> got = drain_raw(s, 100);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(packet, got[0]);
  EXPECT_EQ(1, leg.SentPackets());
  EXPECT_EQ(160, leg.SentBytes());
  EXPECT_TRUE(lines_.Has("sent RTP(leg=74) to 127.0.0.1:" + std::to_string(port) + " "));
  // A type nobody negotiated, and anything while the remote only sends, stay here.
  const Bytes odd = rtp_packet(100, 10, 0x4321, 40);
  leg.SendPacket(leg.channel, odd.data(), odd.size());
  leg.Toward(port, 0x400);
  // The full length is answered although nothing leaves, so the engine does not take the drop for
  // a transport error. Only the unchanged SentPackets and the log show it.
  EXPECT_EQ(172, leg.SendPacket(leg.channel, packet.data(), packet.size()));
  EXPECT_TRUE(drain_raw(s, 100).empty());
  EXPECT_TRUE(lines_.Has("dropped RTP(leg=74) "));
  EXPECT_EQ(1, leg.SentPackets());
  // Three bytes are too short for an RTP header, and this is the case in which the engine gets -1.
  const Bytes junk = {1, 2, 3};
  EXPECT_EQ(-1, leg.SendPacket(leg.channel, junk.data(), junk.size()));
  close(s);
}

TEST_F(MediaLegTest, EngineRtcpOfAnInactiveLegIsKeptNotSent) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  int port = 0;
  const int s = bound_socket(0, &port);
  FakeLeg leg(0, 74, &e_);
  ASSERT_TRUE(leg.Open());
  // The bound socket stands for the remote's RTCP port, so the RTP port is set to the one below
  // it.
  leg.setup(address_of("127.0.0.1"), port - 1, port, 0x600, 101, 101);
  const Bytes report = rtcp_sender_report(0xABCDEF01u, 9);
  EXPECT_EQ(28, leg.SendRTCPPacket(0, report.data(), report.size()));
  EXPECT_TRUE(lines_.Has("dropped RTCP(leg=74) "));
  EXPECT_TRUE(leg.HasLastSentRTCP());
  // The leg learns its SSRC from the report the engine made, even though that report was not sent.
  EXPECT_EQ(0xABCDEF01u, leg.LocalSSRC());
  EXPECT_TRUE(drain_raw(s, 50).empty());
  leg.SetupCodec(codec_of(SM_CODEC_PCMU, 0, 0));
  ASSERT_EQ(200, leg.StartPostponed());
  leg.SendRTCPPacket(0, report.data(), report.size());
  EXPECT_EQ(1u, drain_raw(s, 100).size());
  close(s);
}

TEST_F(MediaLegTest, ReceivedRtcpIsKeptAndFirAsksForAKeyFrame) {
  std::unique_ptr<FakeLeg> audio = StartedAudio();
  audio->OnRTCP(node_of(rtcp_sender_report(0x55667788u, 3)));
  EXPECT_EQ(0x55667788u, audio->RemoteSSRC());
  EXPECT_EQ(1u, e_.rtcp_in.size());
  EXPECT_TRUE(lines_.Has("got RTCP(leg=74) "));

  FakeLeg video(1, 75, &e_);
  video.Toward(40002);
  video.SetupCodec(codec_of(SM_CODEC_VP8, 100, 100));
  ASSERT_EQ(200, video.StartPostponed());
  // Type and format have to match together: 206 with format 4 asks the engine for a key frame, but
  // 205 with format 4 does not, nor does 206 with format 1.
  struct Case {
    int type, format;
    int key_frames;
  } cases[] = {{206, 1, 0}, {206, 4, 1}, {205, 4, 0}};  // PLI, FIR, TMMBR
  for (const Case& c : cases) {
    e_.key_frames = 0;
    video.OnRTCP(node_of(feedback(c.type, c.format)));
    EXPECT_EQ(c.key_frames, e_.key_frames) << c.type << "/" << c.format;
  }
}

TEST_F(MediaLegTest, H264PayloadsGetTheEngineHeaderAndLoseItOnTheWayOut) {
  FakeLeg video(1, 75, &e_);
  video.Toward(40002);
  video.SetupCodec(new KSeptH264codec());
  video.MainCodec()->Configure(126, 126, nullptr);
  ASSERT_EQ(200, video.StartPostponed());
  // An FU-A start fragment of an IDR picture.
  Bytes fu = rtp_packet(126, 1, 0x1234, 16);
  fu[12] = 0x7C;  // FU indicator, type 28
  fu[13] = 0x85;  // start bit, IDR
  video.OnRTP(node_of(fu));
  ASSERT_EQ(1u, e_.video_in.size());
  const Bytes& in = e_.video_in[0];
  // Five bytes are put between the RTP header and the payload: 0x03 and then the start code 0 0 0
  // 1. The 16 bytes become 21, and the fragment's own two bytes follow unchanged at index 17.
  ASSERT_EQ(fu.size() + 5, in.size());
  EXPECT_EQ(0x03, in[12]);
  EXPECT_EQ((Bytes{0, 0, 0, 1, 0x7C, 0x85}), Bytes(in.begin() + 13, in.begin() + 19));
  EXPECT_TRUE(lines_.Has("got RTP(leg=75) "));
}

TEST_F(MediaLegTest, G729PayloadsPassTheCodecSteps) {
  // Counts the conversion steps instead of running them. The comma expression raises the counter
  // and then returns the answer the test has chosen.
  struct CountingG729 : KSeptG729codec {
    int decoded = 0, encoded = 0;
    int answer = 0;  // below 0: the step found no whole frame
    int Decode(RTPpacket*) override { return ++decoded, answer; }
    int Encode(RTPpacket*) override { return ++encoded, answer; }
  };
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  FakeLeg leg(0, 74, &e_);
  ASSERT_TRUE(leg.Open());
  leg.Toward(40000);
  // The leg keeps this object as its main codec, so the pointer may be used to read the counters
  // as long as the codec is not replaced.
  CountingG729* g729 = new CountingG729();
  g729->Configure(18, 18, nullptr);
  leg.SetupCodec(g729);
  ASSERT_EQ(200, leg.StartPostponed());
  leg.OnRTP(node_of(rtp_packet(18, 1, 0x1234, 32)));
  leg.OnRTP(node_of(rtp_packet(0, 2, 0x1234, 32)));
  // Two packets came in, but only the one with the codec's own type 18 went through its decode
  // step; type 0 bypassed it.
  EXPECT_EQ(1, g729->decoded);
  const Bytes out = rtp_packet(18, 3, 0x99, 32);
  leg.SendPacket(leg.channel, out.data(), out.size());
  EXPECT_EQ(1, g729->encoded);
  // A refused payload is dropped both ways: counted as received, never accepted or sent.
  const int accepted = leg.AcceptedPackets(), received = leg.ReceivedPackets(), sent = leg.SentPackets();
  g729->answer = -1;
  leg.OnRTP(node_of(rtp_packet(18, 4, 0x1234, 13)));
  EXPECT_EQ(2, g729->decoded);
  EXPECT_EQ(received + 1, leg.ReceivedPackets());
  EXPECT_EQ(accepted, leg.AcceptedPackets());
  const Bytes short_pcm = rtp_packet(18, 5, 0x99, 32);
  // As with other drops on the way out, the engine is told the full length, so a payload the codec
  // cannot convert does not look like a send error.
  EXPECT_EQ(static_cast<int>(short_pcm.size()), leg.SendPacket(leg.channel, short_pcm.data(), short_pcm.size()));
  EXPECT_EQ(2, g729->encoded);
  EXPECT_EQ(sent, leg.SentPackets());
  EXPECT_TRUE(lines_.Has("dropped RTP(leg=74)"));
}

// ---- supervision ---------------------------------------------------------------------------

TEST_F(MediaLegTest, CheckpointPollsUntilAudioStartsThenEvery960Ms) {
  e_.audio_started = false;
  std::unique_ptr<FakeLeg> leg = StartedAudio();
  ASSERT_EQ(std::vector<int>{250}, e_.armed);
  // The first checkpoint came due while the audio had not started, so the leg asks for another
  // short wait of 250 ms. Once the audio runs, the interval becomes 960 ms.
  KSeptRTPconn::Checkpoint(leg.get(), true);
  EXPECT_EQ(250, e_.armed.back());
  e_.audio_started = true;
  KSeptRTPconn::Checkpoint(leg.get(), true);
  EXPECT_EQ(960, e_.armed.back());
  EXPECT_TRUE(lines_.Has("voe:checkpoint,sent[7]=0/0(0.0kbps)"));
  // A final stop writes one report without re-arming.
  const size_t armed = e_.armed.size();
  leg->Stop(true);
  EXPECT_EQ(armed, e_.armed.size());
  // The timer that was still armed is cancelled, so no checkpoint can fire for a leg that has been
  // stopped for good.
  EXPECT_EQ(1, e_.cancelled);
}

TEST_F(MediaLegTest, InactivityHangsUpActiveLegsOnly) {
  e_.inactivity_ms = 5000;
  std::unique_ptr<FakeLeg> leg = StartedAudio();
  leg->OnRTP(node_of(rtp_packet(0, 1, 0x1234, 60)));
  e_.now += 5000;
  KSeptRTPconn::Checkpoint(leg.get(), true);
  // Exactly 5000 ms of silence is still allowed; the call is dropped with status 408 at 5001.
  EXPECT_TRUE(e_.drops.empty());
  e_.now += 1;
  const size_t armed = e_.armed.size();
  KSeptRTPconn::Checkpoint(leg.get(), true);
  EXPECT_EQ(std::vector<int>{408}, e_.drops);
  EXPECT_TRUE(lines_.Has("KSeptRTPconn(74):inactivity timeout"));
  EXPECT_EQ(armed, e_.armed.size());  // not re-armed
  // Held locally: never hung up this way.
  e_.drops.clear();
  leg->hold();
  e_.now += 60000;
  KSeptRTPconn::Checkpoint(leg.get(), true);
  EXPECT_TRUE(e_.drops.empty());
}

TEST_F(MediaLegTest, MissingRtpIsReportedAfterFourOrEightSeconds) {
  struct Case {
    bool received_before;
    int gap;
    bool reported;
  } cases[] = {{false, 4000, false}, {false, 4001, true}, {true, 4001, false}, {true, 8000, false}, {true, 8001, true}};
  for (const Case& c : cases) {
    // Each case has its own engine record, so the clock and the list of quality checks start
    // afresh. The log is shared between the cases and has to be cleared by hand.
    Engine e;
    e.now = 50000;
    FakeLeg leg(0, 74, &e);
    leg.Toward(40000);
    leg.SetupCodec(codec_of(SM_CODEC_PCMU, 0, 0));
    ASSERT_EQ(200, leg.StartPostponed());
    if (c.received_before) leg.OnRTP(node_of(rtp_packet(0, 1, 0x1234, 60)));
    lines_.Clear();
    e.now += c.gap;
    KSeptRTPconn::Checkpoint(&leg, true);
    // The seconds come from an integer division: a gap of 4001 gives "DLR:4." and one of 8001
    // gives "DLR:8.".
    EXPECT_EQ(c.reported, lines_.Has(",DLR:" + std::to_string(c.gap / 1000) + ".")) << c.received_before << c.gap;
    EXPECT_EQ(c.reported ? 1u : 0u, e.quality_checks.size());
    if (c.reported) {
      EXPECT_EQ("no-RTP", e.quality_checks[0]);
      EXPECT_FLOAT_EQ(1.0f, leg.Mos());
    }
  }
}

TEST_F(MediaLegTest, StalledPlaybackRestartsWithinTheBudget) {
  struct Case {
    int accepted;
    bool stuck;
  } cases[] = {{11, false}, {12, true}};
  for (const Case& c : cases) {
    Engine e;
    // With a budget of 2 and 12 packets a round, rounds one and two each restart the channel,
    // which makes 3 setups with the first start. Round three only warns, because the budget is
    // used up.
    FakeLeg leg(0, 74, &e, 2);
    leg.Toward(40000);
    leg.SetupCodec(codec_of(SM_CODEC_PCMU, 0, 0));
    ASSERT_EQ(200, leg.StartPostponed());
    lines_.Clear();
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < c.accepted; ++i)
        leg.OnRTP(node_of(rtp_packet(0, static_cast<uint16_t>(round * 100 + i), 0x1234, 60)));
      KSeptRTPconn::Checkpoint(&leg, true);  // NetEQ never called
    }
    // With 11 packets a round nothing happens even after 33 in total, so the count that is judged
    // begins again at each checkpoint.
    EXPECT_EQ(c.stuck ? 3 : 1, e.setups) << c.accepted;
    EXPECT_EQ(c.stuck ? 2 : 0, lines_.Count("WARNING: playback error detected, restarting")) << c.accepted;
    EXPECT_EQ(c.stuck ? 3 : 0, lines_.Count("WARNING: playback error detected")) << c.accepted;
    // Written to cover both cases: the budget is 0 after the stalled rounds and still 2 when
    // playback was never found stalled.
    EXPECT_EQ(0, leg.RestartBudget() + (c.stuck ? 0 : -2));
    EXPECT_EQ(c.stuck, lines_.Has("KSeptRTPconn(74):AudioDecodingStats(pkts=12):"));
  }
}

TEST_F(MediaLegTest, PlayingChannelIsNotStalled) {
  std::unique_ptr<FakeLeg> leg = StartedAudio();
  for (int i = 0; i < 20; ++i) leg->OnRTP(node_of(rtp_packet(0, static_cast<uint16_t>(i), 0x1234, 60)));
  e_.decode.calls_to_neteq = 100;
  e_.decode.decoded_normal = 95;
  KSeptRTPconn::Checkpoint(leg.get(), true);
  EXPECT_FALSE(lines_.Has("WARNING: playback error"));
  EXPECT_EQ(100, leg->DecodeDelta().calls_to_neteq);
  // Of 100 calls 95 were decoded normally, and the other 5 make the rate of 5. In the next
  // interval all 100 new calls are comfort noise, which does not count as a fault, so the rate is
  // 0.
  EXPECT_EQ(5, leg->RxRateText());
  e_.decode.calls_to_neteq = 200;
  e_.decode.decoded_cng = 100;
  KSeptRTPconn::Checkpoint(leg.get(), true);
  EXPECT_EQ(0, leg->RxRateText());
  EXPECT_EQ(0, leg->AcceptedPackets());
}

TEST_F(MediaLegTest, H264DecoderDelayAsksForKeyFramesAtMostEveryFiveSeconds) {
  // Lets the test choose the decoder's delay. At 960 nothing is asked for; at 961 the leg sends a
  // picture update request through SendInfo.
  struct LaggingH264 : KSeptH264codec {
    long delay = 0;
    long DecoderDelay() override { return delay; }
  };
  struct Case {
    long delay;
    int infos;
  } cases[] = {{960, 0}, {961, 1}};
  for (const Case& c : cases) {
    Engine e;
    FakeLeg video(1, 75, &e);
    video.Toward(40002);
    LaggingH264* codec = new LaggingH264();
    codec->delay = c.delay;
    video.SetupCodec(codec);
    ASSERT_EQ(200, video.StartPostponed());
    // A checkpoint judges the delay only if frames arrived since the last one, so a frame is
    // counted before each checkpoint that is meant to react.
    video.CountVideoFrame();
    KSeptRTPconn::Checkpoint(&video, true);
    ASSERT_EQ(static_cast<size_t>(c.infos), e.infos.size()) << c.delay;
    if (c.infos == 0) continue;
    EXPECT_EQ(
        "type=application/media_control+xml,body='<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
        "<media_control><vc_primitive><to_encoder><picture_fast_update/></to_encoder></vc_primitive>"
        "</media_control>'",
        e.infos[0]);
    e.now += 5000;
    video.CountVideoFrame();
    KSeptRTPconn::Checkpoint(&video, true);
    // 5000 ms after the first request it is still too early for another; one more millisecond
    // allows it.
    EXPECT_EQ(1u, e.infos.size());
    e.now += 1;
    video.CountVideoFrame();
    KSeptRTPconn::Checkpoint(&video, true);
    EXPECT_EQ(2u, e.infos.size());
    // No frames in the interval: nothing to judge.
    e.now += 6000;
    KSeptRTPconn::Checkpoint(&video, true);
    EXPECT_EQ(2u, e.infos.size());
  }
}

// ---- voice quality and statistics -------------------------------------------------------------

TEST_F(MediaLegTest, VoiceQualityReportsChangedMosOnly) {
  std::unique_ptr<FakeLeg> leg = StartedAudio();
  e_.call.packetsReceived = 40;
  e_.call.cumulativeLost = 10;
  e_.call.rttMs = 100;
  bool trace = false;
  e_.now += 3999;  // too early after the start
  leg->VoiceQualityCheckpoint(&trace);
  EXPECT_FALSE(trace);
  EXPECT_FLOAT_EQ(0.0f, leg->Mos());
  EXPECT_TRUE(e_.posted.empty());
  // The base moved on: the next interval counts from here.
  e_.call.packetsReceived = 80;
  e_.call.cumulativeLost = 20;
  e_.now += 1;
  leg->VoiceQualityCheckpoint(&trace);
  EXPECT_TRUE(trace);
  EXPECT_NEAR(1.12, leg->Mos(), 0.01);
  EXPECT_FLOAT_EQ(leg->Mos(), leg->CurrentMOS());
  ASSERT_EQ(1u, e_.posted.size());
  EXPECT_EQ("i:12,MOS=1.1", e_.posted[0]);
  EXPECT_TRUE(lines_.Has("VQcpt:RTP(leg=74):recv=40,lost=10(20.0%),MOS=1.1(tsf:"));
  // The same text again: nothing sent.
  e_.call.packetsReceived = 120;
  e_.call.cumulativeLost = 30;
  trace = false;
  leg->VoiceQualityCheckpoint(&trace);
  EXPECT_FALSE(trace);
  // The interval again had 40 received and 10 lost, so the text would be the same "MOS=1.1". It is
  // not posted twice, and trace stays false.
  EXPECT_EQ(1u, e_.posted.size());
  // A clean interval improves it.
  e_.call.packetsReceived = 170;
  // From 120 to 170 is 50 received, and the lost total has not moved, so the interval is clean and
  // the score rises to 4.4.
  leg->VoiceQualityCheckpoint(&trace);
  ASSERT_EQ(2u, e_.posted.size());
  EXPECT_EQ("i:12,MOS=4.4", e_.posted[1]);
}

TEST_F(MediaLegTest, StatisticsFromTheEngineAndTheLastRtcp) {
  std::unique_ptr<FakeLeg> leg = StartedAudio();
  e_.call.fractionLost = 64;
  e_.call.cumulativeLost = 5;
  e_.call.jitterSamples = 80;
  e_.call.rttMs = 30;
  e_.call.packetsSent = 100;
  e_.call.bytesSent = 16000;
  e_.call.packetsReceived = 95;
  e_.call.bytesReceived = 15200;
  // The report block names the leg's own SSRC, which is the condition for its figures to appear as
  // the remote's view of our stream.
  leg->OnRTCP(node_of(receiver_report(0x77, leg->LocalSSRC(), 128, 3, 44)));
  RTPstatistics s;
  ASSERT_EQ(0, leg->GetStatistics(&s));
  EXPECT_FLOAT_EQ(0.25f, s.fraction_lost);
  EXPECT_EQ(5, s.cumulative_lost);
  EXPECT_EQ(80u, s.jitter);
  EXPECT_EQ(30, s.rtt_ms);
  EXPECT_EQ(100, s.packets_sent);
  EXPECT_EQ(15200, s.bytes_received);
  // 5 lost of 95 received plus 5 lost gives 0.05. fraction_lost above is a separate figure: the
  // engine's 64 in 256ths, or 0.25.
  EXPECT_FLOAT_EQ(0.05f, s.loss_ratio);
  EXPECT_LT(s.mos_delay, 4.41f);
  EXPECT_EQ(1, s.remote_report_present);
  EXPECT_FLOAT_EQ(0.5f, s.remote_fraction_lost);
  EXPECT_EQ(3, s.remote_cumulative_lost);
  EXPECT_EQ(44, s.remote_jitter);
  EXPECT_EQ(0, s.sender_report_present);
  EXPECT_EQ(leg->LocalSSRC(), s.local_ssrc);
  // A block about another stream is not ours.
  leg->OnRTCP(node_of(receiver_report(0x77, leg->LocalSSRC() + 1, 128, 3, 44)));
  RTPstatistics t;
  ASSERT_EQ(0, leg->GetStatistics(&t));
  // Only the last RTCP packet is consulted, so this report about another SSRC also hides the
  // matching one received before it.
  EXPECT_EQ(0, t.remote_report_present);
  e_.call_status = -1;
  EXPECT_EQ(-1, leg->GetStatistics(&t));
  EXPECT_TRUE(lines_.Has("VoERTP_RTCP:GetRTCPStatistics error 8013"));
  FakeLeg video(1, 75, &e_);
  EXPECT_EQ(-1, video.GetStatistics(&t));
}

// The call's record gets the last receive time and the four counters of a fresh query; a
// failing query is logged and leaves the counters as they were.
TEST_F(MediaLegTest, DecodingCountersIntoTheCallsRecord) {
  std::unique_ptr<FakeLeg> leg = StartedAudio();
  e_.decode.decoded_normal = 400;
  e_.decode.decoded_plc = 5;
  e_.decode.decoded_cng = 6;
  e_.decode.decoded_plc_cng = 7;
  ks_call_statistics r{};
  ASSERT_EQ(0, leg->DecodingStats(&r));
  EXPECT_EQ(leg->LastReceiveTime(), r.last_receive);
  EXPECT_EQ(400, r.decoded_normal);
  EXPECT_EQ(5, r.decoded_plc);
  EXPECT_EQ(6, r.decoded_cng);
  EXPECT_EQ(7, r.decoded_silence);
  e_.decode_status = -1;
  ks_call_statistics f{};
  f.decoded_normal = 9;
  EXPECT_EQ(-1, leg->DecodingStats(&f));
  // The receive time is filled in even when the engine's query fails, while the counters, such as
  // the 9 set above, stay as the caller left them.
  EXPECT_EQ(leg->LastReceiveTime(), f.last_receive);
  EXPECT_EQ(9, f.decoded_normal);
  EXPECT_TRUE(lines_.Has("VoENetEqStats:GetDecodingCallStatistics error 8013"));
  // Frame counts are the video engine's; an audio leg has none.
  int key = -5, delta = -5, error = 0;
  EXPECT_EQ(-1, leg->VideoFrameCounts(false, &key, &delta, &error));
  // The refused call does not write to its outputs: the -5 put in beforehand is still there.
  EXPECT_EQ(-5, key);
}
