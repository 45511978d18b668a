/*
 * Runs the real video engine on a scripted V4L2 device or the built-in test pattern and checks
 * what reaches renderers, filters, observers, window sinks and channels. Pictures arrive on a
 * capture thread; the helper callbacks record them under a mutex and notify, while the test thread
 * waits with a bound or polls a counter. The usual order is to allocate a device, add and start a
 * renderer, start the capture, then stop and release. The fixture installs the scripted device
 * before it creates the engine and withdraws it after deleting the engine.
 */
#include "vie_capture.h"

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/os/plat_clock.h"
#include "vie_scripted_v4l2.h"
#include "webrtc_video.h"

namespace {

using namespace std::chrono_literals;

// Waits on a condition with a bound, so that a fault fails the test instead of hanging it.
class Waiter {
 public:
  // The condition runs with mu held, so it may read the recorded fields directly but must not call
  // a method that locks mu again, such as Frames(). Returns false if the condition still does not
  // hold when the bound is reached.
  template <class F>
  bool WaitFor(F done, std::chrono::milliseconds bound = 5000ms) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, bound, done);
  }
  // Callers notify after dropping mu, so a woken waiter can take it at once.
  void Notify() { cv.notify_all(); }
  std::mutex mu;
  std::condition_variable cv;
};

// Counts pictures and size reports and keeps a copy of the latest picture, so a test can inspect
// it without relying on the engine's buffer after the callback.
class CountingRenderer : public webrtc::ExternalRenderer, public Waiter {
 public:
  // Does not notify, since tests wait on the picture count; size_calls shows whether an unchanged
  // size is reported again.
  int FrameSizeChange(unsigned w, unsigned h, unsigned streams) override {
    std::lock_guard<std::mutex> l(mu);
    ++size_calls;
    width = w;
    height = h;
    EXPECT_EQ(streams, 1u);
    return 0;
  }
  int DeliverFrame(unsigned char* buffer, int size, uint32_t, int64_t, void*) override {
    {
      std::lock_guard<std::mutex> l(mu);
      ++frames;
      last.assign(buffer, buffer + size);
    }
    Notify();
    return 0;
  }
  bool IsTextureSupported() override { return false; }
  int Frames() {
    std::lock_guard<std::mutex> l(mu);
    return frames;
  }
  int frames = 0, size_calls = 0;
  unsigned width = 0, height = 0;
  std::vector<uint8_t> last;
};

// Appends each report to a list of its own kind, so tests can check the order and number of alarms
// as well as their values.
class RecordingObserver : public webrtc::ViECaptureObserver, public Waiter {
 public:
  void BrightnessAlarm(int, webrtc::Brightness b) override {
    {
      std::lock_guard<std::mutex> l(mu);
      brightness.push_back(b);
    }
    Notify();
  }
  void CapturedFrameRate(int, unsigned char rate) override {
    {
      std::lock_guard<std::mutex> l(mu);
      rates.push_back(rate);
    }
    Notify();
  }
  void NoPictureAlarm(int, webrtc::CaptureAlarm a) override {
    {
      std::lock_guard<std::mutex> l(mu);
      alarms.push_back(a);
    }
    Notify();
  }
  std::vector<int> brightness, rates, alarms;
};

// Marks the first byte of the picture so that a test can tell the filter ran before the renderer.
// It has a mutex of its own and no condition variable, because tests wait on the renderer instead.
class SizeFilter : public webrtc::ViEEffectFilter {
 public:
  int Transform(int size, unsigned char* frame, int64_t, unsigned, unsigned w, unsigned h) override {
    std::lock_guard<std::mutex> l(mu);
    ++calls;
    width = w;
    height = h;
    frame[0] = 77;  // seen by the renderer after the filter
    return size;
  }
  std::mutex mu;
  int calls = 0;
  unsigned width = 0, height = 0;
};

