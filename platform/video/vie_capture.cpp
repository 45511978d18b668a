// The capture engine: camera list, capture threads, renderers and effect filters.
#include "vie_capture.h"

#include <linux/videodev2.h>
#include <string.h>

#include <algorithm>

#include "platform/os/plat_clock.h"
#include "platform/os/plat_thread.h"

namespace webrtc {
// The window sink and the test camera switch are process-wide (webrtc_video_null.cpp).
WindowFrameSink* video_window_sink();
bool video_test_camera_enabled();
}  // namespace webrtc

namespace vie {

const char kTestCameraName[] = "Test pattern camera";
const char kTestCameraId[] = "vie:test-pattern";

namespace {

using webrtc::CaptureCapability;

// Holds the lock to the end of the scope, so the early returns through Fail release it too. Code
// that leaves the lock by hand inside the scope must enter it again, because the destructor leaves
// it once more.
struct Locked {
  explicit Locked(plat::RecursiveLock& l) : lock(l) { plat::lock_enter(&lock); }
  ~Locked() { plat::lock_leave(&lock); }
  plat::RecursiveLock& lock;
};

// Builds the camera that has no device node: path stays empty, and test_pattern makes StartCapture
// choose PatternSource. Its two entries differ in raw type, so the size asked for also decides
// whether the I420 or the MJPEG path is run.
CameraInfo test_camera() {
  CameraInfo c;
  c.name = kTestCameraName;
  c.unique_id = kTestCameraId;
  c.test_pattern = true;
  V4l2Capability vga;
  vga.cap.width = 640;
  vga.cap.height = 480;
  vga.cap.maxFPS = 30;
  vga.cap.rawType = webrtc::kVideoI420;
  vga.fourcc = V4L2_PIX_FMT_YUV420;
  V4l2Capability hd = vga;
  hd.cap.width = 1280;
  hd.cap.height = 720;
  hd.cap.rawType = webrtc::kVideoMJPEG;
  hd.fourcc = V4L2_PIX_FMT_MJPEG;
  c.caps = {vga, hd};
  return c;
}

// Copies as much as fits and always ends it with a zero: "Camera" into 5 bytes becomes "Came". A
// null buffer or a length of 0 is left alone, which lets a caller skip a text it does not want.
void copy_text(char* dst, unsigned len, const std::string& s) {
  if (!dst || len == 0) return;
  size_t n = std::min<size_t>(s.size(), len - 1);
  memcpy(dst, s.data(), n);
  dst[n] = 0;
}

// Where a capture thread's pictures come from.
class Source {
 public:
  virtual ~Source() = default;
  // 1 with a picture in data/size, 0 nothing within the timeout, -1 the camera failed.
  virtual int Next(int timeout_ms, const uint8_t*& data, size_t& size) = 0;
  virtual int raw() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int stride() const { return 0; }
  virtual std::string error() const { return std::string(); }
};

class V4l2Source final : public Source {
 public:
  int Open(const std::string& path, const V4l2Capability& cap) {
    if (stream_.Open(path, cap) < 0) return -1;
    // The type comes from the fourcc the open stream reports, not from the capability asked for,
    // so conversion follows what the stream really carries.
    raw_ = v4l2_raw_type_of(stream_.fourcc());
    return 0;
  }
  int Next(int timeout_ms, const uint8_t*& data, size_t& size) override {
    V4l2Frame f;
    int r = stream_.Next(timeout_ms, f);
    // These are set whatever the result was; the caller may look at them only when 1 is returned.
    data = f.data;
    size = f.size;
    return r;
  }
  int raw() const override { return raw_; }
  int width() const override { return stream_.width(); }
  int height() const override { return stream_.height(); }
  int stride() const override { return stream_.stride(); }
  std::string error() const override { return stream_.Error(); }
  const std::string& open_error() const { return stream_.Error(); }

 private:
  V4l2Stream stream_;
  int raw_ = -1;
};

// The test-pattern camera: paced on the monotonic clock at the rate asked for; its MJPEG
// pictures are one encoded pattern (encoding each would cost more than the decoding that
// they are there to exercise), its I420 pictures move.
class PatternSource final : public Source {
 public:
  // Prepares the pattern for one capability. A rate of 0 or less becomes 30, which also keeps the
  // division in Next away from zero. The clock starts last, so the time spent encoding does not
  // make the first pictures late.
  int Open(const V4l2Capability& cap, int fps) {
    cap_ = cap;
    fps_ = fps > 0 ? fps : 30;
    I420Buffer pattern;
    test_pattern(pattern, cap.cap.width, cap.cap.height, 0);
    if (cap.cap.rawType == webrtc::kVideoMJPEG && jpeg_encode_i420(pattern, 85, jpeg_) < 0)
      return -1;
    start_ = plat::mono_ms();
    return 0;
  }
  int Next(int timeout_ms, const uint8_t*& data, size_t& size) override {
    // Computed from the picture number rather than by adding a rounded interval, so rounding does
    // not build up: at 30 fps pictures are due 0, 33, 66 and 100 ms after the start.
    int64_t due = start_ + static_cast<int64_t>(n_) * 1000 / fps_;
    int64_t now = plat::mono_ms();
    if (now < due) {
      // Sleeps no longer than the timeout, so the capture thread gets to look at its stop flag. At
      // 5 fps, with 200 ms between pictures and a timeout of 100, one call returns 0 before the
      // picture comes.
      plat::sleep_ms(static_cast<uint32_t>(std::min<int64_t>(due - now, timeout_ms)));
      if (plat::mono_ms() < due) return 0;
    }
    if (cap_.cap.rawType == webrtc::kVideoMJPEG) {
      data = jpeg_.data();
      size = jpeg_.size();
    } else {
      // The picture number is passed in as the pattern's phase, and frame_ keeps the bytes alive
      // until the next call.
      test_pattern(frame_, cap_.cap.width, cap_.cap.height, n_);
      data = frame_.data.data();
      size = frame_.data.size();
    }
    ++n_;
    return 1;
  }
  int raw() const override { return cap_.cap.rawType; }
  int width() const override { return cap_.cap.width; }
  int height() const override { return cap_.cap.height; }

