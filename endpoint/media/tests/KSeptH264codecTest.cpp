// The H.264 codec objects: fmtp parse, score and answer text with the local settings'
// check and the remote configuration; the packetiser driven with NAL units of chosen
// sizes and through the kit; the decoder's reframing with its bound; the NAL facts of the
// media leg; the decoder delay on a fake clock.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/ks_time.h"
#include "media/KSeptH264codec.h"
#include "media/ksept_codecs.h"
#include "media_test_log.h"
#include "platform/os/plat_clock.h"
#include "platform/video/vie_frames.h"

namespace h264_test {

using Bytes = std::vector<uint8_t>;

// The payloads an encoder hands the engine, with their frame types.
struct Payloads : webrtc::EncodedImageCallback {
  std::vector<Bytes> data;
  std::vector<bool> key;
  std::vector<uint32_t> time;
  int32_t Encoded(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    data.emplace_back(image._buffer, image._buffer + image._length);
    key.push_back(image._frameType == webrtc::kVideoFrameKey);
    time.push_back(image._timeStamp);
    EXPECT_EQ(image._length, image._size);
    EXPECT_EQ(0u, image._encodedWidth);
    EXPECT_FALSE(image._completeFrame);
    return 0;
  }
  void Clear() { data.clear(), key.clear(), time.clear(); }
};

// A NAL unit of the given header and size whose body holds no zero byte (so no start code).
Bytes nal_unit(uint8_t header, size_t size) {
  Bytes b(size);
  b[0] = header;
  for (size_t i = 1; i < size; ++i) b[i] = static_cast<uint8_t>(1 + (i * 7) % 250);
  return b;
}

// Payloads each behind a start code, as the media leg hands them to the engine.
Bytes annex_b(const std::vector<Bytes>& payloads) {
  Bytes out;
  for (const Bytes& p : payloads) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

class H264Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ks_test::StartTestLog(config_, logger_, lines_);
    ksept_h264_set_local(KSeptH264local());
  }
  void TearDown() override {
    ksept_h264_set_local(KSeptH264local());
    plat::fake_clock_clear();
    logger_.reset();
  }
  std::unique_ptr<KsEpConfig> config_;
  std::unique_ptr<KsLogger> logger_;
  ks_test::LogLines lines_;
};

}  // namespace h264_test

using namespace h264_test;