class VieCapture : public ::testing::Test {
 protected:
  // The scripted device is installed before the engine exists, so the engine already finds it at
  // its first device call.
  void SetUp() override {
    vie_test::script_usual_camera(dev);
    vie::v4l2_set_io(&dev);
    engine = webrtc::VideoEngine::CreateReal();
    base = webrtc::ViEBase::GetInterface(engine);
    capture = webrtc::ViECapture::GetInterface(engine);
    render = webrtc::ViERender::GetInterface(engine);
    image = webrtc::ViEImageProcess::GetInterface(engine);
  }
  // The interfaces are released before their engine is deleted, and the scripted device is
  // withdrawn only afterwards, since a capture thread may use it until then. The remaining calls
  // reset process-wide settings that would otherwise leak into the next test.
  void TearDown() override {
    base->Release();
    capture->Release();
    render->Release();
    image->Release();
    webrtc::VideoEngine::Delete(engine);
    vie::v4l2_set_io(nullptr);
    webrtc::video_enable_test_camera(false);
    webrtc::video_set_window_sink(nullptr);
    plat::fake_clock_clear();
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // failure is therefore recorded and the test goes on with whatever id the call left, -1 if it
  // left it alone.
  int Allocate(const char* id) {
    int cid = -1;
    EXPECT_EQ(capture->AllocateCaptureDevice(id, static_cast<unsigned>(strlen(id)), cid), 0) << id;
    return cid;
  }
  // Zero for size or rate and kVideoUnknown for the type leave that choice to the engine.
  webrtc::CaptureCapability Want(int w, int h, int fps, int raw) {
    webrtc::CaptureCapability c;
    c.width = w;
    c.height = h;
    c.maxFPS = fps;
    c.rawType = raw;
    return c;
  }
  // As a member of the fixture it is destroyed after TearDown, so it outlives the engine that uses
  // it.
  vie_test::ScriptedV4l2 dev;
  webrtc::VideoEngine* engine = nullptr;
  webrtc::ViEBase* base = nullptr;
  webrtc::ViECapture* capture = nullptr;
  webrtc::ViERender* render = nullptr;
  webrtc::ViEImageProcess* image = nullptr;
};

TEST_F(VieCapture, ScriptedCameraListedWithItsCapabilities) {
  ASSERT_EQ(capture->NumberOfCaptureDevices(), 1);
  char name[64], id[64];
  ASSERT_EQ(capture->GetCaptureDevice(0, name, sizeof(name), id, sizeof(id)), 0);
  EXPECT_STREQ(name, "Scripted Camera");
  EXPECT_STREQ(id, "usb-0000:00:14.0-3");
  char shortname[8];
  ASSERT_EQ(capture->GetCaptureDevice(0, shortname, sizeof(shortname), id, sizeof(id)), 0);
  EXPECT_STREQ(shortname, "Scripte");  // cut, still terminated
  EXPECT_EQ(capture->GetCaptureDevice(1, name, sizeof(name), id, sizeof(id)), -1);
  EXPECT_EQ(base->LastError(), webrtc::kViECaptureDeviceDoesNotExist);

  // The length passed is that of the whole 64-byte array, not of the string, so the lookup has to
  // stop at the terminator.
  ASSERT_EQ(capture->NumberOfCapabilities(id, sizeof(id)), 5);
  webrtc::CaptureCapability cap;
  // Index 4 is the last of the five capabilities; 5, tried below, is the first past the end.
  ASSERT_EQ(capture->GetCaptureCapability(id, sizeof(id), 4, cap), 0);
  EXPECT_EQ(cap.width, 64);
  EXPECT_EQ(cap.maxFPS, 30);
  EXPECT_EQ(cap.rawType, webrtc::kVideoMJPEG);
  EXPECT_EQ(cap.codecType, webrtc::kVideoCodecTypeUnknown);
  EXPECT_EQ(capture->GetCaptureCapability(id, sizeof(id), 5, cap), -1);
  EXPECT_EQ(capture->NumberOfCapabilities("nope", 4), -1);
}

TEST_F(VieCapture, StreamingThreadDeliversYuyvAndMjpegAsI420) {
  struct Case {
    const char* what;
    int raw;
    std::vector<uint8_t> picture;
    // YUYV is only rearranged and must match exactly, while JPEG is lossy and may be off by up to
    // 4.
    int y_left, y_right, u, v, tolerance;
  } cases[] = {
      {"YUYV", webrtc::kVideoYUY2, vie_test::yuyv_picture(64, 48, 50, 200, 100, 160), 50, 200, 100,
       160, 0},
      {"MJPEG", webrtc::kVideoMJPEG, vie_test::jpeg_picture(64, 48, 120, 90, 170), 120, 120, 90,
       170, 4},
  };
  for (const Case& c : cases) {
    // Assigned without dev.mu, which is fine here because no capture is running between cases.
    dev.frames = {c.picture};
    int cid = Allocate("usb-0000:00:14.0-3");
    CountingRenderer r;
    ASSERT_EQ(render->AddRenderer(cid, webrtc::kVideoI420, &r), 0) << c.what;
    ASSERT_EQ(render->StartRender(cid), 0);
    ASSERT_EQ(capture->StartCapture(cid, Want(64, 48, 30, c.raw)), 0) << c.what;
    EXPECT_TRUE(r.WaitFor([&] { return r.frames >= 3; })) << c.what;
    EXPECT_EQ(capture->StartCapture(cid, Want(64, 48, 30, c.raw)), -1);  // already running
    ASSERT_EQ(capture->StopCapture(cid), 0);
    EXPECT_EQ(render->RemoveRenderer(cid), 0);
    EXPECT_EQ(capture->ReleaseCaptureDevice(cid), 0);
    std::lock_guard<std::mutex> l(r.mu);
    // Three or more pictures of one size must give a single size report.
    EXPECT_EQ(r.size_calls, 1) << c.what;
    EXPECT_EQ(r.width, 64u);
    EXPECT_EQ(r.height, 48u);
    // I420 puts 64*48 = 3072 luma bytes first, then two chroma planes of 32*24 = 768 bytes each,
    // 4608 in all.
    ASSERT_EQ(r.last.size(), vie::i420_size(64, 48)) << c.what;
    // Index 645 is row 10, column 5, in the left half; the next check uses column 60 of the same
    // row, in the right half.
    EXPECT_NEAR(r.last[10 * 64 + 5], c.y_left, c.tolerance) << c.what;
    EXPECT_NEAR(r.last[10 * 64 + 60], c.y_right, c.tolerance) << c.what;
    // Offset 3079 lies in the first row of the U plane; the V plane starts at 3840, so its
    // matching sample is at 3847.
    EXPECT_NEAR(r.last[64 * 48 + 7], c.u, c.tolerance) << c.what;
    EXPECT_NEAR(r.last[64 * 48 + 32 * 24 + 7], c.v, c.tolerance) << c.what;
  }
  // Each open and each mapping must have been undone by the time both devices are released.
  EXPECT_EQ(dev.opens, dev.closes);
  EXPECT_EQ(dev.maps, dev.unmaps);
}

TEST_F(VieCapture, ASizeTheCameraLacksIsScaledFromTheNextLarger) {
  dev.frames = {vie_test::yuyv_picture(64, 48, 50, 200, 100, 160)};
  int cid = Allocate("usb-0000:00:14.0-3");
  CountingRenderer r;
  ASSERT_EQ(render->AddRenderer(cid, webrtc::kVideoYUY2, &r), 0);
  ASSERT_EQ(render->StartRender(cid), 0);
  // The scripted camera's 64x48 mode is larger than this size; rate and type are left open.
  ASSERT_EQ(capture->StartCapture(cid, Want(48, 36, 0, webrtc::kVideoUnknown)), 0);
  EXPECT_TRUE(r.WaitFor([&] { return r.frames >= 2; }));
  // What the device reports it delivers is the scaled size, not the camera's.
  webrtc::CaptureCapability format;
  ASSERT_EQ(capture->GetCapturedFormat(cid, format), 0);
  EXPECT_EQ(format.width, 48);
  EXPECT_EQ(format.height, 36);
  capture->StopCapture(cid);
  capture->ReleaseCaptureDevice(cid);
  std::lock_guard<std::mutex> l(r.mu);
  EXPECT_EQ(r.width, 48u);
  EXPECT_EQ(r.height, 36u);
  // YUY2 takes two bytes a pixel, so 48*36*2 = 3456 bytes.
  EXPECT_EQ(r.last.size(), 48u * 36 * 2);  // in the renderer's own format
  // The first YUY2 byte is the luma of the top left pixel; it lies in an evenly coloured area, so
  // scaling keeps its 50.
  EXPECT_EQ(r.last[0], 50);
}

TEST_F(VieCapture, BadPicturesAreDroppedNotFatal) {
  struct Case {
    const char* what;
    int raw;
    std::vector<uint8_t> picture;
  } cases[] = {
      {"truncated MJPEG", webrtc::kVideoMJPEG,
       [] {
         auto j = vie_test::jpeg_picture(64, 48, 1, 2, 3);
         // Half a JPEG still begins like a valid picture, so the fault only shows during decoding.
         j.resize(j.size() / 2);
         return j;
       }()},
      {"short YUYV", webrtc::kVideoYUY2, std::vector<uint8_t>(100, 7)},
      {"one byte", webrtc::kVideoYUY2, std::vector<uint8_t>(1, 0)},
  };
  for (const Case& c : cases) {
    dev.frames = {c.picture};
    int cid = Allocate("usb-0000:00:14.0-3");
    CountingRenderer r;
    render->AddRenderer(cid, webrtc::kVideoI420, &r);
    render->StartRender(cid);
    // The count runs on across the cases, so each one measures from its own starting value.
    int before = dev.Dequeued();
    ASSERT_EQ(capture->StartCapture(cid, Want(64, 48, 30, c.raw)), 0) << c.what;
    // Dropped pictures cause no renderer callback to wait for, so the device's own count is
    // polled, 500 times at 2 ms or about a second at the least.
    for (int i = 0; i < 500 && dev.Dequeued() < before + 5; ++i)
      std::this_thread::sleep_for(2ms);
    // Five more buffers taken show that the capture thread carries on after a bad picture.
    EXPECT_GE(dev.Dequeued(), before + 5) << c.what;
    EXPECT_EQ(capture->StopCapture(cid), 0);
    // Read after the stop, when no late picture can change the count.
    EXPECT_EQ(r.Frames(), 0) << c.what;
    render->RemoveRenderer(cid);
    capture->ReleaseCaptureDevice(cid);
  }
}

TEST_F(VieCapture, CameraThatFailsToOpenOrVanishes) {
  // With this format scripted, the start below has to fail as an open failure; zero puts the
  // script back to its usual answer.
  dev.sfmt_fourcc = V4L2_PIX_FMT_H264;
  int cid = Allocate("usb-0000:00:14.0-3");
  int again = -1;
  // 18 is the length of the id without its terminator. The device is already held by cid, so a
  // second allocation is refused and the error tells this apart from an unknown id.
  EXPECT_EQ(capture->AllocateCaptureDevice("usb-0000:00:14.0-3", 18, again), -1);
  EXPECT_EQ(base->LastError(), webrtc::kViECaptureDeviceAlreadyAllocated);
  EXPECT_EQ(capture->AllocateCaptureDevice("usb-9", 5, again), -1);
  EXPECT_EQ(base->LastError(), webrtc::kViECaptureDeviceDoesNotExist);
  EXPECT_EQ(capture->StartCapture(cid, Want(64, 48, 30, webrtc::kVideoYUY2)), -1);
  EXPECT_EQ(base->LastError(), webrtc::kViECaptureDeviceOpenFailed);
  // A failed start leaves the device not running, so there is nothing to stop.
  EXPECT_EQ(capture->StopCapture(cid), -1);
  dev.sfmt_fourcc = 0;

  // Gone while streaming: the observer hears of it and stopping still works.
  RecordingObserver o;
  ASSERT_EQ(capture->RegisterObserver(cid, o), 0);
  EXPECT_EQ(capture->RegisterObserver(cid, o), -1);
  dev.frames = {vie_test::yuyv_picture(64, 48, 1, 2, 3, 4)};
  // The start itself still succeeds; the loss only shows later on the capture thread, which is why
  // it is reported as an alarm and not as a return code.
  dev.fail_waits = true;
  ASSERT_EQ(capture->StartCapture(cid, Want(64, 48, 30, webrtc::kVideoYUY2)), 0);
  EXPECT_TRUE(o.WaitFor([&] { return !o.alarms.empty(); }));
  EXPECT_EQ(o.alarms[0], webrtc::AlarmRaised);
  EXPECT_EQ(capture->StopCapture(cid), 0);
  EXPECT_EQ(capture->DeregisterObserver(cid), 0);
  EXPECT_EQ(capture->ReleaseCaptureDevice(cid), 0);
  // The id went with the first release, so a second one must fail.
  EXPECT_EQ(capture->ReleaseCaptureDevice(cid), -1);
  // Holds after the failed start as well as after the camera lost while streaming.
  EXPECT_EQ(dev.opens, dev.closes);

  // Unplugged: gone from the list; a device allocated before cannot start.
  dev.fail_waits = false;
  cid = Allocate("usb-0000:00:14.0-3");
  // The allocation outlives the unplugging: the start fails, but the id can still be released.
  dev.Unplug(true);
  EXPECT_EQ(capture->NumberOfCaptureDevices(), 0);
  EXPECT_EQ(capture->StartCapture(cid, Want(64, 48, 30, webrtc::kVideoYUY2)), -1);
  EXPECT_EQ(capture->ReleaseCaptureDevice(cid), 0);
  EXPECT_EQ(capture->AllocateCaptureDevice("usb-0000:00:14.0-3", 18, again), -1);
  dev.Unplug(false);
  EXPECT_EQ(capture->NumberOfCaptureDevices(), 1);
}

TEST_F(VieCapture, ObserverHearsRateBrightnessAndMissingPictures) {
  // The engine's timing now follows the fake clock, so rate and alarm checks hang on the advances
  // below. The sleeps and waits in this test still take real time.
  plat::fake_clock_set(1000000, 5000);
  dev.frames = {vie_test::yuyv_picture(64, 48, 20, 20, 128, 128)};  // a dark room
  int cid = Allocate("usb-0000:00:14.0-3");
  RecordingObserver o;
  ASSERT_EQ(capture->RegisterObserver(cid, o), 0);
  ASSERT_EQ(capture->StartCapture(cid, Want(64, 48, 30, webrtc::kVideoYUY2)), 0);
  // Lets three pictures through first, so that the rate has something to count when the second
  // passes.
  for (int i = 0; i < 500 && dev.Dequeued() < 3; ++i) std::this_thread::sleep_for(2ms);
  plat::fake_clock_advance(1000);  // a second on the capture thread's clock
  ASSERT_TRUE(o.WaitFor([&] { return !o.rates.empty() && !o.brightness.empty(); }));
  {
    std::lock_guard<std::mutex> l(o.mu);
    // Only a lower bound, since the number of pictures within the fake second depends on real
    // thread scheduling.
    EXPECT_GE(o.rates[0], 1);
    EXPECT_EQ(o.brightness[0], webrtc::Dark);
    EXPECT_TRUE(o.alarms.empty());
  }
  // Pictures stop coming: raised once after the bound, cleared by the next picture.
  std::vector<std::vector<uint8_t>> pictures;
  {
    std::lock_guard<std::mutex> l(dev.mu);
    // Here the capture thread is reading the list, so the swap needs the device's lock. The old
    // pictures are kept to be put back later.
    pictures.swap(dev.frames);
  }
  // Gives a picture already under way real time to finish before the clock jumps, so that it does
  // not count as a fresh one after the jump.
  std::this_thread::sleep_for(30ms);
  plat::fake_clock_advance(vie::kNoPictureMs + 100);
  ASSERT_TRUE(o.WaitFor([&] { return o.alarms.size() == 1; }));
  // Gives a wrongly repeated alarm time to appear. It would take the second place in the list and
  // fail the check for AlarmCleared below.
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard<std::mutex> l(dev.mu);
    dev.frames.swap(pictures);
  }
  ASSERT_TRUE(o.WaitFor([&] { return o.alarms.size() == 2; }));
  EXPECT_EQ(o.alarms[0], webrtc::AlarmRaised);
  EXPECT_EQ(o.alarms[1], webrtc::AlarmCleared);
  EXPECT_EQ(capture->StopCapture(cid), 0);
  capture->ReleaseCaptureDevice(cid);
}

