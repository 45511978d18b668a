// The codec table's lookups, payload-type maps, texts and the use_srtp parser.
#include "media/sm_codec.h"

#include <gtest/gtest.h>

#include "media/KSeptVideoEngine.h"
#include "media/KSeptVoiceEngine.h"
#include "media/ksept_codecs.h"

namespace {

TEST(CodecTable, NameLookup) {
  const std::pair<const char*, int> cases[] = {
      {"G722/16000", 22}, {"g722", 22},          {"g722/8000", 22},        {"L16/16000", 0},  {"L16", 2},
      {"Telephone_Event", 31}, {"opus/48000/2", 7}, {"red", 17},           {"red/90000", 18}, {"iSAC/32000", 28},
      {"PCMU/8000", 3},   {"pcmu/0", 3},         {"PCM-8", 0},             {"GenDATA", 0},    {"", 0},
      {"speex", 0},       {"h264/90000", 14},    {"ulpfec", 19},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, sm_codec_id_by_name(c.first)) << c.first;
  EXPECT_EQ(0, sm_codec_id_by_name(nullptr));
}

TEST(CodecTable, PayloadTypeMaps) {
  const std::pair<int, int> by_pt[] = {{0, 3}, {3, 10}, {4, 5},  {8, 4},  {9, 22}, {13, 8},
                                       {18, 6}, {31, 12}, {34, 13}, {108, 14}, {96, 0}, {15, 0}, {-1, 0}, {127, 0}};
  for (const auto& c : by_pt) EXPECT_EQ(c.second, sm_codec_id_by_static_pt(c.first)) << c.first;
  EXPECT_EQ(3, sm_codec_static_pt(11));
  EXPECT_EQ(-1, sm_codec_static_pt(14));
  EXPECT_EQ(0, sm_codec_static_pt(3));
  EXPECT_EQ(9, sm_codec_static_pt(22));
}

TEST(CodecTable, Texts) {
  const std::pair<int, const char*> rtpmap[] = {{3, "pcmu/8000"}, {7, "opus/48000/2"}, {22, "g722/8000"},
                                                {31, "telephone-event/8000"}, {14, "h264/90000"}, {11, "gsm/8000"},
                                                {1, "?"}, {20, "?"}, {32, "?"}};
  for (const auto& c : rtpmap) EXPECT_STREQ(c.second, sm_codec_rtpmap(c.first).GetString()) << c.first;
  EXPECT_STREQ("G.729", sm_codec_display_name(6));
  EXPECT_STREQ("?", sm_codec_display_name(0));
  EXPECT_STREQ("?", sm_codec_sdp_name(40));
  EXPECT_EQ(nullptr, sm_codec_sdp_name(20));
  EXPECT_STREQ("mulaw", sm_codec_alias_name(3));
}

TEST(CodecTable, MediaOptionsText) {
  const std::pair<uint32_t, const char*> cases[] = {
      {(1u << 3) | (1u << 4) | (1u << 6) | (1u << 14), "79-..;04"},
      {0, "0"},
      {0xFFFFFFFFu, "-"},
      {1u << 2, ":0-..;00"},
      {(1u << 22) | (1u << 5) | (1u << 10) | (1u << 7) | (1u << 27), ":5fos;00"},
      {(1u << 11) | (1u << 10) | (1u << 9) | (1u << 7) | (1u << 27) | (1u << 28) | (1u << 15) | (1u << 16), ":0g$$;90"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.second, sm_media_opts_text(c.first).GetString()) << std::hex << c.first;
}

TEST(CodecTable, SrtpMode) {
  const std::pair<const char*, int> cases[] = {
      {"force,UEC", 0x1F}, {"optional,unencrypted_srtcp", 0x1A}, {"force,xyz", 0xF}, {",UEC", 0xA},
      {"bogus,UEC", 0xA},  {"Off", 0},  {"enabled", 0xE}, {"rfc5939", 5}, {"both", 0xB}, {"dtls", 0xD},
      {"allowed", 0xA},    {"0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, sm_srtp_mode_from_config(c.first)) << c.first;
  EXPECT_EQ(0xA, sm_srtp_mode_from_config(nullptr));
}

TEST(CodecTable, ConfigurableMask) {
  for (int id : {3, 4, 6, 7, 14, 15, 16, 19, 22, 31}) EXPECT_TRUE(SM_CONFIGURABLE_CODEC_MASK & (1u << id)) << id;
  for (int id : {5, 8, 9, 27, 28, 18}) EXPECT_FALSE(SM_CONFIGURABLE_CODEC_MASK & (1u << id)) << id;
}

TEST(EngineCodecs, H264Configuration) {
  const std::pair<const char*, int> cases[] = {
      {"profile-level-id=42e01f", 0},
      {"profile-level-id=42e01f;packetization-mode=1", 0},
      {"profile-level-id=42e01f;packetization-mode=3", -1},
      {"profile-level-id=640028", -1},
      {"packetization-mode=1", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, ksept_h264_config(108, c.first)) << c.first;
}

TEST(EngineCodecs, OpusCap) {
  ksept_opus_config(111, "maxaveragebitrate = 3000");
  EXPECT_EQ(6000, ksept_opus_bitrate_cap());
  ksept_opus_config(111, "maxaveragebitrate=32000");
  EXPECT_EQ(32000, ksept_opus_bitrate_cap());
  ksept_opus_config(111, "stereo=1");
  EXPECT_EQ(32000, ksept_opus_bitrate_cap());
}

TEST(EngineCodecs, DefaultPayloadTypesOfTheNullEngines) {
  KSeptVoiceEngine voice;
  KSeptVideoEngine video;
  ASSERT_EQ(0, voice.Init());
  ASSERT_EQ(0, video.Create());
  ksept_engine_codecs_init();
  const std::pair<int, int> cases[] = {{7, 111}, {15, 100}, {16, 101}, {18, 116}, {19, 117}, {3, 0},
                                       {4, 8},   {22, 9},   {6, 18},   {31, -1},  {14, -1},  {9, -1}};
  for (const auto& c : cases) EXPECT_EQ(c.second, ksept_engine_codec_pt(c.first)) << c.first;
  EXPECT_EQ(0, voice.SetMicrophoneMute(1));
  EXPECT_EQ(1, voice.GetMicrophoneMute());
  EXPECT_EQ(-1, voice.SetMicVolume(300));
}

}  // namespace