// What an fmtp parses to, the answer text it gives, and its score against the local
// settings of "profile-level-id=42e01f" (with and without a configured mode).
TEST_F(H264Fixture, FmtpScoreAndConfiguration) {
  struct Parse {
    const char* fmtp;
    int result, profile, constraints, level, mode;
    const char* answer;
  } parses[] = {
      {"profile-level-id=42e01f", 4, 66, 0x40, 31, 0, "profile-level-id=42401f"},
      {"profile-level-id=42e01f;packetization-mode=1", 5, 66, 0x40, 31, 1,
       "profile-level-id=42401f;packetization-mode=1"},
      {"packetization-mode=1;profile-level-id=4d001e", 5, 77, 0, 30, 1, "profile-level-id=4D001e;packetization-mode=1"},
      {"profile-level-id=42801f", 4, 66, 0, 31, 0, "profile-level-id=42001f"},
      {"profile-level-id=4d8028", 4, 66, 0, 40, 0, "profile-level-id=420028"},
      {"profile-level-id=42e0", 0, 66, 0, 10, 0, "profile-level-id=42000a"},
      {"", 0, 66, 0, 10, 0, "profile-level-id=42000a"},
  };
  for (const Parse& p : parses) {
    int profile = -1, constraints = -1, level = -1, mode = -1;
    EXPECT_EQ(p.result, ksept_h264_parse_fmtp(p.fmtp, &profile, &constraints, &level, &mode)) << p.fmtp;
    EXPECT_EQ(p.profile, profile) << p.fmtp;
    EXPECT_EQ(p.constraints, constraints) << p.fmtp;
    EXPECT_EQ(p.level, level) << p.fmtp;
    EXPECT_EQ(p.mode, mode) << p.fmtp;
    EXPECT_STREQ(p.answer, ksept_h264_fmtp(p.fmtp).GetString()) << p.fmtp;
  }
  EXPECT_STREQ("", ksept_h264_fmtp(nullptr).GetString()) << "no source, nothing to write";

  struct Score {
    const char* local;
    const char* remote;
    int score;
  } scores[] = {
      {"profile-level-id=42e01f", "profile-level-id=42e01f;packetization-mode=1", 63},
      {"profile-level-id=42e01f", "profile-level-id=42e01f;packetization-mode=0", 62},
      {"profile-level-id=42e01f", "profile-level-id=42e01f", 62},
      {"profile-level-id=42e01f", "profile-level-id=42e028", 80},
      {"profile-level-id=42e01f", "profile-level-id=64e01f", 62},  // constraint_set0 makes it Baseline
      {"profile-level-id=42e01f", "profile-level-id=64401f", -1},  // profile 100
      {"profile-level-id=42e01f", "profile-level-id=42e01f;packetization-mode=2", -1},
      {"profile-level-id=42e01f", "profile-level-id=42001f", -1},  // constraints 0x00
      {"profile-level-id=42e01f;packetization-mode=0", "profile-level-id=42e01f;packetization-mode=1", -1},
      {"profile-level-id=42e01f;packetization-mode=0", "profile-level-id=42e01f;packetization-mode=0", 62},
      {"profile-level-id=420028", "", 0},
      {"profile-level-id=420028", "profile-level-id=42e01f", -1},
  };
  for (const Score& s : scores) {
    ASSERT_EQ(0, ksept_h264_config(108, s.local)) << s.local;
    EXPECT_EQ(s.score, ksept_h264_score(s.remote)) << s.local << " / " << s.remote;
  }
  EXPECT_TRUE(lines_.Has("H264codec:score(profile-level-id=42e01f;packetization-mode=1) 63"));

  struct Config {
    const char* fmtp;
    int result;
    const char* reason;
  } configs[] = {
      {"profile-level-id=640028", -1, "H264:config(108,profile-level-id=640028) fails: profile=0x64(100) not supported"},
      {"packetization-mode=1", -1, "H264:config(108,packetization-mode=1) fails: profile-level-id MUST be specified"},
      {"profile-level-id=42e01f;packetization-mode=3", -1,
       "H264:config(108,profile-level-id=42e01f;packetization-mode=3) fails: packetization-mode=3 not supported"},
      {"profile-level-id=42e01f;packetization-mode=1", 0, "H264:config(108,profile-level-id=42e01f;packetization-mode=1) ok"},
  };
  for (const Config& c : configs) {
    EXPECT_EQ(c.result, ksept_h264_config(108, c.fmtp)) << c.fmtp;
    EXPECT_TRUE(lines_.Has(c.reason)) << c.fmtp;
  }
  const KSeptH264local local = ksept_h264_local();
  EXPECT_EQ(1, local.mode_configured);
  EXPECT_EQ(1, local.mode);
  EXPECT_EQ(0x40, local.constraints);
}

