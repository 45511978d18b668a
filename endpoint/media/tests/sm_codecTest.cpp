// The codec table's lookups, payload-type maps, texts and the use_srtp parser.
#include "media/sm_codec.h"

#include <gtest/gtest.h>

#include "media/KSeptH264codec.h"
#include "media/KSeptVideoEngine.h"
#include "media/SMcodecBase.h"
#include "media/KSeptVoiceEngine.h"
#include "media/ksept_codecs.h"

namespace {

// Matching ignores case, and a clock rate in the name can decide the row: "red" gives 17 but
// "red/90000" gives 18, and "L16" gives 2 while "L16/16000" finds nothing. G.722 answers 22 for
// either rate, and "pcmu/0" matches like a bare name. An id of 0 means no match.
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

// The two directions are not inverses. Payload type 3 gives id 10, yet id 11 also answers 3;
// payload type 108 gives id 14, yet id 14 has no static type and answers -1. Here 0 means no codec
// for a payload type, but as a payload type it is PCMU.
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
  // Row 20 exists but has no SDP name, so the result is null, whereas id 40 lies past the table
  // and gives "?". Code that prints this name has to handle both.
  EXPECT_EQ(nullptr, sm_codec_sdp_name(20));
  EXPECT_STREQ("mulaw", sm_codec_alias_name(3));
}

// Types 96 to 127 read "dyn", with 95 and 128 as the neighbours just outside. Even 108, which the
// static lookup maps to H.264, is named "dyn" here.
TEST(CodecTable, StaticPayloadTypeNames) {
  const std::pair<int, const char*> cases[] = {{0, "PCMU"},   {3, "GSM"},    {4, "G.723.1"}, {8, "PCMA"},
                                               {9, "G.722"},  {13, "ComfortNoise"}, {15, "G.728"}, {18, "G.729"},
                                               {31, "H.261"}, {34, "H.263"}, {96, "dyn"},     {127, "dyn"},
                                               {108, "dyn"},  {1, "?"},      {95, "?"},       {128, "?"}, {-1, "?"}};
  for (const auto& c : cases) EXPECT_STREQ(c.second, sm_static_pt_name(c.first)) << c.first;
}

TEST(CodecTable, PacketTimeAndWideband) {
  struct Ptime {
    int id, ms, result;
  };
  // An accepted packet time comes back unchanged and a refused one gives 0. Being a multiple of
  // the frame is not enough: id 6 takes 30 ms but refuses 50.
  const Ptime ptimes[] = {{6, 50, 0},  {5, 60, 60}, {7, 20, 0},  {3, 10, 10}, {4, 40, 40}, {6, 30, 30},
                          {5, 20, 0},  {10, 40, 40}, {11, 20, 20}, {10, 30, 0}, {22, 20, 0}, {0, 20, 0}, {-4, 20, 0}};
  for (const auto& c : ptimes) EXPECT_EQ(c.result, sm_codec_valid_ptime(c.id, c.ms)) << c.id << "@" << c.ms;
  const std::pair<int, bool> wide[] = {{22, true}, {7, true},   {27, true},  {28, true},  {23, true}, {3, false},
                                       {14, false}, {2, false}, {8, false},  {0, false},  {40, false}};
  for (const auto& c : wide) EXPECT_EQ(c.second, sm_codec_is_wideband(c.first) != 0) << c.first;
}

TEST(CodecTable, EmodelParams) {
  struct Row {
    int id;
    int32_t ie;
    float bpl;
  };
  // Ids 7, 2, 26, 0 and 99 share the fallback of 15 and 1.0, so an id outside the table still gets
  // usable numbers.
  const Row rows[] = {{3, 0, 4.3f},   {4, 0, 4.3f},   {5, 15, 16.0f}, {6, 10, 19.0f}, {9, 10, 5.0f},
                      {10, 20, 10.0f}, {11, 20, 10.0f}, {22, 5, 7.1f},  {27, 7, 5.0f},  {28, 5, 5.0f},
                      {7, 15, 1.0f},  {2, 15, 1.0f},  {26, 15, 1.0f}, {0, 15, 1.0f},  {99, 15, 1.0f}};
  for (const auto& r : rows) {
    // No row expects -1, so a call that leaves an output unwritten fails the comparison.
    int32_t ie = -1;
    float bpl = -1;
    sm_codec_emodel_params(r.id, &ie, &bpl);
    EXPECT_EQ(r.ie, ie) << r.id;
    EXPECT_FLOAT_EQ(r.bpl, bpl) << r.id;
  }
}

