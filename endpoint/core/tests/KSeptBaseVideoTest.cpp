// The engine's video control over the capture engine: the capability choice, capture start,
// pause, resume and the camera change, viewports and external renderers of the local
// picture and of a leg's channel, the capture filter, the first-picture device event, and
// the statistics line. The cameras are the test-pattern camera and a scripted V4L2 camera.
#include <glob.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/KSeptDevList.h"
#include "core/KSeptDevTable.h"
#include "core/KSeptNotificationClient.h"
#include "core/KSeptVideo.h"
#include "ks_endpoint_fixture.h"
#include "media/KSeptCodec.h"
#include "media/KSeptRTPconn.h"
#include "media/KSeptVideoEngine.h"
#include "media/sm_codec.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "platform/video/tests/vie_scripted_v4l2.h"
#include "platform/video/webrtc_video.h"

using namespace ks_test;

namespace {

// The key is looked up in the table of kind 4, the same number the tests hand to GetCurrentDevice
// and ReleaseDevice when they mean the camera.
int camera_id(const char* key) { return KSeptDevTable::ForKind(4)->GetId(key); }
const char kPattern[] = "vie:test-pattern";

// The front end's side of the pictures.
class VideoEndpoint : public Endpoint {
 public:
  // Pictures of a running camera arrive while the test thread sleeps in a wait, so the counters
  // change under video_lock and are polled through the locked getters below.
  void OnRendererFrame(int renderer_id, const void*, int size) override {
    std::lock_guard<std::mutex> lock(video_lock);
    ++frames;
    last_renderer = renderer_id;
    last_size = size;
  }
  // Keeps each report as text, so that one comparison covers the id and the size: the local
  // picture at VGA becomes "-1:640x480".
  void OnLocalVideo(int capture_id, int width, int height) override {
    std::lock_guard<std::mutex> lock(video_lock);
    sizes.push_back(std::to_string(capture_id) + ":" + std::to_string(width) + "x" + std::to_string(height));
  }
  int Frames() {
    std::lock_guard<std::mutex> lock(video_lock);
    return frames;
  }
  int LastSize() {
    std::lock_guard<std::mutex> lock(video_lock);
    return last_size;
  }
  std::vector<std::string> Sizes() {
    std::lock_guard<std::mutex> lock(video_lock);
    return sizes;
  }
  // Counts over the whole list of events gathered so far, so a caller that expects a second event
  // asks for 2, not for 1 more. The comparison adds 1 for a match and 0 otherwise.
  int DeviceEvents(int action) {
    std::lock_guard<std::mutex> lock(device_lock);
    int n = 0;
    for (int a : device_events) n += a == action;
    return n;
  }
  // Waits up to 3 s for n events of the action.
  bool WaitDeviceEvents(int action, int n) {
    // The count is read again after the loop, so an event that came in during the last sleep still
    // makes the wait succeed.
    for (int i = 0; i < 600 && DeviceEvents(action) < n; ++i) usleep(5000);
    return DeviceEvents(action) >= n;
  }
  // Waits up to 3 s for more than n pictures.
  bool WaitFrames(int n) {
    // The comparison is strict: WaitFrames(5) returns true from the sixth picture on. To wait for
    // new pictures, a caller passes the count it has already seen plus a margin.
    for (int i = 0; i < 600 && Frames() <= n; ++i) usleep(5000);
    return Frames() > n;
  }
  // Guards the four fields below; the device events of the base class have their own device_lock.
  std::mutex video_lock;
  int frames = 0;
  // The tag of the last picture's source: -1 for the local picture, the call id for a renderer put
  // on a call's leg.
  int last_renderer = 0;
  int last_size = 0;
  std::vector<std::string> sizes;
};

// Runs the real video engine with the test-pattern camera present and the scripted camera
// unplugged. The audio devices and the V4L2 access are reached through process-wide hooks that
// point into this object, so SetUp installs them before Init and TearDown takes them out after
// Release.
class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device list is one instance for the whole process; entries left by an earlier test would
    // otherwise still be there when Init looks for its camera.
    KSeptDevList::Instance().Reset();
    server.Set(plat::kAudioInput, {{"v_mic", "Mic", "Desk", 0}}, "v_mic");
    server.Set(plat::kAudioOutput, {{"v_spk", "Speaker", "Desk", 0}}, "v_spk");
    KSeptDevices::InjectAudioSource(&server);
    vie_test::script_usual_camera(scripted);
    // One 64x48 picture, much smaller than those of the test pattern. As I420 it takes 4608 bytes
    // against 460800 for VGA, so the size of a received picture tells which camera it came from.
    scripted.frames = {vie_test::yuyv_picture(64, 48, 50, 200, 100, 160)};
    // Unplugged at first. A test that wants this camera sets the flag and calls KSeptDevice::Scan,
    // since the flag alone changes nothing in the device list.
    scripted.present = false;
    // The camera hooks are set before Init because the list and the current camera are checked
    // right after it, with no scan in between.
    vie::v4l2_set_io(&scripted);
    webrtc::video_enable_test_camera(true);
    ksept_video_use_real_engine(true);
    // Two patterns for the same setting: the first matches no camera, so the choice has to go on
    // to the second, which matches "Test pattern camera".
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")},
                                   {"policy/device", Setting("capture_device", "nothing") +
                                                         Setting("capture_device", "Test.*camera")}})));
    base = KSeptBase::Instance();
    ASSERT_NE(nullptr, base);
    cam = camera_id(kPattern);
    KSeptDevEntry e;
    ASSERT_TRUE(KSeptDevList::Instance().CopyById(cam, &e)) << "the test-pattern camera is listed";
    EXPECT_STREQ("Test pattern camera", e.name.GetString());
    EXPECT_EQ(cam, ep.GetCurrentDevice(4)) << "the configured camera allocated";
    EXPECT_TRUE(ep.lines.Has("  camera matching 'Test.*camera' found"));
  }
  void TearDown() override {
    // The endpoint is released first, while the devices it may still hold are in place; the hooks
    // below are removed only then.
    ep.Release();
    // The next tests find no camera or rescan of ours.
    KSeptDevList::Instance().Reset();
    ksept_video_use_real_engine(true);
    webrtc::video_enable_test_camera(false);
    // The scripted camera and the audio server are members that die with the fixture, so the
    // process-wide pointers to them must be cleared here.
    vie::v4l2_set_io(nullptr);
    KSeptDevices::InjectAudioSource(nullptr);
  }
  // Gives the tests the engine itself, for opening ViE interfaces and for making or feeding
  // channels beside the endpoint's own calls.
  webrtc::VideoEngine* Engine() { return KSeptBase::GetVideoEngine()->Engine(); }
  plat::FakeAudioDevices server;
  vie_test::ScriptedV4l2 scripted;
  // Declared after the audio server and the scripted camera, and so destroyed before them.
  VideoEndpoint ep;
  KSeptBase* base = nullptr;
  int cam = -1;
};