TEST_F(VieCapture, TestPatternCamera) {
  EXPECT_EQ(capture->NumberOfCaptureDevices(), 1);  // off: only the scripted camera
  webrtc::video_enable_test_camera(true);
  // The test camera comes after the scripted one, so its index is 1.
  ASSERT_EQ(capture->NumberOfCaptureDevices(), 2);
  char name[64], id[64];
  ASSERT_EQ(capture->GetCaptureDevice(1, name, sizeof(name), id, sizeof(id)), 0);
  EXPECT_STREQ(name, vie::kTestCameraName);
  ASSERT_EQ(capture->NumberOfCapabilities(id, sizeof(id)), 2);
  struct Row {
    int w, h, fps, raw;
  } rows[] = {{640, 480, 30, webrtc::kVideoI420}, {1280, 720, 30, webrtc::kVideoMJPEG}};
  for (unsigned i = 0; i < 2; ++i) {
    webrtc::CaptureCapability c;
    ASSERT_EQ(capture->GetCaptureCapability(id, sizeof(id), i, c), 0);
    EXPECT_EQ(c.width, rows[i].w);
    EXPECT_EQ(c.height, rows[i].h);
    EXPECT_EQ(c.maxFPS, rows[i].fps);
    EXPECT_EQ(c.rawType, rows[i].raw);
  }
  // Both capabilities stream their pattern; the MJPEG one asked at 15 fps runs at 15. The
  // default record picks VGA at the camera's rate, and the device says so once started.
  struct Run {
    webrtc::CaptureCapability want;
    unsigned w, h;
    int fps;
    int tolerance;
  } runs[] = {{Want(0, 0, 0, webrtc::kVideoUnknown), 640, 480, 30, 0},
              {Want(1280, 720, 15, webrtc::kVideoMJPEG), 1280, 720, 15, 6}};
  for (const Run& run : runs) {
    int cid = Allocate(id);
    webrtc::CaptureCapability format;
    EXPECT_EQ(capture->GetCapturedFormat(cid, format), -1);  // not started yet
    CountingRenderer r;
    SizeFilter f;
    // Registered before the capture starts, so that no picture reaches the renderer unfiltered.
    ASSERT_EQ(image->RegisterCaptureEffectFilter(cid, f), 0);
    ASSERT_EQ(render->AddRenderer(cid, webrtc::kVideoI420, &r), 0);
    ASSERT_EQ(render->StartRender(cid), 0);
    ASSERT_EQ(capture->StartCapture(cid, run.want), 0);
    ASSERT_EQ(capture->GetCapturedFormat(cid, format), 0);
    EXPECT_EQ(format.width, static_cast<int>(run.w));
    EXPECT_EQ(format.height, static_cast<int>(run.h));
    EXPECT_EQ(format.maxFPS, run.fps);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(r.WaitFor([&] { return r.frames >= 6; }));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(capture->StopCapture(cid), 0);
    // The format is only available while the capture runs; stopping withdraws it again.
    EXPECT_EQ(capture->GetCapturedFormat(cid, format), -1);
    EXPECT_EQ(image->DeregisterCaptureEffectFilter(cid), 0);
    EXPECT_EQ(render->RemoveRenderer(cid), 0);
    EXPECT_EQ(capture->ReleaseCaptureDevice(cid), 0);
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_EQ(r.width, run.w);
    EXPECT_EQ(r.height, run.h);
    ASSERT_EQ(r.last.size(), vie::i420_size(static_cast<int>(run.w), static_cast<int>(run.h)));
    // The filter ran first and its change reached the renderer; the bars are there.
    EXPECT_EQ(r.last[0], 77);
    for (int bar = 1; bar < 8; ++bar) {
      // Samples row 20 in the middle of each bar: a bar is w/8 wide and w/16 is half of that. At
      // width 640, bar 1 covers columns 80 to 159 and is read at 80 + 40 = 120.
      EXPECT_NEAR(r.last[20 * run.w + bar * run.w / 8 + run.w / 16], vie::test_pattern_bar(bar).y,
                  run.tolerance)
          << bar;
    }
    {
      std::lock_guard<std::mutex> fl(f.mu);
      EXPECT_EQ(f.width, run.w);
      // A picture passes the filter before it is delivered, so the filter can be ahead of the
      // renderer but not behind it.
      EXPECT_GE(f.calls, r.frames);
    }
    if (run.want.maxFPS == 15) {
      // 5000 / 15 gives 333 ms, less 40 ms of slack because the clock is read only after the
      // start, so at least 293 ms. There is no upper bound, as a busy machine may take longer.
      EXPECT_GE(ms, 5 * 1000 / 15 - 40);  // paced: 6 pictures take 5 intervals
    }
  }
}