TEST(CodecTable, TableRows) {
  // Row 21 is the 16 kHz spelling of G.722 and answers id 22; the terminator ends the walk.
  EXPECT_EQ(22, sm_codec_table[21].id);
  EXPECT_EQ(16000, sm_codec_table[21].clock_rate);
  EXPECT_EQ(8000, sm_codec_table[22].clock_rate);
  for (int i = 0; i < 32; ++i) {
    EXPECT_NE(nullptr, sm_codec_table[i].display_name) << i;
    // Every other row sits at the index equal to its id, so inserting a row in the middle would
    // shift the ids after it and fail here.
    if (i != 21) {
      EXPECT_EQ(i, sm_codec_table[i].id);
    }
  }
  EXPECT_EQ(nullptr, sm_codec_table[32].display_name);
  // The audio bits are ids 2 to 7, 9 to 11 and 22 to 28; the video bits are 12 to 16, 18 and 19.
  // Ids 8, 17 and 31 are in neither mask.
  EXPECT_EQ(0x1FC00EFCu, SM_AUDIO_CODEC_MASK);
  EXPECT_EQ(0x000DF000u, SM_VIDEO_CODEC_MASK);
  EXPECT_EQ(0u, SM_AUDIO_CODEC_MASK & SM_VIDEO_CODEC_MASK);
}

TEST(CodecBase, DefaultsReadTheRow) {
  struct Row {
    int id, bytes, frames, pps, ptime, clock;
  };
  // The packet rate is 1000 / ptime in whole numbers: 20 ms gives 50, 30 ms gives 33, and a ptime
  // of -1 gives -1000. A ptime of 0 gives 0 instead of dividing. Ids 32 and -1 lie outside the
  // table and read the same values as id 0.
  const Row rows[] = {
      {6, 10, 2, 50, 20, 8000},     {5, 24, 1, 33, 30, 8000},   {14, -1, 1, -1000, -1, 90000},
      {31, 0, -1, -1000, -1, 8000}, {7, -2, 1, 50, 20, 48000},  {0, -1, 1, 0, 0, 8000},
      {32, -1, 1, 0, 0, 8000},      {-1, -1, 1, 0, 0, 8000},
  };
  for (const auto& r : rows) {
    SMcodecBase codec(r.id);
    EXPECT_EQ(r.bytes, codec.BytesPerFrame()) << r.id;
    EXPECT_EQ(r.frames, codec.FramesPerPacket()) << r.id;
    EXPECT_EQ(r.pps, codec.PacketsPerSecond()) << r.id;
    EXPECT_EQ(r.ptime, codec.Ptime()) << r.id;
    EXPECT_EQ(r.clock, codec.ClockRate()) << r.id;
    EXPECT_EQ(0, codec.Configure(0, 0, "x"));
    EXPECT_EQ(0, codec.SetPtime(40));
  }
  // PacketsPerSecond follows an overridden Ptime.
  struct Ten : SMcodecBase {
    // Id 6 has a ptime of 20 in its row, which would give 50 packets; the expected 100 is 1000 /
    // 10, so the base class must call the virtual Ptime.
    Ten() : SMcodecBase(6) {}
    int Ptime() override { return 10; }
  } ten;
  EXPECT_EQ(100, ten.PacketsPerSecond());
}