// A wanted format is first matched in full, then by size alone. The table below walks both stages
// against the two capabilities of the test pattern, 640x480 and 1280x720, each with a top rate of
// 30.
TEST_F(VideoTest, CapabilitiesStrictThenByTheFirstOfTheSize) {
  EXPECT_EQ(2, ep.GetCaptureCapabilityCount(cam));
  EXPECT_EQ(-1, ep.GetCaptureCapabilityCount(4999));
  int w = 0, h = 0, fps = 0, raw = 0;
  ASSERT_EQ(0, ep.GetCaptureCapability(cam, 1, &w, &h, &fps, &raw));
  EXPECT_EQ("1280x720@30/10", std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps) + "/" +
                                  std::to_string(raw));
  // With two capabilities the valid indexes are 0 and 1, so 2 is the first one refused.
  EXPECT_EQ(4, ep.GetCaptureCapability(cam, 2, &w, &h, &fps, &raw));
  struct Case {
    ks_capture_format wanted;
    const char* active;  // width x height @ fps / raw
  };
  // In a wanted format, 0 for the width, height or rate and -1 for the raw type leave that part
  // open. For {640,480,30,10} the full match fails because raw type 10 exists only at 1280x720, so
  // the first 640x480 entry wins, with raw type 0.
  const Case cases[] = {
      {{1280, 720, 15, -1}, "1280x720@15/10"},  // the rate lowered to the wanted one
      {{640, 480, 30, 10}, "640x480@30/0"},     // no MJPEG at VGA: the first of the size
      {{0, 0, 60, 0}, "640x480@30/0"},          // too fast for any: the first that fits loosely
      {{1280, 720, 0, 99}, "1280x720@30/10"},   // any rate, any format
  };
  for (const Case& c : cases) {
    ks_capture_format want = c.wanted;
    ASSERT_EQ(0, ep.SetDevice(cam, &want));
    // Each round sets the same camera again with another format, so the active capability must
    // change although the device does not.
    const webrtc::CaptureCapability* a = base->ActiveCapability();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(c.active, std::to_string(a->width) + "x" + std::to_string(a->height) + "@" + std::to_string(a->maxFPS) +
                            "/" + std::to_string(a->rawType))
        << c.wanted.width << "x" << c.wanted.height << "@" << c.wanted.fps;
  }
  // The capture state is 0 when stopped, 1 when running and 2 when paused.
  EXPECT_EQ(0, ep.GetCaptureState()) << "choosing starts nothing";
  // Rate and raw type are open here, but the size is not. Unlike those two, a size that was asked
  // for is not loosened, so the start is refused.
  ks_capture_format none{800, 600, 0, -1};
  EXPECT_EQ(4, ep.StartCapture(&none)) << "a size no capability offers";
  // The line shows the format as it was asked for, with raw=-1, and not the capability chosen from
  // it, which has raw type 10.
  EXPECT_TRUE(ep.lines.Has("KSept:SetDevice(cap," + std::to_string(cam) + ",1280x720,15fps,raw=-1)"));
  EXPECT_TRUE(ep.lines.Has("KSept:AllocateCaptureDevice(" + std::to_string(cam) + ")"));
}

