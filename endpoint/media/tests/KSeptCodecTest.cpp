// The engines' codec lists, the id-to-entry index, codec objects and the factory, over an
// engine whose codec list the test writes and the null video engine.
#include "media/KSeptCodec.h"
#include "media/KSeptH264codec.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "core/KsEpConfig.h"
#include "common2/src/base/tmalloc.h"
#include "core/KSeptBase.h"
#include "core/KsLogger.h"
#include "core/tests/ks_endpoint_fixture.h"
#include "media/KSeptVideoEngine.h"
#include "media/RTPpacket.h"
#include "media/ksept_g729_payload.h"
#include "media/ksept_codecs.h"
#include "signalling/KSeptSIPconn.h"
#include "media_test_log.h"
#include "platform/voice/tests/voe_tone_helper.h"

namespace {

using ks_test::LogLines;

// The record starts zeroed, and a name too long for plname is cut with its terminator kept.
webrtc::CodecInst Inst(int pt, const char* name, int freq, int pac, int channels, int rate) {
  webrtc::CodecInst c{};
  c.pltype = pt;
  snprintf(c.plname, sizeof(c.plname), "%s", name);
  c.plfreq = freq;
  c.pacsize = pac;
  c.channels = channels;
  c.rate = rate;
  return c;
}

// A voice engine that only has a codec list.
class ListEngine : public webrtc::VoiceEngine, public webrtc::VoECodec {
 public:
  std::vector<webrtc::CodecInst> list;
  // The entry whose GetCodec fails; -1 matches no index.
  int fail_index = -1;
  // The cast selects the codec base of this doubly derived object. Any other interface is refused
  // with null, so code under test can rely on the codec list alone.
  webrtc::VoEInterface* TakeInterface(webrtc::VoESub which) override {
    return which == webrtc::VoESub::kCodec ? static_cast<webrtc::VoECodec*>(this) : nullptr;
  }
  int Release() override { return 0; }
  // A fixed value that the failed-entry test looks for in the log.
  int LastError() override { return 8001; }
  int NumOfCodecs() override { return static_cast<int>(list.size()); }
  int GetCodec(int index, webrtc::CodecInst& codec) override {
    // On failure the caller's record is left untouched.
    if (index == fail_index || index < 0 || index >= static_cast<int>(list.size())) return -1;
    codec = list[index];
    return 0;
  }
  int SetSendCodec(int, const webrtc::CodecInst&) override { return 0; }
  int GetSendCodec(int, webrtc::CodecInst&) override { return 0; }
  int SetRecPayloadType(int, const webrtc::CodecInst&) override { return 0; }
  int SetVADStatus(int, bool, int, bool) override { return 0; }
  int GetVADStatus(int, bool&, int&, bool&) override { return 0; }
};

// Registers the two engines with a captured log but does not build the index, so a test can still
// change the list before it calls ksept_engine_codecs_build.
class EngineLists : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging starts first, so everything registration or the build writes can be found in lines.
    ks_test::StartTestLog(config, logger, lines);
    // The order is part of the tests, which expect these positions as index values. G722 appears
    // under two payload types and L16 in stereo and mono, to show which entry of each pair is
    // taken.
    engine.list = {Inst(0, "PCMU", 8000, 160, 1, 64000),   Inst(8, "PCMA", 8000, 160, 1, 64000),
                   Inst(9, "G722", 16000, 320, 1, 64000),  Inst(119, "G722", 16000, 320, 1, 64000),
                   Inst(107, "L16", 8000, 80, 2, 256000),  Inst(105, "L16", 8000, 80, 1, 128000),
                   Inst(111, "opus", 48000, 960, 2, 64000), Inst(13, "CN", 8000, 240, 1, 0),
                   Inst(101, "telephone-event", 8000, 240, 1, 0)};
    ASSERT_EQ(0, video.Create());
    ksept_engine_register(&engine, video.Engine());
  }
  void TearDown() override {
    // Unregistering comes before the video engine is deleted, because registration was given its
    // pointer; the logger goes last so that both steps can still log.
    ksept_engine_unregister(&engine, nullptr);
    video.Delete();
    logger.reset();
  }
  std::unique_ptr<KsEpConfig> config;
  std::unique_ptr<KsLogger> logger;
  LogLines lines;
  ListEngine engine;
  KSeptVideoEngine video;
};