// Calls the choice directly on a made-up list, without starting a camera.
TEST_F(VieCapture, ChoosingACapability) {
  std::vector<vie::V4l2Capability> caps;
  auto add = [&](int w, int h, int fps, int raw) {
    vie::V4l2Capability c;
    c.cap.width = w;
    c.cap.height = h;
    c.cap.maxFPS = fps;
    c.cap.rawType = raw;
    caps.push_back(c);
  };
  add(320, 240, 30, webrtc::kVideoYUY2);
  add(640, 480, 15, webrtc::kVideoYUY2);
  add(640, 480, 30, webrtc::kVideoMJPEG);
  add(1280, 720, 10, webrtc::kVideoYUY2);
  struct Case {
    const char* what;
    webrtc::CaptureCapability want;
    // The delivered size and rate can differ from the camera's own mode. For 400x300 at 30 fps,
    // 320x240 is too small, so 640x480 is used, and of its two entries only MJPEG reaches 30. For
    // 1920x1080 nothing is large enough, so 1280x720 serves and its 10 fps caps the rate.
    int w, h, fps, raw;  // the capture choice: size and rate delivered, camera format
  } cases[] = {
      {"nothing asked: VGA", Want(0, 0, 0, webrtc::kVideoUnknown), 640, 480, 30, webrtc::kVideoMJPEG},
      {"type asked", Want(640, 480, 0, webrtc::kVideoYUY2), 640, 480, 15, webrtc::kVideoYUY2},
      {"rate over type", Want(640, 480, 25, webrtc::kVideoUnknown), 640, 480, 25, webrtc::kVideoMJPEG},
      {"slower than offered", Want(320, 240, 10, webrtc::kVideoUnknown), 320, 240, 10, webrtc::kVideoYUY2},
      {"missing size from the next larger", Want(400, 300, 30, webrtc::kVideoUnknown), 400, 300, 30,
       webrtc::kVideoMJPEG},
      {"beyond every size from the largest", Want(1920, 1080, 30, webrtc::kVideoUnknown), 1920, 1080, 10,
       webrtc::kVideoYUY2},
  };
  for (const Case& c : cases) {
    vie::CaptureChoice ch;
    ASSERT_EQ(vie::choose_capability(caps, c.want, ch), 0) << c.what;
    EXPECT_EQ(ch.width, c.w) << c.what;
    EXPECT_EQ(ch.height, c.h) << c.what;
    EXPECT_EQ(ch.fps, c.fps) << c.what;
    EXPECT_EQ(ch.cap.cap.rawType, c.raw) << c.what;
  }
  vie::CaptureChoice ch;
  // With no capabilities there is nothing to choose from, even for a request that leaves
  // everything open.
  EXPECT_EQ(vie::choose_capability({}, Want(0, 0, 0, 0), ch), -1);
}