TEST_F(VideoTest, ViewportsNeedAVideoTargetAndTheLocalOneHoldsTheStart) {
  // The leg gets an id but no video channel, and that is what makes the viewport fail below.
  KSeptVideoLeg leg;
  leg.leg_id = 7;
  // The window is only a number that the log line prints back; no real window stands behind it.
  ks_viewport vp{reinterpret_cast<void*>(0x1234), 1, 0.f, 0.f, 0.5f, 0.5f};
  EXPECT_EQ(-1, base->AddViewport(&leg, &vp));
  EXPECT_TRUE(ep.lines.Has("KSept:AddViewport(no-video,leg=7)"));
  // Init has already taken the configured camera, so it must be given back before the case without
  // a capture device can be reached.
  ep.ReleaseDevice(4);
  EXPECT_EQ(-1, ep.GetCurrentDevice(4));
  EXPECT_EQ(4, ep.AddViewport(0, &vp)) << "no capture device";
  EXPECT_TRUE(ep.lines.Has("KSept:AddViewport(no-active-capture)"));
  EXPECT_EQ(2, ep.AddViewport(4242, &vp)) << "an unknown call";
  ASSERT_EQ(0, ep.SetDevice(cam, 0));
  ASSERT_EQ(0, ep.AddViewport(0, &vp));
  EXPECT_TRUE(ep.lines.Has("KSept:viewport(0x1234,z:1,0.00-0.50x0.00-0.50)"));
  EXPECT_EQ(-1, ks_local_video_state());
  // A local viewport sets the local video state to -1, meaning that it waits for its first
  // picture. While that lasts, the start is refused with -2.
  EXPECT_EQ(-2, base->StartCapture(nullptr)) << "the local picture waits for its first frame";
  EXPECT_TRUE(ep.lines.Has("KSept:StartCapture(NULL)fails(loc_video_state:-1)"));
  // Same window, new depth and rectangle: the existing viewport is changed in place, without a
  // remove and add.
  ks_viewport moved{vp.window, 2, 0.5f, 0.5f, 1.f, 1.f};
  EXPECT_EQ(0, ep.ChangeViewport(0, &moved));
  EXPECT_EQ(0, ep.RemoveViewport(0));
  EXPECT_EQ(0, ks_local_video_state());
  // The same call that gave -2 above. It succeeds now because removing the viewport put the local
  // video state back to 0.
  ASSERT_EQ(0, ep.StartCapture(nullptr));
  EXPECT_EQ(1, ep.GetCaptureState());
  EXPECT_TRUE(ep.lines.Has("KSept:CaptureStarted(id=" + std::to_string(base->CaptureId()) + ")"));
  EXPECT_EQ(0, ep.StopCapture());
  EXPECT_EQ(0, ep.GetCaptureState());
}

TEST_F(VideoTest, TheLocalRendererGetsI420PicturesAndTheFirstRaisesTheEventOnce) {
  ks_capture_format vga{640, 480, 30, 0};
  ASSERT_EQ(0, ep.SetDevice(cam, &vga));
  ASSERT_EQ(0, ep.StartCapture(&vga));
  // The renderer is added once capture runs. A local picture that still waits would hold up the
  // start, as the viewport test shows.
  ASSERT_EQ(0, ep.AddRenderer(0, webrtc::kVideoI420));
  ASSERT_TRUE(ep.WaitFrames(5));
  // I420 has one byte of brightness per pixel and two colour planes of a quarter size, 1.5 bytes
  // per pixel together: 640 * 480 * 3 / 2 = 460800.
  EXPECT_EQ(640 * 480 * 3 / 2, ep.LastSize());
  EXPECT_EQ(-1, ep.last_renderer) << "the local picture's tag";
  EXPECT_EQ(1, ks_local_video_state());
  // At least six pictures have passed by now, so a count of 1 shows that the event belongs to the
  // first picture and not to each one.
  EXPECT_EQ(1, ep.DeviceEvents(KS_DEVICE_LOCAL_VIDEO_STARTED));
  EXPECT_EQ(1, ep.lines.Count("ks_device_local_video_started(640x480)"));
  ASSERT_FALSE(ep.Sizes().empty());
  EXPECT_EQ("-1:640x480", ep.Sizes().front());
  // Removed, the renderer hears nothing more.
  EXPECT_EQ(0, ep.RemoveRenderer(0));
  EXPECT_EQ(0, ks_local_video_state());
  // The count is taken after the removal. In the 150 ms that follow, a 30 fps camera makes about
  // four pictures, enough to notice a renderer that is still attached.
  const int seen = ep.Frames();
  usleep(150 * 1000);
  EXPECT_EQ(seen, ep.Frames());
  // The local viewport instead: the capture filter reports each size once.
  ks_viewport vp{reinterpret_cast<void*>(0x99), 0, 0.f, 0.f, 1.f, 1.f};
  ASSERT_EQ(0, ep.AddViewport(0, &vp));
  ASSERT_TRUE(ep.lines.WaitFor("capture-filter(640x480,size=460800)"));
  // The filter writes its line on the capture thread before it raises the event.
  EXPECT_TRUE(ep.WaitDeviceEvents(KS_DEVICE_LOCAL_VIDEO_STARTED, 2));
  // The wait above passes with 2 or more events; this line rules out a third.
  EXPECT_EQ(2, ep.DeviceEvents(KS_DEVICE_LOCAL_VIDEO_STARTED)) << "a new local picture starts again";
  // About three more pictures pass the filter in this time. The count below stays at 1 because
  // their size has not changed.
  usleep(100 * 1000);
  EXPECT_EQ(1, ep.lines.Count("capture-filter(640x480,size=460800)"));
}

