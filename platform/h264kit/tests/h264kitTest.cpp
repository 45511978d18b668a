/*
 * Drives h264kit from both ends. Encode pushes 300 drawn pictures through the encoder, collect
 * copies each unit it emits into nals, and the stream tests then check order, sizes and timestamps
 * or join the units into access units for the decoder, whose output on_picture records. The other
 * tests need no encoded stream of their own: they change one setting at a time, decode a file made
 * by ffmpeg and libx264, or feed pseudo-random bytes. Callbacks find their vector through the user
 * pointer, so it has to outlive the encoder or decoder opened with it.
 */
#include "h264kit.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "testsupport/peer_process.h"

namespace {

// Bars with a square that moves, so that every picture differs.
struct Pattern {
  int w, h;
  // Declaration order matters: the constructor sizes y, u and v from w, h and u.size(), and
  // members are initialised in the order they stand here. The chroma planes have half the width
  // and height, 320x240 for 640x480.
  std::vector<uint8_t> y, u, v;
  Pattern(int width, int height) : w(width), h(height), y(w * h), u((w / 2) * (h / 2)), v(u.size()) {}
  void Make(int n) {
    // c * 8 / w picks one of eight bars, so luma steps from 16 to 226 (7 * 30 + 16). The square's
    // 235 is brighter than all of them.
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) y[r * w + c] = static_cast<uint8_t>((c * 8 / w) * 30 + 16);
    for (int r = 0; r < h / 2; ++r)
      for (int c = 0; c < w / 2; ++c) {
        u[r * (w / 2) + c] = static_cast<uint8_t>(128 + (c * 8 / (w / 2)) * 10 - 40);
        v[r * (w / 2) + c] = static_cast<uint8_t>(128 - (c * 8 / (w / 2)) * 10 + 40);
      }
    // At 640x480 the square has a side of 60 and moves 8 pixels a picture, wrapping at 580 so that
    // it stays inside the row: picture 72 starts at column 576, picture 73 at 4.
    const int side = h / 8, x0 = (n * 8) % (w - side), y0 = h * 3 / 4;
    for (int r = y0; r < y0 + side && r < h; ++r)
      for (int c = x0; c < x0 + side; ++c) y[r * w + c] = 235;
  }
};

struct Nal {
  std::vector<uint8_t> data;
  uint32_t ts;
  bool last;
  // The low five bits of the first byte, so units must be stored without a start code; 0x67 gives
  // 7, an SPS.
  int type() const { return data.empty() ? -1 : data[0] & 0x1f; }
};

// Copies the bytes, so a unit stays valid whatever happens to the encoder's buffer after the
// callback.
void collect(void* user, const uint8_t* nal, size_t size, uint32_t ts, int last) {
  static_cast<std::vector<Nal>*>(user)->push_back({std::vector<uint8_t>(nal, nal + size), ts, last != 0});
}

struct Pic {
  int w, h, number, stride_y, stride_u;
  uint32_t ts;
  bool planes;
  int format;
};

// Keeps sizes, strides and whether the three plane pointers are set; pixel values are not
// recorded, so no test compares them.
void on_picture(void* user, const h264kit::Picture& p) {
  static_cast<std::vector<Pic>*>(user)->push_back({p.width, p.height, p.number, p.stride[0], p.stride[1], p.timestamp,
                                                   p.plane[0] && p.plane[1] && p.plane[2], p.format});
}

h264kit::EncSettings vga_settings() {
  h264kit::EncSettings s;
  EXPECT_EQ(h264kit::enc_defaults(&s, sizeof s), 0);
  s.width = 640;
  s.height = 480;
  s.target_kbps = 768;
  s.max_kbps = 768;
  s.key_interval = 90;
  s.size_limited_slices = 1;
  // The unit size test checks against the same 1436, so the two change together.
  s.slice_max_bytes = 1436;
  return s;
}