// The remote configuration: incompatible profiles, constraints or modes fail; the mode is
// the remote one, else the configured local one, else 0.
TEST_F(H264Fixture, ConfigureChecksTheRemoteAgainstTheLocalSettings) {
  struct Case {
    const char* local;
    const char* remote;
    int result, mode;
    const char* line;
  } cases[] = {
      {"profile-level-id=42e01f", "profile-level-id=42e01f;packetization-mode=1", 0, 1,
       "H264codec:configure(97,96,profile-level-id=42e01f;packetization-mode=1) pkt-mode:1"},
      {"profile-level-id=42e01f;packetization-mode=1", "profile-level-id=42e01f", 0, 1,
       "H264codec:configure(97,96,profile-level-id=42e01f) pkt-mode:1"},
      {"profile-level-id=42e01f", "profile-level-id=42e01f", 0, 0,
       "H264codec:configure(97,96,profile-level-id=42e01f) pkt-mode:0"},
      {"profile-level-id=42e01f", "profile-level-id=42001f", -1, 0,
       "H264codec:configure(97,96,profile-level-id=42001f) fails, incompatible with local "
       "(profile=0x42,constr=0x40,pkt-mode=0)"},
      {"profile-level-id=42e01f;packetization-mode=0", "profile-level-id=42e01f;packetization-mode=1", -1, 0,
       "H264codec:configure(97,96,profile-level-id=42e01f;packetization-mode=1) fails, incompatible with local "
       "(profile=0x42,constr=0x40,pkt-mode=0)"},
      {"profile-level-id=42e01f", "profile-level-id=4d401f", -1, 0, "fails, incompatible with local"},
  };
  for (const Case& c : cases) {
    lines_.Clear();
    ASSERT_EQ(0, ksept_h264_config(108, c.local));
    KSeptH264codec codec;
    EXPECT_EQ(c.result, codec.Configure(97, 96, c.remote)) << c.local << " / " << c.remote;
    EXPECT_TRUE(lines_.Has(c.line)) << c.line;
    if (c.result == 0) {
      EXPECT_EQ(c.mode, codec.PacketizationMode()) << c.remote;
      EXPECT_EQ(31, codec.RemoteLevel());
      EXPECT_EQ(97, codec.RecvPayloadType());
      EXPECT_EQ(96, codec.SendPayloadType());
      EXPECT_STREQ(c.remote, codec.Fmtp().GetString());
    }
  }
  // The object's own records before any caps.
  KSeptH264codec codec;
  const webrtc::VideoCodec* r = codec.VideoSend();
  ASSERT_NE(nullptr, r);
  ASSERT_NE(nullptr, codec.VideoRecv());
  EXPECT_EQ(webrtc::kVideoCodecGeneric, r->codecType);
  EXPECT_STREQ("H.264", r->plName);
  EXPECT_EQ("108 352x288 100/30/0 30fps key:0",
            std::to_string(r->plType) + " " + std::to_string(r->width) + "x" + std::to_string(r->height) + " " +
                std::to_string(r->startBitrate) + "/" + std::to_string(r->minBitrate) + "/" +
                std::to_string(r->maxBitrate) + " " + std::to_string(r->maxFramerate) + "fps key:" +
                std::to_string(r->codecSpecific.keyFrameInterval));
}

// Single NAL units up to 1439 bytes, FU-A fragments above with the final one evened out;
// the fragments rebuild the unit; IDR units get NRI 3; only the payload that ends the
// access unit is of the key type.
TEST_F(H264Fixture, PacketiserCutsUnitsIntoPayloads) {
  struct Case {
    size_t size;
    std::vector<size_t> fragments;  // NAL data bytes per FU-A fragment; empty: one payload
  } cases[] = {
      {1, {}},
      {1439, {}},
      {1440, {720, 719}},
      {2885, {962, 962, 960}},
      {2875, {1437, 1437}},
      {2895, {1437, 1437, 20}},
      {1457, {728, 728}},  // rest 19: 1437 - (1437 - 19) / 2
  };
  KSeptH264codec codec;
  Payloads out;
  codec.Encoder()->RegisterEncodeCompleteCallback(&out);
  for (const Case& c : cases) {
    for (int last : {0, 1}) {
      out.Clear();
      const Bytes unit = nal_unit(0x41, c.size);
      codec.Encoder()->Packetize(unit.data(), unit.size(), 9000, last);
      const std::string name = std::to_string(c.size) + (last ? " last" : "");
      if (c.fragments.empty()) {
        ASSERT_EQ(1u, out.data.size()) << name;
        EXPECT_EQ(unit, out.data[0]) << name;
        EXPECT_EQ(last == 1, out.key[0]) << name;
        continue;
      }
      ASSERT_EQ(c.fragments.size(), out.data.size()) << name;
      Bytes rebuilt{static_cast<uint8_t>((out.data[0][0] & 0xE0) | (out.data[0][1] & 0x1F))};
      for (size_t i = 0; i < out.data.size(); ++i) {
        const Bytes& p = out.data[i];
        EXPECT_EQ(c.fragments[i] + 2, p.size()) << name << " fragment " << i;
        EXPECT_EQ(0x5C, p[0]) << name << ": indicator of F, NRI and type 28";
        EXPECT_EQ((i == 0 ? 0x80 : 0) | (i + 1 == out.data.size() ? 0x40 : 0) | 1, p[1]) << name << " fragment " << i;
        EXPECT_EQ(last == 1 && i + 1 == out.data.size(), out.key[i]) << name << " fragment " << i;
        EXPECT_EQ(9000u, out.time[i]);
        rebuilt.insert(rebuilt.end(), p.begin() + 2, p.end());
      }
      EXPECT_EQ(unit, rebuilt) << name;
    }
  }
  // An IDR unit goes out with nal_ref_idc 3, whole and in fragments.
  for (size_t size : {100, 3000}) {
    out.Clear();
    const Bytes idr = nal_unit(0x05, size);
    codec.Encoder()->Packetize(idr.data(), idr.size(), 0, 1);
    ASSERT_FALSE(out.data.empty());
    EXPECT_EQ(0x60, out.data[0][0] & 0x60) << size;
    EXPECT_EQ(size > 1439 ? 28 : 5, out.data[0][0] & 0x1F) << size;
  }
  // After a reset everything before the next SPS is dropped; the SPS and what follows go.
  codec.Reset();
  out.Clear();
  const Bytes slice = nal_unit(0x41, 50), pps = nal_unit(0x68, 4), sps = nal_unit(0x67, 10);
  codec.Encoder()->Packetize(slice.data(), slice.size(), 0, 1);
  codec.Encoder()->Packetize(pps.data(), pps.size(), 0, 0);
  EXPECT_TRUE(out.data.empty());
  EXPECT_TRUE(codec.Encoder()->ResetPending());
  codec.Encoder()->Packetize(sps.data(), sps.size(), 0, 0);
  codec.Encoder()->Packetize(pps.data(), pps.size(), 0, 0);
  ASSERT_EQ(2u, out.data.size());
  EXPECT_EQ(sps, out.data[0]);
  EXPECT_FALSE(codec.Encoder()->ResetPending());
}