TEST_F(VideoTest, PauseAndResumeUpdateTheLegsSendCodec) {
  // Pause needs a running capture and resume a paused one; from the stopped state both are refused
  // with 4.
  EXPECT_EQ(4, ep.PauseCapture()) << "not capturing";
  EXPECT_EQ(4, ep.ResumeCapture(nullptr)) << "not paused";
  // Each GetInterface takes a reference on the engine, which the Release calls at the end of the
  // test give back.
  webrtc::ViEBase* vie = webrtc::ViEBase::GetInterface(Engine());
  webrtc::ViECodec* codec = webrtc::ViECodec::GetInterface(Engine());
  int channel = -1;
  ASSERT_EQ(0, vie->CreateChannel(channel));
  webrtc::VideoCodec vp8{};
  ASSERT_EQ(0, codec->GetCodec(0, vp8));
  // 320x240 is none of the camera's sizes, so when the channel later sends at another size it must
  // have been set from the capture format.
  vp8.width = 320;
  vp8.height = 240;
  ASSERT_EQ(0, codec->SetSendCodec(channel, vp8));
  KSeptVideoLeg leg;
  leg.leg_id = 3;
  leg.video_channel = channel;
  // The base keeps the leg's address in its list of video legs. This leg lives on the stack, so it
  // has to be detached before the test returns.
  base->AttachCapture(&leg, channel);
  EXPECT_EQ(&leg, base->VideoLegs());
  ks_capture_format vga{640, 480, 30, -1};
  ASSERT_EQ(0, ep.StartCapture(&vga));
  webrtc::VideoCodec sent{};
  ASSERT_EQ(0, codec->GetSendCodec(channel, sent));
  EXPECT_EQ(640, sent.width) << "capture start follows the capability";
  // Waits up to 2 s and stops at the first captured picture that reaches the channel.
  for (int i = 0; i < 400 && webrtc::video_channel_capture_frames(Engine(), channel) == 0; ++i) usleep(5000);
  EXPECT_GT(webrtc::video_channel_capture_frames(Engine(), channel), 0) << "the camera feeds the leg's channel";
  // Called on the base, pause and resume report success with 1, while the endpoint's own forms
  // above answer with error codes.
  EXPECT_EQ(1, base->PauseCapture());
  EXPECT_EQ(2, ep.GetCaptureState());
  // Resuming with another format must carry both size and rate to the send codec: 640x480 at 30
  // becomes 1280x720 at 15.
  ks_capture_format hd{1280, 720, 15, -1};
  EXPECT_EQ(1, base->ResumeCapture(&hd));
  EXPECT_EQ(1, ep.GetCaptureState());
  ASSERT_EQ(0, codec->GetSendCodec(channel, sent));
  EXPECT_EQ("1280x720@15", std::to_string(sent.width) + "x" + std::to_string(sent.height) + "@" +
                               std::to_string(sent.maxFramerate));
  // The same camera with another format while capturing: paused and resumed.
  EXPECT_EQ(0, ep.SetDevice(cam, &vga));
  EXPECT_EQ(1, ep.GetCaptureState());
  ASSERT_EQ(0, codec->GetSendCodec(channel, sent));
  EXPECT_EQ(640, sent.width);
  // Taken down in reverse: the leg leaves the list, capture stops, the channel is deleted, and
  // only then are the interfaces that were needed for it released.
  base->DetachCapture(&leg, channel);
  EXPECT_EQ(nullptr, base->VideoLegs());
  EXPECT_EQ(0, ep.StopCapture());
  EXPECT_EQ(0, vie->DeleteChannel(channel));
  codec->Release();
  vie->Release();
}

TEST_F(VideoTest, ACameraChangeRestartsCaptureAndARemovedCameraLeavesItPaused) {
  scripted.present = true;
  KSeptDevice::Scan(0);
  // A V4L2 camera is keyed by its bus information, where the test pattern has a fixed key.
  const int other = camera_id(scripted.bus_info.c_str());
  KSeptDevEntry e;
  ASSERT_TRUE(KSeptDevList::Instance().CopyById(other, &e)) << "the V4L2 camera listed";
  EXPECT_STREQ("Scripted Camera", e.name.GetString());
  ASSERT_EQ(0, ep.SetDevice(cam, 0));
  ASSERT_EQ(0, ep.StartCapture(nullptr));
  ASSERT_EQ(0, ep.AddRenderer(0, webrtc::kVideoI420));
  ASSERT_TRUE(ep.WaitFrames(2));
  // The capture id belongs to one allocation of a camera, so a changed id proves that the other
  // camera was really opened.
  const int first = base->CaptureId();
  ASSERT_EQ(0, ep.SetDevice(other, 0));
  EXPECT_NE(first, base->CaptureId());
  EXPECT_EQ(1, ep.GetCaptureState());
  // No second AddRenderer was called; the camera change itself has to put the existing renderer on
  // the new capture.
  EXPECT_EQ(1, ks_local_video_state()) << "the renderer attached again";
  // The scripted camera's YUYV pictures reach the renderer as I420 of their size.
  for (int i = 0; i < 600 && ep.LastSize() != 64 * 48 * 3 / 2; ++i) usleep(5000);
  // The loop above waits for the size and not for a number of pictures, because the last picture
  // seen may still be one of the old camera. 64 * 48 * 3 / 2 = 4608 bytes marks the new one.
  EXPECT_EQ(64 * 48 * 3 / 2, ep.LastSize());
  // Unplugged while capturing: released, paused, and the configured camera takes over.
  const int seen = ep.Frames();
  // The rescan notices the missing camera and moves to the configured one before it returns, so
  // the checks below need no waiting until they ask for pictures.
  scripted.present = false;
  KSeptDevice::Scan(0);
  EXPECT_TRUE(ep.lines.Has("KSept:CaptureStopped(id="));
  EXPECT_EQ(cam, ep.GetCurrentDevice(4));
  EXPECT_EQ(1, ep.GetCaptureState());
  ASSERT_TRUE(ep.WaitFrames(seen + 2));
  for (int i = 0; i < 600 && ep.LastSize() != 640 * 480 * 3 / 2; ++i) usleep(5000);
  EXPECT_EQ(640 * 480 * 3 / 2, ep.LastSize());
  // Gone with nothing configured to follow: paused until a camera is set.
  base->OnCameraGone();
  // Called directly, this leaves the base without a device even though the test pattern is still
  // listed. State 2 and not 0 remembers that capture was wanted.
  EXPECT_EQ(-1, ep.GetCurrentDevice(4));
  EXPECT_EQ(2, ep.GetCaptureState());
  EXPECT_EQ(-1, base->CaptureId());
  ASSERT_EQ(0, ep.SetDevice(cam, 0));
  // No StartCapture is called here. Setting a camera while paused is enough; from the stopped
  // state, choosing a device starts nothing.
  EXPECT_EQ(1, ep.GetCaptureState()) << "resumed on the camera set";
  EXPECT_EQ(1, ks_local_video_state());
}

