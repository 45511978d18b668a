// The video engine's interfaces as the endpoint uses them: the engine, its eight
// sub-interfaces (GetInterface / Release, each with the engine's last error) and its
// codec records. Two engines stand behind them. The null one (VideoEngine::Create)
// has no cameras (the calls that need one fail), renders nothing and answers every other
// call with success. The capture
// engine (VideoEngine::CreateReal) is the null one with real capture, rendering and
// image processing: V4L2 cameras (vie_v4l2.h) and, when switched on, the test-pattern
// camera; frames go to effect filters, external renderers and the window sink. Both
// offer the codec list that the endpoint's video payload-type defaults come from
// (VP8 100, VP9 101, RED 116, ulpfec 117).
#pragma once
#include <stdint.h>

namespace webrtc {

class TraceCallback;
class VoiceEngine;

struct VideoCodec {
  int codecType;
  char plName[32];
  unsigned char plType;
  uint16_t width;
  uint16_t height;
  unsigned startBitrate;  // kbps
  unsigned maxBitrate;
  unsigned minBitrate;
  unsigned char maxFramerate;
};

class VideoEngine {
 public:
  // The null engine.
  static VideoEngine* Create();
  // The capture engine: cameras, rendering and image processing are real.
  static VideoEngine* CreateReal();
  static bool Delete(VideoEngine*& engine);
  static int SetTraceFilter(uint32_t filter);
  static int SetTraceCallback(TraceCallback* callback);

  virtual ~VideoEngine() = default;
};

class ViEInterface {
 public:
  // The references left; -1 when more were released than taken.
  virtual int Release() = 0;
  virtual int LastError() = 0;

 protected:
  virtual ~ViEInterface() = default;
};

class ViEBase : public ViEInterface {
 public:
  static ViEBase* GetInterface(VideoEngine* engine);
  virtual int Init() = 0;
  // null detaches.
  virtual int SetVoiceEngine(VoiceEngine* voice) = 0;
  virtual int CreateChannel(int& channel) = 0;
  virtual int DeleteChannel(int channel) = 0;
};

// Raw picture formats of cameras and external renderers. 0..13 are real formats; the
// capture interface maps each camera format onto one of them.
enum RawVideoType {
  kVideoI420 = 0,
  kVideoYV12 = 1,
  kVideoYUY2 = 2,
  kVideoUYVY = 3,
  kVideoIYUV = 4,
  kVideoARGB = 5,  // bytes B, G, R, A
  kVideoRGB24 = 6,  // bytes B, G, R
  kVideoRGB565 = 7,
  kVideoARGB4444 = 8,
  kVideoARGB1555 = 9,
  kVideoMJPEG = 10,
  kVideoNV12 = 11,
  kVideoNV21 = 12,
  kVideoBGRA = 13,  // bytes A, R, G, B
  kVideoUnknown = 99
};
const int kRawVideoTypeLast = kVideoBGRA;
// The codec type of capture capabilities: cameras here deliver raw pictures.
const int kVideoCodecTypeUnknown = 7;

// One way a camera can capture. All 0 (codec type unknown) asks the engine to choose.
struct CaptureCapability {
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxFPS = 0;
  int32_t rawType = kVideoI420;
  int32_t codecType = kVideoCodecTypeUnknown;
  int32_t expectedCaptureDelay = 0;  // ms
  int32_t interlaced = 0;
};

// Last-error values of the capture, render and image-process interfaces.
enum ViEError {
  kViENoError = 0,
  kViECaptureDeviceDoesNotExist = 12004,
  kViECaptureDeviceInvalidChannelId = 12005,
  kViECaptureDeviceNotConnected = 12006,
  kViECaptureDeviceNotStarted = 12007,
  kViECaptureDeviceAlreadyStarted = 12008,
  kViECaptureDeviceAlreadyConnected = 12009,
  kViECaptureDeviceCapabilityInvalid = 12010,
  kViECaptureObserverAlreadyRegistered = 12011,
  kViECaptureObserverNotRegistered = 12012,
  kViECaptureDeviceOpenFailed = 12013,
  kViECaptureInvalidArgument = 12014,
  kViECaptureDeviceAlreadyAllocated = 12015,
  kViERenderInvalidRenderId = 12100,
  kViERenderAlreadyExists = 12101,
  kViERenderInvalidFormat = 12102,
  kViEImageProcessInvalidId = 12400,
  kViEImageProcessFilterExists = 12401,
  kViEImageProcessFilterDoesNotExist = 12402,
};

enum Brightness { Normal = 0, Bright = 1, Dark = 2 };
enum CaptureAlarm { AlarmRaised = 0, AlarmCleared = 1 };

// Called on the capture thread of the device it is registered for.
class ViECaptureObserver {
 public:
  virtual void BrightnessAlarm(int capture_id, Brightness brightness) = 0;
  // Frames delivered in the last second.
  virtual void CapturedFrameRate(int capture_id, unsigned char frame_rate) = 0;
  virtual void NoPictureAlarm(int capture_id, CaptureAlarm alarm) = 0;

 protected:
  virtual ~ViECaptureObserver() = default;
};

// Sees every I420 picture of the capture device (or channel) it is registered for, on
// the thread that delivers it, and may change it in place; answers the frame size.
class ViEEffectFilter {
 public:
  virtual int Transform(int size, unsigned char* frame_buffer, int64_t ntp_time_ms,
                        unsigned int timestamp, unsigned int width, unsigned int height) = 0;