 private:
  V4l2Capability cap_;
  int fps_ = 30;
  int64_t start_ = 0;
  uint32_t n_ = 0;
  I420Buffer frame_;
  std::vector<uint8_t> jpeg_;
};

// Used to rank sizes: 640x480 gives 307200 and 1280x720 gives 921600.
int area(const V4l2Capability& c) { return c.cap.width * c.cap.height; }

}  // namespace

// One allocated camera. It holds its own copy of the CameraInfo, so a rescan that replaces
// cameras_ does not disturb it. thread, started and choice are changed under state_.
struct CaptureEngine::Device {
  CaptureEngine* engine = nullptr;
  int id = -1;
  CameraInfo camera;
  webrtc::ViECaptureObserver* observer = nullptr;  // under delivery_
  webrtc::ViEEffectFilter* filter = nullptr;       // under delivery_
  // The capture thread and what it runs with; set before it starts.
  plat::Thread* thread = nullptr;
  // Written by the capture thread itself and compared by StopCapture and ReleaseCaptureDevice to
  // recognise a call from one of the device's own callbacks. Atomic because the thread writes it
  // without a lock.
  std::atomic<int32_t> thread_tid{0};
  std::atomic<bool> stop{false};
  // Means that the caller has started and not yet stopped the device. It stays true when the
  // camera fails and the thread ends, so StopCapture still succeeds then.
  bool started = false;
  CaptureChoice choice;
  std::unique_ptr<Source> source;
  std::string error;  // under state_
  int dropped = 0;    // under state_
};

// Where the pictures of one render id go: to the window sink, or to an ExternalRenderer when
// external is set. A new one is not started, so nothing is drawn before StartRender.
struct CaptureEngine::Renderer {
  bool external = false;
  int format = webrtc::kVideoI420;
  webrtc::ExternalRenderer* renderer = nullptr;
  void* window = nullptr;
  unsigned z_order = 0;
  float left = 0, top = 0, right = 1, bottom = 1;
  bool started = false;
  // -1 matches no picture, so the first one always announces its size.
  int last_width = -1, last_height = -1;
  std::vector<uint8_t> scratch;
};

// Picks the camera mode in two steps, size first and then type and rate, and records in out what
// the caller is to receive. Run makes up the difference by scaling and by skipping pictures. Fails
// only for a camera without capabilities.
int choose_capability(const std::vector<V4l2Capability>& caps, const CaptureCapability& want,
                      CaptureChoice& out) {
  if (caps.empty()) return -1;
  int w = want.width, h = want.height;
  if (w <= 0 || h <= 0) {
    // No size asked for: VGA when the camera has it, else its first.
    w = caps[0].cap.width;
    h = caps[0].cap.height;
    for (const V4l2Capability& c : caps)
      if (c.cap.width == 640 && c.cap.height == 480) w = 640, h = 480;
  }
  // A rate of 0 means no wish, and a raw type outside the known range does not influence the
  // choice.
  int fps = want.maxFPS > 0 ? want.maxFPS : 0;
  bool typed = want.rawType >= 0 && want.rawType <= webrtc::kRawVideoTypeLast;
  // The size to capture at: the asked one, else the smallest larger one, else the largest.
  const V4l2Capability* size = nullptr;
  for (const V4l2Capability& c : caps)
    if (c.cap.width == w && c.cap.height == h) size = &c;
  if (!size) {
    // With 640x480 and 1280x720 on offer, a wish for 320x240 takes 640x480. A wish for 1920x1080
    // finds nothing large enough and falls to the largest, 1280x720.
    for (const V4l2Capability& c : caps)
      if (c.cap.width >= w && c.cap.height >= h && (!size || area(c) < area(*size))) size = &c;
  }
  if (!size) {
    for (const V4l2Capability& c : caps)
      if (!size || area(c) > area(*size)) size = &c;
  }
  int cw = size->cap.width, ch = size->cap.height;
  // At that size: the wanted type before others, then the slowest rate that reaches the
  // wanted one (so the camera runs at it), else the fastest.
  const V4l2Capability* best = nullptr;
  // The type bonus of 1 << 20 outweighs any rate score. A rate that reaches the wish scores 1 <<
  // 19 minus itself, so the slowest of them wins: for 15 fps, a 15 fps mode gets 524273 and a 30
  // fps mode 524258. For 20 fps the 15 fps mode gets just 15 and the 30 fps mode wins.
  auto score = [&](const V4l2Capability& c) {
    int s = 0;
    if (typed && c.cap.rawType == want.rawType) s += 1 << 20;
    if (fps > 0 && c.cap.maxFPS >= fps) s += (1 << 19) - c.cap.maxFPS;
    else s += c.cap.maxFPS;
    return s;
  };
  for (const V4l2Capability& c : caps) {
    if (c.cap.width != cw || c.cap.height != ch) continue;
    if (!best || score(c) > score(*best)) best = &c;
  }
  out.cap = *best;
  // The size asked for, not the size captured. The rate is capped at what the mode gives: 60
  // wanted from a 30 fps mode becomes 30, and 15 wanted stays 15 and is paced in Run.
  out.width = w;
  out.height = h;
  out.fps = fps > 0 ? std::min(fps, best->cap.maxFPS) : best->cap.maxFPS;
  return 0;
}

// control_ serialises start, stop and release. delivery_ is held around filters, renderers and
// observers while they are called. state_ guards the tables and device fields for short moments.
// Methods that nest them take control_ first, then delivery_, then state_; keep that order, or two
// threads can block each other.
CaptureEngine::CaptureEngine() {
  plat::lock_init(&control_, 0);
  plat::lock_init(&delivery_, 0);
  plat::lock_init(&state_, 0);
}

CaptureEngine::~CaptureEngine() {
  ReleaseAll();
  plat::lock_destroy(&state_);
  plat::lock_destroy(&delivery_);
  plat::lock_destroy(&control_);
}

// The ids are copied first, because each release erases from devices_ and has to join a thread,
// which must not happen with state_ held.
void CaptureEngine::ReleaseAll() {
  std::vector<int> ids;
  {
    Locked l(state_);
    for (auto& d : devices_) ids.push_back(d.first);
  }
  for (int id : ids) ReleaseCaptureDevice(id);
}

// Records the error and returns -1, so that a failing method can end in one statement.
int CaptureEngine::Fail(int error) {
  last_error_ = error;
  return -1;
}

void CaptureEngine::ChannelCreated(int channel) {
  Locked l(state_);
  channels_.insert(channel);
}

// Taking delivery_ first waits for a running render filter of this channel, so its owner may drop
// the filter once this returns.
void CaptureEngine::ChannelDeleted(int channel) {
  Locked d(delivery_);
  Locked l(state_);
  channels_.erase(channel);
  connections_.erase(channel);
  channel_frames_.erase(channel);
  render_filters_.erase(channel);
}

// Asks the devices without holding state_, so other calls are not held up by slow cameras, and
// then swaps in the finished list. The test camera comes last and so does not shift the numbers of
// real ones.
int CaptureEngine::NumberOfCaptureDevices() {
  std::vector<CameraInfo> list;
  for (V4l2Camera& c : v4l2_list_cameras()) {
    CameraInfo info;
    info.name = c.name;
    info.unique_id = c.unique_id;
    info.path = c.path;
    info.caps = std::move(c.caps);
    list.push_back(std::move(info));
  }
  if (webrtc::video_test_camera_enabled()) list.push_back(test_camera());
  Locked l(state_);
  cameras_ = std::move(list);
  return static_cast<int>(cameras_.size());
}

// list_number indexes the list of the last scan; a new scan is made here only when that list is
// empty. state_ is left during the scan and entered again afterwards, since the Locked above still
// expects to leave it.
int CaptureEngine::GetCaptureDevice(unsigned list_number, char* name, unsigned name_len,
                                    char* unique_id, unsigned unique_id_len) {
  Locked l(state_);
  if (cameras_.empty()) {
    plat::lock_leave(&state_);
    NumberOfCaptureDevices();
    plat::lock_enter(&state_);
  }
  if (list_number >= cameras_.size()) return Fail(webrtc::kViECaptureDeviceDoesNotExist);
  copy_text(name, name_len, cameras_[list_number].name);
  copy_text(unique_id, unique_id_len, cameras_[list_number].unique_id);
  return 0;
}

// Looks in the known list first and scans the devices only after a miss, if rescan allows it. out
// receives a copy, because cameras_ may be replaced as soon as state_ is released.
bool CaptureEngine::FindCamera(const char* unique_id, unsigned len, CameraInfo& out,
                               bool rescan) {
  if (!unique_id) return false;
  // strnlen stops at len, so the id need not end in a zero.
  std::string id(unique_id, strnlen(unique_id, len));
  for (int pass = 0; pass < 2; ++pass) {
    {
      Locked l(state_);
      for (const CameraInfo& c : cameras_)
        if (c.unique_id == id) return out = c, true;
    }
    if (!rescan) break;
    NumberOfCaptureDevices();  // a camera plugged in since the last list
  }
  return false;
}

// Creates the device without opening the camera; that waits for StartCapture. capture_id is
// written only on success.
int CaptureEngine::AllocateCaptureDevice(const char* unique_id, unsigned len, int& capture_id) {
  CameraInfo cam;
  if (!FindCamera(unique_id, len, cam, true)) return Fail(webrtc::kViECaptureDeviceDoesNotExist);
  std::unique_ptr<Device> dev(new Device());
  dev->engine = this;
  dev->camera = std::move(cam);
  Locked l(state_);
  // One device per camera: a second would only fight the first for the camera.
  for (const auto& d : devices_)
    if (d.second->camera.unique_id == dev->camera.unique_id)
      return Fail(webrtc::kViECaptureDeviceAlreadyAllocated);
  dev->id = next_capture_id_++;
  capture_id = dev->id;
  // std::move is just a cast here, so dev->id can still be read as the key before the map entry
  // takes the pointer.
  devices_[dev->id] = std::move(dev);
  return 0;
}

// Ends the capture thread and frees its source. Call it with control_ held, but without delivery_
// or state_: the thread takes both while it finishes its current picture, and the join would never
// return. Does nothing when there is no thread.
void CaptureEngine::JoinThread(Device& dev) {
  if (!dev.thread) return;
  dev.stop = true;
  plat::thread_join(dev.thread);
  // StopCapture and ReleaseCaptureDevice read these fields under state_. The source goes only
  // after the join, as Run uses it by reference until its end.
  Locked l(state_);
  dev.thread = nullptr;
  dev.thread_tid = 0;
  dev.source.reset();
}

// Stops the thread if there is one, then removes the device with its renderer and its channel
// connections. A prior StopCapture is not needed.
int CaptureEngine::ReleaseCaptureDevice(int capture_id) {
  {
    Locked l(state_);
    auto it = devices_.find(capture_id);
    if (it != devices_.end() && it->second->thread &&
        it->second->thread_tid == plat::thread_id())
      return Fail(webrtc::kViECaptureInvalidArgument);  // its own capture thread cannot end it
  }
  Locked c(control_);
  Device* dev = nullptr;
  {
    Locked l(state_);
    auto it = devices_.find(capture_id);
    if (it == devices_.end()) return Fail(webrtc::kViECaptureDeviceDoesNotExist);
    // The plain pointer stays valid after state_ is released, because devices are erased only here
    // and with control_ held.
    dev = it->second.get();
  }
  JoinThread(*dev);
  // Entered only after the join, and needed because renderers_ is read under delivery_ by
  // RenderChannelFrame on other threads.
  Locked d(delivery_);
  Locked l(state_);
  renderers_.erase(capture_id);
  for (auto it = connections_.begin(); it != connections_.end();)
    it = it->second == capture_id ? connections_.erase(it) : std::next(it);
  devices_.erase(capture_id);
  return 0;
}

// connections_ is keyed by channel, so a channel has at most one device while a device may feed
// several channels.
int CaptureEngine::ConnectCaptureDevice(int capture_id, int channel) {
  Locked l(state_);
  if (!devices_.count(capture_id)) return Fail(webrtc::kViECaptureDeviceDoesNotExist);
  if (!channels_.count(channel)) return Fail(webrtc::kViECaptureDeviceInvalidChannelId);
  if (connections_.count(channel)) return Fail(webrtc::kViECaptureDeviceAlreadyConnected);
  connections_[channel] = capture_id;
  return 0;
}

int CaptureEngine::DisconnectCaptureDevice(int channel) {
  Locked l(state_);
  if (!channels_.count(channel)) return Fail(webrtc::kViECaptureDeviceInvalidChannelId);
  if (!connections_.erase(channel)) return Fail(webrtc::kViECaptureDeviceNotConnected);
  return 0;
}

// Chooses a mode, opens the source and starts the thread, in that order, so a camera that cannot
// be opened leaves no thread behind. control_ is held throughout, which keeps a second start or a
// release out while state_ is free during the opening.
int CaptureEngine::StartCapture(int capture_id, const CaptureCapability& want) {
  Locked c(control_);
  Device* dev = nullptr;
  {
    Locked l(state_);
    auto it = devices_.find(capture_id);
    if (it == devices_.end()) return Fail(webrtc::kViECaptureDeviceDoesNotExist);
    dev = it->second.get();
    if (dev->started) return Fail(webrtc::kViECaptureDeviceAlreadyStarted);
  }
  JoinThread(*dev);  // one that stopped itself from a callback
  CaptureChoice choice;
  if (choose_capability(dev->camera.caps, want, choice) < 0)
    return Fail(webrtc::kViECaptureDeviceCapabilityInvalid);
  std::unique_ptr<Source> source;
  if (dev->camera.test_pattern) {
    std::unique_ptr<PatternSource> p(new PatternSource());
    if (p->Open(choice.cap, choice.fps) < 0) return Fail(webrtc::kViECaptureDeviceOpenFailed);
    source = std::move(p);
  } else {
    std::unique_ptr<V4l2Source> v(new V4l2Source());
    if (v->Open(dev->camera.path, choice.cap) < 0) {
      Locked l(state_);
      dev->error = v->open_error();
      return Fail(webrtc::kViECaptureDeviceOpenFailed);
    }
    source = std::move(v);
  }
  // Held until started is set. A StopCapture from the new thread's first callback waits here and
  // then finds the device started, instead of failing.
  Locked l(state_);
  dev->choice = choice;
  dev->source = std::move(source);
  // JoinThread left this true after an earlier run; unless it is cleared before the thread exists,
  // Run would leave its loop at once.
  dev->stop = false;
  dev->error.clear();
  dev->dropped = 0;
  if (plat::thread_create(&dev->thread, &CaptureEngine::ThreadEntry, dev, 0) != 0) {
    dev->thread = nullptr;
    dev->source.reset();
    return Fail(webrtc::kViECaptureDeviceOpenFailed);
  }
  dev->started = true;
  return 0;
}

// Has two paths. On the device's own thread it only sets the flags, since a thread cannot join
// itself; from any other thread it also waits, so that no picture of this device arrives after the
// return.
int CaptureEngine::StopCapture(int capture_id) {
  {
    // From a callback on the device's own thread: that thread ends after it and is
    // joined by the next start or the release.
    Locked l(state_);
    auto it = devices_.find(capture_id);
    if (it != devices_.end() && it->second->thread &&
        it->second->thread_tid == plat::thread_id()) {
      if (!it->second->started) return Fail(webrtc::kViECaptureDeviceNotStarted);
      it->second->started = false;
      it->second->stop = true;
      return 0;
    }
  }
  Locked c(control_);
  Device* dev = nullptr;
  {
    Locked l(state_);
    auto it = devices_.find(capture_id);
    if (it == devices_.end()) return Fail(webrtc::kViECaptureDeviceDoesNotExist);
    dev = it->second.get();
    if (!dev->started) return Fail(webrtc::kViECaptureDeviceNotStarted);
    // Cleared before the join, so a second stop that comes in meanwhile gets the not-started
    // error.
    dev->started = false;
  }
  JoinThread(*dev);
  return 0;
}

int CaptureEngine::NumberOfCapabilities(const char* unique_id, unsigned len) {
  CameraInfo cam;
  if (!FindCamera(unique_id, len, cam, true)) return Fail(webrtc::kViECaptureDeviceDoesNotExist);
  return static_cast<int>(cam.caps.size());
}

int CaptureEngine::GetCaptureCapability(const char* unique_id, unsigned len, unsigned number,
                                        CaptureCapability& capability) {
  CameraInfo cam;
  if (!FindCamera(unique_id, len, cam, true)) return Fail(webrtc::kViECaptureDeviceDoesNotExist);
  if (number >= cam.caps.size()) return Fail(webrtc::kViECaptureDeviceCapabilityInvalid);
  capability = cam.caps[number].cap;
  return 0;
}

// Reports what is delivered rather than what the camera runs at. For 320x240 at 15 fps taken from
// a 640x480 mode at 30 fps it gives 320x240 at 15; the raw type remains that of the camera mode.
int CaptureEngine::GetCapturedFormat(int capture_id, CaptureCapability& capability) {
  Locked l(state_);
  auto it = devices_.find(capture_id);
  if (it == devices_.end()) return Fail(webrtc::kViECaptureDeviceDoesNotExist);
  const Device& dev = *it->second;
  if (!dev.started) return Fail(webrtc::kViECaptureDeviceNotStarted);
  capability = dev.choice.cap.cap;
  capability.width = dev.choice.width;
  capability.height = dev.choice.height;
  capability.maxFPS = dev.choice.fps;
  return 0;
}

// Sets or clears one callback pointer of a device, with slot naming the member. A null value means
// removal, and the three error codes let observers and filters share the checks. delivery_ makes a
// removal wait for a callback running on the capture thread, so the object may be destroyed
// afterwards.
template <class T>
int CaptureEngine::SetDeviceHook(int capture_id, T* Device::*slot, T* value, int no_device, int already_set,
                                 int not_set) {
  Locked d(delivery_);
  Locked l(state_);
  auto it = devices_.find(capture_id);
  if (it == devices_.end()) return Fail(no_device);
  T*& hook = (*it->second).*slot;
  if (value && hook) return Fail(already_set);
  if (!value && !hook) return Fail(not_set);
  hook = value;
  return 0;
}

int CaptureEngine::RegisterObserver(int capture_id, webrtc::ViECaptureObserver& observer) {
  return SetDeviceHook(capture_id, &Device::observer, &observer, webrtc::kViECaptureDeviceDoesNotExist,
                       webrtc::kViECaptureObserverAlreadyRegistered, webrtc::kViECaptureObserverNotRegistered);
}

int CaptureEngine::DeregisterObserver(int capture_id) {
  return SetDeviceHook<webrtc::ViECaptureObserver>(capture_id, &Device::observer, nullptr,
                                                   webrtc::kViECaptureDeviceDoesNotExist,
                                                   webrtc::kViECaptureObserverAlreadyRegistered,
                                                   webrtc::kViECaptureObserverNotRegistered);
}

// Adds a window renderer. Devices and channels share the one renderers_ map, so render_id may be
// either, and each id has at most one renderer.
int CaptureEngine::AddRenderer(int render_id, void* window, unsigned z_order, float left,
                               float top, float right, float bottom) {
  Locked d(delivery_);
  Locked l(state_);
  if (!devices_.count(render_id) && !channels_.count(render_id))
    return Fail(webrtc::kViERenderInvalidRenderId);
  if (renderers_.count(render_id)) return Fail(webrtc::kViERenderAlreadyExists);
  std::unique_ptr<Renderer> r(new Renderer());
  r->window = window;
  r->z_order = z_order;
  r->left = left;
  r->top = top;
  r->right = right;
  r->bottom = bottom;
  renderers_[render_id] = std::move(r);
  return 0;
}

// Adds a renderer that gets the pictures through callbacks. Only the pointer is kept: the object
// must live until RemoveRenderer or, for a capture id, the release of the device.
int CaptureEngine::AddRenderer(int render_id, webrtc::RawVideoType format,
                               webrtc::ExternalRenderer* renderer) {
  Locked d(delivery_);
  Locked l(state_);
  if (!devices_.count(render_id) && !channels_.count(render_id))
    return Fail(webrtc::kViERenderInvalidRenderId);
  if (!renderer || !raw_render_format_ok(format)) return Fail(webrtc::kViERenderInvalidFormat);
  if (renderers_.count(render_id)) return Fail(webrtc::kViERenderAlreadyExists);
  std::unique_ptr<Renderer> r(new Renderer());
  r->external = true;
  r->format = format;
  r->renderer = renderer;
  renderers_[render_id] = std::move(r);
  return 0;
}

// delivery_ is held while a renderer is called, so after this returns no other thread is still
// inside it.
int CaptureEngine::RemoveRenderer(int render_id) {
  Locked d(delivery_);
  if (!renderers_.erase(render_id)) return Fail(webrtc::kViERenderInvalidRenderId);
  return 0;
}

int CaptureEngine::StartRender(int render_id) {
  Locked d(delivery_);
  auto it = renderers_.find(render_id);
  if (it == renderers_.end()) return Fail(webrtc::kViERenderInvalidRenderId);
  it->second->started = true;
  return 0;
}

int CaptureEngine::StopRender(int render_id) {
  Locked d(delivery_);
  auto it = renderers_.find(render_id);
  if (it == renderers_.end()) return Fail(webrtc::kViERenderInvalidRenderId);
  it->second->started = false;
  return 0;
}

// Render reads these fields for each window picture, so a change shows from the next one on.
int CaptureEngine::ConfigureRender(int render_id, unsigned z_order, float left, float top,
                                   float right, float bottom) {
  Locked d(delivery_);
  auto it = renderers_.find(render_id);
  if (it == renderers_.end()) return Fail(webrtc::kViERenderInvalidRenderId);
  Renderer& r = *it->second;
  r.z_order = z_order;
  r.left = left;
  r.top = top;
  r.right = right;
  r.bottom = bottom;
  return 0;
}

int CaptureEngine::RegisterCaptureEffectFilter(int capture_id, webrtc::ViEEffectFilter& filter) {
  return SetDeviceHook(capture_id, &Device::filter, &filter, webrtc::kViEImageProcessInvalidId,
                       webrtc::kViEImageProcessFilterExists, webrtc::kViEImageProcessFilterDoesNotExist);
}

int CaptureEngine::DeregisterCaptureEffectFilter(int capture_id) {
  return SetDeviceHook<webrtc::ViEEffectFilter>(capture_id, &Device::filter, nullptr,
                                                webrtc::kViEImageProcessInvalidId,
                                                webrtc::kViEImageProcessFilterExists,
                                                webrtc::kViEImageProcessFilterDoesNotExist);
}

// Keeps the address of the filter, which must therefore stay alive until it is deregistered or the
// channel is deleted.
int CaptureEngine::RegisterRenderEffectFilter(int channel, webrtc::ViEEffectFilter& filter) {
  Locked d(delivery_);
  Locked l(state_);
  if (!channels_.count(channel)) return Fail(webrtc::kViEImageProcessInvalidId);
  if (render_filters_.count(channel)) return Fail(webrtc::kViEImageProcessFilterExists);
  render_filters_[channel] = &filter;
  return 0;
}

int CaptureEngine::DeregisterRenderEffectFilter(int channel) {
  Locked d(delivery_);
  Locked l(state_);
  if (!channels_.count(channel)) return Fail(webrtc::kViEImageProcessInvalidId);
  if (!render_filters_.erase(channel)) return Fail(webrtc::kViEImageProcessFilterDoesNotExist);
  return 0;
}

// Filters and renders a picture that belongs to a channel, on the caller's thread. Such pictures
// do not pass through Deliver, so they neither reach the sink nor count as capture frames.
int CaptureEngine::RenderChannelFrame(int channel, const uint8_t* i420, int width, int height,
                                      uint32_t timestamp) {
  I420Buffer frame;
  if (!i420 || !frame.Resize(width, height)) return Fail(webrtc::kViECaptureInvalidArgument);
  // Works on a copy, because the filter may write into the picture and the input is const. The
  // length comes from the resized buffer, so i420 must hold a full picture of width x height.
  memcpy(frame.data.data(), i420, frame.data.size());
  Locked d(delivery_);
  {
    Locked l(state_);
    if (!channels_.count(channel)) return Fail(webrtc::kViERenderInvalidRenderId);
  }
  auto f = render_filters_.find(channel);
  if (f != render_filters_.end())
    f->second->Transform(static_cast<int>(frame.data.size()), frame.data.data(), plat::wall_ms(),
                         timestamp, static_cast<unsigned>(width), static_cast<unsigned>(height));
  Render(channel, frame, timestamp);
  return 0;
}

// Counts the pictures captured for the channel, whether or not a sink is set. The count outlives a
// disconnect and is dropped when the channel is deleted; an unknown channel gives 0.
int CaptureEngine::ChannelCaptureFrames(int channel) {
  Locked l(state_);
  auto it = channel_frames_.find(channel);
  return it == channel_frames_.end() ? 0 : it->second;
}

// Gives the last reason for a failed open, a dropped picture or a lost camera. It stays readable
// after a stop and is cleared by the next successful start.
std::string CaptureEngine::CaptureError(int capture_id) {
  Locked l(state_);
  auto it = devices_.find(capture_id);
  return it == devices_.end() ? std::string() : it->second->error;
}

// Counts empty and unconvertible pictures since the last start; those skipped for pacing are not
// included. -1 means that there is no such device.
int CaptureEngine::DroppedFrames(int capture_id) {
  Locked l(state_);
  auto it = devices_.find(capture_id);
  return it == devices_.end() ? -1 : it->second->dropped;
}

// With delivery_ held.
void CaptureEngine::Render(int render_id, I420Buffer& frame, uint32_t timestamp) {
  auto it = renderers_.find(render_id);
  if (it == renderers_.end() || !it->second->started) return;
  Renderer& r = *it->second;
  if (!r.external) {
    webrtc::WindowFrameSink* sink = webrtc::video_window_sink();
    if (sink)
      sink->RenderWindowFrame(r.window, r.z_order, r.left, r.top, r.right, r.bottom,
                              frame.data.data(), static_cast<int>(frame.data.size()),
                              static_cast<unsigned>(frame.width), static_cast<unsigned>(frame.height));
    return;
  }
  // The size is announced before the first picture and before each one that differs from the last,
  // so the renderer can prepare its buffers.
  if (frame.width != r.last_width || frame.height != r.last_height) {
    r.last_width = frame.width;
    r.last_height = frame.height;
    r.renderer->FrameSizeChange(static_cast<unsigned>(frame.width),
                                static_cast<unsigned>(frame.height), 1);
  }
  unsigned char* buf = frame.data.data();
  int size = static_cast<int>(frame.data.size());
  // I420 and IYUV go out straight from the frame; other formats are converted into scratch, which
  // the renderer keeps for reuse. A picture that cannot be converted is skipped.
  if (r.format != webrtc::kVideoI420 && r.format != webrtc::kVideoIYUV) {
    if (i420_to_raw(frame, r.format, r.scratch) < 0) return;
    buf = r.scratch.data();
    size = static_cast<int>(r.scratch.size());
  }
  r.renderer->DeliverFrame(buf, size, timestamp, plat::mono_ms(), nullptr);
}

// Takes one finished picture through the capture filter, the device's renderer and then the
// connected channels. The filter changes the frame in place, so the renderer and the channels see
// its result.
void CaptureEngine::Deliver(Device& dev, I420Buffer& frame, uint32_t timestamp) {
  {
    Locked d(delivery_);
    if (dev.filter)
      dev.filter->Transform(static_cast<int>(frame.data.size()), frame.data.data(),
                            plat::wall_ms(), timestamp, static_cast<unsigned>(frame.width),
                            static_cast<unsigned>(frame.height));
    Render(dev.id, frame, timestamp);
  }
  // The channels are collected first so that the sink is called with neither lock held; it may
  // take its time or call back into the engine without blocking others.
  std::vector<int> channels;
  {
    Locked l(state_);
    for (const auto& c : connections_)
      if (c.second == dev.id) {
        ++channel_frames_[c.first];
        channels.push_back(c.first);
      }
  }
  if (sink_)
    for (int ch : channels) sink_->ChannelFrame(ch, frame, timestamp);
}

void CaptureEngine::ThreadEntry(void* arg) {
  Device* dev = static_cast<Device*>(arg);
  // Set before Run, so it is already there when the first callback asks whether it is on this
  // thread.
  dev->thread_tid = plat::thread_id();
  dev->engine->Run(*dev);
}

// The capture loop: fetch, convert, scale, deliver, and watch for missing pictures and changes in
// brightness. It ends when stop is set or the source fails. src and choice stay fixed meanwhile,
// because StartCapture joins this thread before it replaces them.
void CaptureEngine::Run(Device& dev) {
  Source& src = *dev.source;
  const CaptureChoice choice = dev.choice;
  const int64_t start = plat::mono_ms();
  int64_t last_frame = start, second_start = start, next_due = start;
  const int64_t interval = choice.fps > 0 ? 1000 / choice.fps : 0;
  // Pacing down only when the camera runs faster than asked.
  const bool pace = choice.fps > 0 && choice.fps < choice.cap.cap.maxFPS;
  int frames = 0;
  int64_t luma_sum = 0;
  bool no_picture = false;
  webrtc::Brightness brightness = webrtc::Normal;
  I420Buffer converted, scaled;
  std::string why;

  // Reads the observer under delivery_ each time, since it may be registered or removed while the
  // loop runs.
  auto observe = [&](auto call) {
    Locked d(delivery_);
    if (dev.observer) call(*dev.observer);
  };
  auto drop = [&](const std::string& reason) {
    Locked l(state_);
    ++dev.dropped;
    dev.error = reason;
  };

  while (!dev.stop) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    // The timeout of 100 ms bounds how long a stop goes unnoticed, and lets the checks below run
    // even when no picture comes.
    int r = src.Next(100, data, size);
    int64_t now = plat::mono_ms();
    if (r < 0) {
      {
        Locked l(state_);
        // Stored before the alarm is raised, so an observer that asks for CaptureError from the
        // callback gets the reason.
        dev.error = src.error();
      }
      if (!no_picture) observe([&](webrtc::ViECaptureObserver& o) {
        o.NoPictureAlarm(dev.id, webrtc::AlarmRaised);
      });
      break;  // the camera failed or is gone; StopCapture or release ends the device
    }
    // Pictures that come too early are passed over before conversion, so they cost no decoding.
    if (r > 0 && !(pace && now < next_due)) {
      if (size == 0) {
        drop("empty picture");
      } else if (convert_to_i420(src.raw(), data, size, src.width(), src.height(), src.stride(),
                                 converted, &why) < 0) {
        drop(why);
      } else {
        I420Buffer* out = &converted;
        if (converted.width != choice.width || converted.height != choice.height) {
          // If scaling fails, out still points at converted and the picture goes out in the
          // camera's size.
          if (scale_i420(converted, choice.width, choice.height, scaled) == 0) out = &scaled;
        }
        // Moves on by whole intervals to hold the average rate: for 15 fps from 30 the interval is
        // 66 ms, so pictures at 0, 66 and 133 ms pass and those at 33 and 100 do not. The second
        // term limits the catching up after a stall to about one interval.
        if (pace) next_due = std::max(next_due + interval, now - interval);
        luma_sum += mean_luma(*out);
        ++frames;
        // Only a converted picture counts here, so a camera that sends nothing but damaged data
        // raises the alarm as well.
        last_frame = now;
        if (no_picture) {
          no_picture = false;
          observe([&](webrtc::ViECaptureObserver& o) {
            o.NoPictureAlarm(dev.id, webrtc::AlarmCleared);
          });
        }
        // 90 ticks per millisecond: 33 ms later is 2970 higher. The cast keeps the low 32 bits, so
        // the value wraps round after about 13 hours.
        Deliver(dev, *out, static_cast<uint32_t>(now * 90));
      }
    }
    // Raised once per gap; no_picture stays set until a good picture clears it.
    if (!no_picture && now - last_frame >= kNoPictureMs) {
      no_picture = true;
      observe([&](webrtc::ViECaptureObserver& o) { o.NoPictureAlarm(dev.id, webrtc::AlarmRaised); });
    }
    // Reports about once a second. A second without pictures gives no rate and no brightness,
    // which also avoids dividing by zero; the alarm above covers that case.
    if (now - second_start >= 1000) {
      if (frames > 0) {
        int luma = static_cast<int>(luma_sum / frames);
        webrtc::Brightness b =
            luma < kDarkLuma ? webrtc::Dark : luma > kBrightLuma ? webrtc::Bright : webrtc::Normal;
        // The callback takes the rate as an unsigned char, so it is held at 255 instead of
        // wrapping.
        unsigned char rate = static_cast<unsigned char>(std::min(frames, 255));
        observe([&](webrtc::ViECaptureObserver& o) {
          o.CapturedFrameRate(dev.id, rate);
          if (b != brightness) o.BrightnessAlarm(dev.id, b);
        });
        // Remembered even when no observer is registered, so one that joins later hears only of
        // the next change.
        brightness = b;
      }
      frames = 0;
      luma_sum = 0;
      second_start = now;
    }
  }
}

}  // namespace vie