namespace {

// The NAL types of one access unit's payloads (FU-A by their inner type, once per unit).
std::vector<int> unit_types(const Payloads& out, size_t from, size_t to) {
  std::vector<int> types;
  for (size_t i = from; i < to; ++i) {
    const Bytes& p = out.data[i];
    const int type = p[0] & 0x1F;
    if (type == 28) {
      if (p[1] & 0x80) types.push_back(p[1] & 0x1F);
    } else {
      types.push_back(type);
    }
  }
  return types;
}

}  // namespace

// Through the kit: test-pattern pictures at 640x480 in both modes; every payload fits a
// packet, exactly the last payload of each access unit is of the key type, the first
// picture is an IDR picture behind SPS and PPS, and after a reset the next one is too.
TEST_F(H264Fixture, EncoderGivesAccessUnitsThroughThePacketiser) {
  for (const char* remote : {"profile-level-id=42e01f;packetization-mode=0", "profile-level-id=42e01f;packetization-mode=1"}) {
    ASSERT_EQ(0, ksept_h264_config(108, "profile-level-id=42e01f"));
    lines_.Clear();
    KSeptH264codec codec;
    ASSERT_EQ(0, codec.Configure(108, 108, remote));
    webrtc::VideoCodec settings = *codec.VideoSend();
    settings.width = 640;
    settings.height = 480;
    settings.startBitrate = settings.maxBitrate = 768;
    settings.codecSpecific.keyFrameInterval = 90;
    Payloads out;
    KSeptH264encoder* encoder = codec.Encoder();
    encoder->RegisterEncodeCompleteCallback(&out);
    ASSERT_EQ(0, encoder->InitEncode(&settings, 1, 65000));
    EXPECT_TRUE(lines_.Has("H264encoder(" )) << remote;
    EXPECT_TRUE(lines_.Has(",cores=1,psize=65000):0")) << remote;
    EXPECT_EQ(30000, encoder->Settings().time_scale / 2) << "2000 x 30 over 1001: 29.97 fps";
    EXPECT_EQ(1001, encoder->Settings().time_units);
    EXPECT_EQ(codec.PacketizationMode() == 0 ? 1 : 0, encoder->Settings().size_limited_slices) << remote;
    for (const char* part : {"  profile=", "  mode:", "  gop:", "    AUD=", "  rc:", "  slice:", "  check-settings=0",
                             "  vp_frame:", "    data:"})
      EXPECT_TRUE(lines_.Has(part)) << part;
    vie::I420Buffer picture;
    std::vector<size_t> ends;
    std::vector<std::vector<int>> units;
    for (uint32_t n = 0; n < 12; ++n) {
      if (n == 8) codec.Reset();
      vie::test_pattern(picture, 640, 480, n);
      webrtc::I420VideoFrame frame;
      ASSERT_EQ(0, frame.CreateFrame(640 * 480, picture.y(), 320 * 240, picture.u(), 320 * 240, picture.v(), 640, 480,
                                     640, 320, 320));
      frame.set_timestamp(3000 * n);
      const size_t before = out.data.size();
      std::vector<webrtc::FrameType> types{webrtc::kVideoFrameDelta};
      ASSERT_EQ(0, encoder->Encode(frame, nullptr, &types));
      ASSERT_GT(out.data.size(), before) << "picture " << n;
      for (size_t i = before; i < out.data.size(); ++i) {
        EXPECT_LE(out.data[i].size(), 1439u);
        EXPECT_EQ(i + 1 == out.data.size(), out.key[i]) << "picture " << n << " payload " << i - before;
        EXPECT_EQ(3000 * n, out.time[i]);
      }
      units.push_back(unit_types(out, before, out.data.size()));
    }
    auto has = [](const std::vector<int>& v, int t) { return std::find(v.begin(), v.end(), t) != v.end(); };
    ASSERT_GE(units[0].size(), 3u);
    EXPECT_EQ(7, units[0][0]) << remote;
    EXPECT_EQ(8, units[0][1]) << remote;
    EXPECT_TRUE(has(units[0], 5)) << remote;
    EXPECT_FALSE(has(units[3], 5)) << remote << ": a plain picture";
    EXPECT_EQ(7, units[8][0]) << remote << ": after the reset the SPS comes first";
    EXPECT_TRUE(has(units[8], 5)) << remote << ": and an IDR picture";
    // A key request of the engine gives an IDR picture too.
    vie::test_pattern(picture, 640, 480, 12);
    webrtc::I420VideoFrame frame;
    frame.CreateFrame(640 * 480, picture.y(), 320 * 240, picture.u(), 320 * 240, picture.v(), 640, 480, 640, 320, 320);
    std::vector<webrtc::FrameType> key{webrtc::kVideoFrameKey};
    const size_t before = out.data.size();
    ASSERT_EQ(0, encoder->Encode(frame, nullptr, &key));
    EXPECT_TRUE(has(unit_types(out, before, out.data.size()), 5)) << remote;
    EXPECT_EQ(0, encoder->Release());
    EXPECT_TRUE(lines_.Has(").release:0")) << remote;
    encoder->Release();
    EXPECT_TRUE(lines_.Has(").release:404")) << remote;
  }
}