// A call whose video leg the API's per-call forms reach.
class VideoCall : public TestCall {
 public:
  // A connected call on account 1. The leg is borrowed and may be null, which stands for a call
  // without video.
  VideoCall(int id, KSeptVideoLeg* leg) : TestCall(id, 1, 'C'), m_leg(leg) {}
  KSeptVideoLeg* VideoLeg() override { return m_leg; }
  KSeptVideoLeg* m_leg;
};

TEST_F(VideoTest, PerCallFormsActOnTheCallsVideoLeg) {
  // The per-call forms find a call by its id, and no step here registers the calls: constructing
  // them enters them in the table, which is why it is set up first.
  KSeptSIPconn::InitCallTable();
  KSeptVideoLeg leg;
  leg.leg_id = 61;
  // Creating and deleting a call changes the call table, so both are done with mxCall held. It is
  // let go in between, before the endpoint is called.
  mxCall.Lock();
  VideoCall* with_leg = new VideoCall(61, &leg);
  VideoCall* without = new VideoCall(62, nullptr);
  mxCall.Unlock();
  ks_viewport vp{reinterpret_cast<void*>(0x5), 0, 0.f, 0.f, 1.f, 1.f};
  // Three failures are told apart in this block: call 62 exists without a video leg and call 61
  // has a leg without a channel, both giving 4, while there is no call 63 at all, giving 2.
  EXPECT_EQ(4, ep.AddViewport(62, &vp)) << "no video leg";
  EXPECT_EQ(4, ep.AddViewport(61, &vp)) << "a leg without channel";
  EXPECT_TRUE(ep.lines.Has("KSept:AddViewport(no-video,leg=61)"));
  EXPECT_EQ(2, ep.RemoveRenderer(63));
  // With a channel: the viewport, its render filter and the leg's renderer.
  webrtc::ViEBase* vie = webrtc::ViEBase::GetInterface(Engine());
  int channel = -1;
  ASSERT_EQ(0, vie->CreateChannel(channel));
  // Only the channel number is set and the leg is not attached to capture. Its pictures come from
  // video_render_frame below.
  leg.video_channel = channel;
  ASSERT_EQ(0, ep.AddViewport(61, &vp));
  // On the leg's side the channel number also serves as the id of the viewport.
  EXPECT_EQ(channel, leg.viewport_id);
  ASSERT_NE(nullptr, leg.render_filter);
  EXPECT_EQ(1, leg.rendering);
  EXPECT_TRUE(ep.lines.Has("KSept:AddViewport(leg=61,id=" + std::to_string(channel) + ")"));
  // A decoded picture of the channel: the filter sees its size once and counts it.
  std::vector<uint8_t> picture(32 * 24 * 3 / 2, 80);
  // The picture goes through the filter inside this call, so the results can be checked without
  // waiting. Its size is 32 * 24 * 3 / 2 = 1152 bytes.
  ASSERT_EQ(0, webrtc::video_render_frame(Engine(), channel, picture.data(), 32, 24, 1));
  ASSERT_EQ(0, webrtc::video_render_frame(Engine(), channel, picture.data(), 32, 24, 2));
  EXPECT_EQ(1, ep.lines.Count("render-filter(32x24,size=1152)"));
  // Both pictures are counted, although the size line was written only for the first.
  EXPECT_EQ(2, leg.frames.load());
  EXPECT_EQ(0, ep.RemoveViewport(61));
  EXPECT_EQ(0, leg.rendering);
  // An explicit removal forgets the viewport. A hold, tested further down, stops the rendering but
  // keeps this pointer.
  EXPECT_EQ(nullptr, leg.viewport);
  ASSERT_EQ(0, ep.AddRenderer(61, webrtc::kVideoI420));
  ASSERT_EQ(0, webrtc::video_render_frame(Engine(), channel, picture.data(), 32, 24, 3));
  // The two earlier pictures went to the viewport before this renderer existed, so the third is
  // the first it sees.
  EXPECT_EQ(1, ep.Frames());
  EXPECT_EQ(61, ep.last_renderer);
  EXPECT_EQ(0, ep.RemoveRenderer(61));
  EXPECT_EQ(nullptr, leg.renderer);
  // The calls go before the leg they point to, which is a local of this test.
  mxCall.Lock();
  delete with_leg;
  delete without;
  mxCall.Unlock();
  EXPECT_EQ(0, vie->DeleteChannel(channel));
  vie->Release();
}