TEST_F(EngineLists, EntriesMapLogAndSkip) {
  ksept_engine_codecs_build();
  EXPECT_TRUE(lines.Has("webrtc-audio/video-codecs=9/")) << lines.All().size();
  EXPECT_TRUE(lines.Has("audio-0(pt=0): PCMU/8000 (pkt=160,rate=64000) > 3(G.711/mu-law)"));
  EXPECT_TRUE(lines.Has("audio-3(pt=119): G722/16000 (pkt=320,rate=64000) skipped"));
  EXPECT_TRUE(lines.Has("audio-4(pt=107): L16/8000 (pkt=80,stereo,rate=256000) unsupported"));
  EXPECT_TRUE(lines.Has("audio-8(pt=101): telephone-event/8000"));
  EXPECT_EQ(0, ksept_engine_codec_index(3));
  // Entry 2 with payload type 9 is used, and entry 3 with 119 does not replace it.
  EXPECT_EQ(2, ksept_engine_codec_index(22));
  // Id 2 lands on the mono L16 entry; the stereo one at 4 is unsupported.
  EXPECT_EQ(5, ksept_engine_codec_index(2));
  EXPECT_EQ(6, ksept_engine_codec_index(7));
  // telephone-event is listed and logged but gets no index.
  EXPECT_EQ(-1, ksept_engine_codec_index(31));
  EXPECT_EQ(9, ksept_engine_codec_pt(22));
  EXPECT_EQ(111, ksept_engine_codec_pt(7));
  // The null video engine's list.
  EXPECT_GE(ksept_engine_codec_index(15), 0);
  // The position depends on the video engine's own list, so just its presence is checked.
  EXPECT_GE(ksept_engine_codec_index(18), 0);
  EXPECT_GE(ksept_engine_codec_index(19), 0);
  ASSERT_NE(nullptr, ksept_engine_video_codec(15));
  EXPECT_STREQ("VP8", ksept_engine_video_codec(15)->plName);
  // The audio and video lookups do not cross: each gives null for an id of the other kind.
  EXPECT_EQ(nullptr, ksept_engine_video_codec(3));
  EXPECT_EQ(nullptr, ksept_engine_audio_codec(15));
  EXPECT_TRUE(lines.Has("video-0(pt=100): VP8 ("));
}

TEST_F(EngineLists, G722WithAnotherPayloadTypeIsSkippedAndAFailedEntryMapsNothing) {
  // Replaces the list before the build. Payload type 10 is refused even though no G722 entry with
  // 9 competes with it.
  engine.list = {Inst(10, "G722", 16000, 320, 1, 64000), Inst(0, "PCMU", 8000, 160, 1, 64000)};
  // PCMU is in the list, yet its read fails, so id 3 must stay unmapped.
  engine.fail_index = 1;
  ksept_engine_codecs_build();
  EXPECT_EQ(-1, ksept_engine_codec_index(22));
  EXPECT_EQ(-1, ksept_engine_codec_index(3));
  EXPECT_TRUE(lines.Has("audio-0(pt=10): G722/16000 (pkt=320,rate=64000) skipped"));
  EXPECT_TRUE(lines.Has("VoECodec:GetCodec error 8001"));
}

