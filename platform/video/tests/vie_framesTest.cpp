/*
 * Feeds small pictures with known plane values to the vie conversion functions and checks chosen
 * samples, sizes and return codes. The sources come from yuyv_picture, jpeg_picture or flat, so an
 * expected value can be read off their arguments. Rows of the refusal tables must give -1 together
 * with a non-empty reason. No test depends on another having run.
 */
#include "vie_frames.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "vie_scripted_v4l2.h"

namespace {

using vie::I420Buffer;

// Planes are filled as width times height bytes with no row padding, so row * width + x finds a
// pixel. The size check is an EXPECT because gtest's ASSERT macros return void and don't compile
// in a function that returns a value.
I420Buffer flat(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  I420Buffer b;
  EXPECT_TRUE(b.Resize(w, h));
  memset(b.y(), y, static_cast<size_t>(w) * h);
  memset(b.u(), u, static_cast<size_t>(b.chroma_width()) * b.chroma_height());
  memset(b.v(), v, static_cast<size_t>(b.chroma_width()) * b.chroma_height());
  return b;
}

TEST(VieFrames, YuyvBecomesI420WithItsValues) {
  auto pic = vie_test::yuyv_picture(64, 48, 50, 200, 100, 160);
  I420Buffer out;
  std::string why;
  ASSERT_EQ(vie::convert_to_i420(webrtc::kVideoYUY2, pic.data(), pic.size(), 64, 48, 128, out, &why),
            0)
      << why;
  EXPECT_EQ(out.width, 64);
  EXPECT_EQ(out.height, 48);
  EXPECT_EQ(out.y()[0], 50);
  // Column 63 ends row 0 in the right half. The next check takes column 31 of the last row, the
  // last one before the middle at 32, so a wrong stride would show.
  EXPECT_EQ(out.y()[63], 200);
  EXPECT_EQ(out.y()[47 * 64 + 31], 50);
  EXPECT_EQ(out.u()[5], 100);
  EXPECT_EQ(out.v()[5], 160);
}

TEST(VieFrames, PaddedRowsAreRead) {
  // 64 pixels in rows of 160 bytes, the padding filled with a value that must not show.
  auto pic = vie_test::yuyv_picture(64, 48, 70, 70, 128, 128);
  std::vector<uint8_t> padded(160 * 48, 255);
  // Each row gets 128 picture bytes and keeps 32 bytes of 255 after them. A reader stepping by 128
  // instead of 160 would start row 1 in the padding and yield 255.
  for (int row = 0; row < 48; ++row) memcpy(&padded[160 * row], &pic[128 * row], 128);
  I420Buffer out;
  ASSERT_EQ(vie::convert_to_i420(webrtc::kVideoYUY2, padded.data(), padded.size(), 64, 48, 160, out,
                                 nullptr),
            0);
  for (int i = 0; i < 64 * 48; ++i) ASSERT_EQ(out.y()[i], 70) << i;
}

TEST(VieFrames, BadPicturesAreRefused) {
  auto pic = vie_test::yuyv_picture(64, 48, 1, 2, 3, 4);
  // A full YUYV picture here is 64 * 48 * 2 = 6144 bytes and an I420 one 4608, so 3072 bytes are
  // short for both. A stride of 64 covers half of a 128-byte YUYV row.
  struct Case {
    const char* what;
    int raw;
    size_t size;
    int w, h, stride;
  } cases[] = {
      {"short YUYV picture", webrtc::kVideoYUY2, 64 * 48, 64, 48, 0},
      {"stride below the width", webrtc::kVideoYUY2, pic.size(), 64, 48, 64},
      {"width of 0", webrtc::kVideoYUY2, pic.size(), 0, 48, 0},
      {"height beyond the bound", webrtc::kVideoYUY2, pic.size(), 64, 100000, 0},
      {"short I420 picture", webrtc::kVideoI420, 64 * 48, 64, 48, 0},
      {"unknown raw type", 55, pic.size(), 64, 48, 0},
  };
  for (const Case& c : cases) {
    // Both are new for each row, so a reason left by an earlier case can't satisfy the check
    // below.
    I420Buffer out;
    std::string why;
    EXPECT_EQ(vie::convert_to_i420(c.raw, pic.data(), c.size, c.w, c.h, c.stride, out, &why), -1)
        << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

TEST(VieFrames, MjpegDecodesToI420) {
  auto jpeg = vie_test::jpeg_picture(64, 48, 120, 90, 170);
  ASSERT_GT(jpeg.size(), 100u);
  I420Buffer out;
  std::string why;
  ASSERT_EQ(vie::mjpeg_to_i420(jpeg.data(), jpeg.size(), out, &why), 0) << why;
  EXPECT_EQ(out.width, 64);
  EXPECT_EQ(out.height, 48);
  // JPEG is lossy, hence the tolerance of 4. The index is row 20, column 10.
  EXPECT_NEAR(out.y()[64 * 20 + 10], 120, 4);
  EXPECT_NEAR(out.u()[10], 90, 4);
  EXPECT_NEAR(out.v()[10], 170, 4);
}

// Without its Huffman tables (DHT segments), as many cameras send MJPEG.
std::vector<uint8_t> strip_huffman_tables(const std::vector<uint8_t>& j) {
  std::vector<uint8_t> out(j.begin(), j.begin() + 2);
  size_t i = 2;
  while (i + 4 <= j.size() && j[i] == 0xFF && j[i + 1] != 0xDA) {
    // The big-endian length counts its own two bytes but not the marker: a field of 00 43 gives 2
    // + 67 = 69 bytes to skip. The walk ends at FF DA because the entropy-coded data after it has
    // no segment lengths, and the rest is copied whole.
    size_t len = 2 + (static_cast<size_t>(j[i + 2]) << 8 | j[i + 3]);
    if (j[i + 1] != 0xC4) out.insert(out.end(), j.begin() + i, j.begin() + i + len);
    i += len;
  }
  out.insert(out.end(), j.begin() + i, j.end());
  return out;
}

TEST(VieFrames, CameraMjpegQuirksStillDecode) {
  auto good = vie_test::jpeg_picture(64, 48, 120, 90, 170);
  auto stray = good;
  stray.insert(stray.end() - 2, {0x00, 0x11, 0x22});  // bytes before the end marker
  auto bare = strip_huffman_tables(good);
  // Proves that tables were removed; otherwise the bare picture would merely repeat the good one.
  ASSERT_LT(bare.size(), good.size());
  for (const auto* pic : {&stray, &bare}) {
    I420Buffer out;
    std::string why;
    ASSERT_EQ(vie::mjpeg_to_i420(pic->data(), pic->size(), out, &why), 0) << why;
    EXPECT_NEAR(out.y()[64 * 20 + 10], 120, 4);
  }
}

TEST(VieFrames, HostileJpegGivesErrors) {
  auto good = vie_test::jpeg_picture(64, 48, 120, 90, 170);
  // The frame header's height and width follow the SOF0 marker (FF C0, length, precision).
  auto huge = good;
  // From the FF, the length is at offsets 2 and 3, precision at 4, height at 5 and 6, width at 7
  // and 8, so the loop keeps i + 8 inside the data.
  for (size_t i = 0; i + 8 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = 0xFF, huge[i + 6] = 0xF0;  // height 65520
      huge[i + 7] = 0xFF, huge[i + 8] = 0xF0;  // width 65520
      break;
    }
  auto garbage = good;
  // The pattern is computed from the index, so the damage is the same on each run. The last two
  // bytes, the end marker, are kept.
  for (size_t i = good.size() / 2; i < garbage.size() - 2; ++i) garbage[i] = static_cast<uint8_t>(i * 37);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"truncated to half", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"truncated after the headers", std::vector<uint8_t>(good.begin(), good.begin() + 200)},
      {"only the start marker", {0xFF, 0xD8, 0xFF, 0xD9}},
      {"not a JPEG", std::vector<uint8_t>(100, 0x42)},
      {"a frame size beyond the bound", huge},
      {"damaged entropy data", garbage},
  };
  for (const Case& c : cases) {
    I420Buffer out;
    std::string why;
    EXPECT_EQ(vie::mjpeg_to_i420(c.data.data(), c.data.size(), out, &why), -1) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  // Random data after a start marker never crashes (a quick fuzz of the decoder's bounds).
  srand(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> d = good;
    // Damage starts at offset 2 so that the start marker survives and the decoder gets past it.
    // Each round begins from the good picture again, so at most 8 bytes differ.
    for (int k = 0; k < 8; ++k) d[2 + static_cast<size_t>(rand()) % (d.size() - 2)] = static_cast<uint8_t>(rand());
    I420Buffer out;
    // The result is ignored because some damaged pictures may still decode. Up to 63 bytes are
    // also cut from the end.
    vie::mjpeg_to_i420(d.data(), d.size() - static_cast<size_t>(rand()) % 64, out, nullptr);
  }
}

TEST(VieFrames, ScalingAndRendererFormats) {
  I420Buffer big = flat(64, 48, 100, 110, 120), small;
  ASSERT_EQ(vie::scale_i420(big, 32, 24, small), 0);
  EXPECT_EQ(small.width, 32);
  EXPECT_EQ(small.data.size(), vie::i420_size(32, 24));
  // Index 100 is row 3, column 4 of the 32-pixel-wide result.
  EXPECT_EQ(small.y()[100], 100);
  EXPECT_EQ(small.u()[10], 110);

  struct Case {
    int raw;
    size_t size;
  } cases[] = {
      {webrtc::kVideoI420, 64 * 48 * 3 / 2}, {webrtc::kVideoYUY2, 64 * 48 * 2},
      {webrtc::kVideoARGB, 64 * 48 * 4},     {webrtc::kVideoRGB24, 64 * 48 * 3},
      {webrtc::kVideoNV12, 64 * 48 * 3 / 2}, {webrtc::kVideoRGB565, 64 * 48 * 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_EQ(vie::i420_to_raw(big, c.raw, out), 0) << c.raw;
    EXPECT_EQ(out.size(), c.size) << c.raw;
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(vie::i420_to_raw(big, webrtc::kVideoMJPEG, out), -1);
  EXPECT_FALSE(vie::raw_render_format_ok(webrtc::kVideoMJPEG));
  // YUY2 back again keeps the values.
  ASSERT_EQ(vie::i420_to_raw(big, webrtc::kVideoYUY2, out), 0);
  // YUY2 stores two pixels as Y U Y V, so byte 2 is the second luma and V is at byte 3.
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(out[1], 110);
  EXPECT_EQ(out[3], 120);
}

TEST(VieFrames, TestPatternAndMeanLuma) {
  I420Buffer p;
  vie::test_pattern(p, 640, 480, 0);
  for (int bar = 0; bar < 8; ++bar) {
    // Bars are 640 / 8 = 80 pixels wide and are sampled at their centres, from x = 40 to x = 600.
    // Chroma has half the resolution, so luma row 100 becomes chroma row 50 and x is halved.
    int x = bar * 80 + 40;
    EXPECT_EQ(p.y()[100 * 640 + x], vie::test_pattern_bar(bar).y) << bar;
    EXPECT_EQ(p.u()[50 * 320 + x / 2], vie::test_pattern_bar(bar).u) << bar;
  }
  // The square moves 8 pixels a frame along the bottom.
  int row = 480 * 3 / 4 + (480 - 360 - 60) / 2 + 10;
  // The row works out as 360 + 30 + 10 = 400. After 10 frames the square has moved 80 pixels, so
  // the bright sample goes from x = 4 to x = 84.
  EXPECT_EQ(p.y()[row * 640 + 4], 235);
  EXPECT_EQ(p.y()[row * 640 + 100], 16);
  vie::test_pattern(p, 640, 480, 10);
  EXPECT_EQ(p.y()[row * 640 + 4], 16);
  EXPECT_EQ(p.y()[row * 640 + 84], 235);

  EXPECT_EQ(vie::mean_luma(flat(64, 48, 30, 128, 128)), 30);
  EXPECT_EQ(vie::mean_luma(flat(64, 48, 230, 128, 128)), 230);
}

}  // namespace