// Sends the command as the main loop's channel would carry it, one letter and a line feed, and
// runs the dispatcher once. No format is given, and the camera is the one Init configured.
TEST_F(VideoTest, TheMainLoopsVStartsTheCapture) {
  Channel channel;
  ASSERT_EQ(2, send(channel.WriteEnd(), "V\n", 2, 0));
  ks_mlc_dispatch(channel.ReadEnd());
  EXPECT_EQ(1, ep.GetCaptureState());
  EXPECT_TRUE(ep.lines.Has("start_the_capture(id=" + std::to_string(base->CaptureId()) + ")..."));
  EXPECT_EQ(0, ep.StopCapture());
}

// Uses whatever camera the machine has, so it checks lower bounds and a name that is not empty,
// and is skipped where no video node exists.
TEST_F(VideoTest, ARealCameraIsListedWithItsCapabilitiesWhenThereIsOne) {
  glob_t nodes;
  // The path count is looked at only when glob succeeded. The result is freed on both outcomes,
  // before the skip can leave the test.
  const bool present = glob("/dev/video*", 0, nullptr, &nodes) == 0 && nodes.gl_pathc > 0;
  globfree(&nodes);
  if (!present) GTEST_SKIP() << "no /dev/video* here";
  // A null hook gives the system's own V4L2 calls back, so the scan below sees real devices and
  // not the scripted camera.
  vie::v4l2_set_io(nullptr);
  KSeptDevice::Scan(0);
  KSeptDevList& list = KSeptDevList::Instance();
  ASSERT_GE(list.Count(KSeptDevList::kCameras), 2) << "the system's camera beside the test pattern";
  KSeptDevEntry e;
  ASSERT_TRUE(list.CopyAt(KSeptDevList::kCameras, 0, &e));
  EXPECT_FALSE(e.name.IsEmpty());
  EXPECT_GE(ep.GetCaptureCapabilityCount(e.id), 1);
}

// The observer is called directly in place of the engine; the id 3 matters only as text in the
// lines.
TEST_F(VideoTest, CaptureObserverAlarmsAndTheFrameRate) {
  KSeptViCaptureObserver* o = KSeptViCaptureObserver::Instance();
  o->BrightnessAlarm(3, webrtc::Bright);
  o->BrightnessAlarm(3, webrtc::Dark);
  o->BrightnessAlarm(3, webrtc::Normal);
  o->NoPictureAlarm(3, webrtc::AlarmRaised);
  o->NoPictureAlarm(3, webrtc::AlarmCleared);
  for (const char* line : {"WebRTC:Brightness(id=3)bright", "WebRTC:Brightness(id=3)dark",
                           "WebRTC:Brightness(id=3)normal", "WebRTC:NoPicureAlarm(id=3)raised",
                           "WebRTC:NoPicureAlarm(id=3)cleared"})
    EXPECT_EQ(1, ep.lines.Count(line)) << line;
  // The rate joins the statistics line.
  ks_video_checkpoint();
  // The checkpoint just before this flushes numbers left from earlier, and the clear drops what it
  // printed. The next line can then hold only the rate reported here.
  ep.lines.Clear();
  o->CapturedFrameRate(3, 25);
  ks_video_checkpoint();
  EXPECT_TRUE(ep.lines.Has("vie:checkpoint,cap=25fps"));
}

// Numbers are gathered until a report would overwrite one, names another channel or completes the
// line, and then the line is printed. The steps below go through these cases and the explicit
// checkpoint.
TEST_F(VideoTest, TheStatisticsLineCarriesWhatCameIn) {
  LogLines& lines = ep.lines;
  // The channels stay over a checkpoint: a first report of another channel prints first.
  ks_video_stats_out(2, 1, 1000);
  // Channels 2 and 3 are made the known ones here, so that the real reports below are not taken as
  // a change of channel.
  ks_video_stats_in(3, 1, 1000);
  ks_video_checkpoint();
  lines.Clear();
  // The capture rate and the sending side are only stored. The receiving side completes the set
  // and prints the line, with 512000 bit/s shown as 512.0kbps.
  ks_video_stats_cap(30);
  ks_video_stats_out(2, 25, 512000);
  EXPECT_FALSE(lines.Has("vie:checkpoint"));
  ks_video_stats_in(3, 24, 256000);
  EXPECT_TRUE(lines.Has("vie:checkpoint,cap=30fps,out[2]=25fps(512.0kbps),inc[3]=24fps(256.0kbps)"));
  lines.Clear();
  ks_video_stats_cap(29);
  // The second rate finds 29 still unprinted, so 29 goes out first and 28 takes its place.
  ks_video_stats_cap(28);
  EXPECT_TRUE(lines.Has("vie:checkpoint,cap=29fps")) << "printed before the rate is overwritten";
  // The last sending channel was 2. A report for 4 first prints the stored 28 and then stays
  // pending until the checkpoint below.
  ks_video_stats_out(4, 20, 100000);
  EXPECT_TRUE(lines.Has("vie:checkpoint,cap=28fps")) << "another sending channel";
  ks_video_checkpoint();
  EXPECT_TRUE(lines.Has("vie:checkpoint,out[4]=20fps(100.0kbps)"));
  lines.Clear();
  ks_video_checkpoint();
  EXPECT_FALSE(lines.Has("vie:checkpoint")) << "nothing in, nothing printed";
}

}  // namespace