TEST(H264Kit, DefaultsAndSettingsCheck) {
  h264kit::EncSettings s;
  EXPECT_EQ(h264kit::enc_defaults(&s, sizeof s - 1), -1);
  ASSERT_EQ(h264kit::enc_defaults(&s, sizeof s), 0);
  EXPECT_EQ(s.size, sizeof s);
  EXPECT_EQ(s.profile, 66);
  char why[128];
  EXPECT_EQ(h264kit::enc_check(&s, why, sizeof why), 0);
  struct Case {
    const char* name;
    void (*change)(h264kit::EncSettings&);
  } cases[] = {
      {"small record", [](h264kit::EncSettings& x) { x.size = 4; }},
      {"main profile", [](h264kit::EncSettings& x) { x.profile = 77; }},
      {"cabac", [](h264kit::EncSettings& x) { x.cabac = 1; }},
      {"odd width", [](h264kit::EncSettings& x) { x.width = 641; }},
      {"huge", [](h264kit::EncSettings& x) { x.height = 5000; }},
      {"no time base", [](h264kit::EncSettings& x) { x.time_units = 0; }},
      {"no rate", [](h264kit::EncSettings& x) { x.target_kbps = 0; }},
      {"max below target", [](h264kit::EncSettings& x) { x.max_kbps = 10; }},
      {"tiny slices", [](h264kit::EncSettings& x) { x.size_limited_slices = 1, x.slice_max_bytes = 10; }},
  };
  for (const Case& c : cases) {
    // A fresh copy of the accepted settings each time, so a refusal can only come from the one
    // change.
    h264kit::EncSettings t = s;
    c.change(t);
    // Emptied first, so that the text checked below must come from this call.
    why[0] = 0;
    EXPECT_EQ(h264kit::enc_check(&t, why, sizeof why), -1) << c.name;
    EXPECT_STRNE(why, "") << c.name;
    EXPECT_EQ(h264kit::enc_open(&t, collect, nullptr), nullptr) << c.name;
  }
  EXPECT_EQ(h264kit::enc_open(&s, nullptr, nullptr), nullptr);
}

// 300 pictures at 640x480, 768 kbps, size-limited slices; one forced IDR.
class H264KitStream : public ::testing::Test {
 protected:
  // The ASSERT macros need a void function and leave only Encode, not the test that called it.
  void Encode(int forced_at) {
    h264kit::EncSettings s = vga_settings();
    h264kit::Encoder* e = h264kit::enc_open(&s, collect, &nals);
    ASSERT_NE(e, nullptr);
    Pattern p(640, 480);
    for (int i = 0; i < 300; ++i) {
      if (i == forced_at) {
        ASSERT_EQ(h264kit::enc_force_idr(e), 0);
        // Taken before picture i is encoded, so it is the index of the first unit that picture
        // adds to nals.
        forced_first = nals.size();
      }
      p.Make(i);
      ASSERT_EQ(h264kit::enc_encode(e, p.y.data(), p.u.data(), p.v.data(), 640, 320, 320, 3000u * i), 0);
    }
    h264kit::enc_close(e);
  }
  std::vector<Nal> nals;
  size_t forced_first = 0;
};

TEST_F(H264KitStream, UnitsFitTheSliceLimitAndEachAccessUnitEndsFlagged) {
  Encode(45);
  ASSERT_FALSE(nals.empty());
  int units = 0, idr_units = 0;
  size_t largest = 0;
  uint32_t ts = 0;
  bool unit_has_idr = false;
  for (size_t i = 0; i < nals.size(); ++i) {
    largest = std::max(largest, nals[i].data.size());
    EXPECT_LE(nals[i].data.size(), 1436u) << "unit " << i;
    if (i > 0 && !nals[i - 1].last) {
      EXPECT_EQ(nals[i].ts, ts) << "an access unit spans two timestamps";
    }
    ts = nals[i].ts;
    if (nals[i].type() == 5) unit_has_idr = true;
    if (nals[i].last) {
      EXPECT_EQ(ts, 3000u * units);
      ++units;
      // Counts access units, not slices: an IDR picture cut into several type 5 units adds one.
      idr_units += unit_has_idr;
      unit_has_idr = false;
    }
  }
  EXPECT_TRUE(nals.back().last);
  EXPECT_EQ(units, 300);  // no picture skipped
  // The first, the forced one at 45 and then every 90 pictures after the forced one, or
  // from the start: at least first, forced, and periodic ones.
  EXPECT_GE(idr_units, 4);
  EXPECT_GT(largest, 1000u) << "slices are cut near the limit, not tiny";
  // The first unit of the stream and the forced one: SPS, PPS, IDR.
  for (size_t first : {size_t(0), forced_first}) {
    ASSERT_LT(first + 2, nals.size());
    EXPECT_EQ(nals[first].type(), 7) << first;
    EXPECT_EQ(nals[first + 1].type(), 8) << first;
    EXPECT_EQ(nals[first + 2].type(), 5) << first;
    EXPECT_EQ(nals[first].ts, 3000u * (first == 0 ? 0 : 45));
  }
}