TEST(CodecTable, MediaOptionsText) {
  // The empty mask and the full mask have one-character texts of their own; the other masks here
  // end in a semicolon and two digits.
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
  // The word before the comma picks the low bits and the unencrypted SRTCP option adds 0x10: 0xF
  // becomes 0x1F. An unknown or empty word falls back to 0xA and drops the option, while an
  // unknown option is ignored. "Disabled,uec" gives 0x10, so a nonzero result does not mean that
  // SRTP is on.
  const std::pair<const char*, int> cases[] = {
      {"force,UEC", 0x1F}, {"optional,unencrypted_srtcp", 0x1A}, {"force,xyz", 0xF}, {",UEC", 0xA},
      {"bogus,UEC", 0xA},  {"Off", 0},  {"enabled", 0xE}, {"rfc5939", 5}, {"both", 0xB}, {"dtls", 0xD},
      {"allowed", 0xA},    {"0", 0}, {"DTLS", 0xD}, {"force,xyz", 0xF}, {"mandatory,UEC", 0x1F},
      {"Disabled,uec", 0x10}, {"", 0xA},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, sm_srtp_mode_from_config(c.first)) << c.first;
  EXPECT_EQ(0xA, sm_srtp_mode_from_config(nullptr));
}

TEST(CodecTable, ConfigurableMask) {
  // Being configurable is separate from the audio and video masks: id 31 is in neither yet
  // configurable, while 5, 27 and 28 are audio and 18 is video, and they are not.
  for (int id : {3, 4, 6, 7, 14, 15, 16, 19, 22, 31}) EXPECT_TRUE(SM_CONFIGURABLE_CODEC_MASK & (1u << id)) << id;
  for (int id : {5, 8, 9, 27, 28, 18}) EXPECT_FALSE(SM_CONFIGURABLE_CODEC_MASK & (1u << id)) << id;
}

TEST(EngineCodecs, H264Configuration) {
  // A profile-level-id is required, so a packetization mode alone is refused, as is the empty
  // string. Mode 3 fails even with an accepted profile.
  const std::pair<const char*, int> cases[] = {
      {"profile-level-id=42e01f", 0},
      {"profile-level-id=42e01f;packetization-mode=1", 0},
      {"profile-level-id=42e01f;packetization-mode=3", -1},
      {"profile-level-id=640028", -1},
      {"packetization-mode=1", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, ksept_h264_config(108, c.first)) << c.first;
  // The codec objects of later tests check against the settings at start.
  ksept_h264_set_local(KSeptH264local());
}

TEST(EngineCodecs, OpusCap) {
  ksept_opus_config(111, "maxaveragebitrate = 3000");
  // A value below 6000 is raised to 6000, and the spaces around the equals sign are tolerated.
  EXPECT_EQ(6000, ksept_opus_bitrate_cap());
  ksept_opus_config(111, "maxaveragebitrate=32000");
  EXPECT_EQ(32000, ksept_opus_bitrate_cap());
  ksept_opus_config(111, "stereo=1");
  // Parameters without a bitrate keep the cap of the previous call, so the order of these three
  // calls matters.
  EXPECT_EQ(32000, ksept_opus_bitrate_cap());
}

TEST(EngineCodecs, DefaultPayloadTypesOfTheNullEngines) {
  // The engine choice outlasts this test, so it is made before the engine objects exist and set
  // back after Terminate.
  ksept_voice_use_real_engine(false);
  ksept_video_use_real_engine(false);
  KSeptVoiceEngine voice;
  KSeptVideoEngine video;
  ASSERT_EQ(0, voice.Init());
  ASSERT_EQ(0, video.Create());
  ksept_engine_codecs_init();
  // Here -1 means that the engines offer no payload type for the id. Id 9 gets none, although id
  // 22 gets 9.
  const std::pair<int, int> cases[] = {{7, 111}, {15, 100}, {16, 101}, {18, 116}, {19, 117}, {3, 0},
                                       {4, 8},   {22, 9},   {6, 18},   {31, -1},  {14, -1},  {9, -1}};
  for (const auto& c : cases) EXPECT_EQ(c.second, ksept_engine_codec_pt(c.first)) << c.first;
  EXPECT_EQ(0, voice.SetMicrophoneMute(1));
  EXPECT_EQ(1, voice.GetMicrophoneMute());
  EXPECT_EQ(-1, voice.SetMicVolume(300));
  voice.Terminate();
  ksept_voice_use_real_engine(true);
  ksept_video_use_real_engine(true);
}

}  // namespace