namespace {

// A media leg of the engine's video engine whose checkpoint stays off the test's thread.
class EngineVideoLeg : public KSeptRTPconn {
 public:
  // The id is what appears in the leg's log lines, as in KSeptRTPconn(97).
  explicit EngineVideoLeg(long id) : KSeptRTPconn(1, id, nullptr) {}
  // Stops here and not in the base destructor, since by then the overrides below would no longer
  // be reached by virtual calls.
  ~EngineVideoLeg() override { Stop(true); }

 protected:
  // No timer is started, and 0 is handed back in place of a timer id; the matching cancel
  // therefore has nothing to do.
  uint32_t ArmCheckpoint(int) override { return 0; }
  void CancelCheckpoint(uint32_t) override {}
};

// Returns how many captured pictures reached the channel since the call began, waiting up to 3 s
// for the first. Going from 12 to 13 gives 1; a channel without a camera gives 0.
int capture_frames_grow(webrtc::VideoEngine* engine, int channel) {
  const int before = webrtc::video_channel_capture_frames(engine, channel);
  for (int i = 0; i < 600 && webrtc::video_channel_capture_frames(engine, channel) <= before; ++i) usleep(5000);
  return webrtc::video_channel_capture_frames(engine, channel) - before;
}

// Starts the leg toward loopback with VP8 on payload type 100, as a call's answer sets it.
void start_vp8_leg(EngineVideoLeg& leg) {
  SmIPaddr lo;
  const uint8_t bytes[4] = {127, 0, 0, 1};
  lo.SetIPv4(bytes, 0);
  // A failed ASSERT in a helper only leaves the helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_EQ(0, leg.Configure(lo, 40300, 40301, 0x600, 100, 100));
  KSeptCodec* vp8 = KSeptSIPconn::CreateCodec(SM_CODEC_VP8);
  vp8->Configure(100, 100, nullptr);
  ASSERT_EQ(0, leg.SetCodec(vp8));
  // Start, Hold and Resume of a leg report success as 200, while the setters above report it as 0.
  ASSERT_EQ(200, leg.Start());
}

// Gives size, rate and start bitrate as one text, such as "640x480@30,768kbps", or "none" when the
// channel has no send codec or no longer exists.
std::string send_format(webrtc::VideoEngine* engine, int channel) {
  webrtc::ViECodec* codec = webrtc::ViECodec::GetInterface(engine);
  webrtc::VideoCodec sent{};
  const int r = codec->GetSendCodec(channel, sent);
  // Released before the result is looked at, so that both return paths give the reference back.
  codec->Release();
  if (r != 0) return "none";
  return std::to_string(sent.width) + "x" + std::to_string(sent.height) + "@" + std::to_string(sent.maxFramerate) +
         "," + std::to_string(sent.startBitrate) + "kbps";
}

}  // namespace