TEST_F(EngineLists, CodecObjectsCarryTheirRecords) {
  ksept_engine_codecs_build();
  // CreateCodec hands over a raw pointer that the caller owns, hence the wrapping here and below.
  std::unique_ptr<KSeptCodec> pcmu(KSeptSIPconn::CreateCodec(3));
  ASSERT_NE(nullptr, pcmu->AudioRecv());
  ASSERT_NE(nullptr, pcmu->AudioSend());
  ASSERT_NE(nullptr, pcmu->CnRecord());
  // An audio codec also carries the engine's comfort noise entry; the video codec below has none.
  EXPECT_STREQ("CN", pcmu->CnRecord()->plname);
  EXPECT_EQ(nullptr, pcmu->VideoRecv());
  // The first number is the receive payload type, the second the send type. The fmtp text is not
  // kept by this codec, as the empty check shows.
  EXPECT_EQ(0, pcmu->Configure(96, 97, "x"));
  EXPECT_EQ(96, pcmu->RecvPayloadType());
  EXPECT_EQ(97, pcmu->SendPayloadType());
  EXPECT_TRUE(pcmu->Fmtp().IsEmpty());

  std::unique_ptr<KSeptCodec> vp8(KSeptSIPconn::CreateCodec(15));
  ASSERT_NE(nullptr, vp8->VideoRecv());
  EXPECT_EQ(nullptr, vp8->AudioRecv());
  EXPECT_EQ(nullptr, vp8->CnRecord());
  vp8->Configure(120, 121, nullptr);
  EXPECT_EQ(120, vp8->RecvPayloadType());
  EXPECT_EQ(121, vp8->SendPayloadType());

  std::unique_ptr<KSeptCodec> none(KSeptSIPconn::CreateCodec(13));  // GSM: not in the list
  EXPECT_EQ(nullptr, none->AudioRecv());
  EXPECT_EQ(nullptr, none->VideoRecv());
  // Without an engine record there is no payload type to report, and both sides read 255.
  EXPECT_EQ(255, none->RecvPayloadType());
  EXPECT_EQ(255, none->SendPayloadType());

  std::unique_ptr<KSeptCodec> other(KSeptSIPconn::CreateCodec(3));
  // The null fmtp here does not count as a difference from the "x" given to pcmu, since neither
  // object keeps one.
  other->Configure(96, 97, nullptr);
  EXPECT_EQ(0, pcmu->Compare(other.get()));
  other->Configure(96, 98, nullptr);
  // pcmu stands at 96/97. A different send type alone gives 2, both types different give 3, and
  // another codec or null gives 8.
  EXPECT_EQ(2, pcmu->Compare(other.get()));
  other->Configure(95, 98, nullptr);
  EXPECT_EQ(3, pcmu->Compare(other.get()));
  EXPECT_EQ(8, pcmu->Compare(vp8.get()));
  EXPECT_EQ(8, pcmu->Compare(nullptr));
  // Without records on one side only the fmtp counts.
  std::unique_ptr<KSeptCodec> none2(KSeptSIPconn::CreateCodec(13));
  EXPECT_EQ(0, none->Compare(none2.get()));

  // The temporary owner lives to the end of the full expression, so the cast result is compared
  // before the object is deleted.
  EXPECT_NE(nullptr, dynamic_cast<KSeptG729codec*>(std::unique_ptr<KSeptCodec>(KSeptSIPconn::CreateCodec(6)).get()));
  EXPECT_NE(nullptr, dynamic_cast<KSeptH264codec*>(std::unique_ptr<KSeptCodec>(KSeptSIPconn::CreateCodec(14)).get()));
  std::unique_ptr<KSeptCodec> opus(KSeptSIPconn::CreateCodec(7));
  EXPECT_NE(nullptr, dynamic_cast<KSeptOpusCodec*>(opus.get()));
  EXPECT_EQ(7, opus->CodecId());
}