// Reframing: STAP-A units each behind a start code, FU-A fragments joined under their
// rebuilt header, other units as they are; a STAP-A whose sizes pass its payload ends at
// its last whole unit; a unit whose output would pass the bound is dropped whole and
// counted.
TEST_F(H264Fixture, ReframeWritesAnAnnexBStreamWithinItsBound) {
  KSeptH264decoder decoder;
  const Bytes sps{0x67, 0x42, 0xe0, 0x1f}, pps{0x68, 0xce, 0x3c, 0x80};
  Bytes stap{0x18, 0, 4};
  stap.insert(stap.end(), sps.begin(), sps.end());
  stap.insert(stap.end(), {0, 4});
  stap.insert(stap.end(), pps.begin(), pps.end());
  struct Case {
    const char* name;
    std::vector<Bytes> in;
    std::vector<Bytes> out;
  } cases[] = {
      {"STAP-A of SPS and PPS", {stap}, {sps, pps}},
      {"single units", {sps, pps, nal_unit(0x65, 30)}, {sps, pps, nal_unit(0x65, 30)}},
      {"STAP-A whose last size passes its payload", {Bytes{0x18, 0, 4, 0x67, 1, 2, 3, 0, 9, 0x68, 1}}, {Bytes{0x67, 1, 2, 3}}},
      {"STAP-A with a zero size", {Bytes{0x18, 0, 1, 0x09, 0, 0, 0x68}}, {Bytes{0x09}}},
      {"FU-A without its two bytes", {Bytes{0x7C}, sps}, {sps}},
  };
  for (const Case& c : cases) {
    const Bytes in = annex_b(c.in);
    const size_t n = decoder.Reframe(in.data(), in.size());
    EXPECT_EQ(annex_b(c.out), Bytes(decoder.Output().begin(), decoder.Output().begin() + n)) << c.name;
  }
  // FU-A fragments of the packetiser join into the unit they came from.
  KSeptH264codec codec;
  Payloads out;
  codec.Encoder()->RegisterEncodeCompleteCallback(&out);
  const Bytes idr = nal_unit(0x65, 4000);
  codec.Encoder()->Packetize(idr.data(), idr.size(), 0, 1);
  ASSERT_EQ(3u, out.data.size());
  std::vector<Bytes> stream{sps, pps};
  stream.insert(stream.end(), out.data.begin(), out.data.end());
  const Bytes in = annex_b(stream);
  const size_t n = decoder.Reframe(in.data(), in.size());
  EXPECT_EQ(annex_b({sps, pps, idr}), Bytes(decoder.Output().begin(), decoder.Output().begin() + n));
  EXPECT_EQ(1, decoder.DroppedUnits()) << "the fragment without its two bytes";

  // A STAP-A of 1000 one-byte units after a unit that nearly fills the bound.
  const size_t big = KSeptH264decoder::kMaxOutput - 4000;
  Bytes many{0x18};
  for (int i = 0; i < 1000; ++i) many.insert(many.end(), {0, 1, 0x09});
  const Bytes full = annex_b({nal_unit(0x41, big), many});
  KSeptH264decoder bounded;
  const size_t m = bounded.Reframe(full.data(), full.size());
  EXPECT_EQ(big + 4, m);
  EXPECT_LE(bounded.Output().size(), KSeptH264decoder::kMaxOutput);
  EXPECT_EQ(1, bounded.DroppedUnits());
  EXPECT_TRUE(lines_.Has("):unit-dropped(type=28,size=1),total=1"));
  EXPECT_TRUE(lines_.Has("):unit-dropped(type=24,size=3001),total=1")) << "the STAP-A, whole";
  // Hostile input of every kind stays inside the bound.
  Bytes noise(5000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 131) ^ (i >> 3));
  for (size_t i = 0; i + 4 < noise.size(); i += 97) noise[i] = 0, noise[i + 1] = 0, noise[i + 2] = 0, noise[i + 3] = 1;
  EXPECT_LE(decoder.Reframe(noise.data(), noise.size()), noise.size() + 2 * (noise.size() / 3));
}