TEST_F(H264KitStream, DecoderGivesEveryPictureOfOurStream) {
  Encode(45);
  std::vector<Pic> pics;
  h264kit::DecSettings ds;
  ASSERT_EQ(h264kit::dec_defaults(&ds, sizeof ds), 0);
  // No dec_flush follows in this test, so the 300 pictures have to come out of dec_decode and
  // dec_close.
  ds.delay = 0;
  h264kit::Decoder* d = h264kit::dec_open(&ds, on_picture, &pics);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> au;
  for (const Nal& n : nals) {
    // Units are stored bare, so each gets a start code here; the buffer goes to the decoder once
    // the unit flagged last is in.
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), n.data.begin(), n.data.end());
    if (n.last) {
      EXPECT_EQ(h264kit::dec_decode(d, au.data(), au.size(), n.ts), 0);
      au.clear();
    }
  }
  h264kit::dec_close(d);
  ASSERT_EQ(pics.size(), 300u);
  for (size_t i = 0; i < pics.size(); ++i) {
    EXPECT_EQ(pics[i].w, 640);
    EXPECT_EQ(pics[i].h, 480);
    EXPECT_EQ(pics[i].number, static_cast<int>(i));
    EXPECT_EQ(pics[i].ts, 3000u * i);
    EXPECT_TRUE(pics[i].planes);
    EXPECT_GE(pics[i].stride_y, 640);
    EXPECT_GE(pics[i].stride_u, 320);
    EXPECT_EQ(pics[i].format, 420);
  }
}

TEST(H264KitDecoder, DecodesAnOutsideBaselineStream) {
  const std::string file = std::string(TEST_BINARY_DIR) + "/x264_352x288.h264";
  int status = -1;
  // Five seconds at 30 pictures a second make the 150 expected below.
  sp_test::command_output("timeout 60 ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=30 -t 5 "
                          "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -f h264 " + file + " 2>&1",
                          &status);
  ASSERT_EQ(status, 0) << "ffmpeg with libx264 is needed";
  FILE* f = fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> data;
  uint8_t block[65536];
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0) data.insert(data.end(), block, block + n);
  fclose(f);
  std::vector<Pic> pics;
  h264kit::DecSettings ds;
  h264kit::dec_defaults(&ds, sizeof ds);
  h264kit::Decoder* d = h264kit::dec_open(&ds, on_picture, &pics);
  ASSERT_NE(d, nullptr);
  // In pieces that cut units apart at random places would need reassembly by the caller;
  // the kit takes whole units, so the file goes in as one buffer.
  EXPECT_EQ(h264kit::dec_decode(d, data.data(), data.size(), 7), 0);
  // The delay was left at its default, so pictures the decoder may still hold are asked for before
  // it closes.
  h264kit::dec_flush(d);
  h264kit::dec_close(d);
  ASSERT_EQ(pics.size(), 150u);
  for (size_t i = 0; i < pics.size(); ++i) {
    EXPECT_EQ(pics[i].w, 352);
    EXPECT_EQ(pics[i].h, 288);
    EXPECT_EQ(pics[i].number, static_cast<int>(i));
    EXPECT_TRUE(pics[i].planes);
    EXPECT_GE(pics[i].stride_y, 352);
  }
}

TEST(H264KitDecoder, DamagedInputNeverCrashes) {
  std::vector<Pic> pics;
  h264kit::DecSettings ds;
  h264kit::dec_defaults(&ds, sizeof ds);
  ds.delay = 0;
  h264kit::Decoder* d = h264kit::dec_open(&ds, on_picture, &pics);
  ASSERT_NE(d, nullptr);
  uint32_t seed = 1;
  for (int round = 0; round < 200; ++round) {
    // Multiplication comes before the remainder: lengths run from 1 to 897 at round 128, then
    // start over at 4.
    std::vector<uint8_t> junk(1 + round * 7 % 900);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    for (uint8_t& b : junk) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    junk[0] = 0;
    // Bytes 0, 0, 1 form a start code, so that the junk can pass for a unit.
    if (junk.size() > 3) junk[1] = 0, junk[2] = 1;
    // The result is ignored: junk may be refused or accepted, surviving it is the test.
    h264kit::dec_decode(d, junk.data(), junk.size(), round);
  }
  EXPECT_EQ(h264kit::dec_decode(d, nullptr, 4, 0), -1);
  h264kit::dec_close(d);
  EXPECT_EQ(h264kit::dec_open(&ds, nullptr, nullptr), nullptr);
}

}  // namespace