TEST_F(EngineLists, OpusSendRateIsCapped) {
  ksept_engine_codecs_build();
  // 0 means that the parameter, or the whole text, is absent. Spaces around the name and the
  // equals sign are accepted.
  EXPECT_EQ(0, ksept_opus_maxaveragebitrate("stereo=1"));
  EXPECT_EQ(32000, ksept_opus_maxaveragebitrate("stereo=1; maxaveragebitrate = 32000"));
  EXPECT_EQ(0, ksept_opus_maxaveragebitrate(nullptr));
  // The cap is held outside the codec object, so its starting value is read and not assumed.
  const int initial = ksept_opus_bitrate_cap();
  std::unique_ptr<KSeptCodec> opus(KSeptSIPconn::CreateCodec(7));
  opus->Configure(111, 112, "useinbandfec=1");
  // With no bitrate in the remote fmtp, the send rate is the cap itself.
  EXPECT_EQ(initial, opus->AudioSend()->rate);
  ksept_opus_config(111, "maxaveragebitrate=100000");
  // The configured 100000 is limited to 64000.
  EXPECT_EQ(64000, ksept_opus_bitrate_cap());
  opus->Configure(111, 112, "maxaveragebitrate=3000");
  // Remote values are held between 6000 and the cap: 3000 rises to 6000, 90000 falls to 64000, and
  // 24000 passes unchanged.
  EXPECT_EQ(6000, opus->AudioSend()->rate);
  opus->Configure(111, 112, "maxaveragebitrate=90000");
  EXPECT_EQ(64000, opus->AudioSend()->rate);
  opus->Configure(111, 112, "maxaveragebitrate=24000");
  EXPECT_EQ(24000, opus->AudioSend()->rate);
  EXPECT_EQ(112, opus->SendPayloadType());
  // Just the send record follows the remote limit; the receive record keeps the rate from the
  // engine list.
  EXPECT_EQ(64000, opus->AudioRecv()->rate);
  EXPECT_TRUE(lines.Has("OpusCodec:configure(111,112,maxaveragebitrate=3000) bitrate=6.0kbps"));
}

TEST(EngineCodecs, HexText) {
  const uint8_t bytes[20] = {0x80, 0x00, 0x41};
  const CKSString text = ksept_hex_text(bytes, 20);
  EXPECT_NE(nullptr, strstr(text.GetString(), "80"));
  uint8_t big[400] = {};
  // Long input is shortened, and the dots mark the cut.
  EXPECT_NE(nullptr, strstr(ksept_hex_text(big, 400).GetString(), "..."));
}

}  // namespace

// ---- G.729 ---------------------------------------------------------------------------------