// Records the placement and size that come with the latest picture, so a test can see whether a
// change of placement took effect.
class CountingSink : public webrtc::WindowFrameSink, public Waiter {
 public:
  void RenderWindowFrame(void* w, unsigned z, float l, float t, float r, float b,
                         const unsigned char*, int size, unsigned width, unsigned height) override {
    {
      // Named lk because l is already the left edge in the parameter list.
      std::lock_guard<std::mutex> lk(mu);
      ++frames;
      window = w;
      z_order = z;
      left = l, top = t, right = r, bottom = b;
      bytes = size;
      // The parameters hide the members of the same name, hence this->.
      this->width = width;
      this->height = height;
    }
    Notify();
  }
  int frames = 0, bytes = 0;
  void* window = nullptr;
  unsigned z_order = 0, width = 0, height = 0;
  float left = 0, top = 0, right = 0, bottom = 0;
};

TEST_F(VieCapture, WindowRenderersGoToTheSink) {
  dev.frames = {vie_test::yuyv_picture(64, 48, 50, 200, 100, 160)};
  int cid = Allocate("usb-0000:00:14.0-3");
  // Only its address matters: it stands for a window handle and must come back to the sink
  // unchanged.
  int window_cookie = 0;
  ASSERT_EQ(render->AddRenderer(cid, &window_cookie, 2, 0.f, 0.f, 0.5f, 0.5f), 0);
  EXPECT_EQ(render->AddRenderer(cid, &window_cookie, 2, 0.f, 0.f, 1.f, 1.f), -1);  // one per id
  ASSERT_EQ(render->StartRender(cid), 0);
  ASSERT_EQ(capture->StartCapture(cid, Want(64, 48, 30, webrtc::kVideoYUY2)), 0);
  std::this_thread::sleep_for(30ms);  // without a sink the pictures are dropped
  CountingSink sink;
  // Installed while the capture is running, so pictures must start to arrive without a restart.
  webrtc::video_set_window_sink(&sink);
  ASSERT_TRUE(sink.WaitFor([&] { return sink.frames >= 2; }));
  ASSERT_EQ(render->ConfigureRender(cid, 3, 0.5f, 0.5f, 1.f, 1.f), 0);
  int seen = sink.frames;
  // A picture already under way may still carry the old placement, so two more are awaited before
  // the last one is checked.
  ASSERT_TRUE(sink.WaitFor([&] { return sink.frames >= seen + 2; }));
  EXPECT_EQ(capture->StopCapture(cid), 0);
  // The sink is local to this test and would be gone by the time TearDown clears the setting.
  webrtc::video_set_window_sink(nullptr);
  capture->ReleaseCaptureDevice(cid);
  std::lock_guard<std::mutex> l(sink.mu);
  EXPECT_EQ(sink.window, &window_cookie);
  EXPECT_EQ(sink.z_order, 3u);
  EXPECT_FLOAT_EQ(sink.left, 0.5f);
  EXPECT_EQ(sink.width, 64u);
  // 64*48*3/2 = 4608 bytes: the sink receives I420 although the camera delivers YUYV.
  EXPECT_EQ(sink.bytes, static_cast<int>(vie::i420_size(64, 48)));
}