// A media leg's channel joins the video legs and takes the camera; the send codec follows
// the capture format at the start and when capture resumes in another; a hold keeps the
// leg's viewport for the next channel; the leg's end leaves no video leg behind.
TEST_F(VideoTest, AMediaLegsChannelTakesTheCameraAndKeepsItsViewportAcrossAHold) {
  ks_capture_format vga{640, 480, 30, -1};
  // The camera runs before the leg exists, so the leg must pick up the format at its own start and
  // not from a later capture start.
  ASSERT_EQ(0, ep.SetDevice(cam, &vga));
  ASSERT_EQ(0, ep.StartCapture(&vga));
  {
    // The inner block ends the leg's life before the last checks, which look at what its
    // destructor leaves behind.
    EngineVideoLeg leg(97);
    ASSERT_NO_FATAL_FAILURE(start_vp8_leg(leg));
    ASSERT_STREQ("active", leg.StateName());
    int channel = leg.VideoChannel();
    ASSERT_GE(channel, 0);
    // The list holds the video part of a leg, and a base class need not begin at the object's own
    // address, so the pointer is converted before comparing.
    EXPECT_EQ(static_cast<KSeptVideoLeg*>(&leg), base->VideoLegs());
    EXPECT_TRUE(ep.lines.Has("KSeptRTPconn(97):video-codec-out=VP8(pt=100)640x480,768kbps"));
    EXPECT_EQ("640x480@30,768kbps", send_format(Engine(), channel));
    EXPECT_GT(capture_frames_grow(Engine(), channel), 0) << "the camera feeds the leg's channel";
    // Capture resumed in another format: the leg's send codec is sized again.
    EXPECT_EQ(1, base->PauseCapture());
    // Nothing is called on the leg itself. Being in the list of video legs is what brings it the
    // new format.
    ks_capture_format hd{1280, 720, 15, -1};
    EXPECT_EQ(1, base->ResumeCapture(&hd));
    EXPECT_EQ("1280x720@15,1536kbps", send_format(Engine(), channel));
    EXPECT_TRUE(ep.lines.Has("KSeptRTPconn(97):video-codec-out=VP8(pt=100)1280x720,1536kbps"));

    ks_viewport vp{reinterpret_cast<void*>(0x77), 0, 0.f, 0.f, 1.f, 1.f};
    ASSERT_EQ(0, base->AddViewport(&leg, &vp));
    EXPECT_EQ(1, leg.rendering);
    // The hold deletes the channel and takes the viewport off the screen, but leaves the viewport
    // stored in the leg.
    EXPECT_EQ(200, leg.Hold());
    EXPECT_TRUE(ep.lines.Has("KSept:RemoveViewport(leg=97,id=" + std::to_string(channel) + ")"));
    EXPECT_EQ(nullptr, base->VideoLegs()) << "out of the list with its channel";
    EXPECT_EQ(0, leg.rendering);
    ASSERT_NE(nullptr, leg.viewport) << "kept for the next channel";
    // The variable still has the old number, so asking for its codec fails and yields "none".
    EXPECT_EQ("none", send_format(Engine(), channel)) << "the channel was deleted";
    EXPECT_EQ(200, leg.Resume());
    // Read again, because the resumed leg has made a new channel and the old number must not be
    // used for it.
    channel = leg.VideoChannel();
    ASSERT_GE(channel, 0);
    EXPECT_EQ(static_cast<KSeptVideoLeg*>(&leg), base->VideoLegs());
    EXPECT_EQ(1, leg.rendering) << "the kept viewport shows the new channel";
    // The new channel starts from the format capture runs in now, 1280x720 at 15, and not from the
    // VGA format of the leg's first start.
    EXPECT_EQ("1280x720@15,1536kbps", send_format(Engine(), channel));
    EXPECT_GT(capture_frames_grow(Engine(), channel), 0);
    // A decoded picture of the new channel passes the leg's render filter and counts.
    std::vector<uint8_t> picture(32 * 24 * 3 / 2, 80);
    ASSERT_EQ(0, webrtc::video_render_frame(Engine(), channel, picture.data(), 32, 24, 1));
    EXPECT_EQ(1, ep.lines.Count("render-filter(32x24,size=1152)"));
  }
  EXPECT_EQ(nullptr, base->VideoLegs());
  EXPECT_EQ(0, ep.StopCapture());
}

// Capture started with no format asked for: the camera picks its own (VGA at 30 fps for
// the test pattern) and a leg's send codec takes that size, whether the leg's channel came
// before the start or after it; a released camera leaves no format behind.
TEST_F(VideoTest, TheSendCodecFollowsTheFormatTheCameraPickedItself) {
  // A null format leaves the choice to the camera, so there is nothing to report until it has been
  // started.
  ASSERT_EQ(0, ep.SetDevice(cam, nullptr));
  EXPECT_EQ(nullptr, base->CaptureFormat()) << "not started, nothing chosen";
  // The leg first, while the camera has never run.
  for (bool capture_first : {false, true}) {
    SCOPED_TRACE(capture_first ? "capture, then the leg" : "the leg, then capture");
    // Both rounds write the same texts; without the clear, the second could pass on lines of the
    // first.
    ep.lines.Clear();
    if (capture_first) {
      ASSERT_EQ(0, ep.StartCapture(nullptr));
    }
    {
      EngineVideoLeg leg(98);
      ASSERT_NO_FATAL_FAILURE(start_vp8_leg(leg));
      const int channel = leg.VideoChannel();
      ASSERT_GE(channel, 0);
      if (!capture_first) {
        // Without a running camera the codec falls back to 352x288. The bitrate has the same ratio
        // to the pixels as 640x480 at 768 kbps: 101376 / 307200 * 768 = 253.4, shown as 253.
        EXPECT_EQ("352x288@30,253kbps", send_format(Engine(), channel)) << "no camera running yet";
        ASSERT_EQ(0, ep.StartCapture(nullptr));
      }
      EXPECT_TRUE(ep.lines.Has("KSept:CaptureStarted(id=" + std::to_string(base->CaptureId()) + ")"));
      // ActiveCapability is what was chosen on request and stays null here; CaptureFormat tells
      // what the camera is running in. Sizing a codec from the first alone would miss this case.
      EXPECT_EQ(nullptr, base->ActiveCapability()) << "the engine's own choice";
      const webrtc::CaptureCapability* format = base->CaptureFormat();
      ASSERT_NE(nullptr, format);
      EXPECT_EQ("640x480@30", std::to_string(format->width) + "x" + std::to_string(format->height) + "@" +
                                  std::to_string(format->maxFPS));
      EXPECT_EQ("640x480@30,768kbps", send_format(Engine(), channel));
      EXPECT_TRUE(ep.lines.Has("KSeptRTPconn(98):video-codec-out=VP8(pt=100)640x480,768kbps"));
      EXPECT_GT(capture_frames_grow(Engine(), channel), 0);
    }
    EXPECT_EQ(0, ep.StopCapture());
  }
  // Stopping keeps the camera allocated for the next round. Releasing it is what clears the
  // format.
  ep.ReleaseDevice(4);
  EXPECT_EQ(nullptr, base->CaptureFormat());
}