namespace {

// An RTP packet of payload type 18 around the payload bytes.
std::unique_ptr<RTPpacket> g729_packet(const std::vector<uint8_t>& payload) {
  // A bare 12-byte RTP header: 0x80 is version 2 with no padding, extension or contributing
  // sources, and the second byte is payload type 18 with the marker clear.
  std::vector<uint8_t> bytes(12, 0);
  bytes[0] = 0x80;
  bytes[1] = 18;
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  conn_queue_node* node = static_cast<conn_queue_node*>(tcalloc(1, sizeof(conn_queue_node)));
  SBpacket::Assign(node, bytes.data(), static_cast<int>(bytes.size()));
  return std::unique_ptr<RTPpacket>(rtp_packet_parse(node, -1));
}

// Uses the packet's current length, because Encode and Decode replace the payload inside the
// packet they are given.
std::vector<uint8_t> payload_of(const RTPpacket& p) {
  return std::vector<uint8_t>(p.Payload(), p.Payload() + p.payload_length);
}

// Big-endian PCM of a sine at hz (amplitude 8000) from sample `from` on.
std::vector<uint8_t> tone_pcm(int samples, double hz, int from = 0) {
  // `from` keeps the phase running across packets: packet k of 160 samples starts at 160 * k, so
  // no click arises at the joins.
  std::vector<uint8_t> out;
  for (int i = 0; i < samples; ++i) {
    const int16_t v = static_cast<int16_t>(8000 * sin(2 * M_PI * hz * (from + i) / 8000.0));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Adds a built codec index to the engine fixture and restores the two settings these tests change
// outside the codec object.
class G729Object : public EngineLists {
 protected:
  void SetUp() override {
    EngineLists::SetUp();
    ksept_engine_codecs_build();
    // The trace level is global and would carry over into later tests.
    saved_level_ = ks_rtp_trace_level.load();
  }
  void TearDown() override {
    ks_rtp_trace_level = saved_level_;
    // A null fmtp returns the default to Annex B on.
    ksept_g729_config(18, nullptr);
    EngineLists::TearDown();
  }
  // A codec of another type makes the cast give null, and the returned pointer is then empty.
  std::unique_ptr<KSeptG729codec> Make(const char* remote_fmtp = nullptr) {
    KSeptG729codec* c = dynamic_cast<KSeptG729codec*>(KSeptSIPconn::CreateCodec(6));
    if (c) c->Configure(18, 18, remote_fmtp);
    return std::unique_ptr<KSeptG729codec>(c);
  }
  int saved_level_ = 1;
};

}  // namespace

TEST_F(G729Object, CarriesL16RecordsAndTakesPacketTimesOf10To40Ms) {
  std::unique_ptr<KSeptG729codec> g = Make();
  ASSERT_TRUE(g);
  for (const webrtc::CodecInst* r : {g->AudioRecv(), g->AudioSend()}) {
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("L16", r->plname);
    EXPECT_EQ(8000, r->plfreq);
    EXPECT_EQ(1, r->channels);
    // pacsize counts samples at 8000 Hz: 160 is 20 ms, and the 30 ms set below becomes 240.
    EXPECT_EQ(160, r->pacsize);
    EXPECT_EQ(18, r->pltype);
  }
  EXPECT_EQ(0, g->SetPtime(30));
  EXPECT_EQ(240, g->AudioSend()->pacsize);
  EXPECT_EQ(240, g->AudioRecv()->pacsize);
  for (int bad : {25, 50, 0, -10}) EXPECT_EQ(-1, g->SetPtime(bad)) << bad;
  // A refused time leaves the earlier 240 in place.
  EXPECT_EQ(240, g->AudioSend()->pacsize);
  EXPECT_TRUE(lines.Has("G729codec(0x"));
  EXPECT_TRUE(lines.Has("G729codec:configure(18,18,) annexB=1"));
  // Destroyed by hand, so that the destructor's log line exists before it is looked for.
  g.reset();
  EXPECT_TRUE(lines.Has("~G729codec(0x"));
}

TEST_F(G729Object, AnnexBFollowsTheConfiguredAndTheRemoteFmtp) {
  // Annex B stays on unless either side says no. In the last row the local "no" wins over the
  // remote "yes", and spaces around the equals sign do not matter.
  struct Case {
    const char* configured;
    const char* remote;
    bool annexb;
  } cases[] = {{nullptr, nullptr, true},          {nullptr, "annexb=yes", true}, {nullptr, "annexb = no", false},
               {nullptr, " annexb= no ", false}, {"annexb=no", nullptr, false},  {"annexb = no", "annexb=yes", false}};
  for (const Case& c : cases) {
    // The default is set before Make, which creates and configures the codec under it.
    ksept_g729_config(18, c.configured);
    std::unique_ptr<KSeptG729codec> g = Make(c.remote);
    EXPECT_EQ(c.annexb, g->AnnexB()) << (c.configured ? c.configured : "-") << " / " << (c.remote ? c.remote : "-");
    // The remote text is kept as received, spaces included.
    EXPECT_STREQ(c.remote ? c.remote : "", g->Fmtp().GetString());
  }
  ksept_g729_config(18, "annexb=no");
  EXPECT_EQ(0, ksept_g729_annexb_default());
  ksept_g729_config(18, "annexb=yes");
  EXPECT_EQ(1, ksept_g729_annexb_default());
  EXPECT_FALSE(ksept_g729_annexb_off(nullptr));
  EXPECT_FALSE(ksept_g729_annexb_off("annexb=yes"));
}

TEST_F(G729Object, EncodeGivesSpeechFramesOrTheSidAlone) {
  // 20 ms of tone without Annex B: two speech frames.
  std::unique_ptr<KSeptG729codec> off = Make("annexb=no");
  std::unique_ptr<RTPpacket> p = g729_packet(tone_pcm(160, 700));
  ASSERT_EQ(0, off->Encode(p.get()));
  // 160 samples are two frames of 80, at 10 bytes each.
  EXPECT_EQ(20, p->payload_length);
  // 20 ms of digital silence with Annex B: SID then untransmitted, sent as the SID.
  std::unique_ptr<KSeptG729codec> on = Make();
  p = g729_packet(std::vector<uint8_t>(320, 0));
  ASSERT_EQ(0, on->Encode(p.get()));
  const std::vector<uint8_t> sid = payload_of(*p);
  EXPECT_EQ(2u, sid.size());
  // A later packet without speech and without a new SID carries the last SID again.
  p = g729_packet(std::vector<uint8_t>(320, 0));
  // The same codec object is used again, since it carries the encoder history and the last SID
  // between packets.
  ASSERT_EQ(0, on->Encode(p.get()));
  EXPECT_EQ(sid, payload_of(*p));
}

TEST_F(G729Object, PackingPutsTheSilenceFrameBeforeSpeechAndTheLastSidAfter) {
  uint8_t silence[10];
  ksept_g729_make_silence_frame(silence);
  KSeptG729Frames f;
  f.count = 4;
  const uint8_t types[4] = {G729_FRAME_SID, G729_FRAME_SPEECH, G729_FRAME_UNTRANSMITTED, G729_FRAME_UNTRANSMITTED};
  for (int k = 0; k < 4; ++k) {
    f.slot[k][0] = types[k];
    // Gives each slot its own bytes, so a comparison tells which one was copied: slot 0 holds 1 to
    // 10, slot 1 holds 17 to 26.
    for (int i = 1; i < 11; ++i) f.slot[k][i] = static_cast<uint8_t>(16 * k + i);
  }
  uint8_t last_sid[2] = {0, 0};
  uint8_t out[KSEPT_G729_MAX_PAYLOAD];
  // Speech ends at the second frame: the silence frame stands in for the SID at 0, the speech
  // frame follows, and the SID closes the payload, 10 + 10 + 2.
  ASSERT_EQ(22, ksept_g729_pack(f, silence, last_sid, out));
  EXPECT_EQ(0, memcmp(out, silence, 10));
  EXPECT_EQ(0, memcmp(out + 10, f.slot[1] + 1, 10));
  EXPECT_EQ(0, memcmp(out + 20, f.slot[0] + 1, 2));
  // No speech after the SID: the 2-byte SID alone, kept from the earlier packet.
  for (int k = 0; k < 4; ++k) f.slot[k][0] = G729_FRAME_UNTRANSMITTED;
  ASSERT_EQ(2, ksept_g729_pack(f, silence, last_sid, out));
  // last_sid still holds 1 and 2 from the first call. Slot 0 is now untransmitted, but its bytes
  // were left alone and serve as the expected value.
  EXPECT_EQ(0, memcmp(out, f.slot[0] + 1, 2));
  // Speech only: no SID tail.
  for (int k = 0; k < 4; ++k) f.slot[k][0] = G729_FRAME_SPEECH;
  EXPECT_EQ(40, ksept_g729_pack(f, silence, last_sid, out));
  f.count = 0;
  EXPECT_EQ(0, ksept_g729_pack(f, silence, last_sid, out));
}

TEST_F(G729Object, DecodeSizesAndShortPayloads) {
  std::unique_ptr<KSeptG729codec> g = Make();
  // Lengths are in bytes. 22 is two speech frames and a SID, three frames of 160. 4 holds two
  // SIDs' worth but gives one frame. 45 and 60 stop at four frames. 0 and 1 hold no frame, so
  // Decode fails and the length stays as it was.
  struct Case {
    int in, out, result;
  } cases[] = {{22, 480, 0}, {50, 640, 0}, {4, 160, 0}, {11, 160, 0}, {13, 320, 0},
               {45, 640, 0}, {60, 640, 0}, {2, 160, 0}, {0, 0, -1},  {1, 1, -1}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(static_cast<size_t>(c.in));
    for (int i = 0; i < c.in; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(37 * i + 11);
    std::unique_ptr<RTPpacket> p = g729_packet(bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(c.result, g->Decode(p.get())) << c.in;
    EXPECT_EQ(c.out, p->payload_length) << c.in;
  }
}

TEST_F(G729Object, RandomPayloadsNeverCrashEitherStep) {
  std::unique_ptr<KSeptG729codec> g = Make();
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(729);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bytes(rng() % 61);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    std::unique_ptr<RTPpacket> p = g729_packet(bytes);
    const int result = g->Decode(p.get());
    // Two bytes are the least that decode, as a lone SID; the lengths run from 0 to 60.
    EXPECT_EQ(bytes.size() < 2 ? -1 : 0, result) << bytes.size();
  }
  // Sizes on and around the 160-byte frame and the 640-byte limit of four frames; beyond that the
  // rest is not encoded.
  for (int length : {0, 1, 159, 160, 161, 319, 320, 640, 641, 999, 1000}) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    std::unique_ptr<RTPpacket> p = g729_packet(bytes);
    const int result = g->Encode(p.get());
    EXPECT_EQ(length < 160 ? -1 : 0, result) << length;
    if (length < 160) {
      // A refused packet keeps its payload length.
      EXPECT_EQ(length, p->payload_length);
    } else {
      // 42 is four speech frames and a SID, the upper bound of any payload.
      EXPECT_LE(p->payload_length, 42);
    }
  }
}

TEST_F(G729Object, TraceLinesAtLevelsFourAndFive) {
  std::unique_ptr<KSeptG729codec> g = Make("annexb=no");
  for (int level : {1, 4, 5}) {
    ks_rtp_trace_level = level;
    // Lines from earlier levels stay in the log, so each pass compares with the counts taken just
    // before it.
    const int before_enc = lines.Count("Encode(2,len=320) >> G729(~~,err=0,len=20)");
    const int before_dec = lines.Count("Decode(len=20) >> G729(err=0,len=320)");
    std::unique_ptr<RTPpacket> p = g729_packet(tone_pcm(160, 700));
    ASSERT_EQ(0, g->Encode(p.get()));
    // Decodes the 20 bytes that Encode just left in the same packet, which gives the expected 320
    // back.
    ASSERT_EQ(0, g->Decode(p.get()));
    const bool traced = level >= 4;
    EXPECT_EQ(before_enc + (traced ? 1 : 0), lines.Count("Encode(2,len=320) >> G729(~~,err=0,len=20)")) << level;
    EXPECT_EQ(before_dec + (traced ? 1 : 0), lines.Count("Decode(len=20) >> G729(err=0,len=320)")) << level;
  }
  // The dump only at 5: its line runs on past the figures.
  int dumped = 0, plain = 0;
  for (const std::string& l : lines.All()) {
    const size_t at = l.find("G729(~~,err=0,len=20)");
    if (at == std::string::npos) continue;
    (l.size() > at + 30 ? dumped : plain)++;
  }
  EXPECT_EQ(1, dumped);
  EXPECT_EQ(1, plain);
}

TEST_F(G729Object, ToneRoundTripsThroughEncodeAndDecode) {
  std::unique_ptr<KSeptG729codec> g = Make();
  std::vector<int16_t> decoded;
  for (int k = 0; k < 50; ++k) {
    // One codec object and one continuous tone over 50 packets, a second of sound, so coder
    // history builds up as in a call.
    std::unique_ptr<RTPpacket> p = g729_packet(tone_pcm(160, 700, 160 * k));
    ASSERT_EQ(0, g->Encode(p.get()));
    ASSERT_EQ(0, g->Decode(p.get()));
    ASSERT_EQ(320, p->payload_length);
    for (int i = 0; i < 160; ++i)
      decoded.push_back(static_cast<int16_t>(p->Payload()[2 * i] << 8 | p->Payload()[2 * i + 1]));
  }
  // Skips the first 1600 samples, ten packets or 200 ms, to leave out the coder's start.
  const std::vector<int16_t> tail(decoded.begin() + 1600, decoded.end());
  // G.729 is lossy, so samples cannot be compared one by one. The power at 700 Hz must instead
  // exceed that at 500 Hz, where no tone was sent, a hundredfold.
  EXPECT_GT(goertzel_power(tail, 8000, 700), 100 * goertzel_power(tail, 8000, 500));
}