// Pictures of the kit come back through the decoder: SPS, PPS and the pictures' payloads
// behind start codes as the leg delivers them, one access unit per call.
TEST_F(H264Fixture, DecoderGivesBackThePictures) {
  struct Pictures : webrtc::DecodedImageCallback {
    int frames = 0, width = 0, height = 0, luma = -1;
    int32_t Decoded(webrtc::I420VideoFrame& f) override {
      ++frames;
      width = f.width(), height = f.height();
      luma = f.buffer(webrtc::I420VideoFrame::kYPlane)[f.stride(webrtc::I420VideoFrame::kYPlane) * 10 + 20];
      return 0;
    }
    int32_t ReceivedDecodedReferenceFrame(uint64_t) override { return 0; }
    int32_t ReceivedDecodedFrame(uint64_t) override { return 0; }
  } pictures;
  KSeptH264codec codec;
  ASSERT_EQ(0, codec.Configure(108, 108, "packetization-mode=1"));
  webrtc::VideoCodec settings = *codec.VideoSend();
  settings.width = 320;
  settings.height = 240;
  settings.startBitrate = settings.maxBitrate = 400;
  Payloads out;
  codec.Encoder()->RegisterEncodeCompleteCallback(&out);
  ASSERT_EQ(0, codec.Encoder()->InitEncode(&settings, 1, 65000));
  KSeptH264decoder* decoder = codec.Decoder();
  decoder->RegisterDecodeCompleteCallback(&pictures);
  ASSERT_EQ(0, decoder->InitDecode(codec.VideoRecv(), 1));
  EXPECT_TRUE(lines_.Has(").init:0"));
  EXPECT_TRUE(lines_.Has("  flags="));
  EXPECT_TRUE(lines_.Has("  mt:disable="));
  vie::I420Buffer picture;
  for (uint32_t n = 0; n < 5; ++n) {
    vie::test_pattern(picture, 320, 240, n);
    webrtc::I420VideoFrame frame;
    frame.CreateFrame(320 * 240, picture.y(), 160 * 120, picture.u(), 160 * 120, picture.v(), 320, 240, 320, 160, 160);
    frame.set_timestamp(3000 * n);
    out.Clear();
    ASSERT_EQ(0, codec.Encoder()->Encode(frame, nullptr, nullptr));
    Bytes unit = annex_b(out.data);
    webrtc::EncodedImage image;
    image._buffer = unit.data();
    image._length = image._size = unit.size();
    image._timeStamp = 3000 * n;
    EXPECT_EQ(0, decoder->Decode(image, false, nullptr, 0)) << n;
  }
  EXPECT_GE(pictures.frames, 4) << "one picture of delay";
  EXPECT_EQ(320, pictures.width);
  EXPECT_EQ(240, pictures.height);
  EXPECT_NEAR(vie::test_pattern_bar(0).y, pictures.luma, 12) << "the white bar";
  EXPECT_EQ(0, decoder->Release());
}

