// The engines' codec lists, the id-to-entry index, codec objects and the factory, over an
// engine whose codec list the test writes and the null video engine.
#include "media/KSeptCodec.h"
#include "media/KSeptH264codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/tests/ks_endpoint_fixture.h"
#include "media/KSeptVideoEngine.h"
#include "media/ksept_codecs.h"
#include "signalling/KSeptSIPconn.h"
#include "media_test_log.h"

namespace {

using ks_test::LogLines;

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
  int fail_index = -1;
  webrtc::VoEInterface* TakeInterface(webrtc::VoESub which) override {
    return which == webrtc::VoESub::kCodec ? static_cast<webrtc::VoECodec*>(this) : nullptr;
  }
  int Release() override { return 0; }
  int LastError() override { return 8001; }
  int NumOfCodecs() override { return static_cast<int>(list.size()); }
  int GetCodec(int index, webrtc::CodecInst& codec) override {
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

class EngineLists : public ::testing::Test {
 protected:
  void SetUp() override {
    ks_test::StartTestLog(config, logger, lines);
    engine.list = {Inst(0, "PCMU", 8000, 160, 1, 64000),   Inst(8, "PCMA", 8000, 160, 1, 64000),
                   Inst(9, "G722", 16000, 320, 1, 64000),  Inst(119, "G722", 16000, 320, 1, 64000),
                   Inst(107, "L16", 8000, 80, 2, 256000),  Inst(105, "L16", 8000, 80, 1, 128000),
                   Inst(111, "opus", 48000, 960, 2, 64000), Inst(13, "CN", 8000, 240, 1, 0),
                   Inst(101, "telephone-event", 8000, 240, 1, 0)};
    ASSERT_EQ(0, video.Create());
    ksept_engine_register(&engine, video.Engine());
  }
  void TearDown() override {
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
  EXPECT_EQ(2, ksept_engine_codec_index(22));
  EXPECT_EQ(5, ksept_engine_codec_index(2));
  EXPECT_EQ(6, ksept_engine_codec_index(7));
  EXPECT_EQ(-1, ksept_engine_codec_index(31));
  EXPECT_EQ(9, ksept_engine_codec_pt(22));
  EXPECT_EQ(111, ksept_engine_codec_pt(7));
  // The null video engine's list.
  EXPECT_GE(ksept_engine_codec_index(15), 0);
  EXPECT_GE(ksept_engine_codec_index(18), 0);
  EXPECT_GE(ksept_engine_codec_index(19), 0);
  ASSERT_NE(nullptr, ksept_engine_video_codec(15));
  EXPECT_STREQ("VP8", ksept_engine_video_codec(15)->plName);
  EXPECT_EQ(nullptr, ksept_engine_video_codec(3));
  EXPECT_EQ(nullptr, ksept_engine_audio_codec(15));
  EXPECT_TRUE(lines.Has("video-0(pt=100): VP8 ("));
}

TEST_F(EngineLists, G722WithAnotherPayloadTypeIsSkippedAndAFailedEntryMapsNothing) {
  engine.list = {Inst(10, "G722", 16000, 320, 1, 64000), Inst(0, "PCMU", 8000, 160, 1, 64000)};
  engine.fail_index = 1;
  ksept_engine_codecs_build();
  EXPECT_EQ(-1, ksept_engine_codec_index(22));
  EXPECT_EQ(-1, ksept_engine_codec_index(3));
  EXPECT_TRUE(lines.Has("audio-0(pt=10): G722/16000 (pkt=320,rate=64000) skipped"));
  EXPECT_TRUE(lines.Has("VoECodec:GetCodec error 8001"));
}

TEST_F(EngineLists, CodecObjectsCarryTheirRecords) {
  ksept_engine_codecs_build();
  std::unique_ptr<KSeptCodec> pcmu(KSeptSIPconn::CreateCodec(3));
  ASSERT_NE(nullptr, pcmu->AudioRecv());
  ASSERT_NE(nullptr, pcmu->AudioSend());
  ASSERT_NE(nullptr, pcmu->CnRecord());
  EXPECT_STREQ("CN", pcmu->CnRecord()->plname);
  EXPECT_EQ(nullptr, pcmu->VideoRecv());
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
  EXPECT_EQ(255, none->RecvPayloadType());
  EXPECT_EQ(255, none->SendPayloadType());

  std::unique_ptr<KSeptCodec> other(KSeptSIPconn::CreateCodec(3));
  other->Configure(96, 97, nullptr);
  EXPECT_EQ(0, pcmu->Compare(other.get()));
  other->Configure(96, 98, nullptr);
  EXPECT_EQ(2, pcmu->Compare(other.get()));
  other->Configure(95, 98, nullptr);
  EXPECT_EQ(3, pcmu->Compare(other.get()));
  EXPECT_EQ(8, pcmu->Compare(vp8.get()));
  EXPECT_EQ(8, pcmu->Compare(nullptr));
  // Without records on one side only the fmtp counts.
  std::unique_ptr<KSeptCodec> none2(KSeptSIPconn::CreateCodec(13));
  EXPECT_EQ(0, none->Compare(none2.get()));

  EXPECT_NE(nullptr, dynamic_cast<KSeptG729codec*>(std::unique_ptr<KSeptCodec>(KSeptSIPconn::CreateCodec(6)).get()));
  EXPECT_NE(nullptr, dynamic_cast<KSeptH264codec*>(std::unique_ptr<KSeptCodec>(KSeptSIPconn::CreateCodec(14)).get()));
  std::unique_ptr<KSeptCodec> opus(KSeptSIPconn::CreateCodec(7));
  EXPECT_NE(nullptr, dynamic_cast<KSeptOpusCodec*>(opus.get()));
  EXPECT_EQ(7, opus->CodecId());
}

TEST_F(EngineLists, OpusSendRateIsCapped) {
  ksept_engine_codecs_build();
  EXPECT_EQ(0, ksept_opus_maxaveragebitrate("stereo=1"));
  EXPECT_EQ(32000, ksept_opus_maxaveragebitrate("stereo=1; maxaveragebitrate = 32000"));
  EXPECT_EQ(0, ksept_opus_maxaveragebitrate(nullptr));
  const int initial = ksept_opus_bitrate_cap();
  std::unique_ptr<KSeptCodec> opus(KSeptSIPconn::CreateCodec(7));
  opus->Configure(111, 112, "useinbandfec=1");
  EXPECT_EQ(initial, opus->AudioSend()->rate);
  ksept_opus_config(111, "maxaveragebitrate=100000");
  EXPECT_EQ(64000, ksept_opus_bitrate_cap());
  opus->Configure(111, 112, "maxaveragebitrate=3000");
  EXPECT_EQ(6000, opus->AudioSend()->rate);
  opus->Configure(111, 112, "maxaveragebitrate=90000");
  EXPECT_EQ(64000, opus->AudioSend()->rate);
  opus->Configure(111, 112, "maxaveragebitrate=24000");
  EXPECT_EQ(24000, opus->AudioSend()->rate);
  EXPECT_EQ(112, opus->SendPayloadType());
  EXPECT_EQ(64000, opus->AudioRecv()->rate);
  EXPECT_TRUE(lines.Has("OpusCodec:configure(111,112,maxaveragebitrate=3000) bitrate=6.0kbps"));
}

TEST(EngineCodecs, HexText) {
  const uint8_t bytes[20] = {0x80, 0x00, 0x41};
  const CKSString text = ksept_hex_text(bytes, 20);
  EXPECT_NE(nullptr, strstr(text.GetString(), "80"));
  uint8_t big[400] = {};
  EXPECT_NE(nullptr, strstr(ksept_hex_text(big, 400).GetString(), "..."));
}

}  // namespace