 protected:
  virtual ~ViEEffectFilter() = default;
};

// Receives the pictures of one render id in the format it was added with.
class ExternalRenderer {
 public:
  // Before the first picture and whenever the size changes.
  virtual int FrameSizeChange(unsigned int width, unsigned int height,
                              unsigned int number_of_streams) = 0;
  virtual int DeliverFrame(unsigned char* buffer, int buffer_size, uint32_t time_stamp,
                           int64_t render_time_ms, void* handle) = 0;
  virtual bool IsTextureSupported() = 0;

 protected:
  virtual ~ExternalRenderer() = default;
};

// Where pictures of window renderers go: the GUI installs one (video_set_window_sink)
// and draws each picture into the window's rectangle. Called on the delivering thread.
class WindowFrameSink {
 public:
  virtual void RenderWindowFrame(void* window, unsigned int z_order, float left, float top,
                                 float right, float bottom, const unsigned char* i420,
                                 int size, unsigned int width, unsigned int height) = 0;

 protected:
  virtual ~WindowFrameSink() = default;
};

class ViECapture : public ViEInterface {
 public:
  static ViECapture* GetInterface(VideoEngine* engine);
  virtual int NumberOfCaptureDevices() = 0;
  // Name and unique id (NUL-terminated, cut to the given lengths) of camera list_number.
  virtual int GetCaptureDevice(unsigned int list_number, char* device_nameUTF8,
                               unsigned int device_nameUTF8Length, char* unique_idUTF8,
                               unsigned int unique_idUTF8Length) = 0;
  virtual int AllocateCaptureDevice(const char* unique_idUTF8, unsigned int unique_idUTF8Length,
                                    int& capture_id) = 0;
  virtual int ReleaseCaptureDevice(int capture_id) = 0;
  virtual int ConnectCaptureDevice(int capture_id, int video_channel) = 0;
  virtual int DisconnectCaptureDevice(int video_channel) = 0;
  virtual int StartCapture(int capture_id,
                           const CaptureCapability& capability = CaptureCapability()) = 0;
  virtual int StopCapture(int capture_id) = 0;
  virtual int NumberOfCapabilities(const char* unique_idUTF8,
                                   unsigned int unique_idUTF8Length) = 0;
  virtual int GetCaptureCapability(const char* unique_idUTF8, unsigned int unique_idUTF8Length,
                                   unsigned int capability_number,
                                   CaptureCapability& capability) = 0;
  virtual int RegisterObserver(int capture_id, ViECaptureObserver& observer) = 0;
  virtual int DeregisterObserver(int capture_id) = 0;
};

class ViECodec : public ViEInterface {
 public:
  static ViECodec* GetInterface(VideoEngine* engine);
  virtual int NumberOfCodecs() = 0;
  virtual int GetCodec(int index, VideoCodec& codec) = 0;
};

class ViEExternalCodec : public ViEInterface {
 public:
  static ViEExternalCodec* GetInterface(VideoEngine* engine);
};

class ViEImageProcess : public ViEInterface {
 public:
  static ViEImageProcess* GetInterface(VideoEngine* engine);
  virtual int RegisterCaptureEffectFilter(int capture_id, ViEEffectFilter& capture_filter) = 0;
  virtual int DeregisterCaptureEffectFilter(int capture_id) = 0;
  virtual int RegisterRenderEffectFilter(int video_channel, ViEEffectFilter& render_filter) = 0;
  virtual int DeregisterRenderEffectFilter(int video_channel) = 0;
};

class ViENetwork : public ViEInterface {
 public:
  static ViENetwork* GetInterface(VideoEngine* engine);
};

// A render id is a capture id (the camera's own picture) or a video channel.
class ViERender : public ViEInterface {
 public:
  static ViERender* GetInterface(VideoEngine* engine);
  // Window form: the pictures go to the window sink with this placement (fractions of
  // the window, 0..1).
  virtual int AddRenderer(int render_id, void* window, unsigned int z_order, float left,
                          float top, float right, float bottom) = 0;
  // External form: the pictures go to the renderer in the given format.
  virtual int AddRenderer(int render_id, RawVideoType video_input_format,
                          ExternalRenderer* renderer) = 0;
  // Waits for a picture being delivered to it; afterwards the renderer is no longer called.
  virtual int RemoveRenderer(int render_id) = 0;
  virtual int StartRender(int render_id) = 0;
  virtual int StopRender(int render_id) = 0;
  virtual int ConfigureRender(int render_id, unsigned int z_order, float left, float top,
                              float right, float bottom) = 0;
};

class ViERTP_RTCP : public ViEInterface {
 public:
  static ViERTP_RTCP* GetInterface(VideoEngine* engine);
};

// Installs the GUI's window sink (null: pictures of window renderers are dropped).
// Process-wide; the caller keeps the sink alive until it has installed another and every
// window renderer has been stopped (a picture may be on its way to the old one).
void video_set_window_sink(WindowFrameSink* sink);
// Lists the test-pattern camera after the system's cameras (process-wide; off at start).
void video_enable_test_camera(bool on);

// A decoded picture (I420) of a channel: its render effect filter, then its renderer. The
// channels' decoders hand their pictures here; 0, or -1 for an unknown channel.
int video_render_frame(VideoEngine* engine, int channel, const uint8_t* i420, int width,
                       int height, uint32_t timestamp);
// Pictures a channel received from the capture device connected to it (for tests, until
// the channels encode).
int video_channel_capture_frames(VideoEngine* engine, int channel);

// The null video engine's state, for tests.
uint32_t null_video_trace_filter();
TraceCallback* null_video_trace_callback();
VoiceEngine* null_video_voice_engine(VideoEngine* engine);

}  // namespace webrtc
