/*
 * Runs camera listing and streaming against a ScriptedV4l2 object that stands in for the kernel,
 * so the expected answers hold on a machine without a camera. The fixture installs that object
 * with v4l2_set_io before a test and takes it out afterwards. A test scripts formats, sizes,
 * intervals or failures first, then calls the listing or opens a V4l2Stream, and compares the
 * results with the script. The opens, closes, maps and unmaps counters show whether everything
 * taken was given back. The last test goes to the system's own devices instead.
 */
#include "vie_v4l2.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include "vie_scripted_v4l2.h"

namespace {

using vie_test::ScriptedFormat;
using vie_test::ScriptedV4l2;

// Installs dev for the length of one test. TearDown puts the null pointer back, because dev dies
// with the fixture and must not stay installed.
class V4l2List : public ::testing::Test {
 protected:
  void SetUp() override { vie::v4l2_set_io(&dev); }
  void TearDown() override { vie::v4l2_set_io(nullptr); }
  ScriptedV4l2 dev;
};

// Flattens the capabilities into one string, so a single comparison checks values, count and order
// together. Each entry reads width x height @ rate / raw type and ends in a space: "64x48@30/2 ".
std::string caps_text(const std::vector<vie::V4l2Capability>& caps) {
  std::string s;
  for (const auto& c : caps)
    s += std::to_string(c.cap.width) + "x" + std::to_string(c.cap.height) + "@" +
         std::to_string(c.cap.maxFPS) + "/" + std::to_string(c.cap.rawType) + " ";
  return s;
}

TEST_F(V4l2List, ScriptedCameraListedWithCardNameAndCapabilities) {
  vie_test::script_usual_camera(dev);
  auto cams = vie::v4l2_list_cameras();
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(cams[0].name, "Scripted Camera");
  EXPECT_EQ(cams[0].unique_id, "usb-0000:00:14.0-3");
  EXPECT_EQ(cams[0].path, "/dev/video0");
  // Formats x sizes x intervals, YUYV as raw type 2, MJPEG as 10.
  EXPECT_EQ(caps_text(cams[0].caps),
            "64x48@30/2 64x48@15/2 32x24@30/2 32x24@15/2 64x48@30/10 ");
  // Listing has to open the device to ask its questions; equal counters show that no descriptor
  // stays open.
  EXPECT_EQ(dev.opens, dev.closes);
}

TEST_F(V4l2List, FormatsMapOntoRawTypes) {
  struct Row {
    uint32_t fourcc;
    int raw;
  } rows[] = {
      {V4L2_PIX_FMT_YUV420, 0}, {V4L2_PIX_FMT_YVU420, 1}, {V4L2_PIX_FMT_YUYV, 2},
      {V4L2_PIX_FMT_UYVY, 3},   {V4L2_PIX_FMT_ABGR32, 5}, {V4L2_PIX_FMT_BGR24, 6},
      {V4L2_PIX_FMT_RGB565, 7}, {V4L2_PIX_FMT_ARGB444, 8}, {V4L2_PIX_FMT_ARGB555, 9},
      {V4L2_PIX_FMT_MJPEG, 10}, {V4L2_PIX_FMT_JPEG, 10},  {V4L2_PIX_FMT_NV12, 11},
      {V4L2_PIX_FMT_NV21, 12},  {V4L2_PIX_FMT_ARGB32, 13},
      {V4L2_PIX_FMT_SGRBG8, -1},  // Bayer: not converted here
      {V4L2_PIX_FMT_H264, -1},
  };
  // The rows have no label, so the fourcc is printed to tell which one failed.
  for (const Row& r : rows) EXPECT_EQ(vie::v4l2_raw_type_of(r.fourcc), r.raw) << r.fourcc;
}

// Each row scripts one device and gives the exact capability text that must remain. The scripts
// are plain function pointers, so their lambdas cannot capture anything.
TEST_F(V4l2List, HostileAndOddAnswers) {
  struct Case {
    const char* what;
    void (*script)(ScriptedV4l2&);
    const char* caps;  // expected capabilities
  } cases[] = {
      {"sizes of 0 and beyond the bound are skipped",
       [](ScriptedV4l2& d) {
         // Of the four sizes only 64x48 has both sides above 0 and within the bound.
         d.formats = {{V4L2_PIX_FMT_YUYV, {{0, 48}, {64, 0}, {100000, 48}, {64, 48}}, {{1, 30}}}};
       },
       "64x48@30/2 "},
      {"intervals of 0 and rates beyond the bound are skipped",
       [](ScriptedV4l2& d) {
         // Intervals are seconds per frame as numerator and denominator, so 1/5 is 5 fps and
         // 1/100000 would be 100000 fps. Only 1/5 survives.
         d.formats = {{V4L2_PIX_FMT_YUYV, {{64, 48}}, {{0, 30}, {1, 0}, {1, 100000}, {1, 5}}}};
       },
       "64x48@5/2 "},
      {"a size without intervals gets 30 fps",
       [](ScriptedV4l2& d) { d.formats = {{V4L2_PIX_FMT_YUYV, {{64, 48}}, {}}}; }, "64x48@30/2 "},
      {"unconvertible formats are left out",
       [](ScriptedV4l2& d) {
         d.formats = {{V4L2_PIX_FMT_H264, {{64, 48}}, {{1, 30}}},
                      {V4L2_PIX_FMT_NV12, {{64, 48}}, {{1, 30}}}};
       },
       "64x48@30/11 "},
      {"emulated formats only count without native ones",
       [](ScriptedV4l2& d) {
         // YUV420 carries the emulated flag and YUYV does not, so just the YUYV entry, raw type 2,
         // is expected.
         d.formats = {{V4L2_PIX_FMT_YUV420, {{64, 48}}, {{1, 30}}, V4L2_FMT_FLAG_EMULATED},
                      {V4L2_PIX_FMT_YUYV, {{64, 48}}, {{1, 30}}}};
       },
       "64x48@30/2 "},
      {"a stepwise range offers the usual sizes within it",
       [](ScriptedV4l2& d) {
         // With stepwise set, the two sizes are the smallest and largest of a range rather than
         // two separate choices.
         ScriptedFormat f{V4L2_PIX_FMT_YUYV, {{160, 120}, {640, 480}}, {{1, 30}}};
         f.stepwise = true;
         d.formats = {f};
       },
       "160x120@30/2 176x144@30/2 320x240@30/2 352x288@30/2 640x360@30/2 640x480@30/2 "},
      {"an enumeration that never ends is cut, and repeats are dropped",
       [](ScriptedV4l2& d) {
         d.formats = {{V4L2_PIX_FMT_YUYV, {{64, 48}}, {{1, 30}}}};
         d.endless_enumeration = true;
       },
       "64x48@30/2 "},
  };
  for (const Case& c : cases) {
    // A fresh device per row keeps one script from leaking into the next; it replaces the
    // fixture's dev as the installed one.
    ScriptedV4l2 d;
    c.script(d);
    vie::v4l2_set_io(&d);
    auto cams = vie::v4l2_list_cameras();
    ASSERT_EQ(cams.size(), 1u) << c.what;
    EXPECT_EQ(caps_text(cams[0].caps), c.caps) << c.what;
  }
}

TEST_F(V4l2List, DevicesThatCannotCaptureAreNotListed) {
  vie_test::script_usual_camera(dev);
  dev.device_caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;  // a camera's metadata node
  EXPECT_TRUE(vie::v4l2_list_cameras().empty());
  dev.device_caps = V4L2_CAP_VIDEO_CAPTURE;  // no streaming
  EXPECT_TRUE(vie::v4l2_list_cameras().empty());
}

// Without a bus name the id is "#" plus the path, and without a card name the path serves as the
// name, so neither is left empty.
TEST_F(V4l2List, EmptyBusInfoFallsBackToThePath) {
  vie_test::script_usual_camera(dev);
  dev.bus_info = "";
  dev.card = "";
  auto cams = vie::v4l2_list_cameras();
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(cams[0].unique_id, "#/dev/video0");
  EXPECT_EQ(cams[0].name, "/dev/video0");
}

// Inherits the installed device and adds the capability that the streaming tests open with.
class V4l2StreamTest : public V4l2List {
 protected:
  vie::V4l2Capability yuyv() {
    vie::V4l2Capability c;
    c.cap.width = 64;
    c.cap.height = 48;
    c.cap.maxFPS = 30;
    c.cap.rawType = webrtc::kVideoYUY2;
    c.fourcc = V4L2_PIX_FMT_YUYV;
    return c;
  }
};

TEST_F(V4l2StreamTest, StreamsThePicturesAndReleasesEverything) {
  vie_test::script_usual_camera(dev);
  dev.frames = {vie_test::yuyv_picture(64, 48, 50, 200, 100, 160)};
  {
    // The inner scope destroys the stream before the counters are read, so its destructor has to
    // do the releasing.
    vie::V4l2Stream s;
    ASSERT_EQ(s.Open("/dev/video0", yuyv()), 0) << s.Error();
    EXPECT_EQ(s.width(), 64);
    EXPECT_EQ(s.height(), 48);
    // YUYV takes two bytes per pixel, so 64 pixels make a row of 128 bytes and the whole picture
    // is 128 * 48 = 6144 bytes.
    EXPECT_EQ(s.stride(), 128);
    for (int i = 0; i < 6; ++i) {  // more than the four buffers: each is handed back
      vie::V4l2Frame f;
      ASSERT_EQ(s.Next(500, f), 1) << s.Error();
      ASSERT_EQ(f.size, 64u * 48 * 2);
      // Byte 0 is the first Y of the row and byte 127 its last V, so both ends of a row are
      // checked.
      EXPECT_EQ(f.data[0], 50);
      EXPECT_EQ(f.data[127], 160);
    }
  }
  EXPECT_EQ(dev.maps, 4);
  EXPECT_EQ(dev.unmaps, 4);
  EXPECT_EQ(dev.opens, dev.closes);
}

TEST_F(V4l2StreamTest, HostileStreamingAnswersAreErrors) {
  struct Case {
    const char* what;
    void (*script)(ScriptedV4l2&);
    bool open_ok;  // false: Open fails; true: Next fails
  } cases[] = {
      {"S_FMT answers an absurd size", [](ScriptedV4l2& d) { d.sfmt_width = 0xFFFFFFFF; }, false},
      {"S_FMT answers a format that is not converted",
       [](ScriptedV4l2& d) { d.sfmt_fourcc = V4L2_PIX_FMT_H264; }, false},
      {"REQBUFS grants too many buffers", [](ScriptedV4l2& d) { d.reqbufs_answer = 1000; }, false},
      {"QUERYBUF answers a huge buffer", [](ScriptedV4l2& d) { d.querybuf_length = 0x7FFFFFFF; },
       false},
      {"QUERYBUF answers an empty buffer", [](ScriptedV4l2& d) { d.querybuf_length = 0; }, false},
      {"DQBUF answers a buffer index out of range",
       [](ScriptedV4l2& d) { d.dqbuf_index_offset = 50; }, true},
      {"the camera goes away", [](ScriptedV4l2& d) { d.fail_waits = true; }, true},
  };
  for (const Case& c : cases) {
    ScriptedV4l2 d;
    vie_test::script_usual_camera(d);
    // A valid picture is in place before the row's script runs, so a failing Next comes from the
    // scripted answer and not from a lack of frames.
    d.frames = {vie_test::yuyv_picture(64, 48, 1, 2, 3, 4)};
    c.script(d);
    vie::v4l2_set_io(&d);
    vie::V4l2Stream s;
    int rc = s.Open("/dev/video0", yuyv());
    if (!c.open_ok) {
      EXPECT_EQ(rc, -1) << c.what;
      EXPECT_FALSE(s.Error().empty()) << c.what;
    } else if (rc == 0) {
      vie::V4l2Frame f;
      EXPECT_EQ(s.Next(200, f), -1) << c.what;
      EXPECT_FALSE(s.Error().empty()) << c.what;
    } else {
      ADD_FAILURE() << c.what << ": " << s.Error();
    }
    // Close comes before the counters are compared, and it runs after a failed Open as well: a
    // half-finished open must also give back its descriptor and maps.
    s.Close();
    EXPECT_EQ(d.opens, d.closes) << c.what;
    EXPECT_EQ(d.maps, d.unmaps) << c.what;
  }
}

// Against the machine's own cameras; none here, so it is skipped.
TEST(V4l2Real, SystemCamerasAreListed) {
  // The null pointer selects the system's own calls again.
  vie::v4l2_set_io(nullptr);
  auto nodes = vie::v4l2_system_io().ListNodes();
  if (nodes.empty()) GTEST_SKIP() << "no /dev/video* on this machine";
  auto cams = vie::v4l2_list_cameras();
  for (const auto& c : cams) {
    EXPECT_FALSE(c.name.empty());
    EXPECT_FALSE(c.unique_id.empty());
    for (const auto& cap : c.caps) {
      EXPECT_GT(cap.cap.width, 0);
      EXPECT_GE(cap.cap.rawType, 0);
      EXPECT_LE(cap.cap.rawType, webrtc::kRawVideoTypeLast);
    }
  }
}

}  // namespace