TEST_F(VieCapture, ChannelsConnectAndRenderTheirPictures) {
  dev.frames = {vie_test::yuyv_picture(64, 48, 50, 200, 100, 160)};
  int ch = -1;
  ASSERT_EQ(base->CreateChannel(ch), 0);
  int cid = Allocate("usb-0000:00:14.0-3");
  struct Case {
    const char* what;
    // The calls run in the order listed while the array is being filled, before anything is
    // connected; the loop below only compares the results.
    int rc;
  } refused[] = {
      {"unknown channel", capture->ConnectCaptureDevice(cid, ch + 50)},
      {"unknown capture device", capture->ConnectCaptureDevice(cid + 50, ch)},
      {"disconnect before connect", capture->DisconnectCaptureDevice(ch)},
      {"renderer for no such id", render->AddRenderer(9999, webrtc::kVideoI420, nullptr)},
      {"renderer in MJPEG", render->AddRenderer(ch, webrtc::kVideoMJPEG, nullptr)},
      {"start of no renderer", render->StartRender(ch)},
      {"remove of no renderer", render->RemoveRenderer(ch)},
      {"render filter of no channel", image->DeregisterRenderEffectFilter(ch + 50)},
  };
  for (const Case& c : refused) EXPECT_EQ(c.rc, -1) << c.what;

  ASSERT_EQ(capture->ConnectCaptureDevice(cid, ch), 0);
  EXPECT_EQ(capture->ConnectCaptureDevice(cid, ch), -1);
  ASSERT_EQ(capture->StartCapture(cid, Want(64, 48, 30, webrtc::kVideoYUY2)), 0);
  // A channel without a renderer gives no callback to wait for, so its count of captured pictures
  // is polled for about a second at the least.
  for (int i = 0; i < 500 && webrtc::video_channel_capture_frames(engine, ch) < 3; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_GE(webrtc::video_channel_capture_frames(engine, ch), 3);
  EXPECT_EQ(capture->DisconnectCaptureDevice(ch), 0);
  EXPECT_EQ(capture->StopCapture(cid), 0);

  // A channel's decoded pictures: render filter first, then its renderer.
  CountingRenderer r;
  SizeFilter f;
  ASSERT_EQ(image->RegisterRenderEffectFilter(ch, f), 0);
  EXPECT_EQ(image->RegisterRenderEffectFilter(ch, f), -1);
  ASSERT_EQ(render->AddRenderer(ch, webrtc::kVideoI420, &r), 0);
  // 32*24*3/2 = 1152 bytes, all 90, so a byte changed by the filter stands out.
  std::vector<uint8_t> pic(vie::i420_size(32, 24), 90);
  // Accepted with 0 even though the renderer has not been started; the picture is simply not
  // shown.
  EXPECT_EQ(webrtc::video_render_frame(engine, ch, pic.data(), 32, 24, 1), 0);
  EXPECT_EQ(r.Frames(), 0);  // not started
  ASSERT_EQ(render->StartRender(ch), 0);
  EXPECT_EQ(webrtc::video_render_frame(engine, ch, pic.data(), 32, 24, 2), 0);
  EXPECT_EQ(webrtc::video_render_frame(engine, ch, pic.data(), 32, 24, 3), 0);
  EXPECT_EQ(webrtc::video_render_frame(engine, ch + 50, pic.data(), 32, 24, 3), -1);
  // Checked without waiting, so delivery must be complete when video_render_frame returns. The
  // call for the unknown channel adds nothing.
  EXPECT_EQ(r.frames, 2);
  EXPECT_EQ(r.size_calls, 1);
  EXPECT_EQ(r.width, 32u);
  // The first byte carries the filter's mark, and the next still has the picture's own value.
  EXPECT_EQ(r.last[0], 77);
  EXPECT_EQ(r.last[1], 90);
  EXPECT_EQ(render->StopRender(ch), 0);
  EXPECT_EQ(render->RemoveRenderer(ch), 0);
  EXPECT_EQ(base->DeleteChannel(ch), 0);
  EXPECT_EQ(image->DeregisterRenderEffectFilter(ch), -1);  // gone with the channel
  capture->ReleaseCaptureDevice(cid);
}

// Stops its own device from inside a picture, as a front end may when it closes.
class StoppingRenderer : public CountingRenderer {
 public:
  // The base call comes first and has dropped mu when it returns, so Frames() can lock it again.
  // StopCapture then runs on the capture thread itself and cannot wait for that thread to end. The
  // count equals 2 only once, so pictures after a restart do not stop the device again.
  int DeliverFrame(unsigned char* b, int n, uint32_t ts, int64_t rt, void* h) override {
    CountingRenderer::DeliverFrame(b, n, ts, rt, h);
    if (Frames() == 2) {
      stop_rc = capture->StopCapture(id);
      Notify();
    }
    return 0;
  }
  webrtc::ViECapture* capture = nullptr;
  int id = -1;
  // Written on the capture thread outside mu, hence atomic. 99 means not called yet, as it is
  // neither of the results 0 and -1 that the calls here give.
  std::atomic<int> stop_rc{99};
};

TEST_F(VieCapture, RenderersComeAndGoWhileStreaming) {
  dev.frames = {vie_test::yuyv_picture(64, 48, 50, 200, 100, 160)};
  // Pictures come quickly, so that adding and removing renderers often meets one in progress.
  dev.frame_interval_ms = 1;
  int cid = Allocate("usb-0000:00:14.0-3");
  SizeFilter f;
  ASSERT_EQ(image->RegisterCaptureEffectFilter(cid, f), 0);
  ASSERT_EQ(capture->StartCapture(cid, Want(64, 48, 30, webrtc::kVideoYUY2)), 0);
  // Each renderer is deleted right after its removal: the capture thread must be done
  // with it by then.
  for (int round = 0; round < 20; ++round) {
    // Destroyed at the end of the round, directly after RemoveRenderer; a capture thread still
    // using it would touch freed memory.
    std::unique_ptr<CountingRenderer> r(new CountingRenderer());
    ASSERT_EQ(render->AddRenderer(cid, webrtc::kVideoARGB, r.get()), 0);
    ASSERT_EQ(render->StartRender(cid), 0);
    EXPECT_TRUE(r->WaitFor([&] { return r->frames >= 1; }));
    ASSERT_EQ(render->RemoveRenderer(cid), 0);
  }
  // The filter can also be removed while pictures are still flowing.
  EXPECT_EQ(image->DeregisterCaptureEffectFilter(cid), 0);
  EXPECT_EQ(capture->StopCapture(cid), 0);

  // Stopped from its own callback: the thread ends, a new start works.
  StoppingRenderer sr;
  sr.capture = capture;
  sr.id = cid;
  ASSERT_EQ(render->AddRenderer(cid, webrtc::kVideoI420, &sr), 0);
  ASSERT_EQ(render->StartRender(cid), 0);
  ASSERT_EQ(capture->StartCapture(cid, Want(64, 48, 30, webrtc::kVideoYUY2)), 0);
  ASSERT_TRUE(sr.WaitFor([&] { return sr.stop_rc != 99; }));
  EXPECT_EQ(sr.stop_rc, 0);
  // Leaves time for a picture wrongly delivered after the stop to raise the count above 2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sr.Frames(), 2);
  EXPECT_EQ(capture->StopCapture(cid), -1);  // already stopped
  ASSERT_EQ(capture->StartCapture(cid, Want(64, 48, 30, webrtc::kVideoYUY2)), 0);
  // Two pictures came before the stop, so a count of 4 means two more from the new start.
  EXPECT_TRUE(sr.WaitFor([&] { return sr.frames >= 4; }));
  // Removed while capturing, because sr is a local object and must not be called once the test
  // ends.
  EXPECT_EQ(render->RemoveRenderer(cid), 0);
  // Released while capturing: the thread is stopped first.
  EXPECT_EQ(capture->ReleaseCaptureDevice(cid), 0);
  EXPECT_EQ(dev.opens, dev.closes);
}

// Create() gives an engine with no devices to list or allocate, yet its render calls still report
// success, even for a null window.
TEST(VieNullEngine, HasNoCamerasAndRendersNothing) {
  webrtc::VideoEngine* e = webrtc::VideoEngine::Create();
  auto* cap = webrtc::ViECapture::GetInterface(e);
  auto* ren = webrtc::ViERender::GetInterface(e);
  EXPECT_EQ(cap->NumberOfCaptureDevices(), 0);
  int id = -1;
  EXPECT_EQ(cap->AllocateCaptureDevice("x", 1, id), -1);
  EXPECT_EQ(ren->AddRenderer(0, nullptr, 0, 0, 0, 1, 1), 0);
  EXPECT_EQ(ren->StartRender(0), 0);
  cap->Release();
  ren->Release();
  webrtc::VideoEngine::Delete(e);
}

}  // namespace