// The NAL facts the media leg reads from a payload's first bytes.
TEST_F(H264Fixture, NalInfoOfPayloads) {
  struct Case {
    Bytes payload;
    bool marker;
    int type;
    bool start, key, trace_always;
  } cases[] = {
      {{0x65, 0x88}, true, 5, true, true, true},
      {{0x65, 0x88}, false, 5, true, true, false},
      {{0x67, 0x42}, false, 7, true, false, true},
      {{0x68, 0xce}, false, 8, true, false, true},
      {{0x41, 0x9a}, true, 1, true, false, false},
      {{0x7C, 0x85}, false, 5, true, true, true},   // FU-A start of an IDR picture
      {{0x7C, 0x45}, true, 5, false, false, false},  // its end
      {{0x5C, 0x81}, false, 1, true, false, false},
      {{0x7D, 0x85}, false, 5, true, true, true},   // FU-B
      {{0x7C}, false, 28, false, false, false},     // a fragment without its header
      {{0x18, 0, 4}, false, 24, true, false, false},  // STAP-A
      {{}, false, 0, false, false, false},
  };
  for (const Case& c : cases) {
    const KSeptH264nal info = ksept_h264_nal_info(c.payload.data(), static_cast<int>(c.payload.size()), c.marker);
    const std::string name = c.payload.empty() ? "empty" : std::to_string(c.payload[0]) + (c.marker ? " marked" : "");
    EXPECT_EQ(c.type, info.type) << name;
    EXPECT_EQ(c.start, info.start) << name;
    EXPECT_EQ(c.key, info.key) << name;
    EXPECT_EQ(c.trace_always, info.trace_always) << name;
  }
}

// 0 before input, 9999 after input without a picture, the age of the last input while
// the last picture is older, else how long the picture took after its input.
TEST_F(H264Fixture, DecoderDelayFollowsInputAndPictures) {
  // From the real tick on: the endpoint's clock never runs back.
  plat::fake_clock_set(plat::wall_ms(), plat::mono_ms());
  KSeptH264codec codec;
  EXPECT_EQ(0, codec.DecoderDelay());
  const Bytes aud{0, 0, 0, 1, 0x09, 0x10};
  webrtc::EncodedImage image;
  image._buffer = const_cast<uint8_t*>(aud.data());
  image._length = image._size = aud.size();
  codec.Decoder()->Decode(image, false, nullptr, 0);
  plat::fake_clock_advance(300);
  EXPECT_EQ(9999, codec.DecoderDelay());
  plat::fake_clock_advance(40);
  h264kit::Picture picture{};
  codec.Decoder()->OnPicture(picture);
  plat::fake_clock_advance(5);
  EXPECT_EQ(340, codec.DecoderDelay()) << "the picture came 340 ms after its input";
  codec.Decoder()->Decode(image, false, nullptr, 0);
  plat::fake_clock_advance(25);
  EXPECT_EQ(25, codec.DecoderDelay()) << "input waits for its picture";
  codec.Decoder()->OnPicture(picture);
  EXPECT_EQ(25, codec.DecoderDelay());
}
