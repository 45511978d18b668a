// The capture engine behind the capture engine's ViECapture, ViERender and
// ViEImageProcess: the camera list (V4L2 cameras, then the test-pattern camera when it is
// on), allocated capture devices each with a capture thread, and the pictures' road on
// that thread: camera format to I420 (scaled to the size asked for), the capture effect
// filter, the renderer of the capture id, the connected channels' counts. Frame rate,
// mean luma and the no-picture check run on the capture thread's clock (plat::mono_ms)
// and reach the registered observer.
//
// Threads: any thread calls in; each capture thread calls the observer, filters and
// renderers with the delivery lock held, so removing or deregistering one waits for a
// picture being delivered to it. A callback must not wait for a lock that a thread
// removing, deregistering, stopping or releasing holds; it may stop its own device (the
// thread ends after the callback) but not start or release devices.
#pragma once
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/os/plat_sync.h"
#include "vie_frames.h"
#include "vie_v4l2.h"
#include "webrtc_video.h"

namespace vie {

const int kCaptureIdBase = 0x1001;
// A capture thread that sees no picture for this long raises the no-picture alarm.
const int kNoPictureMs = 2000;
// Mean luma below or above these makes a second dark or bright.
const int kDarkLuma = 40;
const int kBrightLuma = 215;

extern const char kTestCameraName[];
extern const char kTestCameraId[];

struct CameraInfo {
  std::string name;
  std::string unique_id;
  std::string path;  // empty for the test-pattern camera
  bool test_pattern = false;
  std::vector<V4l2Capability> caps;
};

// The capability a wanted one is captured with: the camera's best match, and the size
// and rate the pictures are brought to. -1 when the camera has none.
struct CaptureChoice {
  V4l2Capability cap;
  int width = 0, height = 0, fps = 0;
};
int choose_capability(const std::vector<V4l2Capability>& caps,
                      const webrtc::CaptureCapability& want, CaptureChoice& out);

// Takes the pictures of the capture device connected to a channel (the channels'
// encoders); called on the capture thread with no lock of the capture engine held.
class ChannelFrameSink {
 public:
  virtual void ChannelFrame(int channel, const I420Buffer& frame, uint32_t timestamp) = 0;

 protected:
  virtual ~ChannelFrameSink() = default;
};

class CaptureEngine {
 public:
  CaptureEngine();
  ~CaptureEngine();  // stops every capture
  // Releases every capture device (their threads end first).
  void ReleaseAll();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  int LastError() const { return last_error_; }
  // The engine has one last error; the channels set theirs here.
  void SetLastError(int error) { last_error_ = error; }
  // Set once, before any capture starts; the sink outlives every capture thread.
  void SetChannelFrameSink(ChannelFrameSink* sink) { sink_ = sink; }

  // The base interface's channels, so that ids can be checked.
  void ChannelCreated(int channel);
  void ChannelDeleted(int channel);

  int NumberOfCaptureDevices();
  int GetCaptureDevice(unsigned list_number, char* name, unsigned name_len, char* unique_id,
                       unsigned unique_id_len);
  int AllocateCaptureDevice(const char* unique_id, unsigned unique_id_len, int& capture_id);
  int ReleaseCaptureDevice(int capture_id);
  int ConnectCaptureDevice(int capture_id, int video_channel);
  int DisconnectCaptureDevice(int video_channel);
  int StartCapture(int capture_id, const webrtc::CaptureCapability& capability);
  int StopCapture(int capture_id);
  int NumberOfCapabilities(const char* unique_id, unsigned unique_id_len);
  int GetCaptureCapability(const char* unique_id, unsigned unique_id_len, unsigned number,
                           webrtc::CaptureCapability& capability);
  int RegisterObserver(int capture_id, webrtc::ViECaptureObserver& observer);
  int DeregisterObserver(int capture_id);
  int GetCapturedFormat(int capture_id, webrtc::CaptureCapability& capability);

  int AddRenderer(int render_id, void* window, unsigned z_order, float left, float top,
                  float right, float bottom);
  int AddRenderer(int render_id, webrtc::RawVideoType format, webrtc::ExternalRenderer* renderer);
  int RemoveRenderer(int render_id);
  int StartRender(int render_id);
  int StopRender(int render_id);
  int ConfigureRender(int render_id, unsigned z_order, float left, float top, float right,
                      float bottom);

  int RegisterCaptureEffectFilter(int capture_id, webrtc::ViEEffectFilter& filter);
  int DeregisterCaptureEffectFilter(int capture_id);
  int RegisterRenderEffectFilter(int channel, webrtc::ViEEffectFilter& filter);
  int DeregisterRenderEffectFilter(int channel);

  // A decoded picture of a channel: its render filter, then its renderer.
  int RenderChannelFrame(int channel, const uint8_t* i420, int width, int height,
                         uint32_t timestamp);
  // Pictures the channel received from its capture device.
  int ChannelCaptureFrames(int channel);
  // Why the capture thread of a device stopped or last dropped a picture (tests, logs).
  std::string CaptureError(int capture_id);
  int DroppedFrames(int capture_id);

  struct Device;

 private:
  struct Renderer;
  int Fail(int error);
  // Sets (value) or clears (null) one of a device's callbacks, with the interface's codes
  // for a device that does not exist, a callback already set and none to clear.
  template <class T>
  int SetDeviceHook(int capture_id, T* Device::*slot, T* value, int no_device, int already_set, int not_set);
  bool FindCamera(const char* unique_id, unsigned len, CameraInfo& out, bool rescan);
  void Deliver(Device& dev, I420Buffer& frame, uint32_t timestamp);
  void Render(int render_id, I420Buffer& frame, uint32_t timestamp);
  void JoinThread(Device& dev);
  static void ThreadEntry(void* arg);
  void Run(Device& dev);

  std::atomic<int> last_error_{0};
  // Lock order: control_, delivery_, state_.
  plat::RecursiveLock control_;   // starts, stops and releases (which join capture threads)
  plat::RecursiveLock delivery_;  // observers, filters, renderers (held while calling them)
  plat::RecursiveLock state_;     // cameras, devices, channels, connections
  std::vector<CameraInfo> cameras_;
  std::map<int, std::unique_ptr<Device>> devices_;
  std::map<int, std::unique_ptr<Renderer>> renderers_;
  std::map<int, webrtc::ViEEffectFilter*> render_filters_;
  std::set<int> channels_;
  std::map<int, int> connections_;     // channel -> capture id
  std::map<int, int> channel_frames_;  // channel -> pictures delivered
  int next_capture_id_ = kCaptureIdBase;
  ChannelFrameSink* sink_ = nullptr;
};

}  // namespace vie
